/*
 * Serves the platform's wall clock as one microsecond count or split into a timeval.
 */
#include "engine/common/engine_clock.h"

#include "platform/clock.h"

namespace nimbrel {

int64_t now_us() { return wall_clock_us(); }

int gettimeofday(timeval* tv, void* /*timeZone*/) {
  if (!tv) return -1;
  int64_t now = wall_clock_us();
  int64_t seconds = now / 1000000;
  int64_t micros = now % 1000000;
  // Division truncates toward zero, so -1 splits into 0 and -1, which becomes -1 s and 999999 us.
  if (micros < 0) {  // before 1970: keep microseconds within 0 .. 999999
    micros += 1000000;
    seconds -= 1;
  }
  tv->tv_sec = static_cast<time_t>(seconds);
  tv->tv_usec = static_cast<suseconds_t>(micros);
  return 0;
}

}  // namespace nimbrel
