/*
 * Serves wall time in microseconds, from an installed function if there is one, else from the
 * system's realtime clock.
 */
#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace nimbrel {
namespace {
std::atomic<ClockSource> installedSource{nullptr};
}

int64_t system_wall_clock_us() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t wall_clock_us() {
  // Loaded once, so the pointer tested is also the one called.
  ClockSource source = installedSource.load(std::memory_order_acquire);
  return source ? source() : system_wall_clock_us();
}

void set_clock_source(ClockSource source) { installedSource.store(source, std::memory_order_release); }

}  // namespace nimbrel
