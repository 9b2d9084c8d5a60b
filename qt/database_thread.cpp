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

void DatabaseThread::start(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    jobs.push_back(std::move(job));
    if (!worker.joinable()) worker = std::thread(&DatabaseThread::run, this);
  }
  changed.notify_all();
}

void DatabaseThread::waitForDone() {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [this] { return jobs.empty() && !busy; });
}

void DatabaseThread::run() {
  std::unique_lock<std::mutex> lock(mutex);
  while (true) {
    changed.wait(lock, [this] { return stopping || !jobs.empty(); });
    if (jobs.empty()) return;  // stopping, and every job has run
    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    busy = true;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    busy = false;
    changed.notify_all();
  }
}

}  // namespace nimbrel
