/*
 * Converts between three ways of dividing a file: the byte ranges a peer reports, the task's
 * pieces and fixed-size blocks. OvexPieceGeometry gives the bounds of pieces, and
 * ovex_peer_bitfield uses it to reduce ranges to whole pieces. An OvexPieceAssembly gathers one
 * piece from blocks in any order, counting missing down to zero.
 */
#include "engine/download/ovex_piece_assembly.h"

#include <algorithm>
#include <cstring>

#include "engine/common/piece_bitfield.h"

namespace nimbrel {
namespace {

constexpr uint64_t kMaxPieceBytes = uint64_t{1} << 26;  // a piece is assembled in memory

// Sets bits first .. last (inclusive) of a bitfield, most significant bit first.
void setRun(PieceBitfield* bitfield, int64_t first, int64_t last) {
  // Single bits are set up to a byte boundary, then whole bytes, then the rest. For bits 5 to 18
  // that is 5 to 7 one by one, byte 1 at once, and 16 to 18 one by one.
  int64_t i = first;
  for (; i <= last && (i & 7) != 0; ++i) bitfield->bits[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7));
  if (i + 8 <= last + 1) {
    int64_t wholeBytes = (last + 1 - i) / 8;
    memset(bitfield->bits + (i >> 3), 0xFF, static_cast<size_t>(wholeBytes));
    i += wholeBytes * 8;
  }
  for (; i <= last; ++i) bitfield->bits[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7));
}

}  // namespace

OvexPieceGeometry OvexPieceGeometry::of(const PieceBitfield* bitfield, uint64_t fileSize) {
  OvexPieceGeometry geometry;
  geometry.fileSize = fileSize;
  if (!bitfield) return geometry;
  geometry.pieceLength = bitfield->pieceLength;
  geometry.firstOffset = bitfield->firstOffset;
  geometry.pieceCount = bitfield->bitCount;
  return geometry;
}

// With a piece length of 1000, a first offset of 300 and a file of 2500 bytes, the pieces are [0,
// 700), [700, 1700) and [1700, 2500). Piece 0 is a case of its own because subtracting the offset
// from 0 would wrap around.
std::pair<uint64_t, uint64_t> OvexPieceGeometry::piece(int32_t i) const {
  if (i < 0 || i >= pieceCount || pieceLength <= 0) return {0, 0};
  uint64_t length = static_cast<uint64_t>(pieceLength);
  uint64_t offset = static_cast<uint64_t>(std::max(firstOffset, 0));
  uint64_t start = i == 0 ? 0 : static_cast<uint64_t>(i) * length - offset;
  uint64_t end = std::min(fileSize, (static_cast<uint64_t>(i) + 1) * length - offset);
  return {std::min(start, end), end};
}

int64_t OvexPieceGeometry::pieceAt(uint64_t offset) const {
  if (pieceLength <= 0) return -1;
  return static_cast<int64_t>((offset + static_cast<uint64_t>(std::max(firstOffset, 0))) /
                              static_cast<uint64_t>(pieceLength));
}

PieceBitfield* ovex_peer_bitfield(const PieceBitfield* geometryOf, uint64_t fileSize,
                                  const std::vector<OvexByteRange>& ranges) {
  if (!geometryOf) return nullptr;
  PieceBitfield* held = bitfield_clone(geometryOf);
  if (!held) return nullptr;
  memset(held->bits, 0, static_cast<size_t>(held->byteLength));
  OvexPieceGeometry geometry = OvexPieceGeometry::of(geometryOf, fileSize);
  if (geometry.pieceCount <= 0 || geometry.pieceLength <= 0) return held;
  const uint64_t limit = std::min(fileSize, kOvexAddressableBytes);
  for (const OvexByteRange& range : ranges) {
    uint64_t begin = range.offset;
    if (begin >= limit) continue;
    // Comparing with the room left avoids adding first, as begin + range.length could overflow for
    // a huge length.
    uint64_t end = range.length > limit - begin ? limit : begin + range.length;
    if (end <= begin) continue;
    // Both ends shrink to whole pieces. In a 2500-byte file with piece length 1000 and first
    // offset 300, the range 600 to 1800 touches pieces 0 to 2 but covers only piece 1, so first
    // and last both become 1.
    int64_t first = geometry.pieceAt(begin);
    if (first >= geometry.pieceCount) continue;
    if (geometry.piece(static_cast<int32_t>(first)).first < begin) first += 1;
    int64_t last = std::min<int64_t>(geometry.pieceAt(end - 1), geometry.pieceCount - 1);
    if (last >= 0 && geometry.piece(static_cast<int32_t>(last)).second > end) last -= 1;
    if (first <= last) setRun(held, first, last);
  }
  return held;
}

OvexPieceAssembly::OvexPieceAssembly(int32_t pieceIndex, uint64_t start, uint64_t end, uint64_t fileSize)
    : index(pieceIndex), first(start), fileSize(fileSize) {
  if (start >= end || end > fileSize || end > kOvexAddressableBytes || end - start > kMaxPieceBytes) return;
  // The block span is rounded outwards: a piece at [1500, 3000) starts in block 1 and has blockEnd
  // 3, so it needs blocks 1 and 2.
  blockBase = static_cast<uint32_t>(start / kOvexBlockBytes);
  uint64_t blockEnd = (end + kOvexBlockBytes - 1) / kOvexBlockBytes;
  bytes.assign(static_cast<size_t>(end - start), 0);
  received.assign(static_cast<size_t>(blockEnd - blockBase), false);
  missing = received.size();
  isValid = true;
}

size_t OvexPieceAssembly::expectedBlockLength(uint32_t block, uint64_t fileSize) {
  uint64_t offset = uint64_t{block} * kOvexBlockBytes;
  if (offset >= fileSize) return 0;
  return static_cast<size_t>(std::min<uint64_t>(kOvexBlockBytes, fileSize - offset));
}

OvexPieceAssembly::Placement OvexPieceAssembly::place(uint32_t block, const uint8_t* data, size_t length) {
  if (!isValid || !covers(block)) return Placement::OUTSIDE;
  if (!data || length != expectedBlockLength(block, fileSize)) return Placement::WRONG_LENGTH;
  size_t slot = block - blockBase;
  if (received[slot]) return Placement::DUPLICATE;
  uint64_t blockStart = uint64_t{block} * kOvexBlockBytes;
  uint64_t from = std::max(blockStart, first);
  uint64_t to = std::min(blockStart + length, first + bytes.size());
  // Only the overlap is copied. For a piece at [1500, 3000), block 1 supplies 548 bytes from its
  // offset 476, and block 2 supplies 952 bytes that land at piece offset 548.
  if (to > from) memcpy(bytes.data() + (from - first), data + (from - blockStart), static_cast<size_t>(to - from));
  received[slot] = true;
  missing -= 1;
  return Placement::TAKEN;
}

std::vector<uint32_t> OvexPieceAssembly::missingBlocks() const {
  std::vector<uint32_t> blocks;
  for (size_t i = 0; i < received.size(); ++i)
    if (!received[i]) blocks.push_back(blockBase + static_cast<uint32_t>(i));
  return blocks;
}

}  // namespace nimbrel
