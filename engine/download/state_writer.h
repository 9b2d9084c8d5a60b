#pragma once
// The engine's writer of saved states: one thread of its own runs the jobs handed
// over, in that order, so that the engine loop never waits for the disk. A delayed
// save is kept aside until it is due; the jobs behind it run meanwhile, except a
// save of one of its paths, which the delayed save goes ahead of. A save
// (StateSave) is what one moment has to store in the engine database: its files
// are flushed to the disk first, then its rows are stored in one transaction,
// over the one connection the writer keeps open (StateStore).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/file_key.h"
#include "engine/common/state_store.h"

namespace nimbrel {

// One moment's rows for the database at one path.
class StateSave {
 public:
  // Learns, on the writer's thread, whether its row was stored.
  using Done = std::function<void(bool stored)>;

  explicit StateSave(std::string database) : database(std::move(database)) {}
  StateSave(StateSave&&) = default;
  StateSave& operator=(StateSave&&) = default;
  // Closes the descriptors of rows that were never written.
  ~StateSave();

  // Stores state under path once the data of flushFd is on the disk. The save takes
  // flushFd over (and closes it); -1: nothing to flush, unless flushFile names a
  // file: the file at path is then opened on the writer's thread and flushed when
  // it is that file (the loop need not open a file again only to flush it). A
  // failed flush, or another file at path, stores nothing of this row (the state
  // saved before stays).
  void savePieceState(std::string path, SavedPieceState state, int flushFd = -1, Done done = {},
                      FileKey flushFile = {});
  // Stores the piece hashes of path: pieceLength bytes per hash piece,
  // kPieceHashSize bytes of hash each.
  void savePieceHashes(std::string path, int32_t pieceLength, std::vector<uint8_t> hashes, Done done = {});
  // Removes the piece hashes stored under path.
  void deletePieceHashes(std::string path);

  // A save the engine's shutdown need not wait for (default: it waits): one that a
  // later save replaces, or that only records what is already true of a finished
  // file; its loss costs a check at most.
  void setAwaitedAtShutdown(bool awaited) { awaitedAtShutdown = awaited; }
  bool isAwaitedAtShutdown() const { return awaitedAtShutdown; }
  // The save starts (its flushes first) no sooner than delay after it was handed
  // over, unless someone waits for the writer meanwhile (waitIdle, or
  // waitForShutdown when the save is awaited), or a later save of one of its paths
  // comes up: a program that ends right after a download finished is then not held
  // until a flush it does not wait for has ended. The jobs behind it do not wait
  // for it.
  void setDelay(std::chrono::milliseconds value) { delay = value; }
  // Takes over every row of other, a save for the same database, behind its own;
  // the joined save is awaited when either was, and waits the shorter delay.
  void append(StateSave&& other);

  // Room for rowCount rows in all (saves about to be appended).
  void reserve(size_t rowCount) { rows.reserve(rowCount); }
  bool empty() const { return rows.empty(); }
  size_t size() const { return rows.size(); }
  const std::string& getDatabase() const { return database; }

 private:
  friend class StateWriter;
  struct Entry {
    StateRow row;
    int flushFd = -1;
    FileKey flushFile;  // opened by its path to be flushed (flushFd -1)
    Done done;
  };
  std::string database;
  std::vector<Entry> rows;
  bool awaitedAtShutdown = true;
  std::chrono::milliseconds delay{0};
};

class StateWriter {
 public:
  // The process's writer; its thread starts with the first job. The engine's
  // shutdown waits for what is queued (waitIdle).
  static StateWriter& instance();

  StateWriter() = default;
  // Runs the jobs still queued, then ends the thread.
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Queues job behind every job handed over before (it may run before a delayed
  // save that is not yet due). Any thread. awaited: whether waitForShutdown waits
  // for it.
  void submit(std::function<void()> job, bool awaited = true);
  // Queues a save: its descriptors are flushed (several at once when it has
  // several), then its rows stored in one transaction (each row's done learns the
  // outcome). Any thread.
  void submit(StateSave save);
  // Opens the store of database on the writer's thread ahead of the first save
  // (not awaited at shutdown), so that the engine's first download does not wait
  // for the database to be set up on the way to its file. Any thread.
  void openAhead(std::string database);
  // Waits until every job handed over before this call has run. Not for the
  // writer's own thread.
  void waitIdle();
  // Waits until every job handed over before this call that is awaited at
  // shutdown has run; the others go on in the background for as long as the
  // process lives. Not for the writer's own thread.
  void waitForShutdown();
  // For the end of the engine, after waitForShutdown: the saves still queued that
  // the end need not wait for are dropped (their rows are not stored: each
  // learns so), the job being run is waited for, and the database connection is
  // closed with its write-ahead log folded into the database file. From then on
  // the connection is closed again after every save that opens it, so that the
  // log does not outlive the process. Any thread but the writer's.
  void closeDatabase();

  // How a descriptor's data is flushed to the disk before its row is stored
  // (tests); null: fdatasync. 0 on success.
  using FileSync = int (*)(int fd);
  static void setFileSync(FileSync sync);

 private:
  // A job handed over: a plain job, or a save (then job is empty).
  struct Job {
    uint64_t number = 0;  // 1 for the first job handed over, and so on
    bool awaited = true;
    std::function<void()> job;
    std::shared_ptr<StateSave> save;
    std::chrono::steady_clock::time_point due;  // a save's earliest start
    bool hurried = false;  // a later save of one of its paths waits for it: it starts now
  };
  void queue(Job entry);
  void run();
  // Whether a save kept aside starts now: it is due, or someone waits for it.
  bool mayStart(const Job& delayed, std::chrono::steady_clock::time_point now) const;
  // Moves the saves kept aside that share a path with save to the front of the
  // queue, ahead of it (in the order they were handed over); true when any did.
  bool bringForwardSharing(const StateSave& save);
  void finish(const Job& job);
  void write(StateSave& save);

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> jobs;    // in the order handed over
  std::vector<Job> aside;  // delayed saves not yet due, in the order handed over
  uint64_t submitted = 0;  // jobs handed over so far
  std::set<uint64_t> unfinished;         // numbers of the jobs not run yet
  std::set<uint64_t> unfinishedAwaited;  // the same, of those awaited at shutdown
  int waiters = 0;          // callers of waitIdle: delayed saves start at once
  int shutdownWaiters = 0;  // callers of waitForShutdown: awaited delayed saves start at once
  bool ending = false;
  bool running = false;     // a job is being run
  bool runningAwaited = false;  // ... and the engine's end waits for it
  std::thread thread;
  // Held while the store is used: by the writer thread for a save's rows, by
  // closeDatabase to close it.
  std::mutex storeMutex;
  std::unique_ptr<StateStore> store;  // guarded by storeMutex
  std::atomic<bool> closeAfterEachSave{false};
};

}  // namespace nimbrel
