#pragma once
// The engine's writer of saved piece states: jobs (flush a file to the disk, then
// store the state that describes it) run on one thread of their own, in the order
// they were handed over, so that the engine loop never waits for the disk.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace nimbrel {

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

  // Queues job behind every job handed over before. Any thread.
  void submit(std::function<void()> job);
  // Waits until every job handed over before this call has run. Not for the
  // writer's own thread.
  void waitIdle();

 private:
  void run();

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  uint64_t submitted = 0;  // jobs handed over so far
  uint64_t finished = 0;   // jobs run so far
  bool ending = false;
  std::thread thread;
};

}  // namespace nimbrel
