#pragma once
#include <cstdint>

namespace nimbrel {

// The piece picker's record of one piece, owned by the picker (DownloadBitfield).
// Connections hold pointers to these in their request maps.
struct PieceState {
  int32_t index = 0;
  int32_t length = 0;       // bytes of this piece (the last piece may be shorter)
  int32_t pieceLength = 0;  // the nominal piece length
  bool done = false;
  bool requested = false;
  int32_t requesters = 0;   // connections holding a request for it
  int32_t firstOffset = 0;  // piece 0 only: the bitfield's first offset
  uint64_t owner = UINT64_MAX;  // serial of the connection that reserved it; all ones for none
  int64_t group = 0;        // index / (4194304 / pieceLength): the 4 MiB group
};

}  // namespace nimbrel
