// The DHT node's routing table: splits, candidates, replacement, expiry, node
// quality, collection of good nodes and the refresh queries of the timed work.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine/bittorrent/dht_test_node.h"

namespace nimbrel::test {
namespace {

const std::string kOwnId = makeId({0x10}, 0x55);

Address addressOf(int i) { return v4("20.0.0.1", static_cast<uint16_t>(10000 + i)); }

// The answer to one of our find_node queries, listing nodes.
std::string nodesReply(const std::vector<std::pair<std::string, Address>>& nodes) {
  std::string compact;
  for (const auto& n : nodes) compact += compactNode(n.first, n.second);
  return reply(std::string("fn\0\0", 4), makeId({0xee}, 0xee), {{"nodes", str(compact)}});
}

int total(const DhtTestNode& node, int family = AF_INET) {
  return node.dht.countNodes(family, nullptr, nullptr, nullptr, nullptr);
}
int candidates(const DhtTestNode& node) {
  int count = 0;
  node.dht.countNodes(AF_INET, nullptr, nullptr, &count, nullptr);
  return count;
}

TEST(DhtRoutingTest, NinthNodeSplitsTheOwnBucket) {
  DhtTestNode node(kOwnId);
  for (int i = 0; i < 4; ++i) {
    node.addGoodNode(makeId({static_cast<uint8_t>(0x01 + i)}), addressOf(i));
    node.addGoodNode(makeId({static_cast<uint8_t>(0x81 + i)}), addressOf(10 + i));
  }
  ASSERT_EQ(node.good(), 8);
  ASSERT_EQ(node.dht.bucketCount(AF_INET), 1);
  // The replying node is the ninth (the node of the list, 0x05, the tenth).
  node.feed(nodesReply({{makeId({0x05}), addressOf(20)}}), addressOf(21));
  EXPECT_EQ(node.dht.bucketCount(AF_INET), 2);
  EXPECT_EQ(total(node), 10);
  EXPECT_EQ(candidates(node), 0);
}

TEST(DhtRoutingTest, NodeOutsideTheOwnBucketAfterASplitBecomesTheCandidate) {
  DhtTestNode node(kOwnId);
  for (int i = 0; i < 8; ++i) node.addGoodNode(makeId({static_cast<uint8_t>(0x80 + i)}), addressOf(i));
  Address newcomer = addressOf(8);
  node.feed(ping("aa", makeId({0x90})), newcomer);
  // Split at the top bit: our half is empty, the other half full of good nodes.
  EXPECT_EQ(node.dht.bucketCount(AF_INET), 2);
  EXPECT_EQ(total(node), 8);
  EXPECT_EQ(candidates(node), 1);
  EXPECT_TRUE(node.sentQueries("ping").empty());
  EXPECT_EQ(node.takeAnswers().size(), 1u);

  // A node of that bucket turns bad: the candidate is asked in at once.
  node.takeSent();
  node.feed(reply("bad", makeId({0x81})), addressOf(1));
  auto pings = node.sentQueries("ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_TRUE(pings[0].to.sameAs(newcomer));
  EXPECT_EQ(candidates(node), 0);
}

TEST(DhtRoutingTest, FullBucketPingsOneDubiousNodePerNewcomer) {
  DhtTestNode node(kOwnId);
  for (int i = 0; i < 8; ++i) node.addGoodNode(makeId({static_cast<uint8_t>(0x80 + i)}), addressOf(i));
  node.feed(ping("aa", makeId({0x90})), addressOf(8));  // split
  node.time += 901;  // nothing heard for 15 minutes: all dubious
  ASSERT_EQ(node.good(), 0);
  node.takeSent();

  std::vector<Address> pinged;
  for (int i = 0; i < 3; ++i) {
    node.feed(ping("aa", makeId({static_cast<uint8_t>(0xa0 + i)})), addressOf(30 + i));
    auto pings = node.sentQueries("ping");
    ASSERT_EQ(pings.size(), 1u) << i;
    for (const Address& earlier : pinged) EXPECT_FALSE(earlier.sameAs(pings[0].to));
    pinged.push_back(pings[0].to);
    node.takeSent();
  }
  EXPECT_EQ(total(node), 8);
  EXPECT_EQ(candidates(node), 1);
}

TEST(DhtRoutingTest, BadNodeIsReplacedAndExpired) {
  DhtTestNode node(kOwnId);
  for (int i = 0; i < 8; ++i) node.addGoodNode(makeId({static_cast<uint8_t>(0x80 + i)}), addressOf(i));
  node.feed(ping("aa", makeId({0x90})), addressOf(8));  // split; 0x90 is the candidate
  node.feed(reply("bad", makeId({0x83})), addressOf(3));                 // 0x83 banned
  EXPECT_EQ(node.good(), 7);
  EXPECT_EQ(total(node), 8);

  // Not pinged for 15 s: its place goes to the next node heard of.
  node.time += 16;
  node.addGoodNode(makeId({0x9a}), addressOf(40));
  EXPECT_EQ(node.good(), 8);
  EXPECT_EQ(total(node), 8);

  // Another bad node leaves the table at the next expiry (within 6 minutes).
  node.feed(reply("bad", makeId({0x84})), addressOf(4));
  EXPECT_EQ(total(node), 8);
  node.time += 360;
  node.step();
  EXPECT_EQ(total(node), 7);
}

TEST(DhtRoutingTest, NodeQualityFollowsWhatWeHeard) {
  DhtTestNode node(kOwnId);
  std::string id = makeId({0x44});
  Address address = addressOf(1);
  node.feed(ping("aa", id), address);  // heard, never replied: dubious
  int good, dubious, incoming;
  node.dht.countNodes(AF_INET, &good, &dubious, nullptr, &incoming);
  EXPECT_EQ(good, 0);
  EXPECT_EQ(dubious, 1);

  node.addGoodNode(id, address);
  node.dht.countNodes(AF_INET, &good, &dubious, nullptr, &incoming);
  EXPECT_EQ(good, 1);
  EXPECT_EQ(incoming, 0);
  node.time += 5;
  node.feed(ping("bb", id), address);  // it contacted us after our last query
  node.dht.countNodes(AF_INET, &good, &dubious, nullptr, &incoming);
  EXPECT_EQ(incoming, 1);

  node.time += 901;
  node.dht.countNodes(AF_INET, &good, &dubious, nullptr, &incoming);
  EXPECT_EQ(good, 0);
  EXPECT_EQ(dubious, 1);
}

TEST(DhtRoutingTest, GoodNodesAreCollectedOwnBucketFirst) {
  DhtTestNode node(kOwnId);
  for (int i = 0; i < 8; ++i) node.addGoodNode(makeId({static_cast<uint8_t>(0x80 + i)}), addressOf(i));
  node.feed(ping("aa", makeId({0x90})), addressOf(8));  // split
  Address near = addressOf(50);
  node.addGoodNode(makeId({0x11}), near);
  node.addGoodNode(makeId({0x22, 0x22}), addressOf(51));
  node.addGoodNode(makeId({0x2d}, 1), v6("2001:db8::5", 5));
  node.feed(ping("aa", makeId({0x12})), addressOf(52));  // dubious: never collected

  sockaddr_in nodes4[20];
  sockaddr_in6 nodes6[4];
  int count4 = 20, count6 = 4;
  EXPECT_EQ(node.dht.collectGoodNodes(nodes4, &count4, nodes6, &count6), 11);
  EXPECT_EQ(count4, 10);
  EXPECT_EQ(count6, 1);
  std::vector<uint16_t> ports;
  for (int i = 0; i < count4; ++i) ports.push_back(ntohs(nodes4[i].sin_port));
  EXPECT_TRUE(ports[0] == 10051 || ports[0] == 10050);
  EXPECT_TRUE(ports[1] == 10051 || ports[1] == 10050);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), 10052), 0);

  count4 = 1;
  count6 = 0;
  EXPECT_EQ(node.dht.collectGoodNodes(nodes4, &count4, nodes6, &count6), 1);
  EXPECT_EQ(count4, 1);
  EXPECT_EQ(count6, 0);
}

TEST(DhtRoutingTest, QuietTableIsRefreshed) {
  DhtTestNode node(kOwnId);
  node.addGoodNode(makeId({0x30}), addressOf(1));
  // Right after joining, the node asks for its own neighbourhood.
  node.time += 3;
  node.step();
  auto queries = node.sentQueries("find_node");
  ASSERT_EQ(queries.size(), 1u);
  std::string target = entry(queries[0].arguments(), "target").getString();
  EXPECT_EQ(target.substr(0, 19), kOwnId.substr(0, 19));
  EXPECT_EQ(entry(queries[0].arguments(), "want").getList().size(), 2u);
  EXPECT_GT(node.wait, 0);
  EXPECT_LE(node.wait, 25);

  // Ten quiet minutes: the stale bucket is refreshed through one of its nodes,
  // at a target inside its range, asking for both families while the IPv6
  // table is thin.
  for (int i = 0; i < 8; ++i) node.addGoodNode(makeId({static_cast<uint8_t>(0x80 + i)}), addressOf(10 + i));
  node.feed(ping("aa", makeId({0x90})), addressOf(30));  // split: [00, 80) and [80, ff]
  node.time += 601;
  node.takeSent();
  node.step();
  queries = node.sentQueries("find_node");
  ASSERT_EQ(queries.size(), 1u);
  target = entry(queries[0].arguments(), "target").getString();
  EXPECT_LT(static_cast<uint8_t>(target[0]), 0x80);
  EXPECT_EQ(entry(queries[0].arguments(), "want").getList().size(), 2u);
  EXPECT_EQ(queries[0].tid(), std::string("fn\0\0", 4));
}

}  // namespace
}  // namespace nimbrel::test
