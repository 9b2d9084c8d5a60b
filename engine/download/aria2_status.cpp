/*
 * Stateless conversions of numbers aria2 reports into the engine's task states and byte ranges;
 * neither function calls the library.
 */
#include "engine/download/aria2_status.h"

namespace nimbrel {

int taskStateOfAria2Status(int aria2Status) {
  switch (aria2Status) {
    case ARIA2_COMPLETE:
      return TASK_STATE_COMPLETE;
    case ARIA2_ERROR:
      return TASK_STATE_STOPPED;
    default:
      return TASK_STATE_RUNNING;
  }
}

DownloadRanges rangesFromAria2Bitfield(const std::string& bitfield, int pieceCount, uint64_t pieceLength,
                                       uint64_t totalLength) {
  DownloadRanges ranges;
  // The size check keeps the byte index below in bounds: 10 pieces need 2 bytes.
  if (pieceCount <= 0 || pieceLength == 0 || bitfield.size() * 8 < static_cast<size_t>(pieceCount))
    return ranges;
  for (int piece = 0; piece < pieceCount; ++piece) {
    auto byte = static_cast<unsigned char>(bitfield[static_cast<size_t>(piece) / 8]);
    if (!(byte & (0x80u >> (piece % 8)))) continue;
    uint64_t offset = static_cast<uint64_t>(piece) * pieceLength;
    if (offset >= totalLength) break;  // a bitfield longer than the file
    // The last piece may be short: with pieces of 4 bytes and a total of 14, piece 3 starts at 12
    // and gets 2.
    uint64_t length = offset + pieceLength >= totalLength ? totalLength - offset : pieceLength;
    // A piece starting where the last range ends extends it, so bits 1011 in that example give (0,
    // 4) and (8, 6).
    if (!ranges.empty() && static_cast<uint64_t>(ranges.back()->offset + ranges.back()->length) == offset) {
      ranges.back()->length += static_cast<int64_t>(length);
    } else {
      auto range = std::make_shared<DownloadResRange>();
      range->offset = static_cast<int64_t>(offset);
      range->length = static_cast<int64_t>(length);
      ranges.push_back(range);
    }
  }
  return ranges;
}

}  // namespace nimbrel
