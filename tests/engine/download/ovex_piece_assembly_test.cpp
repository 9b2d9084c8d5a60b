// Piece and block arithmetic of the Ovex connection, from tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/piece_bitfield.h"
#include "engine/download/ovex_piece_assembly.h"

namespace nimbrel {
namespace {

// One piece spans sixteen 1024-byte blocks, so with first offset 0 every piece begins on a block
// boundary; only a nonzero first offset makes neighbouring pieces share a block.
constexpr int32_t kPiece = 16384;

// The task bitfield of a file of size bytes whose pieces start firstOffset bytes
// before the file (as the download task builds it).
PieceBitfield* taskBitfield(uint64_t size, int32_t firstOffset) {
  // The pieces have to cover the bytes before the file too. Size 100000 with first offset 5000
  // gives 105000, and (105000 + 16383) / 16384 rounds up to 7 pieces. The caller frees the result
  // with bitfield_free.
  int64_t covered = static_cast<int64_t>(size) + firstOffset;
  PieceBitfield* bitfield = bitfield_create(static_cast<int32_t>((covered + kPiece - 1) / kPiece), kPiece, covered);
  bitfield->firstOffset = firstOffset;
  return bitfield;
}

// Collects the set indices in ascending order, so comparing with an expected vector fails on an
// extra bit as well as on a missing one.
std::vector<int> setBits(const PieceBitfield* bitfield) {
  std::vector<int> bits;
  for (int32_t i = 0; i < bitfield->bitCount; ++i)
    if (bitfield_get(bitfield, i) == 1) bits.push_back(i);
  return bits;
}

// Both ends are included, and a last below first gives an empty vector.
std::vector<int> run(int first, int last) {
  std::vector<int> bits;
  for (int i = first; i <= last; ++i) bits.push_back(i);
  return bits;
}

TEST(OvexPieceGeometry, PiecesInFileBytes) {
  // start and end are file offsets with end exclusive. With first offset 5000, piece 1 starts at
  // 16384 - 5000 = 11384, and piece 6 would end at 109688 but is cut at 100000.
  struct Case {
    uint64_t size;
    int32_t firstOffset;
    int32_t piece;
    uint64_t start, end;
  };
  const Case cases[] = {
      {100000, 0, 0, 0, 16384},
      {100000, 0, 6, 98304, 100000},  // the short last piece
      {100000, 5000, 0, 0, 11384},    // piece 0 starts before the file
      {100000, 5000, 1, 11384, 27768},
      {100000, 5000, 6, 93304, 100000},
      {100000, 0, 7, 0, 0},  // outside the pieces
  };
  for (const Case& c : cases) {
    PieceBitfield* bitfield = taskBitfield(c.size, c.firstOffset);
    OvexPieceGeometry geometry = OvexPieceGeometry::of(bitfield, c.size);
    EXPECT_EQ(geometry.piece(c.piece), std::make_pair(c.start, c.end)) << c.firstOffset << " " << c.piece;
    // The {0, 0} answer for a piece outside the file holds no byte to look up, and c.end - 1 would
    // wrap around there.
    if (c.end > c.start) {
      EXPECT_EQ(geometry.pieceAt(c.start), c.piece);
      EXPECT_EQ(geometry.pieceAt(c.end - 1), c.piece);
    }
    bitfield_free(bitfield);
  }
}

TEST(OvexPieceGeometry, APeerHoldsThePiecesItsRangesCoverWhole) {
  struct Case {
    const char* what;
    uint64_t size;
    int32_t firstOffset;
    std::vector<OvexByteRange> ranges;
    std::vector<int> pieces;
  };
  const uint64_t mib = 1 << 20;
  // A piece counts only if a single range covers it whole. 204800 / 16384 is 12.5, so pieces 0 to
  // 11 are held. The range {1, 50000} misses byte 0 of piece 0 and ends at 50001, inside piece 3,
  // which leaves 1 and 2. 60 MiB are 3840 pieces, so a start at piece 3 ends at 3842.
  const Case cases[] = {
      {"the first 204800 bytes", mib, 0, {{0, 204800}}, run(0, 11)},
      {"the whole file", 100000, 0, {{0, 100000}}, run(0, 6)},
      {"ranges past the end are cut at it", 100000, 0, {{98304, 1 << 30}}, {6}},
      {"a range inside one piece covers none", mib, 0, {{100, 16000}}, {}},
      {"two ranges meeting do not join", mib, 0, {{0, 20000}, {20000, 20000}}, {0}},
      {"empty range", mib, 0, {{16384, 0}}, {}},
      {"first offset", 100000, 5000, {{0, 27768}}, {0, 1}},
      {"first offset, from inside piece 0", 100000, 5000, {{1, 50000}}, {1, 2}},
      {"many pieces at once", 64 * mib, 0, {{16384 * 3, 60 * mib}}, run(3, 3842)},
  };
  for (const Case& c : cases) {
    PieceBitfield* geometry = taskBitfield(c.size, c.firstOffset);
    PieceBitfield* held = ovex_peer_bitfield(geometry, c.size, c.ranges);
    // Stops the test here, because the next lines dereference held.
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->bitCount, geometry->bitCount);
    EXPECT_EQ(held->firstOffset, c.firstOffset);
    EXPECT_EQ(setBits(held), c.pieces) << c.what;
    bitfield_free(held);
    bitfield_free(geometry);
  }
}

// substr cuts at the end of the file, so block 97 of 100000 bytes comes out as 672 bytes. A block
// that starts past the end would make substr throw.
std::string blockOf(const std::string& file, uint32_t block) { return file.substr(block * 1024u, 1024); }

std::string fileBytes(size_t size) {
  std::string bytes(size, '\0');
  // i * 7 alone repeats every 256 bytes and would make all blocks alike. Adding i / 1024 shifts
  // each block by one, so a block put in the wrong place shows up in the comparison.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 1024) & 0xFF);
  return bytes;
}

// bytes lives only for this call, while the tests compare piece.data() after it has gone.
OvexPieceAssembly::Placement placeFrom(OvexPieceAssembly& piece, const std::string& file, uint32_t block) {
  std::string bytes = blockOf(file, block);
  return piece.place(block, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(OvexPieceAssembly, AnAlignedPieceTakesSixteenBlocks) {
  std::string file = fileBytes(100000);
  // The arguments are index, start, exclusive end and file size; [16384, 32768) is blocks 16 to
  // 31.
  OvexPieceAssembly piece(1, 16384, 32768, file.size());
  ASSERT_TRUE(piece.valid());
  EXPECT_EQ(piece.firstBlock(), 16u);
  EXPECT_EQ(piece.blockCount(), 16u);
  // Placing from the last block down shows that order does not matter and that the piece is
  // complete only after its sixteenth block.
  for (uint32_t block = 31; block >= 16; --block) {
    EXPECT_FALSE(piece.complete());
    EXPECT_EQ(placeFrom(piece, file, block), OvexPieceAssembly::Placement::TAKEN);
  }
  ASSERT_TRUE(piece.complete());
  // Block b of a piece starting at s lies at b × 1024 − s.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(piece.data()), 16384), file.substr(16384, 16384));
  EXPECT_EQ(placeFrom(piece, file, 20), OvexPieceAssembly::Placement::DUPLICATE);
  // Block 32 starts exactly at the piece's exclusive end and block 15 ends exactly at its start,
  // so neither holds a byte of it.
  EXPECT_EQ(placeFrom(piece, file, 32), OvexPieceAssembly::Placement::OUTSIDE);
  EXPECT_EQ(placeFrom(piece, file, 15), OvexPieceAssembly::Placement::OUTSIDE);
}

TEST(OvexPieceAssembly, AnUnalignedPieceSharesItsEdgeBlocksWithItsNeighbours) {
  std::string file = fileBytes(100000);
  // First offset 5000: piece 0 is [0, 11384), piece 1 [11384, 27768).
  OvexPieceAssembly first(0, 0, 11384, file.size());
  OvexPieceAssembly second(1, 11384, 27768, file.size());
  // Block 11 is [11264, 12288) and the pieces meet at 11384, so its first 120 bytes belong to
  // piece 0 and the other 904 to piece 1.
  EXPECT_EQ(first.blockCount(), 12u);   // blocks 0 .. 11
  EXPECT_EQ(second.blockCount(), 17u);  // blocks 11 .. 27
  std::vector<uint32_t> missing = second.missingBlocks();
  ASSERT_EQ(missing.size(), 17u);
  EXPECT_EQ(missing.front(), 11u);
  EXPECT_EQ(missing.back(), 27u);
  // Each block is offered to every piece that covers it. Block 11 must be TAKEN twice, since each
  // assembly keeps its own record of what it has.
  for (uint32_t block = 0; block <= 27; ++block) {
    for (OvexPieceAssembly* piece : {&first, &second}) {
      if (piece->covers(block)) {
        EXPECT_EQ(placeFrom(*piece, file, block), OvexPieceAssembly::Placement::TAKEN);
      }
    }
  }
  ASSERT_TRUE(first.complete());
  ASSERT_TRUE(second.complete());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data()), 11384), file.substr(0, 11384));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.data()), 16384), file.substr(11384, 16384));
}

TEST(OvexPieceAssembly, OnlyBlocksOfExactlyTheirLengthAreTaken) {
  std::string file = fileBytes(100000);  // the last block, 97, holds 672 bytes
  EXPECT_EQ(OvexPieceAssembly::expectedBlockLength(0, file.size()), 1024u);
  EXPECT_EQ(OvexPieceAssembly::expectedBlockLength(97, file.size()), 672u);
  // Block 98 would start at 100352, past the end, and so has length 0.
  EXPECT_EQ(OvexPieceAssembly::expectedBlockLength(98, file.size()), 0u);
  OvexPieceAssembly last(6, 98304, 100000, file.size());
  std::string shortBlock = blockOf(file, 96).substr(0, 1000);
  EXPECT_EQ(last.place(96, reinterpret_cast<const uint8_t*>(shortBlock.data()), shortBlock.size()),
            OvexPieceAssembly::Placement::WRONG_LENGTH);
  // 672 + 352 = 1024, so a last block padded to the usual size is refused too.
  std::string padded = blockOf(file, 97) + std::string(352, '\0');
  EXPECT_EQ(last.place(97, reinterpret_cast<const uint8_t*>(padded.data()), padded.size()),
            OvexPieceAssembly::Placement::WRONG_LENGTH);
  // A refused block stays missing, and the right bytes can still be placed afterwards.
  EXPECT_EQ(last.missingBlocks(), (std::vector<uint32_t>{96, 97}));
  EXPECT_EQ(placeFrom(last, file, 96), OvexPieceAssembly::Placement::TAKEN);
  EXPECT_EQ(placeFrom(last, file, 97), OvexPieceAssembly::Placement::TAKEN);
  ASSERT_TRUE(last.complete());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(last.data()), 1696), file.substr(98304));
}

TEST(OvexPieceAssembly, PiecesBlocksCannotNameAreRefused) {
  EXPECT_FALSE(OvexPieceAssembly(0, 0, 0, 100).valid());
  EXPECT_FALSE(OvexPieceAssembly(0, 50, 200, 100).valid());
  // The file goes on 1 MiB past the addressable bytes, so the refused piece lies inside the file
  // and only the block limit can rule it out.
  uint64_t huge = kOvexAddressableBytes + (1 << 20);
  EXPECT_TRUE(OvexPieceAssembly(0, kOvexAddressableBytes - 16384, kOvexAddressableBytes, huge).valid());
  EXPECT_FALSE(OvexPieceAssembly(0, kOvexAddressableBytes, kOvexAddressableBytes + 16384, huge).valid());
  // Nor does a peer's range mark them as held.
  PieceBitfield* geometry = taskBitfield(huge, 0);
  PieceBitfield* held = ovex_peer_bitfield(geometry, huge, {{0, huge}});
  // The piece before this quotient ends at or below the limit and is held; the piece at the
  // quotient reaches past it and is not.
  EXPECT_EQ(bitfield_get(held, static_cast<int32_t>(kOvexAddressableBytes / kPiece) - 1), 1);
  EXPECT_EQ(bitfield_get(held, static_cast<int32_t>(kOvexAddressableBytes / kPiece)), 0);
  bitfield_free(held);
  bitfield_free(geometry);
}

}  // namespace
}  // namespace nimbrel
