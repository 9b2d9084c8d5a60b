#include "engine/common/block_cache.h"

#include <algorithm>
#include <event2/buffer.h>
#include <vector>

#include "platform/clock.h"

namespace nimbrel {
namespace {

int comparePieceIndex(const void* item, const void* key) {
  int32_t a = static_cast<const CacheBlock*>(item)->pieceIndex;
  int32_t b = static_cast<const CacheBlock*>(key)->pieceIndex;
  return a < b ? -1 : (a > b ? 1 : 0);
}

int64_t nowSeconds() { return wall_clock_us() / 1000000; }

CacheBlock* blockAt(const BlockCache* cache, int32_t position) {
  return static_cast<CacheBlock*>(cache->blocks.items[position]);
}

void freeBlock(CacheBlock* block) {
  evbuffer_free(block->data);
  delete block;
}

// Blocks in the run that starts at position: consecutive piece indexes, offset 0,
// one owner.
int32_t runLength(const BlockCache* cache, int32_t position) {
  CacheBlock* first = blockAt(cache, position);
  int32_t count = 1;
  while (position + count < cache->blocks.count) {
    CacheBlock* next = blockAt(cache, position + count);
    CacheBlock* previous = blockAt(cache, position + count - 1);
    if (next->pieceIndex != previous->pieceIndex + 1 || next->offsetInPiece != 0 || first->offsetInPiece != 0 ||
        next->owner != first->owner)
      break;
    ++count;
  }
  return count;
}

// Writes the run of count blocks at position through its owner and removes the
// blocks, whether or not the write succeeded.
int writeRun(BlockCache* cache, int32_t position, int32_t count) {
  CacheBlock* first = blockAt(cache, position);
  BlockWriter* owner = first->owner;
  int32_t pieceIndex = first->pieceIndex;
  int32_t offsetInPiece = first->offsetInPiece;
  std::vector<uint8_t> buffer(static_cast<size_t>(count) * kCachePieceLength);
  int64_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    CacheBlock* block = blockAt(cache, position + i);
    size_t length = evbuffer_get_length(block->data);
    evbuffer_remove(block->data, buffer.data() + total, length);
    total += static_cast<int64_t>(length);
    freeBlock(block);
  }
  ptr_array_erase(&cache->blocks, position, position + count);
  int result = owner->writePieces(pieceIndex, offsetInPiece, count, buffer.data(), total);
  cache->diskWrites += 1;
  cache->diskWriteBytes += total;
  return result;
}

struct Run {
  int32_t start;
  int32_t count;
  int64_t score;
};

int trim(BlockCache* cache) {
  int64_t now = nowSeconds();
  std::vector<Run> runs;
  for (int32_t position = 0; position < cache->blocks.count;) {
    int32_t count = runLength(cache, position);
    int64_t lastTime = blockAt(cache, position + count - 1)->time;
    runs.push_back({position, count, count + (now - lastTime) / 32});
    position += count;
  }
  // Equal scores keep their order, lowest piece index first.
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.score > b.score; });
  size_t taken = 0;
  int32_t takenBlocks = 0;
  while (taken < runs.size() && takenBlocks <= cache->maxBlocks / 4) takenBlocks += runs[taken++].count;
  int result = 0;
  for (size_t i = 0; i < taken; ++i) {
    result = writeRun(cache, runs[i].start, runs[i].count);
    for (size_t j = i + 1; j < taken; ++j)
      if (runs[j].start > runs[i].start) runs[j].start -= runs[i].count;
    if (result < 0) break;
  }
  return result;
}

}  // namespace

BlockCache* block_cache_new(int64_t maxBytes) {
  auto* cache = new BlockCache();
  cache->maxBytes = static_cast<int32_t>(maxBytes);
  cache->maxBlocks = static_cast<int32_t>(maxBytes / kCachePieceLength);
  return cache;
}

void block_cache_free(BlockCache* cache) {
  if (!cache) return;
  ptr_array_destruct(&cache->blocks, [](void* block) { freeBlock(static_cast<CacheBlock*>(block)); });
  delete cache;
}

int block_cache_write(BlockCache* cache, BlockWriter* owner, int pieceIndex, int offsetInPiece, int length,
                      const uint8_t* data) {
  CacheBlock key;
  key.pieceIndex = pieceIndex;
  auto* block = static_cast<CacheBlock*>(ptr_array_find_sorted(&cache->blocks, &key, comparePieceIndex));
  if (!block) {
    block = new CacheBlock{owner, pieceIndex, offsetInPiece, length, 0, evbuffer_new()};
    ptr_array_insert_sorted(&cache->blocks, block, comparePieceIndex);
  }
  block->time = nowSeconds();
  evbuffer_drain(block->data, evbuffer_get_length(block->data));
  // A block written again keeps its first length; never read past what was given.
  int stored = std::min(block->length, length);
  evbuffer_add(block->data, data, static_cast<size_t>(stored));
  cache->cacheWrites += 1;
  cache->cacheWriteBytes += stored;
  if (cache->blocks.count > cache->maxBlocks) return trim(cache);
  return 0;
}

int block_cache_flush_file(BlockCache* cache) {
  while (cache->blocks.count > 0) {
    if (writeRun(cache, 0, runLength(cache, 0)) < 0) return -1;
  }
  return 0;
}

int block_cache_block_count(const BlockCache* cache) { return cache ? cache->blocks.count : 0; }

void block_cache_discard(BlockCache* cache) {
  for (int32_t i = 0; i < cache->blocks.count; ++i) freeBlock(blockAt(cache, i));
  ptr_array_erase(&cache->blocks, 0, -1);
}

}  // namespace nimbrel
