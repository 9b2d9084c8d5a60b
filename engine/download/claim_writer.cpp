#include "engine/download/claim_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/common/engine_log.h"
#include "engine/common/file_utils.h"
#include "engine/common/state_tables.h"
#include "engine/download/file_descriptor_pool.h"

namespace nimbrel {

ClaimWriter& ClaimWriter::instance() {
  // Never destroyed: the engine loop may hand over a batch while the process ends.
  static ClaimWriter* writer = new ClaimWriter();
  return *writer;
}

ClaimWriter::~ClaimWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ending = true;
  }
  changed.notify_all();
  if (thread.joinable()) thread.join();
  if (creator.joinable()) creator.join();
}

std::shared_ptr<ClaimWriter::Batch> ClaimWriter::submit(std::string database,
                                                        std::vector<std::pair<std::string, std::string>> claims,
                                                        std::vector<Creation> creations) {
  auto batch = std::make_shared<Batch>();
  batch->writer = this;
  batch->database = std::move(database);
  batch->claims = std::move(claims);
  if (creations.size() != batch->claims.size()) creations.clear();
  batch->ahead.assign(batch->claims.size(), Batch::Ahead::kNone);
  for (size_t i = 0; i < creations.size(); ++i)
    if (creations[i].ahead) batch->ahead[i] = Batch::Ahead::kPending;
  batch->creations = std::move(creations);
  batch->descriptors.assign(batch->claims.size(), -1);
  batch->made.assign(batch->claims.size(), {});
  queue(batch);
  return batch;
}

void ClaimWriter::connectAhead(std::string database) {
  if (database.empty()) return;
  auto batch = std::make_shared<Batch>();
  batch->writer = this;
  batch->database = std::move(database);
  batch->openOnly = true;
  queue(std::move(batch));
}

void ClaimWriter::queue(std::shared_ptr<Batch> batch) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    batches.push_back(std::move(batch));
    if (!thread.joinable()) thread = std::thread([this] { run(); });
  }
  changed.notify_all();
}

void ClaimWriter::closeDatabase() {
  std::lock_guard<std::mutex> lock(storeMutex);
  closeAfterEachBatch = true;
  store.reset();
}

int ClaimWriter::waitingCallers() const {
  std::lock_guard<std::mutex> lock(mutex);
  return waiting;
}

size_t ClaimWriter::filesOpenAhead() const {
  std::lock_guard<std::mutex> lock(mutex);
  return openAhead;
}

uint64_t ClaimWriter::filesTaken() const {
  std::lock_guard<std::mutex> lock(mutex);
  return taken;
}

size_t ClaimWriter::openAheadLimit() {
  return std::max<size_t>(1, std::min(kMostFilesOpenAhead, FileDescriptorPool::instance().capacity() / 4));
}

void ClaimWriter::noteWaiting(int change) {
  std::lock_guard<std::mutex> lock(mutex);
  waiting += change;
}

void ClaimWriter::noteClosedAhead(bool wasTaken) {
  FileDescriptorPool::instance().noteOpenElsewhere(-1);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    openAhead -= 1;
    if (wasTaken) taken += 1;
    // The thread goes on once half the bound is free again, not at each descriptor taken.
    if (roomWanted && openAhead <= openAheadLimit() / 2) {
      roomWanted = false;
      wake = true;
    }
  }
  if (wake) changed.notify_all();
}

void ClaimWriter::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [this] { return ending || !batches.empty(); });
    if (batches.empty()) return;
    // The last reference to a batch may go here: never with the mutex held, as a
    // batch closing its files reports to this writer.
    std::shared_ptr<Batch> next = std::move(batches.front());
    batches.pop_front();
    lock.unlock();
    write(next);
    next.reset();
    lock.lock();
  }
}

void ClaimWriter::runCreates() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [this] { return ending || (!creating.empty() && !roomWanted); });
    if (ending) return;
    if (openAhead >= openAheadLimit()) {
      roomWanted = true;
      continue;
    }
    std::shared_ptr<Batch> next = creating.front();
    lock.unlock();
    const bool more = createNext(*next);
    lock.lock();
    if (!more && !creating.empty() && creating.front() == next) creating.pop_front();
    lock.unlock();
    next.reset();
    lock.lock();
  }
}

void ClaimWriter::write(const std::shared_ptr<Batch>& batch) {
  // Only a free path is claimed: what is there already is looked at by its
  // creator when the create finds it.
  if (batch->openOnly) {
    std::lock_guard<std::mutex> lock(storeMutex);
    if (!closeAfterEachBatch) (void)StateStore::keptFor(&store, batch->database);
    return;
  }
  std::vector<bool> free(batch->claims.size(), false);
  std::vector<std::pair<std::string, std::string>> claims;
  claims.reserve(batch->claims.size());
  for (size_t i = 0; i < batch->claims.size(); ++i) {
    struct stat info {};
    if (::lstat(batch->claims[i].first.c_str(), &info) == 0) continue;
    free[i] = true;
    claims.push_back(batch->claims[i]);
  }
  bool stored = claims.empty();
  if (!stored) {
    std::lock_guard<std::mutex> lock(storeMutex);
    StateStore* opened = StateStore::keptFor(&store, batch->database);
    stored = opened && opened->claimPaths(claims) == 0;
    // A failure may be the connection's own: the next batch opens it again.
    if (!stored || closeAfterEachBatch) store.reset();
  }
  if (!stored)
    engine_logf("cannot record in %s the paths of %zu files about to be made; each records its own",
                batch->database.c_str(), claims.size());
  bool toCreate = false;
  {
    std::lock_guard<std::mutex> lock(batch->mutex);
    batch->claimed.assign(batch->claims.size(), false);
    if (stored) batch->claimed = std::move(free);
    // A file is made ahead only under a claim committed now.
    for (size_t i = 0; i < batch->ahead.size(); ++i) {
      if (batch->ahead[i] != Batch::Ahead::kPending) continue;
      if (batch->claimed[i])
        toCreate = true;
      else
        batch->ahead[i] = Batch::Ahead::kDone;
    }
    batch->written = true;
  }
  batch->doneChanged.notify_all();
  if (toCreate) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      creating.push_back(batch);
      // Started by the first batch with files to make, here rather than by the
      // loop that hands batches over.
      if (!creator.joinable()) creator = std::thread([this] { runCreates(); });
    }
    changed.notify_all();
  }
}

bool ClaimWriter::createNext(Batch& batch) {
  size_t index = 0;
  {
    std::lock_guard<std::mutex> lock(batch.mutex);
    while (batch.nextToCreate < batch.ahead.size() && batch.ahead[batch.nextToCreate] != Batch::Ahead::kPending)
      ++batch.nextToCreate;
    if (batch.nextToCreate == batch.ahead.size()) return false;
    index = batch.nextToCreate++;
    batch.ahead[index] = Batch::Ahead::kCreating;
  }
  // As the download itself creates its file: exclusively, never over what is
  // there, and making again the folder its parent made when it is gone.
  const char* path = batch.claims[index].first.c_str();
  const std::string& folder = batch.creations[index].folder;
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = ::open(path, flags, 0644);
  if (fd < 0 && errno == ENOENT && !folder.empty() && make_dirs_for_path(folder.c_str()) == 0)
    fd = ::open(path, flags, 0644);
  // A file that cannot be described is handed over all the same (its taker describes it).
  struct stat info {};
  if (fd >= 0 && fstat(fd, &info) != 0) info = {};
  if (fd >= 0) {
    FileDescriptorPool::instance().noteOpenElsewhere(1);
    std::lock_guard<std::mutex> lock(mutex);
    openAhead += 1;
  }
  {
    std::lock_guard<std::mutex> lock(batch.mutex);
    // A failed create is left to the download: it creates the file itself and
    // meets the failure (or not) as it would have.
    batch.ahead[index] = fd >= 0 ? Batch::Ahead::kOpen : Batch::Ahead::kDone;
    batch.descriptors[index] = fd;
    batch.made[index] = info;
  }
  batch.doneChanged.notify_all();
  return true;
}

ClaimWriter::Batch::~Batch() {
  for (size_t i = 0; i < ahead.size(); ++i)
    if (ahead[i] == Ahead::kOpen) dropFile(i);
}

ClaimWriter::Batch::Ahead ClaimWriter::Batch::settle(std::unique_lock<std::mutex>& lock, size_t index) {
  doneChanged.wait(lock, [this, index] { return ahead[index] != Ahead::kCreating; });
  const Ahead found = ahead[index];
  ahead[index] = Ahead::kDone;
  return found;
}

bool ClaimWriter::Batch::waitClaimed(size_t index) {
  std::unique_lock<std::mutex> lock(mutex);
  if (!written) {
    writer->noteWaiting(1);
    doneChanged.wait(lock, [this] { return written; });
    writer->noteWaiting(-1);
  }
  return index < claimed.size() && claimed[index];
}

int ClaimWriter::Batch::takeFile(size_t index, struct stat* info) {
  if (!waitClaimed(index)) return -1;
  std::unique_lock<std::mutex> lock(mutex);
  if (settle(lock, index) != Ahead::kOpen) return -1;
  const int fd = descriptors[index];
  descriptors[index] = -1;
  const struct stat file = made[index];
  lock.unlock();
  // Only the empty file made, still at its path: one written into or put in its
  // place since is another's, and the taker's own create finds it there.
  struct stat now {};
  const bool untouched = fstat(fd, &now) == 0 && now.st_nlink > 0 && now.st_size == 0 &&
                         (file.st_ino == 0 || (now.st_ino == file.st_ino && now.st_mtim.tv_sec == file.st_mtim.tv_sec &&
                                               now.st_mtim.tv_nsec == file.st_mtim.tv_nsec));
  if (!untouched) {
    ::close(fd);
    writer->noteClosedAhead(false);
    return -1;
  }
  *info = now;
  writer->noteClosedAhead(true);
  return fd;
}

void ClaimWriter::Batch::dropFile(size_t index) {
  std::unique_lock<std::mutex> lock(mutex);
  if (index >= ahead.size() || settle(lock, index) != Ahead::kOpen) return;
  const int fd = descriptors[index];
  descriptors[index] = -1;
  const struct stat file = made[index];
  lock.unlock();
  // The path is left as the claim found it: free. Only the empty file made here
  // goes; whatever took its place, or wrote into it, stays.
  const char* path = claims[index].first.c_str();
  struct stat now {};
  if (file.st_ino != 0 && ::lstat(path, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == file.st_dev &&
      now.st_ino == file.st_ino && now.st_size == 0)
    (void)::unlink(path);
  ::close(fd);
  writer->noteClosedAhead(false);
}

ClaimWriter::Ticket& ClaimWriter::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    reset();
    batch = std::move(other.batch);
    index = other.index;
  }
  return *this;
}

void ClaimWriter::Ticket::reset() {
  if (!batch) return;
  batch->dropFile(index);
  batch.reset();
}

}  // namespace nimbrel
