#pragma once
// The service's database thread: a pool of exactly one worker thread that runs
// jobs one at a time, first in, first out. Built on the standard library's
// primitives, so thread checkers see every hand-over.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace nimbrel {

class DatabaseThread {
 public:
  DatabaseThread() = default;
  // Runs every queued job, then ends the worker.
  ~DatabaseThread();
  DatabaseThread(const DatabaseThread&) = delete;
  DatabaseThread& operator=(const DatabaseThread&) = delete;

  // Queues job; the worker starts with the first one. Never blocks on the job.
  void start(std::function<void()> job);
  // Returns once every job queued before the call has run.
  void waitForDone();

 private:
  void run();

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;  // guarded by mutex
  bool busy = false;                       // a job is running; guarded by mutex
  bool stopping = false;                   // guarded by mutex
  std::thread worker;
};

}  // namespace nimbrel
