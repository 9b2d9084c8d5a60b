/*
 * Checks PieceOwnerRuns, which stores piece owners as runs, against a plain array with one entry
 * per piece. The first test replays each assignment on both and compares every piece as well as
 * the number of runs, so runs left unjoined are noticed. The second asks for the first piece held
 * by somebody else.
 */
#include "engine/download/piece_owner_runs.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbrel {
namespace {

constexpr uint64_t kNone = PieceOwnerRuns::kNoOwner;

// Owners of pieces 0 .. count - 1.
std::vector<uint64_t> owners(const PieceOwnerRuns& runs, int32_t count) {
  std::vector<uint64_t> result;
  for (int32_t i = 0; i < count; ++i) result.push_back(runs.ownerOf(i));
  return result;
}

TEST(PieceOwnerRuns, AssignmentsMatchAPlainArray) {
  struct Step {
    int32_t begin, end;
    uint64_t owner;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t runs;
  };
  // Ranges exclude their end, and unowned pieces form no run: cutting [4, 6) out of [0, 10) leaves
  // 2 runs, while giving it to owner 2 makes 3.
  const std::vector<Case> cases = {
      {"one run", {{2, 6, 1}}, 1},
      {"neighbours of one owner join", {{2, 4, 1}, {4, 6, 1}, {0, 2, 1}}, 1},
      {"piece by piece", {{3, 4, 7}, {4, 5, 7}, {5, 6, 7}, {6, 7, 7}}, 1},
      {"a hole cut in the middle", {{0, 10, 1}, {4, 6, kNone}}, 2},
      {"another owner in the middle", {{0, 10, 1}, {4, 6, 2}}, 3},
      {"overwrite across two runs", {{0, 5, 1}, {5, 10, 2}, {3, 8, 3}}, 3},
      {"clearing everything", {{0, 5, 1}, {5, 10, 2}, {0, 12, kNone}}, 0},
      {"the middle given back to its owner joins", {{0, 10, 1}, {4, 6, 2}, {4, 6, 1}}, 1},
      {"empty and reversed ranges change nothing", {{0, 4, 1}, {3, 3, 2}, {5, 2, 2}}, 1},
  };
  for (const Case& c : cases) {
    PieceOwnerRuns runs;
    // Twelve entries reach the highest end used in the cases.
    std::vector<uint64_t> expected(12, kNone);
    for (const Step& step : c.steps) {
      runs.assign(step.begin, step.end, step.owner);
      for (int32_t i = step.begin; i < step.end; ++i) expected[i] = step.owner;
    }
    EXPECT_EQ(owners(runs, 12), expected) << c.name;
    EXPECT_EQ(runs.runCount(), c.runs) << c.name;
  }
}

TEST(PieceOwnerRuns, FirstOwnedByOtherStopsAtForeignRuns) {
  PieceOwnerRuns runs;
  runs.assign(10, 20, 5);
  runs.assign(20, 25, 6);
  struct Case {
    int32_t begin, end;
    uint64_t serial;
    int32_t expected;
  };
  // Unowned pieces do not stop the search, and end is returned if nothing foreign is found: serial
  // 7 over [25, 30) gives 30.
  for (const Case& c : {Case{0, 30, 5, 20}, Case{0, 30, 6, 10}, Case{12, 30, 6, 12}, Case{0, 10, 6, 10},
                        Case{25, 30, 7, 30}, Case{22, 24, 6, 24}, Case{15, 15, 7, 15}, Case{0, 30, kNone, 10}})
    EXPECT_EQ(runs.firstOwnedByOther(c.begin, c.end, c.serial), c.expected)
        << c.begin << ".." << c.end << " for " << c.serial;
}

}  // namespace
}  // namespace nimbrel
