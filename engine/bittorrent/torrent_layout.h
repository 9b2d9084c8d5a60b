#pragma once
// Where the bytes of a torrent lie. A torrent is one byte stream (its files end to
// end, in metainfo order) cut into pieces of pieceLength bytes; every file that a
// download keeps is stored by a child task that cuts its own bytes into 16 KiB
// blocks lined up with the 16 KiB boundaries of the stream. This header holds the
// arithmetic between the three: stream offsets, torrent pieces, files and the
// children's blocks. Plain values, no I/O.
#include <cstdint>
#include <utility>
#include <vector>

namespace nimbrel {

// A byte range: offset and length in bytes.
struct ByteSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t end() const { return offset + length; }
  bool operator==(const ByteSpan& other) const { return offset == other.offset && length == other.length; }
};

// A stretch of one file that a child task stores: the file index and the stream
// bytes.
struct FileSpan {
  int32_t file = 0;
  ByteSpan span;
  bool operator==(const FileSpan& other) const { return file == other.file && span == other.span; }
};

class TorrentLayout {
 public:
  // The block of the children and of every request: 16 KiB.
  static constexpr uint32_t kBlockLength = 16384;

  TorrentLayout() = default;
  // fileLengths: bytes of each file in metainfo order. pieceLength: bytes, above 0.
  // The caller has checked the metainfo (no overflow, enough piece hashes).
  TorrentLayout(const std::vector<uint64_t>& fileLengths, uint32_t pieceLength);

  int32_t fileCount() const { return static_cast<int32_t>(lengths.size()); }
  uint64_t totalLength() const { return offsets.empty() ? 0 : offsets.back(); }
  uint32_t getPieceLength() const { return pieceLength; }
  // ceil(total / pieceLength); 0 for an empty torrent.
  int32_t pieceCount() const { return pieces; }

  // Stream offset of the first byte of a file: the sum of the lengths before it;
  // 0 for file 0 or below, the total length past the last file.
  uint64_t fileOffset(int32_t file) const;
  uint64_t fileLength(int32_t file) const;
  // The file that holds the stream byte at offset; -1 when none does (past the end;
  // a file of length 0 holds nothing).
  int32_t fileAtOffset(uint64_t offset) const;
  // Bytes of piece i (the last one may be shorter); empty outside the pieces.
  ByteSpan pieceSpan(int32_t piece) const;
  // First and last piece with a byte in span; {0, -1} for an empty span.
  std::pair<int32_t, int32_t> piecesOverlapping(const ByteSpan& span) const;
  // Files with a byte in span, in stream order.
  std::vector<int32_t> filesOverlapping(const ByteSpan& span) const;

  // One bit (true) per piece that holds a byte of a selected file. selected is
  // indexed by file; files beyond it count as not selected.
  std::vector<bool> wantedPieces(const std::vector<bool>& selected) const;
  // The stretches of unselected files that share a piece with a selected file: their
  // bytes are needed to check that piece. At most two per file (the head and tail
  // pieces), joined into one when they touch. In stream order.
  std::vector<FileSpan> sideSpans(const std::vector<bool>& selected) const;

 private:
  bool pieceTouchesSelected(int32_t piece, const std::vector<bool>& selected) const;

  std::vector<uint64_t> lengths;
  std::vector<uint64_t> offsets;  // fileCount + 1 prefix sums
  uint32_t pieceLength = 0;
  int32_t pieces = 0;
};

// spans (in stream order) with every run of spans that touch (one ends where the
// next starts) joined into one, named by the first one's file.
std::vector<FileSpan> join_touching_spans(std::vector<FileSpan> spans);

// The 16 KiB grid of a child that stores the stream bytes of span. Block k covers
// the stream from the 16 KiB boundary at or before span.offset plus 16 KiB times k,
// cut at the span's end; block 0 therefore starts firstOffset bytes before the span,
// and its request asks only for the span's own bytes in it (the bytes before them
// are another file's, asked for by that file).
struct ChildGrid {
  ByteSpan span;

  // span.offset mod 16 KiB.
  int32_t firstOffset() const { return static_cast<int32_t>(span.offset % TorrentLayout::kBlockLength); }
  // ceil((firstOffset + length) / 16 KiB); 0 for an empty span.
  int32_t blockCount() const;
  // Where block k starts on the 16 KiB grid of the stream (block 0: firstOffset
  // bytes before the span), whether or not the span holds those bytes.
  uint64_t blockStart(int32_t block) const;
  // The stream bytes that a request for block k asks for: the span's own bytes in
  // it, from its 16 KiB boundary (block 0: from the span's start) to the next one or
  // the span's end. Empty for a block outside the grid.
  ByteSpan requestSpan(int32_t block) const;
  // The span's own bytes in block k: what its request asks for.
  ByteSpan ownSpan(int32_t block) const { return requestSpan(block); }
  // The blocks with a byte of range inside the span; {0, -1} when none.
  std::pair<int32_t, int32_t> blocksOverlapping(const ByteSpan& range) const;
};

}  // namespace nimbrel
