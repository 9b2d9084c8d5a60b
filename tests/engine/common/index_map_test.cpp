/*
 * Runs one list of steps on an IndexMap and on a std::map and expects the same entries, sizes,
 * lookups and erase results, so std::map acts as the specification. A second test erases entries
 * during a walk while holding an iterator to another entry.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/index_map.h"

namespace nimbrel {
namespace {

// Copies the entries in iteration order, so comparing two results checks the order of the keys as
// well as the values.
template <typename Map>
std::vector<std::pair<int, std::string>> listed(const Map& map) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& entry : map) out.emplace_back(entry.first, entry.second);
  return out;
}

// The same steps on an IndexMap and a std::map leave the same records, in the same order.
TEST(IndexMap, BehavesAsAnOrderedMap) {
  IndexMap<std::string> map;
  std::map<int, std::string> model;
  const std::vector<std::pair<char, int>> steps = {
      {'+', 5}, {'+', 0}, {'+', 9}, {'+', 5}, {'-', 0}, {'+', 2}, {'-', 7}, {'-', 9}, {'+', 9}, {'-', 5}, {'+', 40},
  };
  for (const auto& [op, index] : steps) {
    if (op == '+') {
      // Appending shows whether the entry was new: the second insert of 5 gives "5;5;", while 9,
      // erased and inserted again, must start over as "9;".
      map[index] += std::to_string(index) + ";";
      model[index] += std::to_string(index) + ";";
    } else {
      EXPECT_EQ(map.erase(index), model.erase(index)) << index;
    }
    EXPECT_EQ(listed(map), listed(model));
    EXPECT_EQ(map.size(), model.size());
  }
  for (int index : {-1, 0, 2, 3, 9, 40, 41, 1000}) {
    EXPECT_EQ(map.count(index), model.count(index)) << index;
    EXPECT_EQ(map.find(index) == map.end(), model.find(index) == model.end()) << index;
  }
  EXPECT_EQ(map.find(40)->second, "40;");
}

TEST(IndexMap, ErasingOneKeepsTheOtherIteratorsAndWalksOn) {
  IndexMap<int> map;
  for (int index : {1, 3, 4, 8}) map[index] = index * 10;
  auto kept = map.find(3);
  std::vector<int> seen;
  for (auto it = map.begin(); it != map.end();) {
    seen.push_back(it->first);
    // erase returns the entry after the removed one, so the loop must not step again on that
    // branch.
    it = it->first % 2 == 0 ? map.erase(it) : std::next(it);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 4, 8}));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(kept->second, 30);
  EXPECT_TRUE(std::next(kept) == map.end());
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(map.begin() == map.end());
}

}  // namespace
}  // namespace nimbrel
