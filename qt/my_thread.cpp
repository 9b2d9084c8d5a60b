#include "qt/my_thread.h"

#include "qt/download_service.h"

namespace nimbrel {

void MyThread::run() {
  while (service->scheduleOnce()) {
  }
  std::lock_guard<std::mutex> lock(endMutex);
  ended = true;
  endCondition.notify_all();
}

void MyThread::waitForEnd() {
  {
    std::unique_lock<std::mutex> lock(endMutex);
    // Once started, run() always reaches its end handshake.
    if (isRunning() || isFinished()) endCondition.wait(lock, [this] { return ended; });
  }
  wait();
}

}  // namespace nimbrel
