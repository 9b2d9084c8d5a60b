#include "engine/download/state_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <type_traits>
#include <utility>

#include "engine/common/engine_log.h"

namespace nimbrel {
namespace {

std::atomic<StateWriter::FileSync> installedFileSync{nullptr};

// The file at path opened to be flushed, when it is still file (-1 and *error
// otherwise). Read-only and without waiting: whatever else may be there now.
int openToFlush(const std::string& path, const FileKey& file, int* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  FileFacts facts;
  if (!describe_descriptor(fd, &facts) || !facts.regular || facts.identity != file) {
    ::close(fd);
    *error = ESTALE;
    return -1;
  }
  return fd;
}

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

void StateSave::savePieceState(std::string path, SavedPieceState state, int flushFd, Done done, FileKey flushFile) {
  Entry entry;
  entry.row.kind = StateRow::Kind::PieceState;
  entry.row.path = std::move(path);
  entry.row.state = std::move(state);
  entry.flushFd = flushFd;
  if (flushFd < 0) entry.flushFile = flushFile;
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
  Job entry;
  entry.job = std::move(job);
  entry.awaited = awaited;
  queue(std::move(entry));
}

void StateWriter::submit(StateSave save) {
  if (save.empty()) return;
  Job entry;
  entry.awaited = save.isAwaitedAtShutdown();
  entry.due = std::chrono::steady_clock::now() + save.delay;
  entry.save = std::make_shared<StateSave>(std::move(save));
  queue(std::move(entry));
}

void StateWriter::queue(Job entry) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    entry.number = ++submitted;
    unfinished.insert(entry.number);
    if (entry.awaited) unfinishedAwaited.insert(entry.number);
    jobs.push_back(std::move(entry));
    if (!thread.joinable()) thread = std::thread([this] { run(); });
  }
  changed.notify_all();
}

void StateWriter::openAhead(std::string database) {
  if (database.empty()) return;
  submit(
      [this, database = std::move(database)] {
        std::lock_guard<std::mutex> lock(storeMutex);
        // Once the engine ends, the connection is opened only for a save.
        if (!closeAfterEachSave) (void)StateStore::keptFor(&store, database);
      },
      false);
}

void StateWriter::closeDatabase() {
  std::vector<Job> dropped;
  {
    std::unique_lock<std::mutex> lock(mutex);
    closeAfterEachSave = true;
    // Those not awaited leave the queue and the delayed saves kept aside.
    auto keepAwaited = [&](auto& from) {
      std::remove_reference_t<decltype(from)> kept;
      for (Job& job : from) {
        if (job.awaited)
          kept.push_back(std::move(job));
        else
          dropped.push_back(std::move(job));
      }
      from.swap(kept);
    };
    keepAwaited(jobs);
    keepAwaited(aside);
    for (const Job& job : dropped) finish(job);
    changed.notify_all();
    // An awaited job under way may open the connection again: it ends first. One
    // not awaited (a finished file's flush, which may take as long as the disk
    // likes) is not waited for: should it store its rows, it closes the connection
    // behind it.
    changed.wait(lock, [&] { return !running || !runningAwaited; });
  }
  // Their rows are not stored.
  for (Job& job : dropped)
    if (job.save)
      for (StateSave::Entry& entry : job.save->rows)
        if (entry.done) entry.done(false);
  std::lock_guard<std::mutex> lock(storeMutex);
  if (!store) return;
  (void)store->close();
  store.reset();
}

void StateWriter::waitForShutdown() {
  std::unique_lock<std::mutex> lock(mutex);
  uint64_t target = submitted;
  ++shutdownWaiters;
  changed.notify_all();
  changed.wait(lock, [&] { return unfinishedAwaited.empty() || *unfinishedAwaited.begin() > target; });
  --shutdownWaiters;
}

void StateWriter::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex);
  uint64_t target = submitted;
  ++waiters;
  changed.notify_all();
  changed.wait(lock, [&] { return unfinished.empty() || *unfinished.begin() > target; });
  --waiters;
}

bool StateWriter::mayStart(const Job& delayed, std::chrono::steady_clock::time_point now) const {
  return delayed.hurried || ending || waiters > 0 || (shutdownWaiters > 0 && delayed.awaited) || delayed.due <= now;
}

bool StateWriter::bringForwardSharing(const StateSave& save) {
  std::set<std::string> paths;
  for (const StateSave::Entry& entry : save.rows) paths.insert(entry.row.path);
  std::vector<Job> ahead;
  for (auto it = aside.begin(); it != aside.end();) {
    bool shares = it->save->database == save.database &&
                  std::any_of(it->save->rows.begin(), it->save->rows.end(),
                              [&](const StateSave::Entry& entry) { return paths.count(entry.row.path) > 0; });
    if (!shares) {
      ++it;
      continue;
    }
    it->hurried = true;
    ahead.push_back(std::move(*it));
    it = aside.erase(it);
  }
  for (auto it = ahead.rbegin(); it != ahead.rend(); ++it) jobs.push_front(std::move(*it));
  return !ahead.empty();
}

void StateWriter::finish(const Job& job) {
  unfinished.erase(job.number);
  unfinishedAwaited.erase(job.number);
}

void StateWriter::write(StateSave& save) {
  std::vector<StateRow> rows;
  std::vector<StateSave::Entry*> written;
  rows.reserve(save.rows.size());
  std::vector<int> flushing;
  std::vector<int> openErrors(save.rows.size(), 0);
  for (size_t index = 0; index < save.rows.size(); ++index) {
    StateSave::Entry& entry = save.rows[index];
    if (entry.flushFd < 0 && entry.flushFile.known())
      entry.flushFd = openToFlush(entry.row.path, entry.flushFile, &openErrors[index]);
    if (entry.flushFd >= 0) flushing.push_back(entry.flushFd);
  }
  std::vector<int> errors = flushAll(flushing);
  size_t next = 0;
  for (size_t index = 0; index < save.rows.size(); ++index) {
    StateSave::Entry& entry = save.rows[index];
    if (openErrors[index] != 0) {
      // Not the download's file there now (or none): nothing of it is claimed.
      engine_logf("state writer: cannot flush %s to the disk (%s); its state is not saved", entry.row.path.c_str(),
                  strerror(openErrors[index]));
      if (entry.done) entry.done(false);
      continue;
    }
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
    StateStore* opened = StateStore::keptFor(&store, save.database);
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
    const auto now = std::chrono::steady_clock::now();
    Job next;
    bool found = false;
    // A save kept aside that may start now goes first: it was handed over before
    // everything still queued.
    for (auto it = aside.begin(); it != aside.end(); ++it) {
      if (!mayStart(*it, now)) continue;
      next = std::move(*it);
      aside.erase(it);
      found = true;
      break;
    }
    if (!found && !jobs.empty()) {
      Job& front = jobs.front();
      if (front.save) {
        // A delayed save of the same path goes ahead: the later state stays.
        if (bringForwardSharing(*front.save)) continue;
        if (!mayStart(front, now)) {
          aside.push_back(std::move(front));
          jobs.pop_front();
          continue;
        }
      }
      next = std::move(front);
      jobs.pop_front();
      found = true;
    }
    if (!found) {
      if (ending && jobs.empty() && aside.empty()) return;
      if (aside.empty()) {
        changed.wait(lock);
      } else {
        auto earliest = std::min_element(aside.begin(), aside.end(), [](const Job& a, const Job& b) {
                          return a.due < b.due;
                        })->due;
        changed.wait_until(lock, earliest);
      }
      continue;
    }
    running = true;
    runningAwaited = next.awaited;
    lock.unlock();
    if (next.save)
      write(*next.save);
    else
      next.job();
    lock.lock();
    running = false;
    finish(next);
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
