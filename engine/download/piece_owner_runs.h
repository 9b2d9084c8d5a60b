#pragma once
// Which connection has reserved which pieces, kept as runs of consecutive pieces
// with one owner: reservations are made a run at a time (an HTTP range, the rest of
// a 4 MiB group), so a file of millions of pieces needs a few runs, not a word per
// piece. A plain value type.
#include <cstddef>
#include <cstdint>
#include <map>

namespace nimbrel {

class PieceOwnerRuns {
 public:
  static constexpr uint64_t kNoOwner = UINT64_MAX;

  // The owner of piece; kNoOwner when none.
  uint64_t ownerOf(int32_t piece) const;
  // Pieces [begin, end) belong to owner from now on (kNoOwner clears them).
  // Neighbouring runs of the same owner are joined.
  void assign(int32_t begin, int32_t end, uint64_t owner);
  // The first piece in [begin, end) owned by someone other than serial; end when none.
  int32_t firstOwnedByOther(int32_t begin, int32_t end, uint64_t serial) const;
  // Number of runs kept (memory is proportional to it).
  size_t runCount() const { return runs.size(); }
  void clear() { runs.clear(); }

 private:
  struct Run {
    int32_t end;  // exclusive
    uint64_t owner;
  };
  std::map<int32_t, Run> runs;  // begin -> run; runs never overlap
};

}  // namespace nimbrel
