#include "engine/common/block_areas.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace nimbrel {
namespace {

// Areas of 1, 2, 4, 8 and 16 KiB. Smaller requests are served from the
// allocator's own per-thread cache; larger ones are rare.
constexpr size_t kSmallest = 1024;
constexpr int kClasses = 5;
constexpr size_t kLargest = kSmallest << (kClasses - 1);
constexpr size_t kMostKeptBytes = 4u << 20;

struct Store {
  std::mutex mutex;
  std::vector<void*> kept[kClasses];
  size_t keptBytes = 0;
};

Store& store() {
  static Store* shared = new Store();  // outlives every thread that gives areas back
  return *shared;
}

// The smallest class whose areas hold length bytes.
int classFor(size_t length) {
  int index = 0;
  while ((kSmallest << index) < length) ++index;
  return index;
}

}  // namespace

uint8_t* block_area_take(size_t length) {
  if (length < kSmallest || length > kLargest) return static_cast<uint8_t*>(malloc(length == 0 ? 1 : length));
  const int index = classFor(length);
  Store& shared = store();
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    std::vector<void*>& list = shared.kept[index];
    if (!list.empty()) {
      void* area = list.back();
      list.pop_back();
      shared.keptBytes -= kSmallest << index;
      return static_cast<uint8_t*>(area);
    }
  }
  return static_cast<uint8_t*>(malloc(kSmallest << index));
}

void block_area_give(uint8_t* area) {
  if (!area) return;
  const size_t usable = malloc_usable_size(area);
  if (usable < kSmallest || usable >= 2 * kLargest) {
    free(area);
    return;
  }
  // The largest class the area holds.
  int index = classFor(usable);
  if ((kSmallest << index) > usable) index -= 1;
  if (index >= kClasses) index = kClasses - 1;
  const size_t bytes = kSmallest << index;
  Store& shared = store();
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.keptBytes + bytes <= kMostKeptBytes) {
      shared.kept[index].push_back(area);
      shared.keptBytes += bytes;
      return;
    }
  }
  free(area);
}

size_t block_areas_kept_bytes() {
  Store& shared = store();
  std::lock_guard<std::mutex> lock(shared.mutex);
  return shared.keptBytes;
}

}  // namespace nimbrel
