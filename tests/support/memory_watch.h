#pragma once
// The process's resident memory over a hostile exchange: the figure when the watch
// starts (the idle figure) and the highest one a sampling thread sees until the
// watch ends. A hostile case passes when the growth stays under kHostileLimitBytes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace nimbrel::test {

// Sanitizers keep freed memory in quarantine and add shadow memory: peak memory is
// measured only in plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMeasuresMemory = false;
#else
inline constexpr bool kMeasuresMemory = true;
#endif

// Resident bytes of this process now (from /proc/self/statm); 0 when unreadable.
inline uint64_t residentBytes() {
  FILE* statm = fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  unsigned long long size = 0, resident = 0;
  int read = fscanf(statm, "%llu %llu", &size, &resident);
  fclose(statm);
  return read == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

class MemoryWatch {
 public:
  // Growth above the idle figure that a hostile peer or service may cause, bytes.
  static constexpr uint64_t kHostileLimitBytes = uint64_t{64} << 20;

  MemoryWatch() : idle(residentBytes()), peak(idle) {
    sampler = std::thread([this] {
      while (!stopping) {
        note(residentBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~MemoryWatch() {
    stopping = true;
    sampler.join();
  }
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;

  uint64_t idleBytes() const { return idle; }
  // Highest figure seen so far above the idle one, bytes.
  uint64_t growth() {
    note(residentBytes());
    uint64_t highest = peak.load();
    return highest > idle ? highest - idle : 0;
  }
  bool overLimit() { return growth() >= kHostileLimitBytes; }

 private:
  void note(uint64_t now) {
    uint64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }

  const uint64_t idle;
  std::atomic<uint64_t> peak;
  std::atomic<bool> stopping{false};
  std::thread sampler;
};

}  // namespace nimbrel::test
