#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/common/block_areas.h"

namespace nimbrel {
namespace {

// Every length gets an area that holds it, whether it comes from the store or not.
TEST(BlockAreas, EveryAreaHoldsItsLength) {
  for (size_t length : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{3000}, size_t{16384},
                        size_t{16385}, size_t{100000}}) {
    uint8_t* area = block_area_take(length);
    ASSERT_NE(area, nullptr) << length;
    EXPECT_GE(malloc_usable_size(area), length) << length;
    memset(area, 0xAB, length);
    block_area_give(area);
  }
}

// An area let go on another thread serves the next take of its size; plain malloc
// areas and null are taken back too.
TEST(BlockAreas, AreasGoRoundBetweenThreads) {
  uint8_t* area = block_area_take(2500);
  std::thread([area] { block_area_give(area); }).join();
  uint8_t* again = block_area_take(3000);
  EXPECT_EQ(again, area);  // the 4 KiB area came back
  block_area_give(again);
  block_area_give(static_cast<uint8_t*>(malloc(5000)));
  block_area_give(nullptr);
}

// The store keeps a bounded number of bytes however many areas are let go.
TEST(BlockAreas, TheStoreIsBounded) {
  std::vector<uint8_t*> areas;
  for (int i = 0; i < 2000; ++i) areas.push_back(block_area_take(16384));
  for (uint8_t* area : areas) block_area_give(area);
  EXPECT_LE(block_areas_kept_bytes(), size_t{4} << 20);
  EXPECT_GT(block_areas_kept_bytes(), 0u);
}

}  // namespace
}  // namespace nimbrel
