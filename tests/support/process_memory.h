#pragma once
// The test process's resident memory, for checks that a hostile peer or server
// cannot make the engine grow without bound.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace nimbrel::test {

// Bytes of the process in memory now (Linux: /proc/self/statm); -1 when unknown.
inline int64_t residentBytes() {
  FILE* file = fopen("/proc/self/statm", "r");
  if (!file) return -1;
  long long total = 0, resident = 0;
  int read = fscanf(file, "%lld %lld", &total, &resident);
  fclose(file);
  if (read != 2) return -1;
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// What a hostile case may add to the engine's memory.
constexpr int64_t kHostileMemoryBytes = 64LL * 1024 * 1024;

}  // namespace nimbrel::test
