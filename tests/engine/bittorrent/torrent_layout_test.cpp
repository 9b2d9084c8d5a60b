/*
 * Checks the byte arithmetic that maps a torrent's files, laid end to end in one stream, onto
 * pieces and onto 16 KiB blocks of a single file. A layout is built from file lengths and a piece
 * length and turns offsets, spans and selections into file and piece indexes; a grid is built from
 * one file's span and numbers the blocks that file touches. Spans are an offset in the whole
 * stream and a length, so the results of one can be fed to the other. Expected values are worked
 * out by hand in the tables, with no disk, loop or peer involved.
 */
#include "engine/bittorrent/torrent_layout.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(TorrentLayoutTest, FilesOffsetsAndPieces) {
  // 10000, 0 (empty) and 30000 bytes in pieces of 32 KiB.
  TorrentLayout layout({10000, 0, 30000}, 32768);
  EXPECT_EQ(layout.totalLength(), 40000u);
  EXPECT_EQ(layout.pieceCount(), 2);
  struct {
    int file;
    // An index before the first file gives 0 and one past the last gives the total length, so
    // out-of-range indexes are clamped.
    uint64_t offset;
  } offsets[] = {{-1, 0}, {0, 0}, {1, 10000}, {2, 10000}, {3, 40000}, {9, 40000}};
  for (const auto& c : offsets) EXPECT_EQ(layout.fileOffset(c.file), c.offset) << c.file;
  struct {
    uint64_t offset;
    // Files 1 and 2 both start at 10000, but the empty file owns no byte, so the offset belongs to
    // file 2. The end of the stream, 40000, already belongs to no file.
    int file;
  } owners[] = {{0, 0}, {9999, 0}, {10000, 2}, {39999, 2}, {40000, -1}, {UINT64_MAX, -1}};
  for (const auto& c : owners) EXPECT_EQ(layout.fileAtOffset(c.offset), c.file) << c.offset;
  EXPECT_EQ(layout.pieceSpan(0), (ByteSpan{0, 32768}));
  EXPECT_EQ(layout.pieceSpan(1), (ByteSpan{32768, 7232}));
  EXPECT_EQ(layout.pieceSpan(2), (ByteSpan{}));
  EXPECT_EQ(layout.piecesOverlapping({9000, 30000}), std::make_pair(0, 1));
  // Index pairs are inclusive, so an empty span answers with a last index below the first: a loop
  // from first to last then runs zero times.
  EXPECT_EQ(layout.piecesOverlapping({10000, 0}), std::make_pair(0, -1));
  EXPECT_EQ(layout.filesOverlapping({0, 32768}), (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(layout.filesOverlapping({32768, 7232}), (std::vector<int32_t>{2}));
}

TEST(TorrentLayoutTest, EmptyTorrentHasNoPieces) {
  TorrentLayout layout({0, 0, 0}, 16384);
  EXPECT_EQ(layout.pieceCount(), 0);
  EXPECT_EQ(layout.fileAtOffset(0), -1);
  EXPECT_TRUE(layout.sideSpans({true, false, false}).empty());
}

TEST(ChildGridTest, BlocksOfAFileThatStartsInsideABlock) {
  // A file at stream offset 40000: first offset 7232 (40000 mod 16384).
  ChildGrid grid{{40000, 30000}};
  EXPECT_EQ(grid.firstOffset(), 7232);
  // 37232 bytes counted from the block boundary at 32768 fill two blocks and 4464 bytes of a
  // third.
  EXPECT_EQ(grid.blockCount(), 3);  // 7232 + 30000 bytes
  // Block 0 starts at its 16 KiB boundary; only its tail belongs to the file, and
  // only the tail is asked for (the bytes before it are the file before's).
  EXPECT_EQ(grid.blockStart(0), 32768u);
  EXPECT_EQ(grid.requestSpan(0), (ByteSpan{40000, 9152}));
  EXPECT_EQ(grid.ownSpan(0), (ByteSpan{40000, 9152}));
  EXPECT_EQ(grid.requestSpan(1), (ByteSpan{49152, 16384}));
  EXPECT_EQ(grid.ownSpan(2), (ByteSpan{65536, 4464}));
  EXPECT_EQ(grid.requestSpan(3), (ByteSpan{}));
  // The span ends at 32768, exactly where block 0 begins; ends are exclusive, so nothing overlaps.
  EXPECT_EQ(grid.blocksOverlapping({0, 32768}), std::make_pair(0, -1));
  EXPECT_EQ(grid.blocksOverlapping({32768, 32768}), std::make_pair(0, 1));
  // The span runs far past the file's end at 70000, and the answer stops at the last block.
  EXPECT_EQ(grid.blocksOverlapping({65536, 100000}), std::make_pair(2, 2));
}

TEST(ChildGridTest, PieceAcrossTwoFiles) {
  // Files of 10000 and 30000 bytes, pieces of 32 KiB: piece 0 is file 0's only block
  // and blocks 0 and 1 of file 1, of which block 0 holds 6384 bytes of file 1.
  TorrentLayout layout({10000, 30000}, 32768);
  ChildGrid first{{0, 10000}}, second{{10000, 30000}};
  ByteSpan piece = layout.pieceSpan(0);
  EXPECT_EQ(first.blocksOverlapping(piece), std::make_pair(0, 0));
  EXPECT_EQ(first.ownSpan(0), (ByteSpan{0, 10000}));
  EXPECT_EQ(second.firstOffset(), 10000);
  // Both grids have a block 0 over the same 16 KiB of the stream, each owning its part: 10000 +
  // 6384 + 16384 bytes add up to the whole piece.
  EXPECT_EQ(second.blocksOverlapping(piece), std::make_pair(0, 1));
  EXPECT_EQ(second.ownSpan(0), (ByteSpan{10000, 6384}));
  EXPECT_EQ(second.ownSpan(1), (ByteSpan{16384, 16384}));
  // The last piece, 7232 bytes, is file 1's last block.
  EXPECT_EQ(second.blocksOverlapping(layout.pieceSpan(1)), std::make_pair(2, 2));
  EXPECT_EQ(second.ownSpan(2), (ByteSpan{32768, 7232}));
}

// A piece is wanted when a selected file has bytes in it, and side spans are the unselected files'
// bytes inside wanted pieces. With the large middle file, the selected ones need pieces 0, 3 and
// 4, so the middle file gives 20000 to 32768 and 98304 to 120000.
TEST(TorrentLayoutTest, SideSpansAndWantedPieces) {
  struct Case {
    const char* name;
    std::vector<uint64_t> files;
    uint32_t pieceLength;
    std::vector<bool> selected;
    std::vector<FileSpan> side;
    std::vector<bool> wanted;
  } cases[] = {
      {"everything selected", {10000, 30000}, 32768, {true, true}, {}, {true, true}},
      {"second file only: the head of the first", {10000, 30000}, 32768, {false, true}, {{0, {0, 10000}}}, {true, true}},
      {"first file only: the part of the second in piece 0",
       {10000, 30000},
       32768,
       {true, false},
       {{1, {10000, 22768}}},
       {true, false}},
      {"a large unselected file between two selected: its head and tail",
       {20000, 100000, 20000},
       32768,
       {true, false, true},
       {{1, {20000, 12768}}, {1, {98304, 21696}}},
       {true, false, false, true, true}},
      {"an unselected file inside one piece of a selected one",
       {1000, 500, 1000},
       16384,
       {true, false, false},
       {{1, {1000, 500}}, {2, {1500, 1000}}},
       {true}},
      {"head and tail pieces adjacent: one span",
       {20000, 40000, 20000},
       32768,
       {true, false, true},
       {{1, {20000, 40000}}},
       {true, true, true}},
      {"empty files are never side spans", {16384, 0, 16384}, 16384, {true, false, true}, {}, {true, true}},
      {"nothing selected", {10000, 30000}, 32768, {false, false}, {}, {false, false}},
  };
  for (const Case& c : cases) {
    TorrentLayout layout(c.files, c.pieceLength);
    EXPECT_EQ(layout.sideSpans(c.selected), c.side) << c.name;
    EXPECT_EQ(layout.wantedPieces(c.selected), c.wanted) << c.name;
  }
}

// Spans join only when one ends exactly where the next starts, and the result keeps the first
// one's file index even when it covers several files: 40 + 8 meets 48, giving file 5 a length of
// 10.
TEST(TorrentLayoutTest, SpansThatTouchAreJoined) {
  struct {
    const char* name;
    std::vector<FileSpan> spans;
    std::vector<FileSpan> joined;
  } cases[] = {
      {"none", {}, {}},
      {"one", {{3, {100, 50}}}, {{3, {100, 50}}}},
      {"a run of three, named by the first", {{1, {0, 10}}, {2, {10, 5}}, {3, {15, 7}}}, {{1, {0, 22}}}},
      {"a gap keeps them apart", {{1, {0, 10}}, {2, {11, 5}}}, {{1, {0, 10}}, {2, {11, 5}}}},
      {"two runs",
       {{1, {0, 10}}, {2, {10, 5}}, {5, {40, 8}}, {6, {48, 2}}, {8, {60, 1}}},
       {{1, {0, 15}}, {5, {40, 10}}, {8, {60, 1}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(join_touching_spans(c.spans), c.joined) << c.name;
  // The side stretches of the unselected files between two selected ones in one
  // piece: one stretch.
  TorrentLayout layout({1000, 500, 700, 300, 1000}, 16384);
  // Files 1, 2 and 3 hold 500 + 700 + 300 bytes from offset 1000, hence one span of 1500.
  EXPECT_EQ(join_touching_spans(layout.sideSpans({true, false, false, false, true})),
            (std::vector<FileSpan>{{1, {1000, 1500}}}));
}

}  // namespace
}  // namespace nimbrel
