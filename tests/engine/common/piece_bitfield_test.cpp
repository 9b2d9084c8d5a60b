/*
 * Checks the bitfield that records which pieces of a download are present. Most tests use 10
 * pieces over 150000 bytes, a shape that has both a short last piece and six spare bits in its
 * second byte. Together they establish that spare bits never affect completeness, interest or byte
 * counts, even though loading keeps them. Refused calls return -1.
 */
#include "engine/common/piece_bitfield.h"

#include <gtest/gtest.h>

#include <memory>

namespace nimbrel {
namespace {

// Returns each record through bitfield_free, also when a failed ASSERT leaves the test early.
struct FreeBitfield {
  void operator()(PieceBitfield* record) const { (void)bitfield_free(record); }
};
using BitfieldPtr = std::unique_ptr<PieceBitfield, FreeBitfield>;

// Creation may yield null, so tests that depend on the geometry assert the pointer first.
BitfieldPtr make(int32_t bitCount, int32_t pieceLength, int64_t totalLength) {
  return BitfieldPtr(bitfield_create(bitCount, pieceLength, totalLength));
}

TEST(PieceBitfield, InitSetsTheGeometry) {
  struct Case {
    int32_t bitCount, pieceLength;
    int64_t totalLength;
    int32_t byteLength, lastPieceLength;
  };
  // Ten bits need 2 bytes, and the last piece is what nine full ones leave: 150000 - 9 * 16384 =
  // 2544. When the total divides evenly, as 163840 does, the last piece has the full length and
  // not 0. A single piece can be shorter than the piece length, as with 7 of 100 bytes.
  for (const Case& c : {Case{10, 16384, 150000, 2, 2544}, Case{10, 16384, 163840, 2, 16384},
                        Case{8, 16384, 131072, 1, 16384}, Case{1, 100, 7, 1, 7}}) {
    BitfieldPtr field = make(c.bitCount, c.pieceLength, c.totalLength);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->byteLength, c.byteLength);
    EXPECT_EQ(field->lastPieceLength, c.lastPieceLength);
    EXPECT_EQ(field->bitCount, c.bitCount);
    EXPECT_EQ(field->totalLength, c.totalLength);
    EXPECT_EQ(field->firstOffset, 0);
    for (int32_t k = 0; k < field->byteLength; ++k) EXPECT_EQ(field->bits[k], 0);
  }
}

TEST(PieceBitfield, InitRefusesBadArguments) {
  PieceBitfield record;
  EXPECT_EQ(bitfield_init(nullptr, 10, 16384, 150000), -1);
  EXPECT_EQ(bitfield_init(&record, 10, 16384, 0), -1);
  EXPECT_EQ(bitfield_init(&record, 10, 16384, -5), -1);
  EXPECT_EQ(bitfield_init(&record, 0, 16384, 150000), -1);
  EXPECT_EQ(bitfield_init(&record, 10, 0, 150000), -1);
  // A refused init must leave the record without a bit buffer.
  EXPECT_EQ(record.bits, nullptr);
}

TEST(PieceBitfield, BitsAreMostSignificantFirst) {
  BitfieldPtr field = make(10, 16384, 150000);
  ASSERT_EQ(bitfield_set(field.get(), 0, 1), 0);
  EXPECT_EQ(field->bits[0], 0x80);
  ASSERT_EQ(bitfield_set(field.get(), 9, 1), 0);
  // Piece 9 is bit 1 of byte 1 counted from the top: 0x80 >> 1 = 0x40.
  EXPECT_EQ(field->bits[1], 0x40);
  EXPECT_EQ(bitfield_get(field.get(), 9), 1);
  // The two queries use opposite conventions: for a piece that is present bitfield_get returns 1
  // and bitfield_check_piece returns 0. For a missing piece they return 0 and -1.
  EXPECT_EQ(bitfield_check_piece(field.get(), 9), 0);
  EXPECT_EQ(bitfield_get(field.get(), 8), 0);
  EXPECT_EQ(bitfield_check_piece(field.get(), 8), -1);
  ASSERT_EQ(bitfield_set(field.get(), 9, 0), 0);
  EXPECT_EQ(field->bits[1], 0x00);
}

TEST(PieceBitfield, OutOfRangeIndexesAndValuesAreRefused) {
  BitfieldPtr field = make(10, 16384, 150000);
  // Index 10 has a bit in the second byte but is not a piece, so the limit is the bit count and
  // not the buffer size. bitfield_check_piece gives -1 here as well, the same as for a missing
  // piece.
  for (int32_t i : {-1, 10, 1000}) {
    EXPECT_EQ(bitfield_get(field.get(), i), -1) << i;
    EXPECT_EQ(bitfield_check_piece(field.get(), i), -1) << i;
    EXPECT_EQ(bitfield_set(field.get(), i, 1), -1) << i;
  }
  EXPECT_EQ(bitfield_set(field.get(), 3, 2), -1);
  EXPECT_EQ(field->bits[0], 0);
}

TEST(PieceBitfield, LoadCopiesExactlyByteLength) {
  BitfieldPtr field = make(10, 16384, 150000);
  const uint8_t bytes[2] = {0xA5, 0xFF};
  // The given length must equal byteLength; a shorter one is refused before the first byte is
  // changed.
  EXPECT_EQ(bitfield_load(field.get(), bytes, 1), -1);
  EXPECT_EQ(field->bits[0], 0);
  EXPECT_EQ(bitfield_load(field.get(), nullptr, 2), -1);
  ASSERT_EQ(bitfield_load(field.get(), bytes, 2), 0);
  EXPECT_EQ(field->bits[0], 0xA5);
  EXPECT_EQ(field->bits[1], 0xFF);  // spare bits are copied as they come
}

TEST(PieceBitfield, CompleteIgnoresSpareBits) {
  BitfieldPtr field = make(10, 16384, 150000);
  EXPECT_EQ(bitfield_is_complete(field.get()), 0);
  // In 0xBF the bit of piece 9 is clear and all six spare bits are set, so counting set bits
  // without a mask would mislead. 0xC0 below has just the bits of pieces 8 and 9.
  const uint8_t spareSetValidClear[2] = {0xFF, 0xBF};
  ASSERT_EQ(bitfield_load(field.get(), spareSetValidClear, 2), 0);
  EXPECT_EQ(bitfield_is_complete(field.get()), 0);
  const uint8_t validSet[2] = {0xFF, 0xC0};
  ASSERT_EQ(bitfield_load(field.get(), validSet, 2), 0);
  EXPECT_EQ(bitfield_is_complete(field.get()), 1);
}

TEST(PieceBitfield, SetAllLeavesSpareBitsClear) {
  BitfieldPtr field = make(10, 16384, 150000);
  ASSERT_EQ(bitfield_set_all(field.get()), 0);
  EXPECT_EQ(field->bits[0], 0xFF);
  EXPECT_EQ(field->bits[1], 0xC0);
  EXPECT_EQ(bitfield_is_complete(field.get()), 1);
}

TEST(PieceBitfield, CloneCopiesFieldsAndBits) {
  BitfieldPtr field = make(10, 16384, 150000);
  // The offset is written directly into the field, as init takes no such argument and leaves it at
  // 0.
  field->firstOffset = 123;
  ASSERT_EQ(bitfield_set(field.get(), 4, 1), 0);
  BitfieldPtr copy(bitfield_clone(field.get()));
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->bits, field->bits);
  EXPECT_EQ(copy->firstOffset, 123);
  EXPECT_EQ(copy->lastPieceLength, 2544);
  EXPECT_EQ(bitfield_get(copy.get(), 4), 1);
  // A change to the original after cloning must not appear in the copy, which shows that the two
  // have separate buffers.
  ASSERT_EQ(bitfield_set(field.get(), 5, 1), 0);
  EXPECT_EQ(bitfield_get(copy.get(), 5), 0);
  EXPECT_EQ(bitfield_clone(nullptr), nullptr);
  EXPECT_EQ(bitfield_free(nullptr), 0);
}

// The order of arguments matters: the result is 1 when the first field has a piece that the second
// lacks. A null field or a different piece count gives -1, which must not be read as true.
TEST(PieceBitfield, InterestingComparesValidBitsOnly) {
  BitfieldPtr a = make(16, 16384, 16 * 16384);
  BitfieldPtr b = make(16, 16384, 16 * 16384);
  EXPECT_EQ(bitfield_is_interesting(a.get(), b.get()), 0);
  ASSERT_EQ(bitfield_set(a.get(), 15, 1), 0);
  EXPECT_EQ(bitfield_is_interesting(a.get(), b.get()), 1);
  EXPECT_EQ(bitfield_is_interesting(b.get(), a.get()), 0);
  ASSERT_EQ(bitfield_set(b.get(), 15, 1), 0);
  EXPECT_EQ(bitfield_is_interesting(a.get(), b.get()), 0);
  BitfieldPtr c = make(17, 16384, 17 * 16384);
  EXPECT_EQ(bitfield_is_interesting(a.get(), c.get()), -1);
  EXPECT_EQ(bitfield_is_interesting(a.get(), nullptr), -1);

  BitfieldPtr d = make(10, 16384, 150000);
  BitfieldPtr e = make(10, 16384, 150000);
  const uint8_t spare[2] = {0x00, 0x3F};  // only spare bits set
  ASSERT_EQ(bitfield_load(d.get(), spare, 2), 0);
  EXPECT_EQ(bitfield_is_interesting(d.get(), e.get()), 0);
}

TEST(PieceBitfield, CompletedBytes) {
  BitfieldPtr field = make(10, 16384, 150000);
  EXPECT_EQ(bitfield_completed_bytes(field.get()), 0);
  ASSERT_EQ(bitfield_set_all(field.get()), 0);
  EXPECT_EQ(bitfield_completed_bytes(field.get()), 150000);
  // 0x40 is piece 9 alone, which counts with its short length of 2544 and not with 16384.
  const uint8_t lastOnly[2] = {0x00, 0x40};
  ASSERT_EQ(bitfield_load(field.get(), lastOnly, 2), 0);
  EXPECT_EQ(bitfield_completed_bytes(field.get()), 2544);
  // firstOffset is subtracted from the sum, and the result stops at 0: 2544 - 3000 gives 0, while
  // 2544 - 1000 gives 1544.
  field->firstOffset = 3000;
  EXPECT_EQ(bitfield_completed_bytes(field.get()), 0);
  field->firstOffset = 1000;
  EXPECT_EQ(bitfield_completed_bytes(field.get()), 1544);
  const uint8_t firstAndSpare[2] = {0x80, 0x3F};  // spare bits do not count
  ASSERT_EQ(bitfield_load(field.get(), firstAndSpare, 2), 0);
  EXPECT_EQ(bitfield_completed_bytes(field.get()), 16384 - 1000);
}

TEST(PieceBitfield, LargeFieldCountsEveryPiece) {
  // The total is 2^20 * 2^14 = 2^34 bytes, more than 32 bits can hold, so the sum has to be done
  // in 64 bits.
  const int32_t pieces = 1 << 20;
  BitfieldPtr field = make(pieces, 16384, int64_t{16384} * pieces);
  ASSERT_EQ(bitfield_set_all(field.get()), 0);
  EXPECT_EQ(bitfield_completed_bytes(field.get()), int64_t{16384} * pieces);
  EXPECT_EQ(bitfield_is_complete(field.get()), 1);
}

}  // namespace
}  // namespace nimbrel
