#include "engine/download/piece_owner_runs.h"

#include <iterator>

namespace nimbrel {

uint64_t PieceOwnerRuns::ownerOf(int32_t piece) const {
  auto after = runs.upper_bound(piece);
  if (after == runs.begin()) return kNoOwner;
  auto run = std::prev(after);
  return piece < run->second.end ? run->second.owner : kNoOwner;
}

void PieceOwnerRuns::assign(int32_t begin, int32_t end, uint64_t owner) {
  if (begin >= end) return;
  // Cut a run that starts before begin and reaches into the range.
  auto it = runs.lower_bound(begin);
  if (it != runs.begin()) {
    auto before = std::prev(it);
    if (before->second.end > begin) {
      Run tail = before->second;
      before->second.end = begin;
      if (tail.end > end) runs.emplace(end, Run{tail.end, tail.owner});
    }
  }
  // Drop the runs inside the range; keep the part of the last one beyond it.
  it = runs.lower_bound(begin);
  while (it != runs.end() && it->first < end) {
    Run run = it->second;
    it = runs.erase(it);
    if (run.end > end) {
      it = runs.emplace_hint(it, end, run);
      break;
    }
  }
  if (owner == kNoOwner) return;
  // Join with the neighbours of the same owner.
  int32_t newBegin = begin, newEnd = end;
  auto next = runs.lower_bound(end);
  if (next != runs.end() && next->first == end && next->second.owner == owner) {
    newEnd = next->second.end;
    next = runs.erase(next);
  }
  if (next != runs.begin()) {
    auto previous = std::prev(next);
    if (previous->second.end == begin && previous->second.owner == owner) {
      previous->second.end = newEnd;
      return;
    }
  }
  runs.emplace_hint(next, newBegin, Run{newEnd, owner});
}

int32_t PieceOwnerRuns::firstOwnedByOther(int32_t begin, int32_t end, uint64_t serial) const {
  if (begin >= end) return end;
  auto it = runs.upper_bound(begin);
  if (it != runs.begin()) {
    auto run = std::prev(it);
    if (run->second.end > begin && run->second.owner != serial) return begin;
  }
  for (; it != runs.end() && it->first < end; ++it)
    if (it->second.owner != serial) return it->first;
  return end;
}

}  // namespace nimbrel
