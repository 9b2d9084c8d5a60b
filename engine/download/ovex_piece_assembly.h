#pragma once
// Piece and block arithmetic of the Ovex connection, as plain values.
//
// Ovex peers serve a file in 1024-byte blocks: block b covers file bytes
// b × 1024 .. b × 1024 + 1023, the file's last block being shorter when the size
// is not a multiple of 1024. A task's pieces need not start on a block boundary
// (a torrent's file starts inside a piece): a piece is assembled from every block
// that overlaps it, and a block that holds the end of one piece and the start of
// the next fills both.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/download/ovex_messages.h"

namespace nimbrel {

struct PieceBitfield;

// Where a task's pieces lie in its file.
struct OvexPieceGeometry {
  uint64_t fileSize = 0;    // bytes
  int32_t pieceLength = 0;  // bytes
  int32_t firstOffset = 0;  // bytes of piece 0 lying before the file's first byte
  int32_t pieceCount = 0;

  // The geometry of a task bitfield for a file of fileSize bytes.
  static OvexPieceGeometry of(const PieceBitfield* bitfield, uint64_t fileSize);
  // File bytes [first, second) of piece i (empty for an index outside the pieces).
  std::pair<uint64_t, uint64_t> piece(int32_t i) const;
  // The piece holding file byte offset.
  int64_t pieceAt(uint64_t offset) const;
};

// The last file byte (exclusive) that block numbers can address: 2^32 blocks.
constexpr uint64_t kOvexAddressableBytes = (uint64_t{1} << 32) * kOvexBlockBytes;

// A new bitfield (malloc heap, release with bitfield_free) with the task bitfield's
// geometry in which a piece is set when one of the ranges covers all of it and it
// lies within the block-addressable part of the file. Null when memory runs out or
// geometry is null.
PieceBitfield* ovex_peer_bitfield(const PieceBitfield* geometry, uint64_t fileSize,
                                  const std::vector<OvexByteRange>& ranges);

// One piece being assembled from blocks.
class OvexPieceAssembly {
 public:
  enum class Placement {
    TAKEN,         // the block's bytes were copied into the piece
    DUPLICATE,     // the block had arrived before; nothing changed
    OUTSIDE,       // the block does not overlap the piece
    WRONG_LENGTH,  // the block is shorter or longer than that block of the file
  };

  // Piece pieceIndex covering file bytes [start, end) of a file of fileSize bytes.
  OvexPieceAssembly(int32_t pieceIndex, uint64_t start, uint64_t end, uint64_t fileSize);

  // False for a piece that cannot be fetched: empty, past the file's end, or past
  // the last addressable block.
  bool valid() const { return isValid; }
  int32_t pieceIndex() const { return index; }
  uint64_t start() const { return first; }
  uint32_t firstBlock() const { return blockBase; }
  uint32_t blockCount() const { return static_cast<uint32_t>(received.size()); }
  bool covers(uint32_t block) const { return block >= blockBase && block - blockBase < received.size(); }

  Placement place(uint32_t block, const uint8_t* data, size_t length);
  bool complete() const { return isValid && missing == 0; }
  // Blocks that have not arrived, ascending.
  std::vector<uint32_t> missingBlocks() const;
  // The piece's bytes (whole once complete).
  const uint8_t* data() const { return bytes.data(); }
  int length() const { return static_cast<int>(bytes.size()); }

  // The exact length of block b of a file of fileSize bytes: 1024, the rest of the
  // file for its last block, 0 past the end.
  static size_t expectedBlockLength(uint32_t block, uint64_t fileSize);

 private:
  int32_t index;
  uint64_t first;
  uint64_t fileSize;
  bool isValid = false;
  uint32_t blockBase = 0;
  std::vector<uint8_t> bytes;
  std::vector<bool> received;
  size_t missing = 0;
};

}  // namespace nimbrel
