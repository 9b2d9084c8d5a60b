#pragma once
// Which pieces of a file are present: one bit per piece plus the piece geometry
// that turns bits into byte counts. A plain record with free functions.
//
// Layout of `bits`: piece i is bit 7 - (i mod 8) of byte i / 8 (most significant
// bit first), the layout of the BitTorrent bitfield message and of the stored
// bitfield column, so a received or stored bitfield is loaded by copying bytes.
#include <cstdint>

namespace nimbrel {

struct PieceBitfield {
  uint8_t* bits = nullptr;    // byteLength bytes, owned (malloc heap); 1 = present
  int32_t byteLength = 0;     // (bitCount + 7) / 8
  int32_t bitCount = 0;       // number of pieces
  int32_t pieceLength = 0;    // bytes per piece
  int32_t lastPieceLength = 0;  // bytes of the last piece (pieceLength when it divides totalLength)
  int64_t totalLength = 0;    // bytes covered by all pieces
  int32_t firstOffset = 0;    // bytes of piece 0 lying before the range this field accounts for
};

// Sets every field of record (which is overwritten, not freed) with zero-filled
// bits and firstOffset 0. Returns 0; -1 when record is null, bitCount <= 0,
// pieceLength <= 0, totalLength <= 0 or the bits cannot be allocated.
// bitCount is not checked against totalLength and pieceLength.
[[nodiscard]] int bitfield_init(PieceBitfield* record, int32_t bitCount, int32_t pieceLength, int64_t totalLength);

// A new record (malloc heap) initialised as by bitfield_init; null on failure.
// Release it with bitfield_free.
PieceBitfield* bitfield_create(int32_t bitCount, int32_t pieceLength, int64_t totalLength);

// A new record (malloc heap) with the same fields and its own copy of the bits;
// null when record is null or memory runs out.
PieceBitfield* bitfield_clone(const PieceBitfield* record);

// Copies exactly byteLength bytes (spare bits included) into bits. Returns 0; -1
// with nothing copied when record, its bits or bytes are null or length differs
// from byteLength.
[[nodiscard]] int bitfield_load(PieceBitfield* record, const uint8_t* bytes, int32_t length);

// 0 when piece i is present; -1 when it is absent or i is outside 0 .. bitCount - 1.
int bitfield_check_piece(const PieceBitfield* record, int32_t i);

// 1 present, 0 absent; -1 when i is outside 0 .. bitCount - 1 (or record is null).
int bitfield_get(const PieceBitfield* record, int32_t i);

// Sets (value 1) or clears (value 0) bit i. Returns 0; -1 with nothing changed
// when i is out of range or value is neither 0 nor 1.
int bitfield_set(PieceBitfield* record, int32_t i, uint8_t value);

// 1 when all bitCount bits are set (also when bitCount <= 0), else 0. Spare bits
// after bitCount are not looked at.
int bitfield_is_complete(const PieceBitfield* record);

// Sets bits 0 .. bitCount - 1; spare bits stay as they are. Returns 0; -1 for null.
int bitfield_set_all(PieceBitfield* record);

// 1 when a has at least one piece that b lacks, 0 when not; -1 when a or b or
// either's bits is null, or their byteLength or bitCount differ. Spare bits are
// never compared.
int bitfield_is_interesting(const PieceBitfield* a, const PieceBitfield* b);

// Bytes of the present pieces (pieceLength each, lastPieceLength for the last)
// less firstOffset; 0 when bitCount <= 0 or firstOffset (as unsigned) is not
// smaller than that sum.
int64_t bitfield_completed_bytes(const PieceBitfield* record);

// Releases bits (when not null) and the record (malloc heap). Returns 0.
int bitfield_free(PieceBitfield* record);

// Unchecked read of bit i: 1 present, 0 absent. i must be within 0 .. bitCount - 1.
inline int bitfield_bit(const PieceBitfield* record, int32_t i) {
  return (record->bits[i >> 3] >> (7 - (i & 7))) & 1;
}

}  // namespace nimbrel
