#pragma once
// The write cache of a download: received pieces wait here so that pieces arriving
// in any order from many sources reach the disk as long runs, one write each.
// Engine loop thread only.
#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "engine/common/pointer_array.h"

namespace nimbrel {

// Whose file a cached block belongs to: receives the runs the cache writes.
class BlockWriter {
 public:
  virtual ~BlockWriter() = default;
  // Writes count consecutive pieces starting at pieceIndex (offsetInPiece bytes
  // into the first); data holds totalBytes bytes. 0 on success, -1 on failure (the
  // writer then marks those pieces missing again).
  virtual int writePieces(int pieceIndex, int offsetInPiece, int count, const uint8_t* data,
                          int64_t totalBytes) = 0;
  // writePieces with the data in partCount parts, in file order, totalBytes in
  // all. By default the parts are joined and given to writePieces.
  virtual int writePieceParts(int pieceIndex, int offsetInPiece, int count, const iovec* parts, int partCount,
                              int64_t totalBytes);
  // writePieceParts with the blocks' own buffers (malloc heap, lengths[i] bytes
  // each), which the writer may keep: it takes buffer i by setting buffers[i] to
  // null and releases it later with free(). By default the buffers are handed to
  // writePieceParts and stay with the cache.
  virtual int writePieceBuffers(int pieceIndex, int offsetInPiece, int count, uint8_t** buffers,
                                const int32_t* lengths, int64_t totalBytes);
};

constexpr int kCachePieceLength = 16384;

struct CacheBlock {
  BlockWriter* owner = nullptr;
  int32_t pieceIndex = 0;
  int32_t offsetInPiece = 0;
  int32_t length = 0;      // bytes of data (the length first written)
  int32_t held = 0;        // bytes of data in use: at most length
  int64_t time = 0;        // seconds: the last time the block was written into the cache
  uint8_t* data = nullptr; // malloc'd, length bytes
};

struct BlockCache {
  PointerArray blocks;  // CacheBlock*, ascending pieceIndex, one per index
  // Data areas of written blocks (kCachePieceLength bytes each), kept for the next
  // blocks: at most maxBlocks, freed with the cache. A download's 8 MiB of blocks
  // thus stays in place instead of going back to the system and faulting in again.
  std::vector<uint8_t*> spareAreas;
  int32_t maxBlocks = 0;
  int32_t maxBytes = 0;
  int32_t diskWrites = 0;
  int64_t diskWriteBytes = 0;
  int32_t cacheWrites = 0;
  int64_t cacheWriteBytes = 0;
};

BlockCache* block_cache_new(int64_t maxBytes);
// Frees the record; the blocks must have been flushed before.
void block_cache_free(BlockCache* cache);
// Stores the block, then trims the cache when it holds more than maxBlocks blocks.
// 0, or -1 when a run written by the trim failed.
[[nodiscard]] int block_cache_write(BlockCache* cache, BlockWriter* owner, int pieceIndex, int offsetInPiece,
                                    int length, const uint8_t* data);
// Writes every cached block, run by run from the lowest piece index, until a write
// fails; 0 or that -1.
[[nodiscard]] int block_cache_flush_file(BlockCache* cache);
int block_cache_block_count(const BlockCache* cache);
// Drops every block without writing it (a stopped task whose file is gone).
void block_cache_discard(BlockCache* cache);

}  // namespace nimbrel
