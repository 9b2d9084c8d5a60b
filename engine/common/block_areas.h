#pragma once
// The data areas of received blocks, kept for the next blocks once written. A
// block is taken on the engine loop and let go on the writer's or the checker's
// thread; for a torrent of many small files that is a new area of a few KiB for
// every file, and each such request sends the allocator through its slow path
// (it merges every small chunk freed since, then sorts them again). Areas go back
// to a store shared by all threads instead, bounded in bytes.
#include <cstddef>
#include <cstdint>

namespace nimbrel {

// An area of at least length bytes (null when there is no memory). Let go with
// block_area_give, or with free().
uint8_t* block_area_take(size_t length);
// Takes back an area from block_area_take or from malloc (null does nothing): kept
// for a later take while the store has room, else freed.
void block_area_give(uint8_t* area);
// Bytes of the areas kept now (for tests and memory reports).
size_t block_areas_kept_bytes();

}  // namespace nimbrel
