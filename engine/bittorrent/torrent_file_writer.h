#pragma once
// Writes the runs of the torrent children's write caches on a thread of its own, so
// that the engine loop goes on receiving while the system copies the bytes into its
// page cache. One per torrent task. Each finished run is reported on the loop to
// the child that handed it over (when it still lives), with its buffers when the
// child asked to keep them (the torrent hashes its pieces from them), and with the
// SHA-1 of every torrent piece that lies wholly in the run, taken right after its
// bytes were written (while they are still in the processor's cache).
//
// Handing a run over never waits. Past kMaxQueuedBytes the writer counts as full:
// its owner stops taking bytes from peers until the writer reports, on the loop,
// that the queue drained below kResumeBytes.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <sys/types.h>
#include <sys/uio.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/download/file_descriptor_pool.h"

struct event;

namespace nimbrel {

class DownloadLocalServer;

class TorrentFileWriter {
 public:
  // Bytes handed over and not written yet past which the writer is full.
  static constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
  // Queued bytes below which a full writer drains.
  static constexpr size_t kResumeBytes = 4 * 1024 * 1024;
  // Buffers written per system call at most (128 KiB of 16 KiB blocks): the
  // system's copy into its page cache costs less per byte for writes of up to a
  // few hundred KiB than for larger ones.
  static constexpr size_t kBuffersPerWrite = 8;

  // The file that runs are written to, in the engine's descriptor pool: each run
  // holds its descriptor open while it is written (a file removed or replaced
  // meanwhile is never written again through its name).
  class File {
   public:
    explicit File(FileDescriptorPool::Handle file) : pooled(std::move(file)) {}
    // Takes over fd (the pool knows it by its path, "" for none: never opened again).
    explicit File(int fd, const std::string& path = {}) : pooled(FileDescriptorPool::instance().adopt(fd, path)) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    const FileDescriptorPool::Handle& handle() const { return pooled; }

   private:
    FileDescriptorPool::Handle pooled;
  };

  // The SHA-1 of a torrent piece all of whose bytes one run wrote.
  struct PieceDigest {
    int32_t piece = 0;
    uint8_t sha1[20] = {};
  };

  // Receives the report of a run on the loop thread.
  class RunOwner {
   public:
    virtual ~RunOwner() = default;
    // error: 0 when every byte reached the file, else the errno of the failed
    // write. buffers: the run's buffers when it kept them and was written (the
    // owner takes each by setting it to null; those of digested pieces are null
    // already), else empty. digests: the pieces wholly in the run (empty after an
    // error).
    virtual void onRunWritten(int firstPiece, int count, int error, std::vector<uint8_t*>& buffers,
                              const std::vector<size_t>& lengths, const std::vector<PieceDigest>& digests) = 0;
    // Before onRunWritten of a run written whole: the file as the run's last write
    // left it (fstat on the writer's thread). Nothing by default.
    virtual void onFileWritten(const struct stat& info) { (void)info; }
  };

  // One run of blocks for one file, in file order.
  struct Run {
    Run() = default;
    Run(Run&&) = default;
    Run& operator=(Run&&) = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run();  // frees the buffers still held

    std::shared_ptr<std::atomic<bool>> alive;  // the owner's: false once it is gone
    RunOwner* owner = nullptr;
    int firstPiece = 0;
    int count = 0;
    std::shared_ptr<File> file;
    uint64_t offset = 0;            // bytes into the file
    uint64_t streamOffset = 0;      // the torrent's stream offset of the run's first byte
    std::vector<uint8_t*> buffers;  // owned (malloc heap)
    std::vector<size_t> lengths;    // bytes of each buffer
    size_t bytes = 0;               // their sum
    bool keepBuffers = false;       // hand the buffers back (and the digests of whole pieces)
    int error = 0;                  // set by the thread: errno of a failed write
    std::vector<PieceDigest> digests;  // set by the thread
    // Set by the thread: the file after the run's last write, when it could be described.
    bool described = false;
    struct stat written {};
  };

  // What writes a run's bytes: pwritev by default. A replacement (tests: a slow
  // disk) gets the descriptor, the parts and the file offset, and returns the
  // bytes written or -1 with errno set. Any thread; set before runs are handed over.
  using WriteFunction = std::function<ssize_t(int fd, const iovec* parts, int count, uint64_t offset)>;
  static void setWriteFunction(WriteFunction function);
  // Called (tests) on the thread of a cancel that is about to wait for a run being
  // written; null: nothing. Set before runs are handed over.
  static void setRunWaitObserver(std::function<void()> observer);

  explicit TorrentFileWriter(DownloadLocalServer* loop);
  // Drops the runs not begun, waits for the one being written, ends the thread;
  // reports are dropped. Loop thread.
  ~TorrentFileWriter();
  TorrentFileWriter(const TorrentFileWriter&) = delete;
  TorrentFileWriter& operator=(const TorrentFileWriter&) = delete;

  // Called on the loop when a full writer has drained. Set before the first run.
  void setDrainedHandler(std::function<void()> handler) { drainedHandler = std::move(handler); }
  // The torrent's pieces, for the digests of runs that keep their buffers: bytes
  // per piece and of the whole stream (0: no digests). Set before the first run.
  void setPieceGeometry(uint32_t pieceLength, uint64_t streamLength) {
    this->pieceLength = pieceLength;
    this->streamLength = streamLength;
  }

  // Hands a run over; never waits. The thread takes it up once the loop's current
  // turn has ended. Loop thread.
  void submit(Run run);
  // Drops the runs of owner not begun yet (never reported); 0 or more dropped. A run
  // of owner being written is waited for, so that nothing writes owner's file once
  // this returns; its report still comes (and is dropped once the owner's alive
  // flag is cleared). Loop thread.
  int cancel(const RunOwner* owner);
  // Runs of owner handed over and not reported yet (queued, being written or on
  // the way to the loop). Loop thread.
  int pendingRuns(const RunOwner* owner) const;
  // Past kMaxQueuedBytes; stays set until the drained handler ran. Any thread.
  bool isFull() const { return full.load(); }
  size_t queuedBytes() const;

 private:
  void runThread();
  // Reports the finished runs to their owners, then a drain. Loop thread.
  void report();
  static void onFinished(void* self);
  // Wakes the thread for the runs handed over: once per turn of the loop, after
  // the turn (the files of one piece are handed over together). Loop thread.
  void wakeWorker();
  static void onWake(int, short, void* self);
  // 0, or the errno of the failed write. Digests the whole pieces of a run that
  // keeps its buffers (and frees their buffers).
  int writeRun(Run& run);

  DownloadLocalServer* loop;
  std::function<void()> drainedHandler;
  uint32_t pieceLength = 0;   // set before the thread starts
  uint64_t streamLength = 0;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Run> queue;        // guarded by mutex
  std::vector<Run> finished;    // guarded by mutex
  size_t queued = 0;            // bytes in queue and being written, guarded by mutex
  bool reportPosted = false;    // guarded by mutex
  bool drained = false;         // the queue fell below kResumeBytes while full, guarded by mutex
  bool stopping = false;        // guarded by mutex
  const RunOwner* writing = nullptr;  // the owner of the run being written, guarded by mutex
  std::atomic<bool> full{false};
  // Runs handed over and not reported, by owner (loop thread).
  std::unordered_map<const RunOwner*, int> pending;
  std::thread worker;
  event* wake = nullptr;     // loop thread; null until the first run
  bool wakeQueued = false;   // loop thread
};

}  // namespace nimbrel
