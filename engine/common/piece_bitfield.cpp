/*
 * Keeps one bit per piece and computes completeness and byte counts from those bits. bitfield_init
 * sets the geometry the other functions rely on, and bitfield_create and bitfield_clone put a
 * record on the heap for bitfield_free to release. Whole bytes are handled at once where possible,
 * while the last byte is masked because its spare bits may hold anything after a load. There is no
 * locking, so callers sharing a record must serialise access.
 */
#include "engine/common/piece_bitfield.h"

#include <cstdlib>
#include <cstring>

namespace nimbrel {
namespace {

// Mask of the valid bits of the last byte (most significant bit first).
uint8_t lastByteMask(int32_t bitCount) {
  // Subtracting 1 first gives a full last byte 8 valid bits, not 0: 16 pieces give 8 and mask
  // 0xFF, 10 pieces give 2 and mask 0xC0. bitCount must be at least 1.
  int valid = bitCount - 8 * ((bitCount - 1) / 8);
  return static_cast<uint8_t>(0xFF << (8 - valid));
}

}  // namespace

int bitfield_init(PieceBitfield* record, int32_t bitCount, int32_t pieceLength, int64_t totalLength) {
  if (!record || bitCount <= 0 || pieceLength <= 0 || totalLength <= 0) return -1;
  // Widened to 64 bits because adding 7 to a bitCount near the int32_t limit would overflow.
  int32_t byteLength = static_cast<int32_t>((static_cast<int64_t>(bitCount) + 7) / 8);
  auto* bits = static_cast<uint8_t*>(calloc(static_cast<size_t>(byteLength), 1));
  if (!bits) return -1;
  record->bits = bits;
  record->byteLength = byteLength;
  record->bitCount = bitCount;
  record->pieceLength = pieceLength;
  // A total of 1000 with pieces of 300 leaves a last piece of 100; a total of 900 leaves 0, which
  // means a full 300.
  int64_t remainder = totalLength % pieceLength;
  record->lastPieceLength = remainder == 0 ? pieceLength : static_cast<int32_t>(remainder);
  record->totalLength = totalLength;
  record->firstOffset = 0;
  return 0;
}

PieceBitfield* bitfield_create(int32_t bitCount, int32_t pieceLength, int64_t totalLength) {
  auto* record = static_cast<PieceBitfield*>(malloc(sizeof(PieceBitfield)));
  if (!record) return nullptr;
  if (bitfield_init(record, bitCount, pieceLength, totalLength) != 0) {
    free(record);
    return nullptr;
  }
  return record;
}

PieceBitfield* bitfield_clone(const PieceBitfield* record) {
  if (!record) return nullptr;
  auto* copy = static_cast<PieceBitfield*>(malloc(sizeof(PieceBitfield)));
  if (!copy) return nullptr;
  *copy = *record;
  // The struct copy also copied the source's pointer; clearing it keeps two records from owning,
  // and later freeing, the same bits.
  copy->bits = nullptr;
  if (record->bits && record->byteLength > 0) {
    copy->bits = static_cast<uint8_t*>(malloc(static_cast<size_t>(record->byteLength)));
    if (!copy->bits) {
      free(copy);
      return nullptr;
    }
    memcpy(copy->bits, record->bits, static_cast<size_t>(record->byteLength));
  }
  return copy;
}

int bitfield_load(PieceBitfield* record, const uint8_t* bytes, int32_t length) {
  if (!record || !record->bits || !bytes || length != record->byteLength) return -1;
  memcpy(record->bits, bytes, static_cast<size_t>(length));
  return 0;
}

int bitfield_check_piece(const PieceBitfield* record, int32_t i) {
  return bitfield_get(record, i) == 1 ? 0 : -1;
}

int bitfield_get(const PieceBitfield* record, int32_t i) {
  if (!record || !record->bits || i < 0 || i >= record->bitCount) return -1;
  return bitfield_bit(record, i);
}

int bitfield_set(PieceBitfield* record, int32_t i, uint8_t value) {
  if (!record || !record->bits || i < 0 || i >= record->bitCount || value > 1) return -1;
  // Piece 10 lies in byte 1 with mask 0x80 >> 2, that is 0x20.
  uint8_t mask = static_cast<uint8_t>(0x80 >> (i & 7));
  if (value)
    record->bits[i >> 3] |= mask;
  else
    record->bits[i >> 3] &= static_cast<uint8_t>(~mask);
  return 0;
}

int bitfield_is_complete(const PieceBitfield* record) {
  if (!record) return 0;
  if (record->bitCount <= 0) return 1;
  if (!record->bits) return 0;
  // Counts the bytes before the last one, even when the last is fully used: 16 pieces give 1.
  int32_t fullBytes = (record->bitCount - 1) / 8;
  for (int32_t k = 0; k < fullBytes; ++k)
    if (record->bits[k] != 0xFF) return 0;
  uint8_t mask = lastByteMask(record->bitCount);
  return (record->bits[fullBytes] & mask) == mask ? 1 : 0;
}

int bitfield_set_all(PieceBitfield* record) {
  if (!record || !record->bits) return -1;
  if (record->bitCount <= 0) return 0;
  int32_t fullBytes = (record->bitCount - 1) / 8;
  memset(record->bits, 0xFF, static_cast<size_t>(fullBytes));
  record->bits[fullBytes] |= lastByteMask(record->bitCount);
  return 0;
}

int bitfield_is_interesting(const PieceBitfield* a, const PieceBitfield* b) {
  if (!a || !b || !a->bits || !b->bits || a->byteLength != b->byteLength || a->bitCount != b->bitCount)
    return -1;
  if (a->bitCount <= 0 || a->byteLength <= 0) return 0;
  int32_t last = a->byteLength - 1;
  for (int32_t k = 0; k < last; ++k)
    if (a->bits[k] & ~b->bits[k]) return 1;
  // The last byte is compared only in its valid bits, so a spare bit set in a alone does not make
  // it interesting.
  int64_t valid = static_cast<int64_t>(a->bitCount) - 8 * static_cast<int64_t>(last);
  uint8_t mask = valid >= 8 ? 0xFF : valid <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - valid));
  return (a->bits[last] & ~b->bits[last] & mask) ? 1 : 0;
}

int64_t bitfield_completed_bytes(const PieceBitfield* record) {
  if (!record || record->bitCount <= 0 || !record->bits) return 0;
  int32_t lastPiece = record->bitCount - 1;
  // The last piece is kept out because its length may differ. With 10 pieces of 300, a last one of
  // 100, firstOffset 50 and pieces 0, 8 and 9 present, present is 2 and the result is 600 + 100 -
  // 50 = 650.
  int64_t present = 0;  // present pieces before the last one
  int32_t fullBytes = lastPiece / 8;
  for (int32_t k = 0; k < fullBytes; ++k) present += __builtin_popcount(record->bits[k]);
  for (int32_t i = fullBytes * 8; i < lastPiece; ++i) present += bitfield_bit(record, i);
  int64_t sum = present * record->pieceLength;
  if (bitfield_bit(record, lastPiece)) sum += record->lastPieceLength;
  // As unsigned, a negative firstOffset becomes huge and gives 0 here, as does a sum of 0.
  if (static_cast<uint64_t>(static_cast<int64_t>(record->firstOffset)) >= static_cast<uint64_t>(sum)) return 0;
  return sum - record->firstOffset;
}

int bitfield_free(PieceBitfield* record) {
  if (!record) return 0;
  free(record->bits);
  free(record);
  return 0;
}

}  // namespace nimbrel
