/*
 * Keeps a line of file indexes in three containers, read in the order taken back, pulled forward,
 * added. The places table says which container holds a file, so membership is a plain lookup, and
 * ranks supplies the key for finding an added file in its sorted set. Each change must keep
 * container, place and count in step. Before reset sizes the tables, no index counts as a file and
 * additions do nothing.
 */
#include "engine/bittorrent/waiting_files.h"

#include <algorithm>

namespace nimbrel {

void WaitingFiles::reset(int32_t fileCount) {
  clear();
  places.assign(static_cast<size_t>(std::max(fileCount, 0)), kNone);
  ranks.assign(places.size(), 0);
}

void WaitingFiles::clear() {
  std::fill(places.begin(), places.end(), kNone);
  takenBack.clear();
  pulled.clear();
  added.clear();
  nextRank = 0;
  count = 0;
}

bool WaitingFiles::contains(int32_t file) const { return isFile(file) && places[static_cast<size_t>(file)] != kNone; }

void WaitingFiles::pushBack(int32_t file) {
  if (!isFile(file) || contains(file)) return;
  places[static_cast<size_t>(file)] = kAdded;
  // The rank is remembered because the set is ordered by (rank, file), and erasing the entry later
  // needs both.
  ranks[static_cast<size_t>(file)] = nextRank;
  added.emplace(nextRank++, file);
  count += 1;
}

void WaitingFiles::pushFront(int32_t file) {
  if (!isFile(file)) return;
  // Taken out first so that the file is never listed twice; one already taken back moves to the
  // very front.
  remove(file);
  places[static_cast<size_t>(file)] = kTakenBack;
  takenBack.push_front(file);
  count += 1;
}

void WaitingFiles::pullForward(int32_t file) {
  if (!isFile(file) || places[static_cast<size_t>(file)] != kAdded) return;
  added.erase({ranks[static_cast<size_t>(file)], file});
  places[static_cast<size_t>(file)] = kPulled;
  pulled.insert(file);
}

void WaitingFiles::remove(int32_t file) {
  if (!contains(file)) return;
  switch (places[static_cast<size_t>(file)]) {
    case kTakenBack:
      takenBack.erase(std::find(takenBack.begin(), takenBack.end(), file));
      break;
    case kPulled:
      pulled.erase(file);
      break;
    default:
      added.erase({ranks[static_cast<size_t>(file)], file});
      break;
  }
  places[static_cast<size_t>(file)] = kNone;
  count -= 1;
}

int32_t WaitingFiles::front() const {
  if (!takenBack.empty()) return takenBack.front();
  if (!pulled.empty()) return *pulled.begin();
  if (!added.empty()) return added.begin()->second;
  return -1;
}

// On an empty line front gives -1, which remove ignores.
void WaitingFiles::popFront() { remove(front()); }

std::vector<int32_t> WaitingFiles::firstInLine(size_t most) const {
  std::vector<int32_t> files;
  // Bounded by count, so a very large `most` reserves no more than the line holds.
  files.reserve(std::min(most, count));
  for (int32_t file : takenBack) {
    if (files.size() >= most) return files;
    files.push_back(file);
  }
  for (int32_t file : pulled) {
    if (files.size() >= most) return files;
    files.push_back(file);
  }
  for (const auto& entry : added) {
    if (files.size() >= most) return files;
    files.push_back(entry.second);
  }
  return files;
}

}  // namespace nimbrel
