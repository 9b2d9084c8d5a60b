// The Ovex client on the engine loop against stand-in servers and peers, each on a
// loopback address of its own: client 127.0.0.1, server B 127.0.0.2, server A
// 127.0.0.3, peers from 127.0.0.10.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/download/engine_manager.h"
#include "engine/download/ovex_tracker_client.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/ovex_test_network.h"
#include "tests/support/ovex_stand_in.h"

namespace nimbrel {
namespace {

using test::OvexWire;

const std::string kFile = "FILE-ID-0123456x";  // 16 bytes

// text must be at least as long as the id: the loop runs over the id's size and does not look at
// the text's.
OvexFileId fileId(const std::string& text) {
  OvexFileId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(text[i]);
  return id;
}

// Records what the dispatcher hands over. Loop thread only.
class RecordingHandler : public OvexPeerHandler {
 public:
  void onPeerList(const std::vector<OvexPeerAddress>& peers) override {
    std::string event = "peers";
    for (const OvexPeerAddress& peer : peers) event += " " + ovex_address_text(peer.address) + ":" + std::to_string(peer.port);
    events.push_back(event);
  }
  void onOpcode15() override { events.push_back("15"); }
  void onOpcode48() override { events.push_back("48"); }
  // Each range is written as offset+length, for example "0+3072".
  void onPeerRanges(const std::vector<OvexByteRange>& ranges) override {
    std::string event = "ranges";
    for (const OvexByteRange& range : ranges) event += " " + std::to_string(range.offset) + "+" + std::to_string(range.length);
    events.push_back(event);
  }
  void onPieceData(const OvexDataBlock& block) override {
    // The block's bytes are copied by their length, since they carry no terminating zero.
    events.push_back("block " + std::to_string(block.blockNumber) + " " +
                     std::string(reinterpret_cast<const char*>(block.data), block.length));
  }
  // All callbacks share this one list, so a comparison also checks the order between different
  // kinds of message. Tests read it through onLoop.
  std::vector<std::string> events;
};

// The client is built, started, queried and destroyed on the engine loop, while the test body runs
// on its own thread. Tests therefore reach it through onLoop, waitOnLoop or counters().
class OvexTrackerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(network.bound());
    // Both servers start at server B's address; server A is moved by a server message.
    rebuild([](OvexClientSettings&) {});
  }
  // Replaces the client with one whose settings were altered by change. It must come before
  // start(), because the new client is not running and clientPort still belongs to the old one.
  void rebuild(const std::function<void(OvexClientSettings&)>& change) {
    OvexClientSettings settings = network.clientSettings();
    change(settings);
    test::onLoop([&] { client = std::make_unique<OvexTrackerClient>(settings); });
  }
  void TearDown() override {
    test::onLoop([&] { client.reset(); });
  }
  void start() {
    // Starts at -1, so the assertion passes only if the call on the loop really returned 0.
    int result = -1;
    test::onLoop([&] { result = client->start(EngineManager::getInstance()->getLocalServer()); });
    ASSERT_EQ(result, 0);
    // The settings ask for port 0, so the port is known only after a successful start. Tests send
    // their datagrams to clientPort.
    test::onLoop([&] { clientPort = client->getLocalPort(); });
  }
  // Waits until condition, read on the loop, holds.
  bool waitOnLoop(const std::function<bool()>& condition) {
    // condition already runs on the loop, so it reads the client directly and not through
    // counters().
    return test::waitFor([&] {
      bool holds = false;
      test::onLoop([&] { holds = condition(); });
      return holds;
    });
  }
  // Returns a snapshot taken on the loop, which the test thread can compare without touching the
  // live counters.
  OvexClientCounters counters() {
    OvexClientCounters copy;
    test::onLoop([&] { copy = client->getCounters(); });
    return copy;
  }
  // A control message is a 16-bit 1, the 16-bit opcode and then the body, so the header takes four
  // bytes.
  static std::string control(int opcode, const std::string& body) {
    return OvexWire().u16(1).u16(static_cast<uint32_t>(opcode)).raw(body).str();
  }
  // The message has 4 + 1 + 16 + 4 + 2 + 6 = 33 bytes; the malformed cases below are one byte
  // shorter or longer than that.
  static std::string serverMove(const std::string& host, uint16_t port) {
    return control(73, OvexWire().u8(1).zeros(16).address(host).u16(port).zeros(6).str());
  }

  // Declared first because the three references below bind to its members.
  test::OvexTestNetwork network{7};
  const test::OvexTestKeys& keys = network.keys;
  std::unique_ptr<test::OvexServerStandIn>& serverB = network.serverB;
  std::unique_ptr<test::OvexServerStandIn>& serverA = network.serverA;
  std::unique_ptr<OvexTrackerClient> client;
  uint16_t clientPort = 0;
};

TEST_F(OvexTrackerClientTest, StartAsksServerBForASessionAndTheReplyLogsIn) {
  start();
  ASSERT_TRUE(waitOnLoop([&] { return client->isLoggedIn(); }));
  // The message that follows the login may reach the stand-in a moment later.
  ASSERT_TRUE(test::waitFor([&] { return serverB->seen().size() >= 2; }));
  std::vector<test::OvexSeen> seen = serverB->seen();
  EXPECT_EQ(seen[0].message, control(1, std::string(21, '\0')));
  // The explicit length 11 is needed: the text begins with a zero byte, and without a length the
  // string would be empty.
  EXPECT_EQ(seen[1].message, control(72, std::string("\x00\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 11)));
  EXPECT_EQ(seen[0].host, "127.0.0.1");
  EXPECT_EQ(seen[0].port, clientPort);
  OvexSessionId session{};
  test::onLoop([&] { session = client->getSessionId(); });
  EXPECT_EQ(std::string(session.begin(), session.end()), "SESSION8");

  // Logged in, asking for the session id sends nothing: a marker sent afterwards
  // arrives with no session request before it.
  test::onLoop([&] {
    (void)client->getSessionId();
    client->sendOpcode72();
  });
  // One opcode 72 came with the login, and the marker makes two.
  ASSERT_TRUE(test::waitFor([&] { return serverB->countOpcode(72) == 2; }));
  EXPECT_EQ(serverB->countOpcode(1), 1u);
}

TEST_F(OvexTrackerClientTest, ThePartnerHostsAddressReplacesServerBs) {
  rebuild([](OvexClientSettings& settings) {
    settings.serverAddress = "127.0.0.6";
    settings.partnerHost = "127.0.0.2";
  });
  start();
  ASSERT_TRUE(waitOnLoop([&] { return client->getServerBHost() == "127.0.0.2"; }));
  // The request sent by start() may have gone out before the address was replaced, so the session
  // is asked for once more.
  test::onLoop([&] {
    EXPECT_EQ(client->getServerBPort(), serverB->port());
    EXPECT_EQ(client->getServerHost(), "127.0.0.6");  // server A stays
    (void)client->getSessionId();
  });
  ASSERT_TRUE(waitOnLoop([&] { return client->isLoggedIn(); }));
}

TEST_F(OvexTrackerClientTest, WithoutUsableSettingsTheClientStaysOff) {
  // These are, in turn, no address, a name in place of a numeric address, tables given a key of
  // the wrong size, and a bind address that does not parse. tablesSet carries the result of assign
  // to the client.
  const std::function<void(OvexClientSettings&)> changes[] = {
      [](OvexClientSettings& s) { s.serverAddress.clear(); },
      [](OvexClientSettings& s) { s.serverAddress = "ovex.example"; },
      [](OvexClientSettings& s) { s.tablesSet = s.tables.assign("short", std::string(1024, 'x'), 0); },
      [](OvexClientSettings& s) { s.bindAddress = "not-an-address"; },
  };
  for (const auto& change : changes) {
    rebuild(change);
    test::onLoop([&] {
      // A refused start must also leave the client not running.
      EXPECT_EQ(client->start(EngineManager::getInstance()->getLocalServer()), -1);
      EXPECT_FALSE(client->isRunning());
    });
  }
}

TEST_F(OvexTrackerClientTest, UntilTheLoginReplyEveryAskSendsANewSessionRequest) {
  // With server B silent no login can end the requests, so each ask can be counted.
  serverB->setAnswering(false);
  start();
  test::onLoop([&] {
    OvexSessionId first = client->getSessionId();
    OvexSessionId second = client->getSessionId();
    EXPECT_EQ(first, OvexSessionId{});
    EXPECT_EQ(second, OvexSessionId{});
  });
  // start() sends the first session request and the two calls above one each. An opcode 72 follows
  // every request, which makes three of both.
  ASSERT_TRUE(test::waitFor([&] { return serverB->countOpcode(1) == 3 && serverB->countOpcode(72) == 3; }));
  std::vector<test::OvexSeen> seen = serverB->seen();
  // The messages alternate, so even positions hold opcode 1 and odd ones 72.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].opcode, i % 2 == 0 ? 1 : 72) << i;
  test::onLoop([&] { EXPECT_FALSE(client->isLoggedIn()); });
}

TEST_F(OvexTrackerClientTest, ServerMessagesAreTakenOnlyFromTheServersAddressesAndPorts) {
  serverB->setAnswering(false);
  start();
  test::OvexUdpStandIn foreign("127.0.0.4", keys);
  test::OvexUdpStandIn otherPort("127.0.0.2", keys);  // server B's address, not its port
  ASSERT_TRUE(foreign.bound() && otherPort.bound());
  // Each sender tries a login, a server move and a peer list, all well formed, so only the source
  // address and port can be the reason for turning them away.
  for (test::OvexUdpStandIn* sender : {&foreign, &otherPort}) {
    sender->sendControl(control(2, "FOREIGN!"), "127.0.0.1", clientPort);
    sender->sendControl(serverMove("127.0.0.9", 9), "127.0.0.1", clientPort);
    sender->sendControl(control(75, OvexWire().raw(kFile).zeros(8).u16(0).zeros(8).str()), "127.0.0.1", clientPort);
  }
  // Two senders with three messages each make six. Waiting for the count first means that all of
  // them were handled before the checks that nothing changed.
  ASSERT_TRUE(test::waitFor([&] { return counters().foreign == 6; }));
  test::onLoop([&] {
    EXPECT_FALSE(client->isLoggedIn());
    EXPECT_EQ(client->getServerHost(), "127.0.0.2");
    EXPECT_EQ(client->getServerPort(), serverA->port());
  });
  // The same login reply from server B is taken.
  serverB->sendControl(control(2, "SERVERB!"), "127.0.0.1", clientPort);
  ASSERT_TRUE(waitOnLoop([&] { return client->isLoggedIn(); }));
}

TEST_F(OvexTrackerClientTest, OnlyAWellFormedServerMoveMovesServerA) {
  serverB->setAnswering(false);
  start();
  // The cases are one byte short, one byte long, a first body byte of 0 instead of 1, and two
  // addresses that name no single host.
  const std::string malformed[] = {
      serverMove("127.0.0.3", serverA->port()).substr(0, 32),
      serverMove("127.0.0.3", serverA->port()) + std::string(1, '\0'),
      control(73, OvexWire().u8(0).zeros(16).address("127.0.0.3").u16(serverA->port()).zeros(6).str()),
      serverMove("0.0.0.0", serverA->port()),
      serverMove("255.255.255.255", serverA->port()),
  };
  for (const std::string& message : malformed) {
    // Read anew for each message, so the wait ends on this message's own rejection and the host is
    // checked after it was handled.
    uint64_t before = counters().malformed;
    serverB->sendControl(message, "127.0.0.1", clientPort);
    ASSERT_TRUE(test::waitFor([&] { return counters().malformed == before + 1; })) << message.size();
    test::onLoop([&] { EXPECT_EQ(client->getServerHost(), "127.0.0.2"); });
  }
  serverB->sendControl(serverMove("127.0.0.3", serverA->port()), "127.0.0.1", clientPort);
  ASSERT_TRUE(waitOnLoop([&] { return client->getServerHost() == "127.0.0.3"; }));
  // Server A now hears what is sent to it, and may send server messages itself.
  test::onLoop([&] { client->sendOpcode18(); });
  ASSERT_TRUE(test::waitFor([&] { return serverA->countOpcode(18) == 1; }));
  // Server B was told not to answer, so the login that follows can come only from server A at its
  // new address.
  serverA->sendControl(control(2, "SERVERA!"), "127.0.0.1", clientPort);
  ASSERT_TRUE(waitOnLoop([&] { return client->isLoggedIn(); }));
}

TEST_F(OvexTrackerClientTest, MessagesReachTheConnectionRegisteredUnderFileAddressAndPort) {
  serverB->setAnswering(false);
  start();
  test::OvexUdpStandIn peer("127.0.0.10", keys);
  test::OvexUdpStandIn samePeerOtherPort("127.0.0.10", keys);
  ASSERT_TRUE(peer.bound() && samePeerOtherPort.bound());
  // handler stands for one peer, query for the servers' peer lists, and intruder must not receive
  // anything.
  RecordingHandler handler, query, intruder;
  test::onLoop([&] {
    EXPECT_EQ(client->registerConnection({fileId(kFile), "127.0.0.10", peer.port()}, &handler), 0);
    EXPECT_EQ(client->registerConnection({fileId(kFile), "127.0.0.10", peer.port()}, &intruder), -1);
    EXPECT_EQ(client->registerConnection({fileId(kFile), "0.0.0.0", 0}, &query), 0);
  });

  // The single entry holds 0 and 3 in units of 1024 bytes, which the handler sees as "0+3072".
  std::string ranges = OvexWire().raw(kFile).zeros(8).u32(1024).u16(4).u16(1).u16(0).u16(3).str();
  std::string emptyRanges = OvexWire().raw(kFile).zeros(8).u32(1024).u16(4).u16(0).str();
  peer.sendControl(control(15, kFile), "127.0.0.1", clientPort);
  peer.sendControl(control(48, kFile), "127.0.0.1", clientPort);
  // Opcode 49 reaches the same callback as 48, which is why "48" is expected twice.
  peer.sendControl(control(49, kFile), "127.0.0.1", clientPort);
  peer.sendControl(control(53, emptyRanges), "127.0.0.1", clientPort);  // no answer: not handed over
  peer.sendControl(control(53, ranges), "127.0.0.1", clientPort);
  peer.sendControl(control(77, kFile), "127.0.0.1", clientPort);  // not read
  peer.sendData(OvexWire().u8(2).zeros(4).raw(kFile).zeros(9).u32(5000000).u16(3).raw("abc").str(), "127.0.0.1",
                clientPort);
  // This message has the right file and address but another port, and the next one the right peer
  // but another file. Neither matches a key, which makes the two unrouted messages.
  samePeerOtherPort.sendControl(control(15, kFile), "127.0.0.1", clientPort);
  peer.sendControl(control(15, "ANOTHER-FILE-ID!"), "127.0.0.1", clientPort);
  serverB->sendControl(
      control(75, OvexWire().raw(kFile).zeros(8).u16(2).zeros(8).address("127.0.0.10").u16(4000).zeros(48)
                      .address("127.0.0.11").u16(4001).zeros(48).str()),
      "127.0.0.1", clientPort);
  // The wait covers both handlers, since datagrams from different sockets may arrive in any order.
  ASSERT_TRUE(waitOnLoop([&] { return handler.events.size() == 5 && query.events.size() == 1; }));
  ASSERT_TRUE(test::waitFor([&] { return counters().unrouted == 2; }));
  test::onLoop([&] {
    EXPECT_EQ(handler.events, (std::vector<std::string>{"15", "48", "48", "ranges 0+3072", "block 5000000 abc"}));
    EXPECT_EQ(query.events, (std::vector<std::string>{"peers 127.0.0.10:4000 127.0.0.11:4001"}));
    EXPECT_TRUE(intruder.events.empty());
    // The two are the range message without entries and opcode 77.
    EXPECT_EQ(client->getCounters().ignored, 2u);
    // Only the handler registered under a key removes it.
    client->unregisterConnection({fileId(kFile), "127.0.0.10", peer.port()}, &intruder);
    EXPECT_EQ(client->connectionCount(), 2u);
    // The handlers are locals and the client lives until TearDown, so both registrations are
    // removed before the handlers go out of scope.
    client->unregisterConnection({fileId(kFile), "127.0.0.10", peer.port()}, &handler);
    client->unregisterConnection({fileId(kFile), "0.0.0.0", 0}, &query);
    EXPECT_EQ(client->connectionCount(), 0u);
  });
}

TEST_F(OvexTrackerClientTest, DamagedAndShortDatagramsAreDropped) {
  serverB->setAnswering(false);
  start();
  std::string packet = test::ovexTestEncodeControl(keys, control(2, "DAMAGED!"));
  // One bit is flipped after encoding, so the packet fails in decoding and counts as undecodable,
  // not as malformed.
  packet[packet.size() - 3] = static_cast<char>(packet[packet.size() - 3] ^ 0x10);
  serverB->sendRaw(packet, "127.0.0.1", clientPort);
  ASSERT_TRUE(test::waitFor([&] { return counters().undecodable == 1; }));
  // Messages shorter than their headers: a login reply of 11 bytes, a peer list
  // whose count needs more entries than it holds, a data message cut short.
  serverB->sendControl(control(2, "SHORT11"), "127.0.0.1", clientPort);
  // The count says 3 but there are bytes for only two entries of 54.
  serverB->sendControl(control(75, OvexWire().raw(kFile).zeros(8).u16(3).zeros(8).zeros(54 * 2).str()), "127.0.0.1",
                       clientPort);
  // The length field says 1024 and only 100 bytes follow.
  serverB->sendData(OvexWire().u8(2).zeros(4).raw(kFile).zeros(9).u32(1).u16(1024).zeros(100).str(), "127.0.0.1",
                    clientPort);
  // These three decode correctly and fail on their length, so they are counted apart from the
  // damaged packet.
  ASSERT_TRUE(test::waitFor([&] { return counters().malformed == 3; }));
  test::onLoop([&] { EXPECT_FALSE(client->isLoggedIn()); });
  serverB->sendControl(control(2, "INTACT!!"), "127.0.0.1", clientPort);
  ASSERT_TRUE(waitOnLoop([&] { return client->isLoggedIn(); }));
  test::onLoop([&] {
    // The text shows that the session came from the intact reply and that nothing was kept from
    // the earlier ones.
    OvexSessionId session = client->currentSessionId();
    EXPECT_EQ(std::string(session.begin(), session.end()), "INTACT!!");
  });
}

}  // namespace
}  // namespace nimbrel
