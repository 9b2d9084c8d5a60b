#include "engine/download/file_descriptor_pool.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace nimbrel {
namespace {

std::atomic<FileDescriptorPool::OpenFunction> installedOpen{nullptr};

int openAgain(const std::string& path) {
  FileDescriptorPool::OpenFunction function = installedOpen.load();
  // Never O_CREAT: a file that is gone stays gone.
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  return function ? function(path.c_str(), flags) : ::open(path.c_str(), flags);
}

}  // namespace

FileDescriptorPool::Lease::Lease(Lease&& other) noexcept : file(std::move(other.file)), fd(other.fd) {
  other.fd = -1;
}

FileDescriptorPool::Lease& FileDescriptorPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Lease old(std::move(*this));
    file = std::move(other.file);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

FileDescriptorPool::Lease::~Lease() {
  if (!file || fd < 0) return;
  FileDescriptorPool* pool = file->pool;
  std::vector<int> taken;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    file->leases -= 1;
    if (file->leases == 0) {
      if (file->closeWhenFree)
        pool->closeLocked(file.get());
      else
        pool->trimLocked(pool->ownLimit(), &taken);
    }
  }
  pool->closeTaken(&taken);
  file.reset();  // may end the file (its destructor takes the mutex)
}

FileDescriptorPool::File::~File() { pool->forget(this); }

FileDescriptorPool& FileDescriptorPool::instance() {
  static auto* pool = new FileDescriptorPool();
  return *pool;
}

size_t FileDescriptorPool::capacity() const {
  size_t chosen = capacityOverride.load();
  if (chosen > 0) return chosen;
  // Every open and lease asks: the limit is read again at most every
  // kLimitReadIntervalNs, not with each of them.
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  size_t known = limitShare.load(std::memory_order_relaxed);
  if (known > 0 && now - limitReadAt.load(std::memory_order_relaxed) < kLimitReadIntervalNs) return known;
  size_t share = kMaxCapacity;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // The rest is for sockets, the databases and the local server.
    share = std::min(kMaxCapacity, std::max(kMinCapacity, static_cast<size_t>(limit.rlim_cur / 4)));
  }
  limitShare.store(share, std::memory_order_relaxed);
  limitReadAt.store(now, std::memory_order_relaxed);
  return share;
}

void FileDescriptorPool::setCapacity(size_t descriptors) {
  capacityOverride.store(descriptors);
  makeRoom(0);
}

size_t FileDescriptorPool::openCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return heldLocked();
}

void FileDescriptorPool::noteOpenElsewhere(long change) { openElsewhere.fetch_add(change); }

size_t FileDescriptorPool::ownLimit() const {
  const size_t limit = capacity();
  const long elsewhere = openElsewhere.load();
  const size_t held = elsewhere > 0 ? static_cast<size_t>(elsewhere) : 0;
  return limit > held ? limit - held : 1;
}

void FileDescriptorPool::setOpenFunction(OpenFunction function) { installedOpen.store(function); }

void FileDescriptorPool::makeRoom(size_t count) {
  std::vector<int> taken;
  {
    std::lock_guard<std::mutex> lock(mutex);
    size_t limit = ownLimit();
    trimLocked(limit > count ? limit - count : 0, &taken);
  }
  closeTaken(&taken);
}

FileDescriptorPool::Handle FileDescriptorPool::adopt(int fd, const std::string& path) {
  if (fd < 0) return nullptr;
  FileFacts facts;
  if (!describe_descriptor(fd, &facts)) {
    ::close(fd);
    return nullptr;
  }
  return adopt(fd, path, facts);
}

FileDescriptorPool::Handle FileDescriptorPool::adopt(int fd, const std::string& path, const FileFacts& facts) {
  if (fd < 0) return nullptr;
  Handle file(new File(this, path, facts.identity));
  std::vector<int> taken;
  {
    std::lock_guard<std::mutex> lock(mutex);
    file->fd = fd;
    file->position = open.insert(open.end(), file.get());
    trimLocked(ownLimit(), &taken);
  }
  closeTaken(&taken);
  return file;
}

FileDescriptorPool::Handle FileDescriptorPool::adoptMade(const std::string& path, const FileFacts& facts,
                                                         std::function<void()> notMade) {
  Handle file(new File(this, path, facts.identity));
  file->unproven = true;
  file->madeAt = facts.modified;
  file->notMade = std::move(notMade);
  return file;
}

FileDescriptorPool::Lease FileDescriptorPool::lease(const Handle& file, int* error) {
  Lease lease;
  if (error) *error = 0;
  if (!file) {
    if (error) *error = EBADF;
    return lease;
  }
  std::unique_lock<std::mutex> lock(mutex);
  file->closeWhenFree = false;
  if (file->disproven) {
    if (error) *error = ESTALE;
    return lease;
  }
  if (file->fd < 0) {
    // Room first, so that the open itself does not run into the process's limit;
    // the open, its checks and the closes that make room with the mutex released
    // (the open counts as held meanwhile).
    std::vector<int> taken;
    size_t limit = ownLimit();
    trimLocked(limit > 0 ? limit - 1 : 0, &taken);
    opening += 1;
    const bool unproven = file->unproven;
    const int64_t madeAt = file->madeAt;
    lock.unlock();
    closeTaken(&taken);
    int fd = openAgain(file->filePath);
    int failure = fd < 0 ? errno : 0;
    if (fd >= 0) {
      FileFacts facts;
      if (!describe_descriptor(fd, &facts))
        failure = errno;
      else if (!alone_at_its_path(facts) || facts.identity != file->identity)
        failure = ESTALE;  // another file took its place, or it has another name too
      else if (unproven && (facts.size != 0 || facts.modified != madeAt))
        failure = ESTALE;  // written into since it was made: not the owner's
      if (failure != 0) ::close(fd);
    }
    lock.lock();
    opening -= 1;
    if (failure != 0) {
      if (error) *error = failure;
      // A file made and gone, or another's now, is never the owner's again. A
      // failure to open it at all (no descriptor left, say) proves nothing either way.
      if (file->unproven && (failure == ESTALE || failure == ENOENT)) {
        file->unproven = false;
        file->disproven = true;
        std::function<void()> disown = std::move(file->notMade);
        file->notMade = nullptr;
        lock.unlock();
        if (disown) disown();
      }
      return lease;
    }
    if (file->unproven) {
      file->unproven = false;
      file->notMade = nullptr;
    }
    if (file->fd < 0) {
      file->fd = fd;
      file->position = open.insert(open.end(), file.get());
    } else {
      // Another lease opened it meanwhile: one descriptor is enough.
      retireLocked(fd);
      touchLocked(file.get());
    }
  } else {
    touchLocked(file.get());
  }
  file->leases += 1;
  lease.fd = file->fd;
  lease.file = file;
  return lease;
}

FileDescriptorPool::Lease FileDescriptorPool::leaseIfOpen(const Handle& file) {
  Lease lease;
  if (!file) return lease;
  std::lock_guard<std::mutex> lock(mutex);
  if (file->fd < 0) return lease;
  file->closeWhenFree = false;
  touchLocked(file.get());
  file->leases += 1;
  lease.fd = file->fd;
  lease.file = file;
  return lease;
}

bool FileDescriptorPool::notMade(const Handle& file) {
  if (!file) return false;
  std::lock_guard<std::mutex> lock(file->pool->mutex);
  return file->disproven;
}

bool FileDescriptorPool::atItsPath(const Handle& file) {
  FileFacts facts;
  return file && describe_path(file->filePath, &facts) && facts.regular && facts.identity == file->identity;
}

void FileDescriptorPool::release(const Handle& file) {
  if (!file) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (file->leases > 0)
    file->closeWhenFree = true;
  else
    closeLocked(file.get());
}

void FileDescriptorPool::forget(File* file) {
  std::lock_guard<std::mutex> lock(mutex);
  closeLocked(file);
}

void FileDescriptorPool::trimLocked(size_t limit, std::vector<int>* taken) {
  const size_t held = heldLocked();
  if (held <= limit) return;
  // What is taken here still counts as held until closed: the excess is counted down.
  size_t excess = held - limit;
  // Those given up first: they are closed at once, not when the closing thread comes.
  closing += retired.size();
  excess -= std::min(excess, retired.size());
  taken->insert(taken->end(), retired.begin(), retired.end());
  retired.clear();
  for (auto it = open.begin(); excess > 0 && it != open.end();) {
    File* file = *it;
    ++it;
    if (file->leases > 0) continue;
    open.erase(file->position);
    file->closeWhenFree = false;
    taken->push_back(file->fd);
    file->fd = -1;
    closing += 1;
    excess -= 1;
  }
}

void FileDescriptorPool::closeTaken(std::vector<int>* taken) {
  for (int fd : *taken) ::close(fd);
  closing -= taken->size();
  taken->clear();
}

void FileDescriptorPool::closeLocked(File* file) {
  file->closeWhenFree = false;
  if (file->fd < 0) return;
  open.erase(file->position);
  int fd = file->fd;
  file->fd = -1;
  retireLocked(fd);
}

void FileDescriptorPool::retireLocked(int fd) {
  if (!closerStarted && !closerFailed) {
    try {
      std::thread(&FileDescriptorPool::runCloser, this).detach();  // the pool is never destroyed
      closerStarted = true;
    } catch (const std::system_error&) {
      closerFailed = true;
    }
  }
  if (!closerStarted) {
    ::close(fd);
    return;
  }
  retired.push_back(fd);
  if (retired.size() == 1 || retired.size() == kRetiredBatch) closerWake.notify_one();
}

void FileDescriptorPool::runCloser() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (retired.empty()) {
      closerWake.wait(lock);
      continue;
    }
    // The first one waits a moment for others to close with it.
    if (retired.size() < kRetiredBatch) closerWake.wait_for(lock, std::chrono::microseconds(kRetireDelayUs));
    // All of them together, the mutex released once.
    std::vector<int> taken;
    taken.swap(retired);
    closing += taken.size();
    lock.unlock();
    closeTaken(&taken);
    lock.lock();
  }
}

void FileDescriptorPool::touchLocked(File* file) { open.splice(open.end(), open, file->position); }

}  // namespace nimbrel
