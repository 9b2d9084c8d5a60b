#pragma once
// The platform's wall clock, and the seam through which tests replace it.
#include <cstdint>

namespace nimbrel {

// Microseconds since 1970-01-01 UTC, signed 64-bit (no 2038 wrap).
int64_t system_wall_clock_us();

// The clock every engine timestamp reads: the system clock unless a test installed
// another source. Thread-safe.
int64_t wall_clock_us();

using ClockSource = int64_t (*)();
// Installs a clock source; nullptr restores the system clock.
void set_clock_source(ClockSource source);

}  // namespace nimbrel
