// Tokens and the peers other nodes announce to the DHT node: token rotation,
// refusals, de-duplication, expiry, answers to get_peers and the limits of the
// store under a flood of announces.
#include <gtest/gtest.h>

#include <set>

#include "tests/engine/bittorrent/dht_test_node.h"

namespace nimbrel::test {
namespace {

const std::string kPeerId = makeId({0xa0}, 0x01);
const std::string kInfoHash = makeId({0x42}, 0x24);

// Paces queries so the allowance never runs dry: 5 s after every 400 queries.
class StorageNode : public DhtTestNode {
 public:
  SentDatagram ask(const std::string& message, const Address& from) {
    if (++queries % 400 == 0) time += 5;
    feed(message, from);
    auto answers = takeAnswers();
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? SentDatagram() : answers[0];
  }
  std::string tokenFor(const Address& from, const std::string& infoHash = kInfoHash) {
    return entry(ask(getPeers("gp", kPeerId, infoHash), from).result(), "token").getString();
  }
  // The answer to an announce: "" for success, else the error text.
  std::string announce(const Address& from, const std::string& token, int64_t port = 6881,
                       const std::string& infoHash = kInfoHash) {
    SentDatagram answer = ask(announcePeer("ap", kPeerId, infoHash, port, token), from);
    if (answer.kind() == "r") return "";
    const BList& error = entry(answer.message, "e").getList();
    return error.size() == 2 ? std::to_string(error[0].getInteger()) + " " + error[1].getString() : "?";
  }
  int queries = 0;
};

TEST(DhtStorageTest, TokensSurviveOneRotationButNotTwo) {
  StorageNode node;
  Address from = v4("50.0.0.1", 7000);
  std::string token = node.tokenFor(from);
  EXPECT_EQ(token.size(), 8u);
  EXPECT_EQ(node.announce(from, token), "");

  // One step rotates the secret at most once; 45 minutes are past any rotation time.
  node.time += 2701;
  node.step();
  EXPECT_EQ(node.announce(from, token), "");
  std::string fresh = node.tokenFor(from);
  EXPECT_NE(fresh, token);

  node.time += 2701;
  node.step();
  EXPECT_EQ(node.announce(from, token), "203 Announce_peer with wrong token");
  EXPECT_EQ(node.announce(from, fresh), "");

  // A token belongs to its address and port, and has its exact size.
  std::string current = node.tokenFor(from);
  EXPECT_EQ(node.announce(v4("50.0.0.2", 7000), current), "203 Announce_peer with wrong token");
  EXPECT_EQ(node.announce(v4("50.0.0.1", 7001), current), "203 Announce_peer with wrong token");
  EXPECT_EQ(node.announce(from, current.substr(0, 7)), "203 Announce_peer with wrong token");
  EXPECT_EQ(node.announce(from, current + "x"), "203 Announce_peer with wrong token");
  // Before the first rotation the previous secret is not a known value: a token
  // made without a secret is refused.
  StorageNode other;
  uint8_t zeros[8] = {};
  uint8_t forged[8];
  uint8_t address[4] = {50, 0, 0, 1};
  uint8_t port[2] = {7000 & 0xff, 7000 >> 8};
  dht_digest(forged, 8, zeros, 8, address, 4, port, 2);
  EXPECT_EQ(other.announce(from, std::string(reinterpret_cast<char*>(forged), 8)), "203 Announce_peer with wrong token");
}

TEST(DhtStorageTest, AnnouncesWithoutWhatTheyNeedAreRefused) {
  StorageNode node;
  Address from = v4("50.0.0.1", 7000);
  std::string token = node.tokenFor(from);
  EXPECT_EQ(node.announce(from, token, 6881, std::string(20, '\0')), "203 Announce_peer with no info_hash");
  EXPECT_EQ(node.announce(from, token, 0), "203 Announce_peer with forbidden port number");
  EXPECT_EQ(node.announce(from, token, 70000), "203 Announce_peer with forbidden port number");
  SentDatagram noHash = node.ask(query("get_peers", "gp", {{"id", str(kPeerId)}}), from);
  ASSERT_EQ(noHash.kind(), "e");
  EXPECT_EQ(entry(noHash.message, "e").getList()[1].getString(), "Get_peers with no info_hash");
  EXPECT_EQ(node.dht.storageCount(), 0);

  // implied_port: the port the query came from is stored.
  node.ask(query("announce_peer", "ap",
                 {{"id", str(kPeerId)}, {"implied_port", num(1)}, {"info_hash", str(kInfoHash)},
                  {"port", num(1)}, {"token", str(token)}}),
           from);
  BList values = entry(node.ask(getPeers("gp", kPeerId, kInfoHash), from).result(), "values").getList();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].getString(), compactPeer(from));
}

TEST(DhtStorageTest, PeersAreStoredOnceAndExpire) {
  StorageNode node;
  Address from = v4("50.0.0.1", 7000);
  std::string token = node.tokenFor(from);
  EXPECT_EQ(node.announce(from, token, 6881), "");
  EXPECT_EQ(node.announce(from, token, 6881), "");
  EXPECT_EQ(node.dht.storedPeerCount(reinterpret_cast<const uint8_t*>(kInfoHash.data())), 1);
  EXPECT_EQ(node.announce(from, token, 6882), "");
  EXPECT_EQ(node.dht.storedPeerCount(reinterpret_cast<const uint8_t*>(kInfoHash.data())), 2);
  BValue result = node.ask(getPeers("gp", kPeerId, kInfoHash), v4("60.0.0.1", 1)).result();
  std::set<std::string> values;
  for (const BValue& v : entry(result, "values").getList()) values.insert(v.getString());
  EXPECT_EQ(values, (std::set<std::string>{compactPeer(v4("50.0.0.1", 6881)), compactPeer(v4("50.0.0.1", 6882))}));
  EXPECT_EQ(entry(result, "token").getString().size(), 8u);
  EXPECT_TRUE(has(result, "nodes"));

  // 32 minutes after its last announce a peer is gone: 6881, announced again
  // 1000 s later, outlives 6882. The expiry runs every 2 to 6 minutes.
  node.time += 1000;
  EXPECT_EQ(node.announce(from, node.tokenFor(from), 6881), "");
  node.time += 921 + 360;
  node.step();
  EXPECT_EQ(node.dht.storedPeerCount(reinterpret_cast<const uint8_t*>(kInfoHash.data())), 1);
  node.time += 1000;
  node.step();
  EXPECT_EQ(node.dht.storedPeerCount(reinterpret_cast<const uint8_t*>(kInfoHash.data())), 0);
  EXPECT_EQ(node.dht.storageCount(), 0);
  EXPECT_FALSE(has(node.ask(getPeers("gp", kPeerId, kInfoHash), from).result(), "values"));
}

TEST(DhtStorageTest, GetPeersFromTheOtherFamilyGetsAnEmptyValuesList) {
  StorageNode node;
  Address from = v4("50.0.0.1", 7000);
  EXPECT_EQ(node.announce(from, node.tokenFor(from)), "");
  node.addGoodNode(makeId({0x43}), v6("2001:db8::43", 43));
  SentDatagram answer = node.ask(getPeers("gp", kPeerId, kInfoHash), v6("2001:db8::1", 7000));
  EXPECT_TRUE(has(answer.result(), "nodes6"));
  EXPECT_FALSE(has(answer.result(), "nodes"));
  EXPECT_EQ(entry(answer.result(), "token").getString().size(), 8u);
  ASSERT_TRUE(has(answer.result(), "values"));
  EXPECT_TRUE(entry(answer.result(), "values").getList().empty());
  EXPECT_NE(answer.bytes.find("6:valuesle"), std::string::npos);
}

TEST(DhtStorageTest, StoreKeepsItsLimitsUnderAFlood) {
  StorageNode node;
  // 2100 peers of one info-hash: 2048 are kept; an answer holds at most 50.
  for (int i = 0; i < 2100; ++i) {
    std::string ip = "70.0." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
    Address from = v4(ip.c_str(), 7000);
    ASSERT_EQ(node.announce(from, node.tokenFor(from)), "") << i;
  }
  EXPECT_EQ(node.dht.storedPeerCount(reinterpret_cast<const uint8_t*>(kInfoHash.data())), 2048);
  BList values = entry(node.ask(getPeers("gp", kPeerId, kInfoHash), v4("60.0.0.1", 1)).result(), "values").getList();
  EXPECT_EQ(values.size(), 50u);

  // 16384 info-hashes at most; the announcer is told "stored" either way.
  Address from = v4("80.0.0.1", 9000);
  std::string token = node.tokenFor(from);
  for (int i = 1; i <= 16384; ++i) {
    std::string infoHash = makeId({0x99, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    ASSERT_EQ(node.announce(from, token, 6881, infoHash), "") << i;
  }
  EXPECT_EQ(node.dht.storageCount(), 16384);
  EXPECT_EQ(node.dht.storedPeerCount(reinterpret_cast<const uint8_t*>(makeId({0x99, 0x40, 0x00}).data())), 0);
  EXPECT_EQ(node.dht.storedPeerCount(reinterpret_cast<const uint8_t*>(makeId({0x99, 0x3f, 0xff}).data())), 1);
}

}  // namespace
}  // namespace nimbrel::test
