#pragma once
// The engine clock. Every engine timer, speed sample and timestamp reads it; it
// rests on platform/clock.h wall_clock_us, so tests can replace the time with
// set_clock_source. Seconds are 64-bit throughout.
#include <sys/time.h>

#include <cstdint>

namespace nimbrel {

// Microseconds since 1970-01-01 00:00 UTC, signed 64-bit.
int64_t now_us();

// The engine's time of day: tv = the clock's seconds and microseconds since
// 1970-01-01 UTC (64-bit seconds). Returns 0; -1 when tv is null. The time-zone
// argument is ignored. Call it qualified (nimbrel::gettimeofday): the C library
// has a function of the same name.
int gettimeofday(timeval* tv, void* timeZone);

}  // namespace nimbrel
