#include "platform/process.h"

#include <csignal>
#include <mutex>

namespace nimbrel {

void platform_socket_startup() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

}  // namespace nimbrel
