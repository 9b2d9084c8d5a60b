#pragma once
#include <cstdint>
#include <map>

namespace nimbrel {

class DownloadBitfield;

// The piece picker's record of one piece. The picker keeps a record only while the
// piece is in flight: requested by a connection, or still held in a request map;
// every other piece lives in its bitfields alone (DownloadBitfield::pieceState
// describes any piece as a PieceView). Records held in request maps stay valid for
// as long as a map holds them, also after the piece is done or its picker is gone.
// Which connection reserved a piece is kept by the picker, not in the record.
struct PieceState {
  int32_t index = 0;
  int32_t length = 0;       // bytes of this piece (the last piece may be shorter)
  int32_t pieceLength = 0;  // the nominal piece length
  bool done = false;
  bool requested = false;
  int32_t requesters = 0;   // connections holding a request for it
  int32_t firstOffset = 0;  // piece 0 only: the bitfield's first offset
  int64_t group = 0;        // index / (4194304 / pieceLength): the 4 MiB group

  // Bookkeeping of the picker, not part of the piece's description.
  int32_t holds = 0;                  // PieceRefs pointing here
  DownloadBitfield* keeper = nullptr;  // the picker that made the record; null for others
  bool orphaned = false;              // its picker is gone: the last PieceRef frees it
};

// A description of one piece: its record's fields and its reservation.
struct PieceView : PieceState {
  uint64_t owner = UINT64_MAX;  // serial of the connection that reserved it; all ones for none
};

// A counted pointer to a PieceState, the value type of request maps: the picker
// frees a record only when no map holds it. Converts to and from PieceState* so
// that map code reads like a map of pointers; records not made by a picker (tests)
// are neither counted nor freed.
class PieceRef {
 public:
  PieceRef() noexcept = default;
  PieceRef(PieceState* state) noexcept : state(state) { retain(); }  // NOLINT: implicit by design
  PieceRef(const PieceRef& other) noexcept : state(other.state) { retain(); }
  PieceRef(PieceRef&& other) noexcept : state(other.state) { other.state = nullptr; }
  PieceRef& operator=(const PieceRef& other) noexcept {
    if (this != &other) {
      PieceState* previous = state;
      state = other.state;
      retain();
      release(previous);
    }
    return *this;
  }
  PieceRef& operator=(PieceRef&& other) noexcept {
    if (this != &other) {
      PieceState* previous = state;
      state = other.state;
      other.state = nullptr;
      release(previous);
    }
    return *this;
  }
  ~PieceRef() { release(state); }

  PieceState* get() const noexcept { return state; }
  operator PieceState*() const noexcept { return state; }  // NOLINT: implicit by design
  PieceState* operator->() const noexcept { return state; }
  PieceState& operator*() const noexcept { return *state; }

 private:
  // Only records of a picker are counted; others (tests) are plain pointers.
  static bool counted(const PieceState* state) noexcept { return state && (state->keeper || state->orphaned); }
  void retain() noexcept {
    if (counted(state)) ++state->holds;
  }
  // Drops one hold; the record goes back to its picker (or is freed) with the last.
  static void release(PieceState* state) noexcept;

  PieceState* state = nullptr;
};

// A connection's outstanding requests: piece index -> the picker's record.
using PieceRequestMap = std::map<int32_t, PieceRef>;

}  // namespace nimbrel
