#pragma once
// A growable array of untyped pointers kept in an order the caller defines, and the
// allocation wrappers of the write cache. A zero-filled PointerArray is empty; the
// array owns its slot storage, not the items.
#include <cstddef>
#include <cstdint>

namespace nimbrel {

// A new block of size bytes (malloc heap), or null when size is 0.
void* mem_alloc(size_t size);
// A new zero-filled block, or null when size is 0.
void* mem_alloc_zeroed(size_t size);
// The resized block; size 0 releases it and gives null; a failed resize releases
// the old block and gives null.
void* mem_realloc(void* block, size_t size);
void mem_free(void* block);

struct PointerArray {
  void** items = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
};

// compare(item, key): negative, 0 or positive as item sorts before, equal to or after key.
using PointerCompare = int (*)(const void* item, const void* key);

// Inserts item at index (an index below 0 or above count appends); returns the index used.
int32_t ptr_array_insert_at(PointerArray* array, void* item, int32_t index);
// Removes items begin .. end - 1; end < 0 removes everything from begin on.
void ptr_array_erase(PointerArray* array, int32_t begin, int32_t end);
// Binary search: the index of an item equal to key (found = true) or where key
// would be inserted (found = false). found may be null.
int32_t ptr_array_lower_bound(const PointerArray* array, const void* key, PointerCompare compare, bool* found);
int32_t ptr_array_insert_sorted(PointerArray* array, void* item, PointerCompare compare);
// The item equal to key, or null.
void* ptr_array_find_sorted(const PointerArray* array, const void* key, PointerCompare compare);
// Calls release on every item (when given), then frees the slot storage; the
// record's fields are left as they were.
void ptr_array_destruct(PointerArray* array, void (*release)(void* item));
void** ptr_array_items(const PointerArray* array, int32_t* count);
// Removes and returns the last item; null when empty.
void* ptr_array_pop(PointerArray* array);

}  // namespace nimbrel
