/*
 * Calls the service's scheduleOnce repeatedly; the thread ends once that returns false.
 */
#include "qt/my_thread.h"

#include "qt/download_service.h"

namespace nimbrel {

void MyThread::run() {
  while (service->scheduleOnce()) {
  }
}

}  // namespace nimbrel
