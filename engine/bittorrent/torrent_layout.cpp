/*
 * Treats a torrent's files as one byte stream laid end to end and converts between files, pieces,
 * blocks and stream offsets. The constructor sums the file lengths into offsets, and the lookups
 * work from those sums. Selecting files builds on them: a file becomes a span, the span a range of
 * pieces, and a piece the files it touches. ChildGrid does the same arithmetic for one span cut
 * into blocks. Index ranges include both ends, and {0, -1} stands for an empty one, so a loop from
 * first to last runs zero times.
 */
#include "engine/bittorrent/torrent_layout.h"

#include <algorithm>

namespace nimbrel {

TorrentLayout::TorrentLayout(const std::vector<uint64_t>& fileLengths, uint32_t pieceLength)
    : lengths(fileLengths), pieceLength(pieceLength) {
  // One entry more than there are files: the last is the end of the stream, so file i ends where
  // entry i + 1 begins.
  offsets.reserve(lengths.size() + 1);
  offsets.push_back(0);
  for (uint64_t length : lengths) offsets.push_back(offsets.back() + length);
  uint64_t total = totalLength();
  // Rounds up, so a short last piece counts: 25 bytes in pieces of 10 give (25 + 9) / 10 = 3.
  pieces = pieceLength == 0 ? 0 : static_cast<int32_t>((total + pieceLength - 1) / pieceLength);
}

uint64_t TorrentLayout::fileOffset(int32_t file) const {
  if (file <= 0 || offsets.empty()) return 0;
  if (file >= fileCount()) return totalLength();
  return offsets[static_cast<size_t>(file)];
}

uint64_t TorrentLayout::fileLength(int32_t file) const {
  if (file < 0 || file >= fileCount()) return 0;
  return lengths[static_cast<size_t>(file)];
}

int32_t TorrentLayout::fileAtOffset(uint64_t offset) const {
  if (lengths.empty() || offset >= totalLength()) return -1;
  // The last file starting at or before offset; files of length 0 start where the
  // next one does and are passed over.
  auto after = std::upper_bound(offsets.begin(), offsets.end(), offset);
  // Lengths 5, 0, 3 give offsets 0, 5, 5, 8; for offset 5 the first greater entry is at index 3,
  // so the result is file 2, not the empty file 1.
  return static_cast<int32_t>(after - offsets.begin()) - 1;
}

ByteSpan TorrentLayout::pieceSpan(int32_t piece) const {
  if (piece < 0 || piece >= pieces) return {};
  uint64_t start = static_cast<uint64_t>(piece) * pieceLength;
  // The last piece ends with the stream and may be shorter than pieceLength.
  return {start, std::min<uint64_t>(pieceLength, totalLength() - start)};
}

std::pair<int32_t, int32_t> TorrentLayout::piecesOverlapping(const ByteSpan& span) const {
  uint64_t end = std::min(span.end(), totalLength());
  if (pieceLength == 0 || span.length == 0 || span.offset >= end) return {0, -1};
  // The last piece is found from the last byte, end - 1: a span ending exactly on a piece boundary
  // does not reach into the next piece.
  return {static_cast<int32_t>(span.offset / pieceLength), static_cast<int32_t>((end - 1) / pieceLength)};
}

std::vector<int32_t> TorrentLayout::filesOverlapping(const ByteSpan& span) const {
  std::vector<int32_t> found;
  if (span.length == 0) return found;
  int32_t file = fileAtOffset(span.offset);
  if (file < 0) return found;
  for (; file < fileCount() && offsets[static_cast<size_t>(file)] < span.end(); ++file)
    if (lengths[static_cast<size_t>(file)] > 0) found.push_back(file);
  return found;
}

bool TorrentLayout::pieceTouchesSelected(int32_t piece, const std::vector<bool>& selected) const {
  for (int32_t file : filesOverlapping(pieceSpan(piece)))
    if (static_cast<size_t>(file) < selected.size() && selected[static_cast<size_t>(file)]) return true;
  return false;
}

std::vector<bool> TorrentLayout::wantedPieces(const std::vector<bool>& selected) const {
  std::vector<bool> wanted(static_cast<size_t>(pieces), false);
  for (int32_t file = 0; file < fileCount() && static_cast<size_t>(file) < selected.size(); ++file) {
    if (!selected[static_cast<size_t>(file)]) continue;
    // An empty file gets the range {0, -1} here and marks no piece.
    auto [first, last] = piecesOverlapping({fileOffset(file), fileLength(file)});
    for (int32_t piece = first; piece <= last; ++piece) wanted[static_cast<size_t>(piece)] = true;
  }
  return wanted;
}

// Finds the bytes of unselected files that lie in pieces shared with selected ones. Only a file's
// first and last piece can be shared, since those between hold nothing but its own bytes. With
// pieces of 10 and files of 5, 30 and 5 bytes, selecting both outer files gives {5, 5} and {30, 5}
// of the middle one.
std::vector<FileSpan> TorrentLayout::sideSpans(const std::vector<bool>& selected) const {
  std::vector<FileSpan> spans;
  for (int32_t file = 0; file < fileCount(); ++file) {
    bool isSelected = static_cast<size_t>(file) < selected.size() && selected[static_cast<size_t>(file)];
    uint64_t length = fileLength(file);
    if (isSelected || length == 0) continue;
    ByteSpan whole{fileOffset(file), length};
    auto [head, tail] = piecesOverlapping(whole);
    bool headShared = pieceTouchesSelected(head, selected);
    bool tailShared = tail != head && pieceTouchesSelected(tail, selected);
    // Two shared pieces next to each other cover the file without a gap, so it goes in as one span
    // instead of two that touch.
    if (head == tail || (headShared && tailShared && tail == head + 1)) {
      if (headShared || tailShared) spans.push_back({file, whole});
      continue;
    }
    if (headShared) {
      uint64_t end = std::min(whole.end(), static_cast<uint64_t>(head + 1) * pieceLength);
      spans.push_back({file, {whole.offset, end - whole.offset}});
    }
    if (tailShared) {
      uint64_t start = std::max(whole.offset, static_cast<uint64_t>(tail) * pieceLength);
      spans.push_back({file, {start, whole.end() - start}});
    }
  }
  return spans;
}

// Compares each span only with the last one kept, so the spans must come in stream order. A joined
// span keeps the file of its first part, even where it runs on into the next file.
std::vector<FileSpan> join_touching_spans(std::vector<FileSpan> spans) {
  size_t kept = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (kept > 0 && spans[kept - 1].span.end() == spans[i].span.offset)
      spans[kept - 1].span.length += spans[i].span.length;
    else
      spans[kept++] = spans[i];
  }
  spans.resize(kept);
  return spans;
}

int32_t ChildGrid::blockCount() const {
  if (span.length == 0) return 0;
  // Counted from the start of the first block, not of the span: a span one block long with a
  // firstOffset() of 100 needs two blocks.
  uint64_t covered = static_cast<uint64_t>(firstOffset()) + span.length;
  return static_cast<int32_t>((covered + TorrentLayout::kBlockLength - 1) / TorrentLayout::kBlockLength);
}

uint64_t ChildGrid::blockStart(int32_t block) const {
  return span.offset - static_cast<uint64_t>(firstOffset()) + static_cast<uint64_t>(block) * TorrentLayout::kBlockLength;
}

ByteSpan ChildGrid::requestSpan(int32_t block) const {
  if (block < 0 || block >= blockCount()) return {};
  // Block 0 can start before the span and the last block can end after it; both are cut to the
  // bytes inside.
  const uint64_t start = std::max(blockStart(block), span.offset);
  const uint64_t end = std::min(blockStart(block) + TorrentLayout::kBlockLength, span.end());
  return {start, end - start};
}

std::pair<int32_t, int32_t> ChildGrid::blocksOverlapping(const ByteSpan& range) const {
  uint64_t start = std::max(range.offset, span.offset);
  uint64_t end = std::min(range.end(), span.end());
  if (range.length == 0 || start >= end) return {0, -1};
  uint64_t base = span.offset - static_cast<uint64_t>(firstOffset());
  return {static_cast<int32_t>((start - base) / TorrentLayout::kBlockLength),
          static_cast<int32_t>((end - 1 - base) / TorrentLayout::kBlockLength)};
}

}  // namespace nimbrel
