#pragma once
// The engine's writer of path claims: one thread of its own stores the claims of
// files about to be made (db_claim_paths, one commit per batch, on the disk before
// it answers), so that the engine loop hands a batch over and goes on. A file is
// still created only once its claim is committed: its creator waits for the batch
// that holds the claim, and waits only when that batch is not written yet.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nimbrel {

class ClaimWriter {
 public:
  // The claims (path, url) of one batch, committed together.
  class Batch {
   public:
    // Waits until the batch is written. True when the claim at index is committed
    // (nothing was at its path when the writer looked); false when something was,
    // when the batch could not be stored, or for an index out of range.
    bool waitClaimed(size_t index);

   private:
    friend class ClaimWriter;
    ClaimWriter* writer = nullptr;
    std::string database;
    std::vector<std::pair<std::string, std::string>> claims;
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool written = false;       // guarded by mutex
    std::vector<bool> claimed;  // by index, guarded by mutex; set once written
  };

  // The process's writer; its thread starts with the first batch.
  static ClaimWriter& instance();

  ClaimWriter() = default;
  // Writes the batches still queued, then ends the thread.
  ~ClaimWriter();
  ClaimWriter(const ClaimWriter&) = delete;
  ClaimWriter& operator=(const ClaimWriter&) = delete;

  // Queues the claims (path, url) for the engine database at database, behind the
  // batches handed over before. Any thread. Never null.
  std::shared_ptr<Batch> submit(std::string database, std::vector<std::pair<std::string, std::string>> claims);
  // How many callers of Batch::waitClaimed wait now for a batch not written yet
  // (tests).
  int waitingCallers() const;

 private:
  friend class Batch;
  void run();
  void write(Batch& batch);
  void noteWaiting(int change);

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Batch>> batches;  // in the order handed over
  bool ending = false;
  int waiting = 0;
  std::thread thread;
};

}  // namespace nimbrel
