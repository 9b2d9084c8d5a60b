// The DHT node's searches: waves of get_peers, peers handed to the callback, the
// end of a search, announce_peer to the closest nodes that answered, restarts and
// the limit on searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "tests/engine/bittorrent/dht_test_node.h"

namespace nimbrel::test {
namespace {

const std::string kOwnId = makeId({0x10}, 0x55);
const std::string kInfoHash = makeId({0x80}, 0x00);

// Remote nodes that answer the node's queries: each has an id and an address;
// some stay silent.
class Swarm {
 public:
  explicit Swarm(DhtTestNode& node) : node(node) {}

  Address add(const std::string& id, bool silent = false) {
    Address address = v4("30.0.0.1", static_cast<uint16_t>(20000 + ids.size()));
    ids[address.port()] = id;
    if (silent) this->silent.insert(address.port());
    return address;
  }
  // Makes every remote node a good node of the routing table.
  void join() {
    for (const auto& entry : ids)
      if (!silent.count(entry.first)) node.addGoodNode(entry.second, v4("30.0.0.1", entry.first));
  }

  // Answers the node's get_peers and announce_peer queries until it sends no
  // more; returns the queries seen.
  std::vector<SentDatagram> answerAll(const std::map<uint16_t, BDict>& extras = {}) {
    std::vector<SentDatagram> seen;
    for (int round = 0; round < 50; ++round) {
      std::vector<SentDatagram> batch = node.takeSent();
      if (batch.empty()) break;
      for (const SentDatagram& d : batch) {
        if (d.kind() != "q") continue;
        seen.push_back(d);
        uint16_t port = d.to.port();
        queried[port]++;
        if (silent.count(port) || !ids.count(port)) continue;
        BDict r;
        if (d.method() == "get_peers") {
          auto extra = extras.find(port);
          if (extra != extras.end()) r = extra->second;
          r["token"] = str("tk" + std::to_string(port));
        }
        node.feed(reply(d.tid(), ids[port], r), d.to);
      }
    }
    return seen;
  }

  DhtTestNode& node;
  std::map<uint16_t, std::string> ids;
  std::set<uint16_t> silent;
  std::map<uint16_t, int> queried;
};

std::vector<DhtEvent> eventsOf(const DhtTestNode& node, int event) {
  std::vector<DhtEvent> out;
  for (const DhtEvent& e : node.events)
    if (e.event == event) out.push_back(e);
  return out;
}

TEST(DhtSearchTest, SearchWithoutATableFailsAndRaisesNothing) {
  DhtTestNode node(kOwnId, /*withIpv6=*/false);
  EXPECT_EQ(node.startSearch(kInfoHash, 0, AF_INET6), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  node.time += 60;
  node.step();
  EXPECT_TRUE(node.events.empty());
  EXPECT_EQ(node.dht.searchCount(), 0);
}

TEST(DhtSearchTest, SearchOnAnEmptyTableFinishesAtOnce) {
  DhtTestNode node(kOwnId);
  for (int family : {AF_INET, AF_INET6}) {
    node.events.clear();
    EXPECT_EQ(node.startSearch(kInfoHash, 6881, family), 1);
    ASSERT_EQ(node.events.size(), 1u);
    EXPECT_EQ(node.events[0].event, family == AF_INET ? kDhtEventSearchDone : kDhtEventSearchDone6);
    EXPECT_EQ(node.events[0].infoHash, kInfoHash);
    EXPECT_TRUE(node.events[0].data.empty());
  }
  EXPECT_TRUE(node.sent.empty());
}

TEST(DhtSearchTest, SearchFindsPeersAndFinishesOnceTheClosestAnswered) {
  DhtTestNode node(kOwnId);
  Swarm swarm(node);
  std::vector<Address> far;
  for (int i = 0; i < 10; ++i) far.push_back(swarm.add(makeId({0x80, static_cast<uint8_t>(0x10 + i)})));
  swarm.join();
  // Known only from an answer: a node closer to the info-hash than any in the table.
  Address close = swarm.add(makeId({0x80, 0x00, 0x01}));
  node.takeSent();

  ASSERT_EQ(node.startSearch(kInfoHash, 0), 1);
  auto wave = node.sentQueries("get_peers");
  ASSERT_EQ(wave.size(), 3u);
  for (const SentDatagram& d : wave) {
    EXPECT_EQ(d.tid().substr(0, 2), "gp");
    EXPECT_EQ(d.tid().size(), 4u);
    EXPECT_EQ(entry(d.arguments(), "info_hash").getString(), kInfoHash);
  }
  // The closest three of the table: ids 80 10, 80 11 and 80 12.
  std::set<uint16_t> firstWave;
  for (const SentDatagram& d : wave) firstWave.insert(d.to.port());
  EXPECT_EQ(firstWave, (std::set<uint16_t>{far[0].port(), far[1].port(), far[2].port()}));

  Address peer4 = v4("40.0.0.1", 51413), peer6 = v6("2001:db8::40", 51414);
  BDict withPeers{{"values", valuesList({peer4, peer6})}, {"nodes", str(compactNode(swarm.ids[close.port()], close))}};
  swarm.answerAll({{far[0].port(), withPeers}});
  auto values = eventsOf(node, kDhtEventValues);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].infoHash, kInfoHash);
  EXPECT_EQ(values[0].data, compactPeer(peer4));
  auto values6 = eventsOf(node, kDhtEventValues6);
  ASSERT_EQ(values6.size(), 1u);
  EXPECT_EQ(values6[0].data, compactPeer(peer6));
  EXPECT_TRUE(eventsOf(node, kDhtEventSearchDone).empty());

  // Later waves reach the node learned from the answer; the search ends once the
  // eight closest answered, without announcing (port 0).
  for (int i = 0; i < 6 && eventsOf(node, kDhtEventSearchDone).empty(); ++i) {
    node.time += 16;
    node.step();
    swarm.answerAll();
  }
  ASSERT_EQ(eventsOf(node, kDhtEventSearchDone).size(), 1u);
  EXPECT_EQ(swarm.queried[close.port()], 1);
  EXPECT_TRUE(node.sentQueries("announce_peer").empty());
  EXPECT_EQ(eventsOf(node, kDhtEventSearchDone)[0].infoHash, kInfoHash);
}

TEST(DhtSearchTest, AnnounceGoesToTheEightClosestThatAnsweredWithTheirTokens) {
  DhtTestNode node(kOwnId);
  Swarm swarm(node);
  std::vector<Address> nodes;
  for (int i = 0; i < 12; ++i) nodes.push_back(swarm.add(makeId({0x80, static_cast<uint8_t>(i + 1)})));
  swarm.join();
  node.takeSent();

  ASSERT_EQ(node.startSearch(kInfoHash, 6881), 1);
  std::vector<SentDatagram> announces;
  for (int i = 0; i < 8 && eventsOf(node, kDhtEventSearchDone).empty(); ++i) {
    for (const SentDatagram& d : swarm.answerAll())
      if (d.method() == "announce_peer") announces.push_back(d);
    node.time += 16;
    node.step();
  }
  ASSERT_EQ(eventsOf(node, kDhtEventSearchDone).size(), 1u);
  ASSERT_EQ(announces.size(), 8u);
  std::set<uint16_t> announced;
  for (const SentDatagram& d : announces) {
    announced.insert(d.to.port());
    EXPECT_EQ(d.tid().substr(0, 2), "ap");
    EXPECT_EQ(entry(d.arguments(), "port").getInteger(), 6881);
    EXPECT_EQ(entry(d.arguments(), "info_hash").getString(), kInfoHash);
    EXPECT_EQ(entry(d.arguments(), "token").getString(), "tk" + std::to_string(d.to.port()));
  }
  std::set<uint16_t> closest;
  for (int i = 0; i < 8; ++i) closest.insert(nodes[i].port());
  EXPECT_EQ(announced, closest);
}

TEST(DhtSearchTest, RestartKeepsOneSearchAndDropsCandidatesThatNeverAnswered) {
  DhtTestNode node(kOwnId);
  Swarm swarm(node);
  std::vector<Address> nodes;
  for (int i = 0; i < 8; ++i) nodes.push_back(swarm.add(makeId({0x80, static_cast<uint8_t>(0x10 + i)})));
  swarm.join();
  node.feed(ping("aa", makeId({0x81})), v4("30.0.0.2", 1));  // splits; our half is empty
  // The closest node of all, silent, known from an answer only (its bucket is full).
  Address silent = swarm.add(makeId({0x80, 0x00, 0x05}), /*silent=*/true);
  node.takeSent();

  ASSERT_EQ(node.startSearch(kInfoHash, 0), 1);
  swarm.answerAll({{nodes[0].port(), BDict{{"nodes", str(compactNode(swarm.ids[silent.port()], silent))}}}});
  for (int i = 0; i < 8 && eventsOf(node, kDhtEventSearchDone).empty(); ++i) {
    node.time += 16;
    node.step();
    swarm.answerAll();
  }
  ASSERT_EQ(eventsOf(node, kDhtEventSearchDone).size(), 1u);
  EXPECT_EQ(swarm.queried[silent.port()], 3);  // asked three times, 15 s apart

  node.time += 60;
  ASSERT_EQ(node.startSearch(kInfoHash, 0), 1);
  EXPECT_EQ(node.dht.searchCount(), 1);
  for (int i = 0; i < 8 && eventsOf(node, kDhtEventSearchDone).size() < 2; ++i) {
    swarm.answerAll();
    node.time += 16;
    node.step();
  }
  EXPECT_EQ(eventsOf(node, kDhtEventSearchDone).size(), 2u);
  EXPECT_EQ(swarm.queried[silent.port()], 3);
  EXPECT_EQ(node.dht.searchCount(), 1);
}

TEST(DhtSearchTest, SearchesAreLimitedAndExpire) {
  DhtTestNode node(kOwnId);
  Swarm swarm(node);
  swarm.add(makeId({0x80}), false);
  swarm.join();
  node.takeSent();
  for (int i = 0; i < 1024; ++i) {
    std::string infoHash = makeId({0x90, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    ASSERT_EQ(node.startSearch(infoHash, 0), 1) << i;
  }
  EXPECT_EQ(node.startSearch(makeId({0x91}), 0), -1);
  EXPECT_EQ(errno, ENOSPC);
  // The same info-hash again reuses its search.
  EXPECT_EQ(node.startSearch(makeId({0x90, 0, 7}), 0), 1);
  EXPECT_EQ(node.dht.searchCount(), 1024);
  node.takeSent();

  // A search not stepped for 62 minutes is dropped.
  node.time += 3721;
  node.step();
  node.time += 361;
  node.step();
  EXPECT_EQ(node.dht.searchCount(), 0);
  EXPECT_EQ(node.startSearch(makeId({0x91}), 0), 1);
}

}  // namespace
}  // namespace nimbrel::test
