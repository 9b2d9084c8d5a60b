// The library's download status as TaskState, and downloaded ranges from its bitfield.
#include <gtest/gtest.h>

#include <vector>

#include "engine/download/aria2_status.h"

namespace nimbrel {
namespace {

constexpr uint64_t MiB = 1048576;

// Only complete and error end a task. Paused and removed are expected to stay running, and so is
// -1, which is none of the library's statuses, so an unknown value never ends a download.
TEST(Aria2Status, StatusMapping) {
  struct Case {
    int aria2Status;
    int state;
  } cases[] = {
      {ARIA2_ACTIVE, TASK_STATE_RUNNING},    {ARIA2_WAITING, TASK_STATE_RUNNING},
      {ARIA2_PAUSED, TASK_STATE_RUNNING},    {ARIA2_REMOVED, TASK_STATE_RUNNING},
      {ARIA2_COMPLETE, TASK_STATE_COMPLETE}, {ARIA2_ERROR, TASK_STATE_STOPPED},
      {-1, TASK_STATE_RUNNING},
  };
  for (const auto& c : cases) EXPECT_EQ(taskStateOfAria2Status(c.aria2Status), c.state) << c.aria2Status;
}

// The ranges are held through pointers, so comparing them directly would compare addresses.
// Copying offset and length in list order lets gtest compare and print them, and checks the order
// too.
std::vector<std::pair<int64_t, int64_t>> flat(const DownloadRanges& ranges) {
  std::vector<std::pair<int64_t, int64_t>> list;
  for (const auto& range : ranges) list.emplace_back(range->offset, range->length);
  return list;
}

// Bits count from the highest: C0 80 sets pieces 0, 1 and 8. The first two join into one 2 MiB
// range; piece 8 starts at 8 MiB and is cut at the total to half a MiB.
TEST(Aria2Status, RangesFromBitfield) {
  using Ranges = std::vector<std::pair<int64_t, int64_t>>;
  struct Case {
    const char* name;
    // Built with an explicit length, because a literal holding zero bytes would otherwise end at
    // the first.
    std::string bitfield;
    int pieces;
    uint64_t pieceLength;
    uint64_t total;
    Ranges expected;
  } cases[] = {
      {"two runs, short last piece", std::string("\xC0\x80", 2), 9, MiB, 8 * MiB + MiB / 2,
       {{0, 2 * MiB}, {8 * MiB, MiB / 2}}},
      {"nothing yet", std::string("\x00\x00", 2), 9, MiB, 8 * MiB + MiB / 2, {}},
      {"everything", std::string("\xFF\x80", 2), 9, MiB, 8 * MiB + 1, {{0, 8 * MiB + 1}}},
      {"alternating", std::string("\xAA", 1), 8, 100, 800, {{0, 100}, {200, 100}, {400, 100}, {600, 100}}},
      {"one piece file", std::string("\x80", 1), 1, MiB, 1000, {{0, 1000}}},
      {"bitfield too short", std::string("\xFF", 1), 9, MiB, 9 * MiB, {}},
      {"no bitfield yet", std::string(), 0, 0, 0, {}},
      {"piece length unknown", std::string("\xFF", 1), 8, 0, 100, {}},
      {"spare bits ignored", std::string("\xE0", 1), 2, 10, 15, {{0, 15}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(flat(rangesFromAria2Bitfield(c.bitfield, c.pieces, c.pieceLength, c.total)), c.expected) << c.name;
}

}  // namespace
}  // namespace nimbrel
