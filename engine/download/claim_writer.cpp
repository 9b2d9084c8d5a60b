#include "engine/download/claim_writer.h"

#include <sys/stat.h>

#include "engine/common/engine_log.h"
#include "engine/common/state_tables.h"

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
}

std::shared_ptr<ClaimWriter::Batch> ClaimWriter::submit(std::string database,
                                                        std::vector<std::pair<std::string, std::string>> claims) {
  auto batch = std::make_shared<Batch>();
  batch->writer = this;
  batch->database = std::move(database);
  batch->claims = std::move(claims);
  {
    std::lock_guard<std::mutex> lock(mutex);
    batches.push_back(batch);
    if (!thread.joinable()) thread = std::thread([this] { run(); });
  }
  changed.notify_all();
  return batch;
}

int ClaimWriter::waitingCallers() const {
  std::lock_guard<std::mutex> lock(mutex);
  return waiting;
}

void ClaimWriter::noteWaiting(int change) {
  std::lock_guard<std::mutex> lock(mutex);
  waiting += change;
}

void ClaimWriter::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [this] { return ending || !batches.empty(); });
    if (batches.empty()) return;
    std::shared_ptr<Batch> next = std::move(batches.front());
    batches.pop_front();
    lock.unlock();
    write(*next);
    lock.lock();
  }
}

void ClaimWriter::write(Batch& batch) {
  // Only a free path is claimed: what is there already is looked at by its
  // creator when the create finds it.
  std::vector<bool> free(batch.claims.size(), false);
  std::vector<std::pair<std::string, std::string>> claims;
  claims.reserve(batch.claims.size());
  for (size_t i = 0; i < batch.claims.size(); ++i) {
    struct stat info {};
    if (::lstat(batch.claims[i].first.c_str(), &info) == 0) continue;
    free[i] = true;
    claims.push_back(batch.claims[i]);
  }
  const bool stored = db_claim_paths(claims, batch.database) == 0;
  if (!stored)
    engine_logf("cannot record in %s the paths of %zu files about to be made; each records its own",
                batch.database.c_str(), claims.size());
  {
    std::lock_guard<std::mutex> lock(batch.mutex);
    batch.claimed.assign(batch.claims.size(), false);
    if (stored) batch.claimed = std::move(free);
    batch.written = true;
  }
  batch.doneChanged.notify_all();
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

}  // namespace nimbrel
