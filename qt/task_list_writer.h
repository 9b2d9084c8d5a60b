#pragma once
// The service database's one connection and the changes of the task list that are
// not in its file yet. A change is kept in memory from the moment its job is queued
// until a transaction holding it has been committed; a transaction that fails is
// rolled back and every change in it is tried again, with those that came meanwhile.
//
// Threads: state, handedOver and waitUntilSaved may be called from any thread; every
// other member runs on the database thread only.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3;

namespace nimbrel {

class TaskListWriter {
 public:
  // One change of the file: statements run inside a transaction of the writer.
  struct Change {
    // While both wait, a later change with the same non-empty key replaces this one
    // (it writes the same rows, with newer values). Empty: never replaced.
    std::string key;
    // Runs the change's statements on the open transaction. Returns SQLITE_OK, or
    // the result code of the statement that failed. Empty: the file already holds
    // the key's newest values; the change only drops the waiting one it replaces.
    std::function<int(sqlite3*)> apply;
    // Runs once the transaction holding the change has been committed, in the
    // order the changes were handed over; may be empty.
    std::function<void()> committed;
  };

  struct State {
    size_t unsaved = 0;   // changes handed over and not yet committed to the file
    int failedTries = 0;  // commits in a row that failed; 0 once one lands
    std::string reason;   // what the last failed commit met; empty once one lands
  };

  // Failed commits in a row after which the user is to be told.
  static constexpr int kFailedTriesBeforeTelling = 3;

  TaskListWriter() = default;
  ~TaskListWriter();
  TaskListWriter(const TaskListWriter&) = delete;
  TaskListWriter& operator=(const TaskListWriter&) = delete;

  // Before the first job. busyTimeoutMs: how long a statement waits for a lock that
  // another connection holds on the file before it fails.
  void configure(const std::string& path, int busyTimeoutMs);

  // The connection, opened on first use (the file is created readable by its owner
  // only); null when the file cannot be opened, with the reason in openFailure.
  sqlite3* connection();
  const std::string& openFailure() const { return openFailureText; }
  void close();

  // A job carrying one change (or none) has been queued.
  void handedOver();
  // The job has run: its change, if any, is kept with the others until committed.
  // Returns true when no more jobs carrying changes are queued behind it.
  bool take(std::optional<Change> change);
  // Commits every kept change in one transaction. Returns true when nothing is kept
  // afterwards; false when the transaction failed (it was rolled back, the
  // connection closed, and every change is kept for the next try).
  bool commit();
  // At the end of the service: one last commit, then the connection is closed.
  // Changes that still fail are named in the log and lost.
  void finish();

  State state() const;
  // Blocks until no change is unsaved, at most limit. Returns whether none is.
  bool waitUntilSaved(std::chrono::milliseconds limit);

 private:
  void fail(const std::string& reason);

  std::string path;
  int busyTimeoutMs = 0;
  sqlite3* handle = nullptr;
  std::string openFailureText;
  std::list<Change> kept;                                     // in the order handed over
  std::map<std::string, std::list<Change>::iterator> byKey;  // kept changes with a key

  mutable std::mutex mutex;
  std::condition_variable savedChanged;
  size_t queued = 0;      // jobs carrying changes not yet run; guarded by mutex
  size_t keptCount = 0;   // kept.size(), for other threads; guarded by mutex
  int failedTries = 0;    // guarded by mutex
  std::string lastReason;  // guarded by mutex
};

}  // namespace nimbrel
