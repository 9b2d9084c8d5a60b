#pragma once
// The engine's writer of path claims: one thread of its own stores the claims of
// files about to be made (as db_claim_paths does, one commit per batch, on the
// disk before it answers, on a connection it keeps), so that the engine loop hands
// a batch over and goes on. A file is still created only once its claim is
// committed: its creator waits for the batch that holds the claim, and waits only
// when that batch is not written yet.
//
// The writer may also create the files of a batch once their claims are committed
// (exclusively, never over anything found at the path), and hold each open for its
// download, which takes the descriptor instead of creating the file. A second
// thread makes them, so that they are made while the next claims are committed,
// and only while fewer than openAheadLimit() descriptors made so wait to be taken.
#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/common/state_store.h"

namespace nimbrel {

class ClaimWriter {
 public:
  // Descriptors made ahead and not taken yet, at most (fewer under a low limit on
  // open files: see openAheadLimit).
  static constexpr size_t kMostFilesOpenAhead = 64;

  // How the writer makes the file of one claim.
  struct Creation {
    bool ahead = false;  // made by the writer once the claim is committed
    // The folder made again when the create finds it missing (local encoding);
    // empty: a missing folder fails the create.
    std::string folder;
  };

  // The claims (path, url) of one batch, committed together.
  class Batch {
   public:
    ~Batch();
    // Waits until the batch is written. True when the claim at index is committed
    // (nothing was at its path when the writer looked); false when something was,
    // when the batch could not be stored, or for an index out of range.
    bool waitClaimed(size_t index);
    // The file the writer made for the claim at index: its descriptor (opened
    // O_RDWR, the caller's to close) and *info its fstat; -1 when there is none (not
    // asked for, not reached yet, its create failed, or the file is no longer the
    // empty one made at the path: written into, removed or replaced): the caller
    // creates the file itself, as it would have. Waits for the batch to be written
    // and for a create under way. Once per index.
    int takeFile(size_t index, struct stat* info);
    // The claim at index is done with and its file will not be taken: one made
    // for it is closed and removed (when it is still the empty file made), one not
    // made yet is never made. Waits for a create under way.
    void dropFile(size_t index);

   private:
    friend class ClaimWriter;
    // What the writer did about the file of one claim.
    enum class Ahead : uint8_t { kNone, kPending, kCreating, kOpen, kDone };
    Ahead settle(std::unique_lock<std::mutex>& lock, size_t index);
    ClaimWriter* writer = nullptr;
    std::string database;
    bool openOnly = false;  // no claims: opens the connection ahead
    std::vector<std::pair<std::string, std::string>> claims;
    std::vector<Creation> creations;  // by index; empty: none made ahead
    size_t nextToCreate = 0;          // the writer's own
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool written = false;       // guarded by mutex
    std::vector<bool> claimed;  // by index, guarded by mutex; set once written
    // By index, guarded by mutex; sized when written.
    std::vector<Ahead> ahead;
    std::vector<int> descriptors;
    std::vector<struct stat> made;
  };

  // A download's claim in a batch. A file made for it and not taken is dropped
  // (Batch::dropFile) with the ticket.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(std::shared_ptr<Batch> batch, size_t index) : batch(std::move(batch)), index(index) {}
    Ticket(Ticket&& other) noexcept : batch(std::move(other.batch)), index(other.index) {}
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { reset(); }
    explicit operator bool() const { return batch != nullptr; }
    // See Batch::waitClaimed; false for an empty ticket.
    bool waitClaimed() const { return batch && batch->waitClaimed(index); }
    // See Batch::takeFile; -1 for an empty ticket.
    int takeFile(struct stat* info) const { return batch ? batch->takeFile(index, info) : -1; }
    // The batch and the claim's index in it, for a wait on another thread.
    const std::shared_ptr<Batch>& getBatch() const { return batch; }
    size_t getIndex() const { return index; }
    void reset();

   private:
    std::shared_ptr<Batch> batch;
    size_t index = 0;
  };

  // The process's writer; its thread starts with the first batch.
  static ClaimWriter& instance();

  ClaimWriter() = default;
  // Writes the batches still queued, then ends the threads (files not made yet
  // are left to their downloads).
  ~ClaimWriter();
  ClaimWriter(const ClaimWriter&) = delete;
  ClaimWriter& operator=(const ClaimWriter&) = delete;

  // Queues the claims (path, url) for the engine database at database, behind the
  // batches handed over before; creations (by index, or empty) says which files
  // the writer makes once their claims are committed. Any thread. Never null.
  std::shared_ptr<Batch> submit(std::string database, std::vector<std::pair<std::string, std::string>> claims,
                                std::vector<Creation> creations = {});
  // Opens the writer's connection to the engine database at database on its
  // thread, ahead of the first batch, which then pays only for its commit. The
  // connection stays open until closeDatabase.
  void connectAhead(std::string database);
  // Closes the connection (without folding the log into the database: the state
  // writer's close does that); from then on each batch opens its own. Any thread;
  // waits for a batch being written.
  void closeDatabase();
  // How many callers of Batch::waitClaimed wait now for a batch not written yet
  // (tests).
  int waitingCallers() const;
  // Descriptors made ahead and not taken or dropped yet.
  size_t filesOpenAhead() const;
  // Files made ahead that their downloads took, since the process started (tests).
  uint64_t filesTaken() const;
  // The bound on filesOpenAhead: kMostFilesOpenAhead, or a quarter of the engine's
  // descriptor pool when that is less (at least 1).
  static size_t openAheadLimit();

 private:
  friend class Batch;
  void run();
  // The thread that makes the files of written batches.
  void runCreates();
  void write(const std::shared_ptr<Batch>& batch);
  // Makes the next file of batch; false when it has no more to make.
  bool createNext(Batch& batch);
  void noteWaiting(int change);
  // Behind the batches handed over before; starts the writing thread.
  void queue(std::shared_ptr<Batch> batch);
  // A descriptor made ahead was taken (taken) or closed.
  void noteClosedAhead(bool taken);

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Batch>> batches;   // in the order handed over
  std::deque<std::shared_ptr<Batch>> creating;  // written, with files to make
  bool ending = false;
  bool roomWanted = false;  // the creating thread waits for descriptors to be taken
  int waiting = 0;
  size_t openAhead = 0;
  uint64_t taken = 0;
  std::mutex storeMutex;
  std::unique_ptr<StateStore> store;  // guarded by storeMutex
  bool closeAfterEachBatch = false;   // guarded by storeMutex
  std::thread thread;   // writes the claims
  std::thread creator;  // makes the files
};

}  // namespace nimbrel
