#include "engine/download/state_writer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "engine/common/engine_log.h"

namespace nimbrel {
namespace {

std::atomic<StateWriter::FileSync> installedFileSync{nullptr};

int syncFile(int fd) {
  StateWriter::FileSync sync = installedFileSync.load();
  return sync ? sync(fd) : ::fdatasync(fd);
}

// Threads that flush the files of one save together, at most: the file system
// commits flushes in flight at the same time together, so a save of many small
// files costs a few commits instead of one per file.
constexpr size_t kFlushThreads = 16;

// Flushes each descriptor; the errno of each flush (0 when it succeeded), in order.
std::vector<int> flushAll(const std::vector<int>& descriptors);

}  // namespace

StateSave::~StateSave() {
  for (Entry& entry : rows)
    if (entry.flushFd >= 0) ::close(entry.flushFd);
}

void StateSave::savePieceState(std::string path, SavedPieceState state, int flushFd, Done done) {
  Entry entry;
  entry.row.kind = StateRow::Kind::PieceState;
  entry.row.path = std::move(path);
  entry.row.state = std::move(state);
  entry.flushFd = flushFd;
  entry.done = std::move(done);
  rows.push_back(std::move(entry));
}

void StateSave::savePieceHashes(std::string path, int32_t pieceLength, std::vector<uint8_t> hashes, Done done) {
  Entry entry;
  entry.row.kind = StateRow::Kind::PieceHashes;
  entry.row.path = std::move(path);
  entry.row.pieceLength = pieceLength;
  entry.row.hashes = std::move(hashes);
  entry.done = std::move(done);
  rows.push_back(std::move(entry));
}

void StateSave::append(StateSave&& other) {
  for (Entry& entry : other.rows) rows.push_back(std::move(entry));
  other.rows.clear();
  // The joined save is as urgent as the most urgent of its parts.
  awaitedAtShutdown = awaitedAtShutdown || other.awaitedAtShutdown;
  delay = std::min(delay, other.delay);
}

void StateSave::deletePieceHashes(std::string path) {
  Entry entry;
  entry.row.kind = StateRow::Kind::DeletePieceHashes;
  entry.row.path = std::move(path);
  rows.push_back(std::move(entry));
}

StateWriter& StateWriter::instance() {
  // Never destroyed: the engine loop may hand over a state while the process ends.
  static StateWriter* writer = new StateWriter();
  return *writer;
}

void StateWriter::setFileSync(FileSync sync) { installedFileSync.store(sync); }

StateWriter::~StateWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ending = true;
  }
  changed.notify_all();
  if (thread.joinable()) thread.join();
}

void StateWriter::submit(std::function<void()> job, bool awaited) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    jobs.push_back(std::move(job));
    ++submitted;
    if (awaited) lastAwaited = submitted;
    if (!thread.joinable()) thread = std::thread([this] { run(); });
  }
  changed.notify_all();
}

void StateWriter::submit(StateSave save) {
  if (save.empty()) return;
  // A std::function must be copyable; the save is not.
  bool awaited = save.isAwaitedAtShutdown();
  auto shared = std::make_shared<StateSave>(std::move(save));
  auto startAt = std::chrono::steady_clock::now() + shared->delay;
  submit(
      [this, shared, startAt] {
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait_until(lock, startAt, [&] { return ending || waiters > 0; });
        }
        write(*shared);
      },
      awaited);
}

void StateWriter::closeDatabase() {
  closeAfterEachSave = true;
  std::lock_guard<std::mutex> lock(storeMutex);
  if (!store) return;
  (void)store->close();
  store.reset();
}

void StateWriter::waitForShutdown() {
  std::unique_lock<std::mutex> lock(mutex);
  uint64_t target = lastAwaited;
  changed.wait(lock, [&] { return finished >= target; });
}

void StateWriter::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex);
  uint64_t target = submitted;
  ++waiters;
  changed.notify_all();
  changed.wait(lock, [&] { return finished >= target; });
  --waiters;
}

StateStore* StateWriter::storeFor(const std::string& database) {
  if (store && (store->getPath() != database || !store->stillAtPath())) store.reset();
  if (!store) {
    store = std::make_unique<StateStore>(database);
    if (!store->isOpen()) {
      store.reset();
      return nullptr;
    }
  }
  return store.get();
}

void StateWriter::write(StateSave& save) {
  std::vector<StateRow> rows;
  std::vector<StateSave::Entry*> written;
  rows.reserve(save.rows.size());
  std::vector<int> flushing;
  for (const StateSave::Entry& entry : save.rows)
    if (entry.flushFd >= 0) flushing.push_back(entry.flushFd);
  std::vector<int> errors = flushAll(flushing);
  size_t next = 0;
  for (StateSave::Entry& entry : save.rows) {
    if (entry.flushFd >= 0) {
      int error = errors[next++];
      ::close(entry.flushFd);
      entry.flushFd = -1;
      if (error != 0) {
        // The row would claim what may not be on the disk: the previous state stays.
        engine_logf("state writer: cannot flush %s to the disk (%s); its state is not saved",
                    entry.row.path.c_str(), strerror(error));
        if (entry.done) entry.done(false);
        continue;
      }
    }
    rows.push_back(std::move(entry.row));
    written.push_back(&entry);
  }
  bool stored = false;
  if (!rows.empty()) {
    std::lock_guard<std::mutex> lock(storeMutex);
    StateStore* opened = storeFor(save.database);
    stored = opened && opened->write(rows) == 0;
    if (opened && stored && closeAfterEachSave) (void)opened->close();
    // A failure may be the connection's own: the next save opens it again.
    if (opened && (!stored || !opened->isOpen())) store.reset();
  }
  for (StateSave::Entry* entry : written)
    if (entry->done) entry->done(stored);
}

void StateWriter::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [&] { return ending || !jobs.empty(); });
    if (jobs.empty()) return;  // ending, and nothing left to write
    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    lock.unlock();
    job();
    lock.lock();
    ++finished;
    changed.notify_all();
  }
}

namespace {

std::vector<int> flushAll(const std::vector<int>& descriptors) {
  std::vector<int> errors(descriptors.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < descriptors.size(); i = next++)
      errors[i] = syncFile(descriptors[i]) == 0 ? 0 : (errno != 0 ? errno : EIO);
  };
  std::vector<std::thread> helpers;
  size_t threads = std::min(kFlushThreads, descriptors.size());
  for (size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  return errors;
}

}  // namespace
}  // namespace nimbrel
