/*
 * Keeps task list changes in memory until a transaction has put them in the database file. Each
 * handedOver is answered by one take, which moves the job's change into the kept list; commit then
 * writes the whole list or leaves it intact for another try. The mutex guards only the counters
 * and the last reason, which other threads read; the list and the connection belong to the
 * database thread.
 */
#include "qt/task_list_writer.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <QtGlobal>
#include <cerrno>
#include <cstring>

#include "qt/data_folder.h"

namespace nimbrel {
namespace {

// SQLite's message for the connection's last failure, or the text of result.
std::string failureText(sqlite3* database, int result) {
  const int last = sqlite3_errcode(database);
  if (last != SQLITE_OK && last != SQLITE_ROW && last != SQLITE_DONE) return sqlite3_errmsg(database);
  return sqlite3_errstr(result);
}

}  // namespace

// Only closes the connection. Changes still kept are not written here, so finish has to run
// before.
TaskListWriter::~TaskListWriter() { close(); }

void TaskListWriter::configure(const std::string& databasePath, int busyTimeout) {
  path = databasePath;
  busyTimeoutMs = busyTimeout;
}

sqlite3* TaskListWriter::connection() {
  if (handle) return handle;
  if (path.empty()) {
    openFailureText = "no data folder is set";
    return nullptr;
  }
  struct stat info {};
  // A missing file is created by restrictToOwner first, so SQLite opens one that already has
  // owner-only permissions.
  if (stat(path.c_str(), &info) != 0 && restrictToOwner(path) != 0) {
    openFailureText = std::string("the file cannot be created: ") + std::strerror(errno);
    return nullptr;
  }
  if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    openFailureText = handle ? sqlite3_errmsg(handle) : "out of memory";
    // SQLite may hand back a handle even when opening fails; its message is read first, then the
    // handle must be closed.
    sqlite3_close(handle);
    handle = nullptr;
    return nullptr;
  }
  sqlite3_busy_timeout(handle, busyTimeoutMs);
  openFailureText.clear();
  return handle;
}

void TaskListWriter::close() {
  if (handle) sqlite3_close(handle);
  handle = nullptr;
}

void TaskListWriter::handedOver() {
  std::lock_guard<std::mutex> lock(mutex);
  ++queued;
}

bool TaskListWriter::take(std::optional<Change> change) {
  // The older change is removed and the newer one goes to the end, not into the old place: A, B
  // followed by a new A leaves B, A.
  if (change && !change->key.empty()) {
    auto earlier = byKey.find(change->key);
    if (earlier != byKey.end()) {
      kept.erase(earlier->second);
      byKey.erase(earlier);
    }
  }
  if (change && change->apply) {
    kept.push_back(std::move(*change));
    if (!kept.back().key.empty()) byKey[kept.back().key] = std::prev(kept.end());
  }
  std::lock_guard<std::mutex> lock(mutex);
  // Needs an earlier handedOver for the same job: queued is unsigned and would wrap below zero.
  --queued;
  keptCount = kept.size();
  if (queued == 0 && keptCount == 0) {
    // Nothing waits (the last kept change may have been undone): nothing has failed.
    failedTries = 0;
    lastReason.clear();
    savedChanged.notify_all();
  }
  return queued == 0;
}

bool TaskListWriter::commit() {
  if (kept.empty()) return true;
  sqlite3* database = connection();
  if (!database) {
    fail("cannot open " + path + ": " + openFailureText);
    return false;
  }
  // IMMEDIATE takes the write lock at once, so another connection's lock is met here, before any
  // change has run.
  int result = sqlite3_exec(database, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
  for (auto change = kept.begin(); result == SQLITE_OK && change != kept.end(); ++change)
    result = change->apply(database);
  if (result == SQLITE_OK) result = sqlite3_exec(database, "COMMIT;", nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) {
    // The reason is read before ROLLBACK, which would overwrite the connection's last error.
    const std::string reason = failureText(database, result);
    // Autocommit is on again when BEGIN failed or SQLite has already rolled back by itself; there
    // is then nothing to undo.
    if (!sqlite3_get_autocommit(database)) sqlite3_exec(database, "ROLLBACK;", nullptr, nullptr, nullptr);
    // The next try opens the file anew: a lock, a journal or a file replaced since is
    // looked at again.
    close();
    fail(reason);
    return false;
  }
  // Callbacks run without the mutex, so they may call state. keptCount is reset only afterwards,
  // so waitUntilSaved cannot report success before they have run.
  for (Change& change : kept)
    if (change.committed) change.committed();
  kept.clear();
  byKey.clear();
  std::lock_guard<std::mutex> lock(mutex);
  keptCount = 0;
  failedTries = 0;
  lastReason.clear();
  if (queued == 0) savedChanged.notify_all();
  return true;
}

void TaskListWriter::fail(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex);
  ++failedTries;
  lastReason = reason;
  qWarning("The task list could not be saved to %s (try %d, %zu changes kept): %s", path.c_str(), failedTries,
           keptCount, reason.c_str());
}

void TaskListWriter::finish() {
  if (!commit())
    qWarning("%zu changes of the task list are lost: they could not be saved to %s.", kept.size(), path.c_str());
  close();
}

TaskListWriter::State TaskListWriter::state() const {
  std::lock_guard<std::mutex> lock(mutex);
  return State{queued + keptCount, failedTries, lastReason};
}

bool TaskListWriter::waitUntilSaved(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex);
  return savedChanged.wait_for(lock, limit, [this] { return queued == 0 && keptCount == 0; });
}

}  // namespace nimbrel
