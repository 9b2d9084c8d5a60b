#pragma once
// The selected files of a torrent that wait for a running place, in the order they
// start: first the files taken back in line (the latest first), then the files
// pulled forward (ascending file index, which is stream order), then the others in
// the order they were added. A file waits in line at most once. Plain value type.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <utility>
#include <vector>

namespace nimbrel {

class WaitingFiles {
 public:
  // Files are indexes from 0 to fileCount - 1; the line is emptied.
  void reset(int32_t fileCount);

  // Adds a file at the end of the line; nothing when it waits already or is not a
  // file index.
  void pushBack(int32_t file);
  // Puts a file ahead of every other (taking it out of where it waited).
  void pushFront(int32_t file);
  // Moves a file that waits among those added with pushBack forward, among the
  // files pulled forward; nothing for a file that does not wait there.
  void pullForward(int32_t file);
  // Takes a file out of the line; nothing when it does not wait.
  void remove(int32_t file);
  void clear();

  bool contains(int32_t file) const;
  bool empty() const { return count == 0; }
  size_t size() const { return count; }
  // The first file in line; -1 when the line is empty.
  int32_t front() const;
  void popFront();
  // The first `most` files in line, in order.
  std::vector<int32_t> firstInLine(size_t most) const;

 private:
  enum Place : uint8_t { kNone = 0, kTakenBack = 1, kPulled = 2, kAdded = 3 };
  bool isFile(int32_t file) const { return file >= 0 && static_cast<size_t>(file) < places.size(); }

  std::vector<uint8_t> places;   // Place, by file
  std::vector<uint32_t> ranks;   // by file: its rank among the added files
  std::deque<int32_t> takenBack;  // the latest first
  std::set<int32_t> pulled;
  std::set<std::pair<uint32_t, int32_t>> added;  // (rank, file)
  uint32_t nextRank = 0;
  size_t count = 0;
};

}  // namespace nimbrel
