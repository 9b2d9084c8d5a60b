/*
 * Drives the block cache with a fake clock and a writer that records runs instead of touching a
 * disk. A test puts whole pieces into the cache, then either overfills it or flushes it, and looks
 * at which runs of neighbouring pieces reached the writer and how many blocks still wait. The
 * fixture makes a new cache and writer for each test, while fakeNow is shared and keeps its value
 * from one test to the next.
 */
#include <gtest/gtest.h>
#include <vector>

#include "engine/common/block_cache.h"
#include "platform/clock.h"

namespace nimbrel {
namespace {

// Counted in microseconds and moved only by a test, so waiting times do not depend on how fast the
// test runs.
int64_t fakeNow = 1700000000LL * 1000000;
int64_t fakeClock() { return fakeNow; }

struct WrittenRun {
  int pieceIndex;
  int count;
  int64_t bytes;
  bool contentOk;
};

// Records the runs the cache writes; piece i is filled with the byte i & 0xFF.
class RecordingWriter : public BlockWriter {
 public:
  int writePieces(int pieceIndex, int offsetInPiece, int count, const uint8_t* data, int64_t totalBytes) override {
    bool ok = offsetInPiece == 0;
    for (int i = 0; i < count && ok; ++i)
      for (int b = 0; b < kCachePieceLength; b += 4096)
        ok = data[i * kCachePieceLength + b] == static_cast<uint8_t>(pieceIndex + i);
    // Recorded before the result is chosen, so a refused write is counted too; the failure test
    // relies on that.
    runs.push_back({pieceIndex, count, totalBytes, ok});
    return failWrites ? -1 : 0;
  }
  std::vector<WrittenRun> runs;
  bool failWrites = false;
};

class BlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock_source(fakeClock); }
  void TearDown() override {
    block_cache_discard(cache);
    block_cache_free(cache);
    set_clock_source(nullptr);
  }
  int put(int pieceIndex) {
    // The vector is gone when put returns, so a later flush cannot depend on the caller's memory.
    // The fill byte wraps, which gives pieces 0, 256 and 512 the same content.
    std::vector<uint8_t> piece(kCachePieceLength, static_cast<uint8_t>(pieceIndex));
    return block_cache_write(cache, &writer, pieceIndex, 0, kCachePieceLength, piece.data());
  }
  // 8388608 bytes make 512 blocks of 16384. As a member initialiser this runs before SetUp, so the
  // cache is created before the fake clock is installed.
  BlockCache* cache = block_cache_new(8388608);
  RecordingWriter writer;
};

TEST_F(BlockCacheTest, FullCacheOfOneRunIsWrittenAsOneRun) {
  EXPECT_EQ(cache->maxBlocks, 512);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(put(i), 0);
  EXPECT_TRUE(writer.runs.empty());
  EXPECT_EQ(block_cache_block_count(cache), 512);
  // The cache is full, so the 513th block sets off a write. It extends the waiting run 0 to 511
  // and goes out with it in a single call, leaving the cache empty.
  ASSERT_EQ(put(512), 0);
  ASSERT_EQ(writer.runs.size(), 1u);
  EXPECT_EQ(writer.runs[0].pieceIndex, 0);
  EXPECT_EQ(writer.runs[0].count, 513);
  EXPECT_EQ(writer.runs[0].bytes, 513LL * kCachePieceLength);
  EXPECT_TRUE(writer.runs[0].contentOk);
  EXPECT_EQ(block_cache_block_count(cache), 0);
}

TEST_F(BlockCacheTest, SingleBlockRunsOldestFirst) {
  // Even indexes only: no two blocks make a run. The older half waited 64 s more.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(put(2 * i), 0);
  fakeNow += 64 * 1000000LL;
  // The first 256 of these 257 writes fill the cache to 512, and the last one makes room by
  // writing 129 blocks, which leaves 384, or three quarters of the capacity. All 129 come from the
  // older half, whose highest index is 510.
  for (int i = 256; i < 513; ++i) ASSERT_EQ(put(2 * i), 0);
  ASSERT_EQ(writer.runs.size(), 129u);
  for (const auto& run : writer.runs) {
    EXPECT_EQ(run.count, 1);
    EXPECT_LT(run.pieceIndex, 512) << "the longest-waiting blocks go first";
  }
  EXPECT_EQ(block_cache_block_count(cache), 513 - 129);
}

TEST_F(BlockCacheTest, RewrittenBlockIsCachedOnceAndWrittenOnce) {
  ASSERT_EQ(put(7), 0);
  ASSERT_EQ(put(7), 0);
  EXPECT_EQ(block_cache_block_count(cache), 1);
  // cacheWrites counts both calls, while the block count shows that the second one replaced the
  // first block instead of adding another.
  EXPECT_EQ(cache->cacheWrites, 2);
  ASSERT_EQ(block_cache_flush_file(cache), 0);
  ASSERT_EQ(writer.runs.size(), 1u);
  EXPECT_EQ(writer.runs[0].count, 1);
}

TEST_F(BlockCacheTest, FlushWritesRunsInOrderAndEmptyFlushWritesNothing) {
  ASSERT_EQ(block_cache_flush_file(cache), 0);
  EXPECT_TRUE(writer.runs.empty());
  // Out of order on purpose: sorted, they form the runs 3 to 5, 9 to 10 and 20 alone.
  for (int i : {9, 3, 4, 5, 10, 20}) ASSERT_EQ(put(i), 0);
  ASSERT_EQ(block_cache_flush_file(cache), 0);
  ASSERT_EQ(writer.runs.size(), 3u);
  EXPECT_EQ(writer.runs[0].pieceIndex, 3);
  EXPECT_EQ(writer.runs[0].count, 3);
  EXPECT_EQ(writer.runs[1].pieceIndex, 9);
  EXPECT_EQ(writer.runs[1].count, 2);
  EXPECT_EQ(writer.runs[2].pieceIndex, 20);
  for (const auto& run : writer.runs) EXPECT_TRUE(run.contentOk);
}

TEST_F(BlockCacheTest, FailedRunLeavesTheCacheAndStopsTheFlush) {
  // Makes two runs, 1 to 2 and 5. The first fails and its two blocks are dropped, not kept for
  // another try; block 5 is not attempted until the next flush.
  for (int i : {1, 2, 5}) ASSERT_EQ(put(i), 0);
  writer.failWrites = true;
  EXPECT_EQ(block_cache_flush_file(cache), -1);
  EXPECT_EQ(writer.runs.size(), 1u);
  EXPECT_EQ(block_cache_block_count(cache), 1) << "the failed run is gone, the next one waits";
  writer.failWrites = false;
  EXPECT_EQ(block_cache_flush_file(cache), 0);
  EXPECT_EQ(block_cache_block_count(cache), 0);
}

}  // namespace
}  // namespace nimbrel
