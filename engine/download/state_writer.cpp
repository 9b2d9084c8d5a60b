#include "engine/download/state_writer.h"

#include <utility>

namespace nimbrel {

StateWriter& StateWriter::instance() {
  // Never destroyed: the engine loop may hand over a state while the process ends.
  static StateWriter* writer = new StateWriter();
  return *writer;
}

StateWriter::~StateWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ending = true;
  }
  changed.notify_all();
  if (thread.joinable()) thread.join();
}

void StateWriter::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    jobs.push_back(std::move(job));
    ++submitted;
    if (!thread.joinable()) thread = std::thread([this] { run(); });
  }
  changed.notify_all();
}

void StateWriter::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex);
  uint64_t target = submitted;
  changed.wait(lock, [&] { return finished >= target; });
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

}  // namespace nimbrel
