#pragma once
// The engine's open file descriptors of download files, bounded. Every file a
// download writes or reads back is known to the pool by its path and identity
// (device, inode number and birth time, taken when the download opened it); its descriptor
// is open only while the pool keeps it so. Whoever reads or writes takes a lease,
// which holds the descriptor open until it ends; past the pool's capacity the
// descriptors without a lease are closed, least recently used first. A file whose
// descriptor was closed is opened again on the next lease, read-write and never
// created, never through a symbolic link, and only when the file at its path is
// still the one it was and its only link (a file removed, replaced or linked
// elsewhere meanwhile gives an error instead). A file its owner made and took
// without opening it is opened on its first lease, which also finds it still the
// empty file made (adoptMade). A descriptor its owner
// gave up is closed on a thread of the pool's own (the close of a file just written
// is file-system work the engine's loop need not wait for); until then it counts
// against the capacity like an open one. No file is opened or closed while the
// pool's mutex is held (unless no closing thread could be started): the loop takes
// it too, and never waits behind another thread's open or close.
//
// Any thread: the loop, the torrents' writer and check threads.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/file_key.h"

namespace nimbrel {

class FileDescriptorPool {
 public:
  // Capacity at most, whatever the process may open.
  static constexpr size_t kMaxCapacity = 2048;
  // Capacity at least, however low the process's limit.
  static constexpr size_t kMinCapacity = 8;
  // How long a reading of the process's open-file limit is used, nanoseconds.
  static constexpr int64_t kLimitReadIntervalNs = 100 * 1000 * 1000;
  // A descriptor given up waits at most this long for the closing thread, which
  // takes those given up meanwhile together; kRetiredBatch of them wake it at once.
  static constexpr int64_t kRetireDelayUs = 2000;
  static constexpr size_t kRetiredBatch = 64;

  class File;
  using Handle = std::shared_ptr<File>;

  // A descriptor held open for one read or write.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    // -1 when the file could not be opened.
    int descriptor() const { return fd; }
    explicit operator bool() const { return fd >= 0; }

   private:
    friend class FileDescriptorPool;
    Handle file;
    int fd = -1;
  };

  // One file known to the pool. Its descriptor is closed when the last handle goes.
  class File {
   public:
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    const std::string& path() const { return filePath; }
    dev_t device() const { return static_cast<dev_t>(identity.device); }
    ino_t inode() const { return static_cast<ino_t>(identity.inode); }
    const FileKey& file() const { return identity; }

   private:
    friend class FileDescriptorPool;
    File(FileDescriptorPool* pool, std::string path, const FileKey& identity)
        : pool(pool), filePath(std::move(path)), identity(identity) {}
    FileDescriptorPool* pool;
    std::string filePath;  // local encoding, as open takes it
    FileKey identity;
    // Guarded by the pool's mutex.
    int fd = -1;
    int leases = 0;
    bool closeWhenFree = false;  // closed as soon as the last lease ends
    // adoptMade: not opened yet, to be found still the empty file made (modified at
    // madeAt, nanoseconds); notMade runs when it is not.
    bool unproven = false;
    bool disproven = false;  // found not to be (guarded by the pool's mutex)
    int64_t madeAt = 0;
    std::function<void()> notMade;
    std::list<File*>::iterator position;  // in the pool's open list, while fd >= 0
  };

  // The engine's pool. Never destroyed.
  static FileDescriptorPool& instance();

  // Descriptors the pool keeps open at most (a lease beyond it is still granted:
  // leases are short). By default a quarter of the process's open-file limit as it
  // was read within the last kLimitReadIntervalNs, between kMinCapacity and
  // kMaxCapacity.
  size_t capacity() const;
  // Tests: another capacity; 0 restores the default.
  void setCapacity(size_t descriptors);
  // Descriptors open now (those waiting to be closed included).
  size_t openCount() const;
  // Descriptors of download files held open outside the pool (made ahead for
  // downloads about to take them) change by change: the pool keeps that many fewer
  // open, so that together they stay within its capacity. Any thread.
  void noteOpenElsewhere(long change);

  // Takes over fd, just opened read-write on path (local encoding) by its owner;
  // null (fd closed) when it cannot be described. May close other descriptors.
  Handle adopt(int fd, const std::string& path);
  // The same for a descriptor whose file the owner has just described
  // (describe_descriptor of fd): its identity is taken from facts.
  Handle adopt(int fd, const std::string& path, const FileFacts& facts);
  // A file its owner made empty and has not opened (made as facts describe it): known
  // to the pool closed, opened on its first lease. That first open also finds it
  // still the empty file made, as its owner would before writing into it (size 0,
  // the time it was made); a file written into since, replaced or gone is not the
  // owner's: that lease fails (ESTALE, or ENOENT when gone) and every later one with
  // ESTALE, notMade runs once on the thread of that lease (outside the pool's lock)
  // and notMade(file) is true after. A lease that cannot open it at all (EMFILE,
  // say) proves nothing: the next one tries again.
  Handle adoptMade(const std::string& path, const FileFacts& facts, std::function<void()> notMade);
  // True once the first open of a file of adoptMade found it not the file made.
  static bool notMade(const Handle& file);
  // Closes descriptors without a lease until count more may be opened. Call before
  // opening a file that will be adopted (or files held open elsewhere).
  void makeRoom(size_t count = 1);
  // Holds the file's descriptor open, opening the file again when needed. An empty
  // lease and *error (when given) set to the errno when it cannot be opened or is
  // no longer the same file, or no longer its only link (ESTALE).
  Lease lease(const Handle& file, int* error = nullptr);
  // Holds the file's descriptor open while the pool has it open; an empty lease
  // when it is closed (the file is not opened again).
  Lease leaseIfOpen(const Handle& file);
  // True when the file's path still names the file (not removed, not replaced, not
  // a symbolic link).
  static bool atItsPath(const Handle& file);
  // The owner is done with the file for now: its descriptor is closed (on the
  // pool's thread) at once, or when its last lease ends. A later lease opens it again.
  void release(const Handle& file);

  // Tests: replaces the open(2) of files opened again (null: open itself); lets
  // a test make every reopen fail (EMFILE, say).
  using OpenFunction = int (*)(const char* path, int flags);
  static void setOpenFunction(OpenFunction function);

 private:
  FileDescriptorPool() = default;
  void forget(File* file);
  // Takes unleased descriptors out of the pool, least recently used first (those
  // waiting for the closing thread before any), while more than limit are open;
  // they are closed by closeTaken once the mutex is released. Mutex held.
  void trimLocked(size_t limit, std::vector<int>* taken);
  // Closes the descriptors trimLocked took (mutex not held); they counted as open
  // until now.
  void closeTaken(std::vector<int>* taken);
  // Takes the file's descriptor from it, for the closing thread.
  void closeLocked(File* file);
  // Hands fd to the closing thread (started on first use), or closes it here when
  // there is none.
  void retireLocked(int fd);
  // Descriptors of the pool open now: with one, waiting to be closed or being closed,
  // or being opened.
  size_t heldLocked() const { return open.size() + retired.size() + closing.load() + opening; }
  void runCloser();
  void touchLocked(File* file);
  // capacity() less the descriptors held elsewhere, at least one.
  size_t ownLimit() const;

  mutable std::mutex mutex;
  std::list<File*> open;  // files with a descriptor, least recently used first
  std::vector<int> retired;  // given up, for the closing thread
  std::atomic<size_t> closing{0};  // taken out to be closed, and not closed yet
  size_t opening = 0;              // files being opened again by a lease
  std::condition_variable closerWake;
  bool closerStarted = false;
  bool closerFailed = false;  // no thread could be started: descriptors close at once
  std::atomic<size_t> capacityOverride{0};
  std::atomic<long> openElsewhere{0};
  // The share of the limit as last read (0: never read), and when (steady clock,
  // nanoseconds).
  mutable std::atomic<size_t> limitShare{0};
  mutable std::atomic<int64_t> limitReadAt{0};
};

}  // namespace nimbrel
