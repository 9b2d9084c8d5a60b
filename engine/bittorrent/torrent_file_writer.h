#pragma once
// Writes the runs of the torrent children's write caches on a thread of its own, so
// that the engine loop goes on receiving while the system copies the bytes into its
// page cache. One per torrent task. Each finished run is reported on the loop to
// the child that handed it over (when it still lives). A bounded amount of bytes
// waits at a time: beyond it, handing over blocks until the thread caught up.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel {

class DownloadLocalServer;
class TorrentFileTask;

class TorrentFileWriter {
 public:
  // Bytes handed over and not written yet, at most.
  static constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;

  // One run of blocks for one file, in file order.
  struct Run {
    Run() = default;
    Run(Run&&) = default;
    Run& operator=(Run&&) = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run();  // frees the buffers still held

    std::shared_ptr<std::atomic<bool>> alive;  // the child's: false once it is gone
    TorrentFileTask* task = nullptr;
    int firstPiece = 0;
    int count = 0;
    std::string path;         // the child's file
    uint64_t fileLength = 0;  // reserved on disk when the file is first opened
    uint64_t offset = 0;      // bytes into the file
    std::vector<uint8_t*> buffers;  // owned (malloc heap)
    std::vector<size_t> lengths;    // bytes of each buffer
    size_t bytes = 0;               // their sum
    bool written = false;           // set by the thread
  };

  explicit TorrentFileWriter(DownloadLocalServer* loop);
  // Writes what was handed over, then ends the thread; reports are dropped. Loop thread.
  ~TorrentFileWriter();
  TorrentFileWriter(const TorrentFileWriter&) = delete;
  TorrentFileWriter& operator=(const TorrentFileWriter&) = delete;

  // Hands a run over. Loop thread.
  void submit(Run run);
  // Waits until every run handed over is written, then reports them all. Loop thread.
  void drain();
  size_t queuedBytes() const;

 private:
  void runThread();
  // Reports the finished runs to their children. Loop thread.
  void report();
  static void onFinished(void* self);
  bool writeRun(Run& run);

  DownloadLocalServer* loop;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Run> queue;        // guarded by mutex
  std::vector<Run> finished;    // guarded by mutex
  size_t queued = 0;            // bytes in queue and being written, guarded by mutex
  bool busy = false;            // the thread writes a run, guarded by mutex
  bool reportPosted = false;    // guarded by mutex
  bool stopping = false;        // guarded by mutex
  std::vector<std::string> reserved;  // files already reserved on disk (thread only)
  std::thread worker;
};

}  // namespace nimbrel
