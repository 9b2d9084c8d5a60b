/*
 * Drives a WaitingFiles through short text steps and compares the resulting order, size, front and
 * membership with an expected line. The order has three parts: files put back at the front, latest
 * first; then pulled files, by index; then added files in order of arrival. A file can move
 * between these parts but is listed once.
 */
#include "engine/bittorrent/waiting_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel {
namespace {

// One step on a line of 10 files: "back F", "front F", "pull F", "remove F", "pop".
void apply(WaitingFiles& line, const std::string& step) {
  // "back 5" has its space at position 4, giving the verb "back" and file 5. "pop" has none, so
  // substr keeps the whole word and file is -1, which popFront does not need.
  size_t space = step.find(' ');
  std::string verb = step.substr(0, space);
  int32_t file = space == std::string::npos ? -1 : std::stoi(step.substr(space + 1));
  if (verb == "back") line.pushBack(file);
  else if (verb == "front") line.pushFront(file);
  else if (verb == "pull") line.pullForward(file);
  else if (verb == "remove") line.remove(file);
  else if (verb == "pop") line.popFront();
  else FAIL() << "unknown step " << step;
}

TEST(WaitingFilesTest, TakenBackThenPulledThenAddedOrder) {
  struct {
    const char* name;
    std::vector<std::string> steps;
    std::vector<int32_t> line;
  } cases[] = {
      {"added order is kept", {"back 5", "back 2", "back 9"}, {5, 2, 9}},
      {"a file is in line once", {"back 5", "back 2", "back 5"}, {5, 2}},
      {"pulled files go ahead, by index", {"back 5", "back 2", "back 9", "back 7", "pull 9", "pull 7"}, {7, 9, 5, 2}},
      {"only added files are pulled", {"back 5", "pull 3", "front 4", "pull 4"}, {4, 5}},
      {"taken back goes first, the latest first", {"back 5", "back 2", "pull 2", "front 8", "front 6"}, {6, 8, 2, 5}},
      {"taking back moves a waiting file", {"back 5", "back 2", "front 2"}, {2, 5}},
      {"remove from every place", {"back 1", "back 2", "back 3", "pull 2", "front 4", "remove 2", "remove 4", "remove 1"},
       {3}},
      {"pop takes the front", {"back 1", "back 2", "pull 2", "front 3", "pop", "pop"}, {1}},
      {"a popped file can come again, at the end", {"back 1", "back 2", "pop", "back 1"}, {2, 1}},
      {"not a file of the torrent", {"back -1", "back 10", "front 12", "back 0"}, {0}},
  };
  for (const auto& c : cases) {
    WaitingFiles line;
    // Makes 0 to 9 the accepted indexes, so the last case drops -1, 10 and 12 and keeps 0.
    line.reset(10);
    for (const std::string& step : c.steps) apply(line, step);
    // 100 exceeds the ten possible entries, so the whole line comes back.
    EXPECT_EQ(line.firstInLine(100), c.line) << c.name;
    EXPECT_EQ(line.size(), c.line.size()) << c.name;
    EXPECT_EQ(line.front(), c.line.empty() ? -1 : c.line.front()) << c.name;
    // Asks about all ten indexes, so a file popped or removed but still remembered would show.
    for (int32_t file = 0; file < 10; ++file) {
      bool listed = std::find(c.line.begin(), c.line.end(), file) != c.line.end();
      EXPECT_EQ(line.contains(file), listed) << c.name << ", file " << file;
    }
  }
}

TEST(WaitingFilesTest, FirstInLineStopsAtItsCount) {
  WaitingFiles line;
  line.reset(10);
  for (int32_t file : {4, 5, 6, 7}) line.pushBack(file);
  line.pullForward(6);
  line.pushFront(7);
  // Pulling 6 gives 6, 4, 5, 7; putting 7 in front then moves it from the end to the head: 7, 6,
  // 4, 5.
  EXPECT_EQ(line.firstInLine(2), (std::vector<int32_t>{7, 6}));
  EXPECT_EQ(line.firstInLine(3), (std::vector<int32_t>{7, 6, 4}));
  line.clear();
  EXPECT_TRUE(line.empty());
  EXPECT_EQ(line.front(), -1);
  line.popFront();  // nothing to take
  EXPECT_TRUE(line.firstInLine(5).empty());
}

}  // namespace
}  // namespace nimbrel
