/*
 * Keeps written pieces in an array sorted by piece index and hands them to their BlockWriter in
 * runs of neighbouring indexes. block_cache_write copies the data in and, once the array holds
 * more than maxBlocks blocks, calls trim, which scores the runs and passes the best to writeRun.
 * block_cache_flush_file uses writeRun too, from the front. writeRun takes blocks out of the array
 * before the owner sees them, so later positions shift and a failed write puts nothing back.
 */
#include "engine/common/block_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/clock.h"

namespace nimbrel {
namespace {

// Compares instead of subtracting, since the difference of two distant int32_t values would
// overflow. Only pieceIndex is read, so a search key needs no other field.
int comparePieceIndex(const void* item, const void* key) {
  int32_t a = static_cast<const CacheBlock*>(item)->pieceIndex;
  int32_t b = static_cast<const CacheBlock*>(key)->pieceIndex;
  return a < b ? -1 : (a > b ? 1 : 0);
}

int64_t nowSeconds() { return wall_clock_us() / 1000000; }

CacheBlock* blockAt(const BlockCache* cache, int32_t position) {
  return static_cast<CacheBlock*>(cache->blocks.items[position]);
}

// The data comes from malloc and the record from new. To keep the area, set data to null first:
// free does nothing with null.
void freeBlock(CacheBlock* block) {
  free(block->data);
  delete block;
}

// Frees the block; a whole piece's data area is kept for the next block.
void retireBlock(BlockCache* cache, CacheBlock* block) {
  // Only full-size areas are kept, because takeArea hands them out without looking at their size.
  if (block->length == kCachePieceLength && cache->spareAreas.size() < static_cast<size_t>(cache->maxBlocks)) {
    cache->spareAreas.push_back(block->data);
    block->data = nullptr;
  }
  freeBlock(block);
}

uint8_t* takeArea(BlockCache* cache, int length) {
  if (length == kCachePieceLength && !cache->spareAreas.empty()) {
    uint8_t* area = cache->spareAreas.back();
    cache->spareAreas.pop_back();
    return area;
  }
  // Asks for at least one byte: malloc may answer null for 0, which block_cache_write would take
  // for lack of memory.
  return static_cast<uint8_t*>(malloc(static_cast<size_t>(std::max(length, 1))));
}

// Blocks in the run that starts at position: consecutive piece indexes, offset 0,
// one owner.
int32_t runLength(const BlockCache* cache, int32_t position) {
  // position must be below blocks.count. Indexes 4, 5, 6 and 9 of one owner, all at offset 0, give
  // 3 at position 0 and 1 at position 3.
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
// blocks, whether or not the write succeeded. Buffers the owner took are its own.
int writeRun(BlockCache* cache, int32_t position, int32_t count) {
  CacheBlock* first = blockAt(cache, position);
  BlockWriter* owner = first->owner;
  int32_t pieceIndex = first->pieceIndex;
  int32_t offsetInPiece = first->offsetInPiece;
  // The array drops these blocks before the write, so their pointers are copied here; buffers is a
  // separate list because the owner may null its entries.
  std::vector<CacheBlock*> run(static_cast<size_t>(count));
  std::vector<uint8_t*> buffers(static_cast<size_t>(count));
  std::vector<int32_t> lengths(static_cast<size_t>(count));
  int64_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    CacheBlock* block = blockAt(cache, position + i);
    run[static_cast<size_t>(i)] = block;
    buffers[static_cast<size_t>(i)] = block->data;
    lengths[static_cast<size_t>(i)] = block->held;
    total += block->held;
  }
  ptr_array_erase(&cache->blocks, position, position + count);
  int result = owner->writePieceBuffers(pieceIndex, offsetInPiece, count, buffers.data(), lengths.data(), total);
  // A buffer the writer took is its own now; the others may serve again.
  for (int32_t i = 0; i < count; ++i) {
    CacheBlock* block = run[static_cast<size_t>(i)];
    if (!buffers[static_cast<size_t>(i)]) {
      block->data = nullptr;
      freeBlock(block);
    } else {
      retireBlock(cache, block);
    }
  }
  cache->diskWrites += 1;
  cache->diskWriteBytes += total;
  return result;
}

struct Run {
  int32_t start;
  int32_t count;
  int64_t score;
};

// Writes whole runs, best score first, until more than a quarter of maxBlocks is covered: with
// maxBlocks 512 it adds runs while 128 or fewer blocks are taken.
int trim(BlockCache* cache) {
  int64_t now = nowSeconds();
  std::vector<Run> runs;
  for (int32_t position = 0; position < cache->blocks.count;) {
    int32_t count = runLength(cache, position);
    int64_t lastTime = blockAt(cache, position + count - 1)->time;
    // One point per block and one per full 32 seconds since the run's last block was stored: 10
    // blocks, the last 70 seconds old, score 12 and go before a fresh run of 11.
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
    // Removing a run moves later blocks down, so pending starts are corrected: once 5 blocks at 3
    // are gone, a run that started at 8 starts at 3.
    for (size_t j = i + 1; j < taken; ++j)
      if (runs[j].start > runs[i].start) runs[j].start -= runs[i].count;
    if (result < 0) break;
  }
  return result;
}

}  // namespace

int BlockWriter::writePieceParts(int pieceIndex, int offsetInPiece, int count, const iovec* parts, int partCount,
                                 int64_t totalBytes) {
  // Bytes past totalBytes are cut off; the total passed on is what was really copied, less than
  // totalBytes when the parts hold less.
  std::unique_ptr<uint8_t[]> joined(new uint8_t[static_cast<size_t>(std::max<int64_t>(totalBytes, 1))]);
  int64_t at = 0;
  for (int i = 0; i < partCount && at < totalBytes; ++i) {
    size_t length = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(parts[i].iov_len), totalBytes - at));
    memcpy(joined.get() + at, parts[i].iov_base, length);
    at += static_cast<int64_t>(length);
  }
  return writePieces(pieceIndex, offsetInPiece, count, joined.get(), at);
}

int BlockWriter::writePieceBuffers(int pieceIndex, int offsetInPiece, int count, uint8_t** buffers,
                                   const int32_t* lengths, int64_t totalBytes) {
  std::vector<iovec> parts(static_cast<size_t>(std::max(count, 0)));
  // The entries of buffers are read and never set to null, so writeRun keeps the areas.
  for (int i = 0; i < count; ++i) parts[static_cast<size_t>(i)] = iovec{buffers[i], static_cast<size_t>(lengths[i])};
  return writePieceParts(pieceIndex, offsetInPiece, count, parts.data(), count, totalBytes);
}

BlockCache* block_cache_new(int64_t maxBytes) {
  auto* cache = new BlockCache();
  cache->maxBytes = static_cast<int32_t>(maxBytes);
  // 8 MiB gives 8388608 / 16384 = 512 blocks; a remainder smaller than a block adds none.
  cache->maxBlocks = static_cast<int32_t>(maxBytes / kCachePieceLength);
  return cache;
}

void block_cache_free(BlockCache* cache) {
  if (!cache) return;
  ptr_array_destruct(&cache->blocks, [](void* block) { freeBlock(static_cast<CacheBlock*>(block)); });
  for (uint8_t* area : cache->spareAreas) free(area);
  delete cache;
}

int block_cache_write(BlockCache* cache, BlockWriter* owner, int pieceIndex, int offsetInPiece, int length,
                      const uint8_t* data) {
  CacheBlock key;
  key.pieceIndex = pieceIndex;
  auto* block = static_cast<CacheBlock*>(ptr_array_find_sorted(&cache->blocks, &key, comparePieceIndex));
  if (!block) {
    uint8_t* memory = takeArea(cache, length);
    if (!memory) return -1;
    block = new CacheBlock{owner, pieceIndex, offsetInPiece, std::max(length, 0), 0, 0, memory};
    ptr_array_insert_sorted(&cache->blocks, block, comparePieceIndex);
  }
  block->time = nowSeconds();
  // A block written again keeps its first length; never read past what was given.
  int stored = std::max(0, std::min(block->length, length));
  if (stored > 0) memcpy(block->data, data, static_cast<size_t>(stored));
  block->held = stored;
  cache->cacheWrites += 1;
  cache->cacheWriteBytes += stored;
  if (cache->blocks.count > cache->maxBlocks) return trim(cache);
  return 0;
}

int block_cache_flush_file(BlockCache* cache) {
  while (cache->blocks.count > 0) {
    // writeRun removes at least one block even when it fails, so the loop ends; after a failure
    // the blocks behind that run stay cached.
    if (writeRun(cache, 0, runLength(cache, 0)) < 0) return -1;
  }
  return 0;
}

int block_cache_block_count(const BlockCache* cache) { return cache ? cache->blocks.count : 0; }

void block_cache_discard(BlockCache* cache) {
  // These areas go back to the heap; spareAreas stays as it is.
  for (int32_t i = 0; i < cache->blocks.count; ++i) freeBlock(blockAt(cache, i));
  ptr_array_erase(&cache->blocks, 0, -1);
}

}  // namespace nimbrel
