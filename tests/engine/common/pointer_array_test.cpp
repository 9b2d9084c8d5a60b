/*
 * Checks a growable array of untyped pointers: growth, insertion by position, sorted insertion and
 * search, and erasing, plus the zero-size rules of the memory wrappers. Small integers stand in
 * for the pointers, so items can be compared without allocating anything.
 */
#include <gtest/gtest.h>

#include "engine/common/pointer_array.h"

namespace nimbrel {
namespace {

// Receives the stored item first and the key second. It compares instead of subtracting because a
// difference of two intptr_t values may not fit in an int.
int compareInts(const void* item, const void* key) {
  intptr_t a = reinterpret_cast<intptr_t>(item), b = reinterpret_cast<intptr_t>(key);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The result must not be dereferenced. value(0) is a null pointer and is stored like any other
// item.
void* value(intptr_t v) { return reinterpret_cast<void*>(v); }

TEST(PointerArray, GrowsFrom32ByDoubling) {
  PointerArray array;
  ptr_array_insert_at(&array, value(1), 0);
  EXPECT_EQ(array.capacity, 32);
  // Items 2 to 32 fill the first block, and the 33rd doubles the capacity to 64.
  for (int i = 1; i < 33; ++i) ptr_array_insert_at(&array, value(i), -1);
  EXPECT_EQ(array.count, 33);
  EXPECT_EQ(array.capacity, 64);
  ptr_array_destruct(&array, nullptr);
}

TEST(PointerArray, InsertOutOfRangeAppends) {
  PointerArray array;
  ptr_array_insert_at(&array, value(1), 0);
  // The return value is the index where the item landed. A negative index or one beyond the count
  // appends.
  EXPECT_EQ(ptr_array_insert_at(&array, value(2), -1), 1);
  EXPECT_EQ(ptr_array_insert_at(&array, value(3), array.count + 5), 2);
  EXPECT_EQ(ptr_array_insert_at(&array, value(0), 0), 0);
  EXPECT_EQ(array.items[3], value(3));
  EXPECT_EQ(ptr_array_pop(&array), value(3));
  ptr_array_destruct(&array, nullptr);
}

TEST(PointerArray, LowerBoundAndFind) {
  PointerArray array;
  for (intptr_t v : {30, 10, 20}) ptr_array_insert_sorted(&array, value(v), compareInts);
  // The array holds 10, 20, 30. A missing key gives the place where it would be inserted: 25 gives
  // 2, and 35 gives 3, which equals the count.
  struct Case {
    intptr_t key;
    int32_t index;
    bool found;
  } cases[] = {{5, 0, false}, {20, 1, true}, {35, 3, false}, {25, 2, false}};
  for (const auto& c : cases) {
    // Starts as the wrong answer, so the call has to write it in both cases.
    bool found = !c.found;
    EXPECT_EQ(ptr_array_lower_bound(&array, value(c.key), compareInts, &found), c.index) << c.key;
    EXPECT_EQ(found, c.found) << c.key;
  }
  EXPECT_EQ(ptr_array_find_sorted(&array, value(20), compareInts), value(20));
  EXPECT_EQ(ptr_array_find_sorted(&array, value(21), compareInts), nullptr);
  PointerArray empty;
  EXPECT_EQ(ptr_array_lower_bound(&empty, value(1), compareInts, nullptr), 0);
  ptr_array_destruct(&array, nullptr);
}

TEST(PointerArray, EraseToTheEnd) {
  PointerArray array;
  for (int i = 0; i < 5; ++i) ptr_array_insert_at(&array, value(i), -1);
  // A count of -1 removes everything from the index on, leaving just item 0.
  ptr_array_erase(&array, 1, -1);
  EXPECT_EQ(array.count, 1);
  EXPECT_EQ(array.items[0], value(0));
  ptr_array_destruct(&array, nullptr);
}

TEST(MemoryWrappers, ZeroSizes) {
  // A size of 0 gives null, so a null result does not by itself mean that memory ran out.
  EXPECT_EQ(mem_alloc(0), nullptr);
  EXPECT_EQ(mem_alloc_zeroed(0), nullptr);
  void* block = mem_alloc(10);
  EXPECT_EQ(mem_realloc(block, 0), nullptr);
  auto* zeroed = static_cast<unsigned char*>(mem_alloc_zeroed(16));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(zeroed[i], 0);
  mem_free(zeroed);
  mem_free(nullptr);
}

}  // namespace
}  // namespace nimbrel
