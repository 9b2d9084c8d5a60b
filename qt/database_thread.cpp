/*
 * Runs jobs one after another on a single thread that starts with the first job. Callers add work
 * under the mutex and notify; run() moves due delayed jobs into the queue, takes the front one and
 * executes it with the mutex released, so a job may queue further work. The worker and waitForDone
 * share one condition variable, hence notify_all.
 */
#include "qt/database_thread.h"

namespace nimbrel {

DatabaseThread::~DatabaseThread() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  if (worker.joinable()) worker.join();
}

void DatabaseThread::startWorkerLocked() {
  // The caller holds the mutex, so two threads cannot both create the worker.
  if (!worker.joinable()) worker = std::thread(&DatabaseThread::run, this);
}

void DatabaseThread::start(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    jobs.push_back(std::move(job));
    startWorkerLocked();
  }
  changed.notify_all();
}

void DatabaseThread::startAfter(std::chrono::milliseconds delay, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    delayed.emplace(Clock::now() + delay, std::move(job));
    startWorkerLocked();
  }
  changed.notify_all();
}

// Not for use inside a job: busy stays true while that job runs, so the wait would not end.
void DatabaseThread::waitForDone() {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [this] { return jobs.empty() && !busy; });
}

void DatabaseThread::run() {
  std::unique_lock<std::mutex> lock(mutex);
  while (true) {
    // Delayed jobs that are due join the queue behind the jobs already in it.
    const Clock::time_point now = Clock::now();
    while (!delayed.empty() && delayed.begin()->first <= now) {
      jobs.push_back(std::move(delayed.begin()->second));
      delayed.erase(delayed.begin());
    }
    if (jobs.empty()) {
      if (stopping) return;  // every queued job has run
      if (delayed.empty())
        changed.wait(lock);
      else
        changed.wait_until(lock, delayed.begin()->first);
      continue;
    }
    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    busy = true;
    lock.unlock();
    job();
    // Destroys what the job captured before busy is cleared, so waitForDone returns only after
    // that too.
    job = nullptr;
    lock.lock();
    busy = false;
    changed.notify_all();
  }
}

}  // namespace nimbrel
