// Our own DHT nodes talking to each other over real UDP sockets on 127.0.0.1 and
// ::1: they join through one node, learn each other's addresses of both families,
// and find the peers one of them announced, in IPv4 and in IPv6 searches.
#include <gtest/gtest.h>

#include "tests/engine/bittorrent/dht_loopback_node.h"

namespace nimbrel::test {
namespace {

using std::chrono::milliseconds;

TEST(DhtLoopbackTest, DualStackNodesFindEachOthersPeers) {
  LoopbackClock clock;
  std::vector<std::unique_ptr<LoopbackNode>> owned;
  std::vector<LoopbackNode*> nodes;
  for (int i = 0; i < 10; ++i) {
    owned.push_back(std::make_unique<LoopbackNode>(clock, true, true));
    ASSERT_EQ(owned.back()->setupResult, 1);
    nodes.push_back(owned.back().get());
  }
  // Everyone knows the first node; the rest comes from find_node with want n4 n6.
  for (size_t i = 1; i < nodes.size(); ++i) {
    nodes[i]->ping(nodes[0]->address4);
    nodes[i]->ping(nodes[0]->address6);
  }
  auto knowsMost = [&](int family) {
    for (LoopbackNode* node : nodes)
      if (node->dht.countNodes(family, nullptr, nullptr, nullptr, nullptr) < 4) return false;
    return true;
  };
  ASSERT_TRUE(run_until(nodes, clock, [&] { return knowsMost(AF_INET) && knowsMost(AF_INET6); }, milliseconds(20000)))
      << nodes[1]->tableText();

  uint8_t infoHash[20];
  RAND_bytes(infoHash, sizeof infoHash);
  LoopbackNode& announcer = *nodes[9];
  ASSERT_EQ(announcer.startSearch(infoHash, 50001, AF_INET), 1);
  ASSERT_EQ(announcer.startSearch(infoHash, 50002, AF_INET6), 1);
  ASSERT_TRUE(run_until(nodes, clock, [&] { return announcer.searchesDone >= 2; }, milliseconds(20000)));

  LoopbackNode& finder = *nodes[4];
  ASSERT_EQ(finder.startSearch(infoHash, 0, AF_INET), 1);
  ASSERT_EQ(finder.startSearch(infoHash, 0, AF_INET6), 1);
  ASSERT_TRUE(run_until(nodes, clock, [&] { return finder.searchesDone >= 2; }, milliseconds(20000)));
  EXPECT_TRUE(finder.found("127.0.0.1:50001")) << finder.tableText();
  EXPECT_TRUE(finder.found("[::1]:50002")) << finder.tableText();
  EXPECT_FALSE(finder.found("127.0.0.1:50002"));
}

}  // namespace
}  // namespace nimbrel::test
