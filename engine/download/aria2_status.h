#pragma once
// What the aria2 bridge reports of one download, as plain values: the mapping of
// the library's download status onto TaskState, and the downloaded byte ranges
// read from the library's piece bitfield.
#include <cstdint>
#include <string>

#include "engine/download/task_types.h"

namespace nimbrel {

// The library's DownloadStatus values (aria2::DownloadStatus), so that callers of
// this header need not include the library's.
enum Aria2DownloadStatus : int {
  ARIA2_ACTIVE = 0,
  ARIA2_WAITING = 1,
  ARIA2_PAUSED = 2,
  ARIA2_COMPLETE = 3,
  ARIA2_ERROR = 4,
  ARIA2_REMOVED = 5,
};

// TaskState of a library status: active, waiting, paused and removed are running
// (1), complete is 2, error is 3. Values outside the enumeration read as running.
int taskStateOfAria2Status(int aria2Status);

// Downloaded bytes as maximal runs of consecutive pieces, in file order. bitfield
// holds one bit per piece, most significant bit of each byte first; pieceLength and
// totalLength are bytes, and the last piece ends at totalLength. Empty when the
// bitfield holds fewer bits than pieceCount, or when pieceLength is 0.
DownloadRanges rangesFromAria2Bitfield(const std::string& bitfield, int pieceCount, uint64_t pieceLength,
                                       uint64_t totalLength);

}  // namespace nimbrel
