/*
 * Changes process-wide signal handling and the open-file limit through plain POSIX calls.
 */
#include "platform/process.h"

#include <sys/resource.h>

#include <csignal>
#include <mutex>

namespace nimbrel {

void platform_socket_startup() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

void platform_file_startup() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGXFSZ, SIG_IGN); });
}

long platform_raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  // An unprivileged process may raise its soft limit this far; if setrlimit fails, limit keeps the
  // old values and the old figure is returned.
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

}  // namespace nimbrel
