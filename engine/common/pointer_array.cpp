/*
 * Keeps untyped pointers in one contiguous block and shifts the slots behind a position to insert
 * or erase there. The sorted calls build on this: a binary search gives an index, which is then
 * inserted at or read. They rely on the items already being in the order of the same compare
 * function, which inserting by index does not check. Slot pointers handed out earlier go stale
 * when an insert grows the block.
 */
#include "engine/common/pointer_array.h"

#include <cstdlib>
#include <cstring>

namespace nimbrel {

void* mem_alloc(size_t size) { return size ? malloc(size) : nullptr; }

void* mem_alloc_zeroed(size_t size) { return size ? calloc(1, size) : nullptr; }

void* mem_realloc(void* block, size_t size) {
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void* resized = realloc(block, size);
  if (!resized) free(block);
  return resized;
}

void mem_free(void* block) { free(block); }

namespace {
// Grows the slot storage when full; false when it cannot grow (the array is unchanged).
bool reserveOneMore(PointerArray* array) {
  if (array->count < array->capacity) return true;
  // Doubles with a floor of 32: capacity 0 becomes 32, then 64, then 128.
  int32_t capacity = array->capacity * 2 < 32 ? 32 : array->capacity * 2;
  void* grown = realloc(array->items, static_cast<size_t>(capacity) * sizeof(void*));
  if (!grown) return false;
  array->items = static_cast<void**>(grown);
  array->capacity = capacity;
  return true;
}
}  // namespace

int32_t ptr_array_insert_at(PointerArray* array, void* item, int32_t index) {
  if (!reserveOneMore(array)) abort();  // out of memory: nothing sensible is left to do
  if (index < 0 || index > array->count) index = array->count;
  memmove(array->items + index + 1, array->items + index,
          static_cast<size_t>(array->count - index) * sizeof(void*));
  array->items[index] = item;
  array->count++;
  return index;
}

void ptr_array_erase(PointerArray* array, int32_t begin, int32_t end) {
  if (end < 0) end = array->count;
  if (begin < 0 || begin >= end || end > array->count) return;
  // With 5 items, begin 1 and end 3, items 3 and 4 move to slots 1 and 2 and count becomes 3.
  memmove(array->items + begin, array->items + end, static_cast<size_t>(array->count - end) * sizeof(void*));
  array->count -= end - begin;
}

int32_t ptr_array_lower_bound(const PointerArray* array, const void* key, PointerCompare compare, bool* found) {
  if (found) *found = false;
  if (array->count == 0) return 0;
  int32_t lo = 0, hi = array->count - 1;
  for (;;) {
    int32_t mid = lo + (hi - lo) / 2;
    int c = compare(array->items[mid], key);
    if (c == 0) {
      if (found) *found = true;
      // Among equal items this is the one probed first, not necessarily the lowest: three equal
      // items give index 1.
      return mid;
    }
    if (c < 0) lo = mid + 1;
    else hi = mid - 1;
    // Items below lo sort before key and items above hi after it, so lo is the insertion point
    // once they cross. For 10, 20, 30 and key 25, lo becomes 2, then hi becomes 1, and 2 is
    // returned.
    if (lo > hi) return lo;
  }
}

int32_t ptr_array_insert_sorted(PointerArray* array, void* item, PointerCompare compare) {
  return ptr_array_insert_at(array, item, ptr_array_lower_bound(array, item, compare, nullptr));
}

void* ptr_array_find_sorted(const PointerArray* array, const void* key, PointerCompare compare) {
  bool found = false;
  int32_t index = ptr_array_lower_bound(array, key, compare, &found);
  return found ? array->items[index] : nullptr;
}

void ptr_array_destruct(PointerArray* array, void (*release)(void* item)) {
  if (release)
    for (int32_t i = 0; i < array->count; ++i) release(array->items[i]);
  free(array->items);
}

void** ptr_array_items(const PointerArray* array, int32_t* count) {
  if (count) *count = array->count;
  return array->items;
}

void* ptr_array_pop(PointerArray* array) {
  if (array->count == 0) return nullptr;
  return array->items[--array->count];
}

}  // namespace nimbrel
