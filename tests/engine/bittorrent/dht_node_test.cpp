// The DHT node's receive path: who gets an answer, the ban ring, the query
// allowance, and the node lists of find_node answers.
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/engine/bittorrent/dht_test_node.h"

namespace nimbrel::test {
namespace {

const std::string kPeerId = makeId({0xa0}, 0x01);

TEST(DhtNodeTest, SetupOnceAndStepReturnsAWait) {
  DhtTestNode node;
  ASSERT_EQ(node.setupResult, 1);
  EXPECT_EQ(node.dht.setup(node.socket4, node.socket6, reinterpret_cast<const uint8_t*>(node.id.data()), nullptr), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(node.step(), 1);
  EXPECT_GE(node.wait, 0);
  EXPECT_LE(node.wait, 180);

  Dht idle;
  time_t wait;
  EXPECT_EQ(idle.periodicStep(nullptr, 0, nullptr, 0, &wait, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(DhtNodeTest, BogusSendersGetNoAnswer) {
  struct Case {
    Address from;
    bool answeredOnLoopbackSetting;
  } bogus[] = {
      {v4("127.0.0.1", 6881), true},    {v4("127.9.9.9", 6881), true}, {v6("::1", 6881), true},
      {v4("1.2.3.4", 0), false},        {v4("0.1.2.3", 6881), false},  {v4("224.0.0.1", 6881), false},
      {v4("255.255.255.255", 6881), false}, {v6("2001:db8::1", 0), false}, {v6("::", 6881), false},
      {v6("ff02::1", 6881), false},     {v6("fe80::1", 6881), false},  {v6("febf::1", 6881), false},
      {v6("::ffff:1.2.3.4", 6881), false},
  };
  DhtTestNode node;
  for (const Case& c : bogus) {
    node.feed(ping("aa", kPeerId), c.from);
    EXPECT_TRUE(node.takeAnswers().empty()) << c.from.port();
  }
  EXPECT_EQ(node.dht.countNodes(AF_INET, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(node.dht.countNodes(AF_INET6, nullptr, nullptr, nullptr, nullptr), 0);

  // The tests-only setting lets loopback through, and nothing else.
  node.dht.setAllowLoopback(true);
  for (const Case& c : bogus) {
    node.feed(ping("aa", kPeerId), c.from);
    EXPECT_EQ(node.takeAnswers().size(), c.answeredOnLoopbackSetting ? 1u : 0u) << c.from.port();
  }

  // Normal addresses of both families get a pong echoing the transaction id.
  for (const Address& from : {v4("1.2.3.4", 6881), v6("2001:db8::7", 6881), v6("fec0::1", 6881)}) {
    node.feed(ping("xyz", kPeerId), from);
    auto sent = node.takeAnswers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind(), "r");
    EXPECT_EQ(sent[0].tid(), "xyz");
    EXPECT_EQ(entry(sent[0].result(), "id").getString(), node.id);
    EXPECT_TRUE(sent[0].to.sameAs(from));
  }
}

TEST(DhtNodeTest, QueryWithoutTransactionIdIsAnsweredWithAnEmptyOne) {
  DhtTestNode node;
  BDict top{{"a", BValue::fromDict({{"id", str(kPeerId)}})}, {"q", str("ping")}, {"y", str("q")}};
  node.feed(BValue::fromDict(top).encode(), v4("1.2.3.4", 6881));
  auto sent = node.takeAnswers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(has(sent[0].message, "t"));
  EXPECT_EQ(sent[0].tid(), "");
  EXPECT_NE(sent[0].bytes.find("1:t0:"), std::string::npos);
}

TEST(DhtNodeTest, MessagesThatAreNotQueriesOrAnswersAreDropped) {
  DhtTestNode node;
  Address from = v4("1.2.3.4", 6881);
  const std::string dropped[] = {
      "d1:eli201e4:oopse1:t2:aa1:y1:ee",  // error
      ping("aa", std::string(20, '\0')),  // id of zeros
      ping("aa", node.id),                // our own id
      ping("aa", "short"),                // id of the wrong size
      ping("aa", kPeerId).substr(0, 30),  // truncated
      query("put", "aa", {{"id", str(kPeerId)}}),
      "not bencode at all",
  };
  for (const std::string& message : dropped) {
    EXPECT_EQ(node.feed(message, from), 1);
    EXPECT_TRUE(node.takeAnswers().empty()) << message;
  }
  EXPECT_EQ(node.dht.countNodes(AF_INET, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(DhtNodeTest, ReplyWithA3ByteTransactionIdBansItsSender) {
  DhtTestNode node;
  Address liar = v4("5.5.5.5", 1000);
  node.addGoodNode(kPeerId, liar);
  ASSERT_EQ(node.good(), 1);

  node.feed(reply("pn\0", kPeerId), liar);
  node.feed(ping("aa", kPeerId), liar);
  EXPECT_TRUE(node.takeAnswers().empty());
  // The banned node is dubious now and leaves the table at the next expiry.
  EXPECT_EQ(node.good(), 0);
  node.time += 400;
  node.step();
  EXPECT_EQ(node.dht.countNodes(AF_INET, nullptr, nullptr, nullptr, nullptr), 0);

  // Its port is part of the ban; other senders are still answered.
  node.feed(ping("bb", kPeerId), v4("5.5.5.5", 1001));
  EXPECT_EQ(node.takeAnswers().size(), 1u);

  // The ring holds ten addresses: the eleventh ban frees the first.
  for (int i = 0; i < 10; ++i)
    node.feed(reply("xyz", makeId({0x30, static_cast<uint8_t>(i)})), v4("6.6.6.6", static_cast<uint16_t>(100 + i)));
  node.takeAnswers();
  node.feed(ping("cc", kPeerId), liar);
  EXPECT_EQ(node.takeAnswers().size(), 1u);
  node.feed(ping("dd", kPeerId), v4("6.6.6.6", 109));
  EXPECT_TRUE(node.takeAnswers().empty());
}

TEST(DhtNodeTest, The401stQueryOfABurstIsDropped) {
  DhtTestNode node;
  auto burst = [&node](int count) {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      node.feed(ping("aa", kPeerId), v4("8.8.4.4", static_cast<uint16_t>(1000 + i)));
      answered += static_cast<int>(node.takeAnswers().size());
    }
    return answered;
  };
  EXPECT_EQ(burst(400), 400);
  EXPECT_EQ(burst(1), 0);
  // Replies do not draw on the allowance.
  node.addGoodNode(kPeerId, v4("8.8.4.4", 999));
  EXPECT_EQ(node.good(), 1);
  // One second later the allowance holds 100 queries.
  node.time += 1;
  EXPECT_EQ(burst(150), 100);
  // After four quiet seconds, a full burst again.
  node.time += 4;
  EXPECT_EQ(burst(450), 400);
}

// A node with good nodes in both tables, for the node lists of answers.
class DhtAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 5; ++i) {
      node.addGoodNode(makeId({static_cast<uint8_t>(0x20 + i)}, 1), v4("9.9.9.9", static_cast<uint16_t>(2000 + i)));
      node.addGoodNode(makeId({static_cast<uint8_t>(0x40 + i)}, 2),
                       v6("2001:db8::9", static_cast<uint16_t>(3000 + i)));
    }
    ASSERT_EQ(node.good(AF_INET), 5);
    ASSERT_EQ(node.good(AF_INET6), 5);
    node.takeAnswers();
  }

  // The "r" dictionary of the answer to one find_node.
  BValue answer(const Address& from, const std::vector<std::string>& want) {
    node.feed(findNode("fn", kPeerId, makeId({0x22}), want), from);
    auto sent = node.takeAnswers();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? BValue() : sent[0].result();
  }

  DhtTestNode node;
};

TEST_F(DhtAnswerTest, WantListChoosesTheFamiliesOfTheNodeLists) {
  struct Case {
    Address from;
    std::vector<std::string> want;
    bool nodes, nodes6;
  } cases[] = {
      {v4("1.2.3.4", 6881), {"n4", "n6"}, true, true},
      {v4("1.2.3.4", 6881), {}, true, false},
      {v4("1.2.3.4", 6881), {"n6"}, false, true},
      {v6("2001:db8::1", 6881), {}, false, true},
      {v6("2001:db8::1", 6881), {"n4"}, true, false},
      {v6("2001:db8::1", 6881), {"n4", "n6"}, true, true},
      {v4("1.2.3.4", 6881), {"n7"}, true, false},  // nothing known asked for: the sender's family
  };
  for (const Case& c : cases) {
    BValue r = answer(c.from, c.want);
    EXPECT_EQ(has(r, "nodes"), c.nodes);
    EXPECT_EQ(has(r, "nodes6"), c.nodes6);
    if (c.nodes) {
      EXPECT_EQ(entry(r, "nodes").getString().size(), 5u * 26);
    }
    if (c.nodes6) {
      EXPECT_EQ(entry(r, "nodes6").getString().size(), 5u * 38);
    }
    EXPECT_FALSE(has(r, "token"));
  }
}

TEST_F(DhtAnswerTest, NodeListsHoldTheEightClosestGoodNodes) {
  for (int i = 0; i < 6; ++i)
    node.addGoodNode(makeId({0x21, static_cast<uint8_t>(i)}, 3), v4("9.9.8.8", static_cast<uint16_t>(4000 + i)));
  // Heard of but never answering: not good, never handed out.
  std::string dubious = makeId({0x22}, 0);
  node.feed(ping("pp", dubious), v4("7.7.7.7", 7));
  node.takeAnswers();

  std::string nodes = entry(answer(v4("1.2.3.4", 6881), {}), "nodes").getString();
  ASSERT_EQ(nodes.size(), 8u * 26);
  dht::Id target = dht::id_from(reinterpret_cast<const uint8_t*>(makeId({0x22}).data()));
  for (int i = 0; i < 8; ++i) {
    std::string id = nodes.substr(i * 26, 20);
    EXPECT_NE(id, dubious);
    if (i > 0) {
      dht::Id previous = dht::id_from(reinterpret_cast<const uint8_t*>(nodes.data() + (i - 1) * 26));
      EXPECT_LT(dht::compare_distance(previous, dht::id_from(reinterpret_cast<const uint8_t*>(id.data())), target), 0);
    }
  }
  // Closest to 0x22 00...: 0x22 01..., then 0x23 01... (distance 0x01 ...).
  EXPECT_EQ(static_cast<uint8_t>(nodes[0]), 0x22);
  EXPECT_EQ(static_cast<uint8_t>(nodes[26]), 0x23);
}

TEST(DhtNodeCountTest, MissingFamilyCountsZero) {
  DhtTestNode node(makeId({0x10}), /*withIpv6=*/false);
  int good = -1, dubious = -1, candidates = -1, incoming = -1;
  EXPECT_EQ(node.dht.countNodes(AF_INET6, &good, &dubious, &candidates, &incoming), 0);
  EXPECT_EQ(good + dubious + candidates + incoming, 0);
  EXPECT_EQ(node.dht.bucketCount(AF_INET6), 0);
  // An IPv6 sender finds no table to enter, and gets its answer all the same.
  node.feed(ping("aa", kPeerId), v6("2001:db8::1", 6881));
  EXPECT_EQ(node.dht.countNodes(AF_INET6, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(node.sent.size(), 0u);  // the reply cannot leave: no IPv6 socket
  Address destination = v6("2001:db8::1", 1);
  EXPECT_EQ(node.dht.sendPing(&destination.any, destination.length), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
}

}  // namespace
}  // namespace nimbrel::test
