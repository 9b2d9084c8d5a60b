#pragma once
// The service's database thread: a pool of exactly one worker thread that runs
// jobs one at a time, first in, first out. Built on the standard library's
// primitives, so thread checkers see every hand-over.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace nimbrel {

class DatabaseThread {
 public:
  DatabaseThread() = default;
  // Runs every queued job, then ends the worker. Delayed jobs not yet due are
  // dropped without running.
  ~DatabaseThread();
  DatabaseThread(const DatabaseThread&) = delete;
  DatabaseThread& operator=(const DatabaseThread&) = delete;

  // Queues job; the worker starts with the first one. Never blocks on the job.
  void start(std::function<void()> job);
  // Queues job once delay has passed, behind the jobs queued before then. Never
  // blocks on the job.
  void startAfter(std::chrono::milliseconds delay, std::function<void()> job);
  // Returns once every job queued before the call has run (delayed jobs count from
  // the moment they are due).
  void waitForDone();

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  void startWorkerLocked();

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;                      // guarded by mutex
  std::multimap<Clock::time_point, std::function<void()>> delayed;  // by due time; guarded by mutex
  bool busy = false;                                           // a job is running; guarded by mutex
  bool stopping = false;                                       // guarded by mutex
  std::thread worker;
};

}  // namespace nimbrel
