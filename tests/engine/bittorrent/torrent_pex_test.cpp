// Peer exchange on real connections: what stand-in peers receive from this client,
// what their messages add, and a seeder learned through peer exchange.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "engine/bittorrent/extension_protocol.h"
#include "engine/bittorrent/torrent_peer_connection.h"
#include "engine/common/bencode.h"
#include "engine/common/net_helpers.h"
#include "engine/download/download_resource.h"
#include "tests/engine/bittorrent/raw_peer.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"
#include "tests/engine/download/test_connection.h"
#include "tests/support/memory_watch.h"

namespace nimbrel {
namespace {

using test::RawPeer;

std::string extended(uint8_t extendedId, const std::string& dict) {
  return RawPeer::message(PEER_EXTENDED, std::string(1, static_cast<char>(extendedId)) + dict);
}

BDict decodeDict(const std::string& text) {
  std::istringstream in(text);
  BValue value;
  in >> value;
  return value.getDict();
}

// The next extended message; false when another kind arrives first or none in time.
bool nextExtended(RawPeer& raw, uint8_t* extendedId, std::string* dict) {
  uint8_t id = 0;
  std::string payload;
  for (;;) {
    if (!raw.readMessage(&id, &payload)) return false;
    if (id == PEER_EXTENDED) break;
    if (id != PEER_BITFIELD && id != PEER_PORT && id != PEER_INTERESTED && id != PEER_UNCHOKE) return false;
  }
  if (payload.empty()) return false;
  *extendedId = static_cast<uint8_t>(payload[0]);
  *dict = payload.substr(1);
  return true;
}

class TorrentPexTest : public test::TorrentPeersTest {
 protected:
  void TearDown() override {
    for (int id : added) manager->removeTask(id);
    test::TorrentPeersTest::TearDown();
  }
  int startTask(const std::string& name) {
    std::string torrent = test::writeNamedMetainfo(root, name);
    int id = addTorrent(torrent, root.file("save"), {0});
    added.push_back(id);
    EXPECT_TRUE(test::infoHashOf(id, infoHash));
    return id;
  }
  size_t resourceCount(int id) {
    size_t count = 0;
    test::withTorrent(id, [&](TorrentDownloadTask* task) { count = task->getResources().size(); });
    return count;
  }
  bool hasPeer(int id, const std::string& host, int port) {
    bool found = false;
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      for (const DownloadResource* r : task->getResources()) found |= r->host == host && r->port == port;
    });
    return found;
  }

  test::TempDir root;
  std::vector<int> added;
  uint8_t infoHash[20] = {};
};

TEST_F(TorrentPexTest, StandInPeersGetOurHandshakeAndOnePexMessage) {
  int id = startTask("pex-stand-in");
  const int listener = test::listenerPort();
  const std::string ours = build_extension_handshake(static_cast<uint16_t>(listener));

  // B and C connect to us; B names its listening port, C names none.
  RawPeer b, c;
  ASSERT_TRUE(b.connect("127.0.0.1", listener, "127.0.0.12"));
  ASSERT_TRUE(b.send(RawPeer::handshake(infoHash, 0, kReservedExtensionBit)));
  ASSERT_TRUE(c.connect("127.0.0.1", listener, "127.0.0.13"));
  ASSERT_TRUE(c.send(RawPeer::handshake(infoHash, 0, kReservedExtensionBit)));
  for (RawPeer* raw : {&b, &c}) {
    std::string theirs;
    ASSERT_TRUE(raw->read(kHandshakeLength, &theirs));
    uint8_t extendedId = 9;
    std::string dict;
    ASSERT_TRUE(nextExtended(*raw, &extendedId, &dict));
    EXPECT_EQ(extendedId, 0);
    EXPECT_EQ(dict, ours);
  }
  ASSERT_TRUE(b.send(extended(0, "d1:md6:ut_pexi0ee1:pi7777ee")));
  ASSERT_TRUE(c.send(extended(0, "d1:md6:ut_pexi0eee")));

  // A: we connect to it; after the bitfield comes our extension handshake.
  RawPeer a;
  ASSERT_TRUE(a.listen("127.0.0.11"));
  ASSERT_EQ(test::addPeer(id, "127.0.0.11", a.port()), 0);
  ASSERT_TRUE(a.accept());
  std::string theirs;
  ASSERT_TRUE(a.read(kHandshakeLength, &theirs));
  EXPECT_NE(theirs[kReservedExtensionByte] & kReservedExtensionBit, 0);
  ASSERT_TRUE(a.send(RawPeer::handshake(infoHash, 0, kReservedExtensionBit)));
  uint8_t id0 = 0;
  std::string message;
  ASSERT_TRUE(a.readMessage(&id0, &message));
  EXPECT_EQ(id0, PEER_BITFIELD);
  uint8_t extendedId = 9;
  std::string dict;
  ASSERT_TRUE(nextExtended(a, &extendedId, &dict));
  EXPECT_EQ(extendedId, 0);
  EXPECT_EQ(dict, ours);
  // B's "p" has arrived.
  ASSERT_TRUE(test::waitFor([&] {
    bool seen = false;
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      for (TorrentPeerConnection* connection : task->getConnections())
        seen |= connection->isIncoming() && connection->peerListenPort() == 7777;
    });
    return seen;
  }));

  // A offers peer exchange under id 3: our handshake again, then one message.
  ASSERT_TRUE(a.send(extended(0, "d1:md6:ut_pexi3eee")));
  ASSERT_TRUE(nextExtended(a, &extendedId, &dict));
  EXPECT_EQ(extendedId, 0);
  EXPECT_EQ(dict, ours);
  ASSERT_TRUE(nextExtended(a, &extendedId, &dict));
  EXPECT_EQ(extendedId, 3);
  BDict pex = decodeDict(dict);
  ASSERT_EQ(pex.count("added"), 1u) << dict;
  const std::string& list = pex.at("added").getString();
  auto entry = [](int last, int port) {
    return std::string("\x7F\x00\x00", 3) + static_cast<char>(last) + static_cast<char>(port >> 8) +
           static_cast<char>(port & 0xFF);
  };
  // Every handshaked peer at its listening port, A itself included; C named none.
  EXPECT_EQ(list.size(), 12u);
  EXPECT_NE(list.find(entry(11, a.port())), std::string::npos);
  EXPECT_NE(list.find(entry(12, 7777)), std::string::npos);
  EXPECT_EQ(pex.at("added.f").getString(), std::string(2, '\0'));
  EXPECT_EQ(pex.count("added6"), 0u);

  // A second offer brings no second message: the next thing A hears is the unchoke
  // that its interest earns.
  ASSERT_TRUE(a.send(extended(0, "d1:md6:ut_pexi3eee") + RawPeer::message(PEER_INTERESTED)));
  uint8_t next = 0;
  for (;;) {
    ASSERT_TRUE(a.readMessage(&next, &message));
    if (next == PEER_UNCHOKE) break;
    ASSERT_NE(next, PEER_EXTENDED) << "a second extended message";
  }

  // A payload that is not bencode changes nothing and the connection stays; a
  // hostile peer-exchange message adds no more than its bound.
  size_t before = resourceCount(id);
  std::string flood;
  for (int i = 0; i < 300; ++i) flood += std::string("\x7F\x03", 2) + char(i >> 8) + char(i & 0xFF) + "\x1A\xE1";
  BDict hostile;
  hostile["added"] = BValue::fromString(flood);
  ASSERT_TRUE(a.send(extended(0, "garbage") + extended(kOurPexId, BValue::fromDict(hostile).encode())));
  ASSERT_TRUE(test::waitFor([&] { return resourceCount(id) > before; }));
  EXPECT_EQ(resourceCount(id), before + kMaxPeersPerPexMessage);
  EXPECT_FALSE(a.ended());
}

// One connected peer flooding peer exchange (40 messages of 8,000 addresses) adds a
// bounded number of records: a peer named afterwards by another source still gets
// in and is dialled.
TEST_F(TorrentPexTest, APeerExchangeFloodLeavesRoomForOtherSources) {
  int id = startTask("pex-flood");
  test::MemoryWatch memory;
  RawPeer flooder;
  ASSERT_TRUE(flooder.connect("127.0.0.1", test::listenerPort(), "127.0.0.16"));
  ASSERT_TRUE(flooder.send(RawPeer::handshake(infoHash, 0, kReservedExtensionBit)));
  std::string theirs;
  ASSERT_TRUE(flooder.read(kHandshakeLength, &theirs));
  ASSERT_TRUE(flooder.send(extended(0, "d1:md6:ut_pexi0eee")));
  for (int message = 0; message < 40; ++message) {
    std::string list;
    for (int i = 0; i < 8000; ++i) {
      const int n = message * 8000 + i;
      list += std::string("\x7F", 1) + static_cast<char>(64 + n / 62500) + static_cast<char>(n / 250 % 250) +
              static_cast<char>(n % 250 + 1) + "\x1A\xE1";
    }
    BDict pex;
    pex["added"] = BValue::fromString(list);
    ASSERT_TRUE(flooder.send(extended(kOurPexId, BValue::fromDict(pex).encode())));
  }
  // Messages are handled in order: the unchoke answering this interest comes after
  // the flood was read.
  ASSERT_TRUE(flooder.send(RawPeer::message(PEER_INTERESTED)));
  ASSERT_TRUE(flooder.waitForMessage(PEER_UNCHOKE));
  EXPECT_LE(resourceCount(id), static_cast<size_t>(TorrentDownloadTask::kMaxPexRecordsPerConnection) + 1);

  RawPeer seeder;
  ASSERT_TRUE(seeder.listen("127.0.0.17"));
  ASSERT_EQ(test::addPeer(id, "127.0.0.17", seeder.port()), 0) << "the peer list was full";
  EXPECT_TRUE(seeder.accept());
  if (test::kMeasuresMemory) {
    EXPECT_LT(memory.growth(), test::MemoryWatch::kHostileLimitBytes);
  }
}

// A leecher that has nothing to give but names its seeder in its peer exchange:
// we connect to the seeder (libtorrent) and complete. The leecher is a stand-in:
// libtorrent sends its first peer exchange only after a minute.
TEST_F(TorrentPexTest, ALeechersPeerExchangeLeadsToItsSeeder) {
  test::MultiFileFixture fixture;
  ASSERT_TRUE(fixture.ok);
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();

  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0, 1, 2, 3});
  added.push_back(id);
  ASSERT_TRUE(test::infoHashOf(id, infoHash));
  RawPeer leecher;
  ASSERT_TRUE(leecher.listen("127.0.0.3"));
  ASSERT_EQ(test::addPeer(id, "127.0.0.3", leecher.port()), 0);
  ASSERT_TRUE(leecher.accept());
  std::string theirs;
  ASSERT_TRUE(leecher.read(kHandshakeLength, &theirs));
  BDict pex;
  pex["added"] = BValue::fromString(std::string("\x7F\x00\x00\x02", 4) + static_cast<char>(seeder.port() >> 8) +
                                    static_cast<char>(seeder.port() & 0xFF));
  pex["added.f"] = BValue::fromString(std::string(1, '\x02'));
  // All in one go: a peer with nothing may be dropped once it said so.
  ASSERT_TRUE(leecher.send(RawPeer::handshake(infoHash, 0, kReservedExtensionBit) + extended(0, "d1:md6:ut_pexi7eee") +
                           extended(kOurPexId, BValue::fromDict(pex).encode()) + RawPeer::message(PEER_HAVE_NONE)));

  ASSERT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE) << seeder.output();
  EXPECT_TRUE(fixture.matches(downloads.path()));
  EXPECT_TRUE(hasPeer(id, "127.0.0.2", seeder.port()));
}

// Peer i of a list of known peers: 40 ports on each of 127.0.1.1, 127.0.1.2, ...
PeerAddress knownPeer(int i) {
  PeerAddress peer;
  peer.address[0] = 127;
  peer.address[2] = 1;
  peer.address[3] = static_cast<uint8_t>(1 + i / 40);
  peer.port = static_cast<uint16_t>(20001 + i % 40);
  return peer;
}

// A peer-exchange message naming one peer.
std::string pexNaming(const PeerAddress& peer) {
  BDict pex;
  pex["added"] = BValue::fromString(encode_compact_peer(peer));
  return extended(kOurPexId, BValue::fromDict(pex).encode());
}

// A connected peer sending small peer-exchange messages that name only peers the
// task knows: the passes they ask for are run at most once a second of the engine
// clock, the machine's interface list is not read per message, and a seeder still
// delivers while the messages keep coming.
TEST_F(TorrentPexTest, SmallMessagesNamingKnownPeersAskForAtMostOnePassASecond) {
  test::SingleFileFixture fixture(2 * 1024 * 1024, 18);  // 8 pieces of 256 KiB
  ASSERT_TRUE(fixture.ok);
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  test::StillClock clock;
  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0});
  added.push_back(id);
  ASSERT_TRUE(test::infoHashOf(id, infoHash));

  // A long peer list of peers that refuse the connection: every pass walks it.
  const int kKnown = 1000;
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    std::vector<PeerAddress> peers;
    for (int i = 0; i < kKnown; ++i) peers.push_back(knownPeer(i));
    EXPECT_EQ(task->addPeers(peers, peers.size()), kKnown);
  });
  // Every one of them was tried and refused (with the clock standing, none again).
  ASSERT_TRUE(test::waitFor([&] {
    bool settled = true;
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      settled = task->getOutgoingCount() == 0;
      for (const DownloadResource* record : task->getResources()) settled = settled && record->failures > 0;
    });
    return settled;
  }, std::chrono::seconds(60)));

  RawPeer flooder;
  ASSERT_TRUE(flooder.connect("127.0.0.1", test::listenerPort(), "127.0.0.18"));
  ASSERT_TRUE(flooder.send(RawPeer::handshake(infoHash, 0, kReservedExtensionBit)));
  std::string theirs;
  ASSERT_TRUE(flooder.read(kHandshakeLength, &theirs));
  ASSERT_TRUE(flooder.send(extended(0, "d1:md6:ut_pexi0eee")));
  uint64_t passesBefore = 0;
  auto sourcePasses = [&] {
    uint64_t count = 0;
    test::withTorrent(id, [&](TorrentDownloadTask* task) { count = task->getSourcePassCount(); });
    return count;
  };
  passesBefore = sourcePasses();
  const uint64_t readsBefore = local_address_reads();
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += pexNaming(knownPeer(i * 7 % kKnown));
  // Handled in order: the unchoke answering this interest comes after the burst was read.
  ASSERT_TRUE(flooder.send(burst + RawPeer::message(PEER_INTERESTED)));
  ASSERT_TRUE(flooder.waitForMessage(PEER_UNCHOKE));
  EXPECT_LE(sourcePasses() - passesBefore, 1u);
  EXPECT_LE(local_address_reads() - readsBefore, 1u);
  // A second of the engine clock later, the pass that the burst asked for runs.
  const uint64_t held = sourcePasses();
  clock.advance(TorrentDownloadTask::kSourcePassIntervalUs);
  EXPECT_TRUE(test::waitFor([&] { return sourcePasses() > held; }));

  // The messages keep coming while a seeder joins: it delivers the torrent while the
  // flood goes on. Each burst is about 2,000 messages; the flood waits on its socket
  // whenever the engine reads no more of it, so the bursts sent show how much of it
  // the engine took before the torrent ended: a few hundred at most (about 150 here)
  // when the flooder's turns are bounded, where they held the loop the seeder's turns
  // waited on 4 MiB of small messages each (about 2,000 bursts).
  clock.release();
  test::MemoryWatch memory;
  std::atomic<bool> stop{false};
  std::atomic<int> bursts{0};
  std::thread flood([&] {
    for (int round = 0; round < 20000 && !stop; ++round) {
      if (!flooder.send(burst)) break;
      bursts = round + 1;
    }
  });
  ASSERT_EQ(test::addPeer(id, seeder.host(), seeder.port()), 0);
  EXPECT_EQ(test::waitForTorrentEnd(id, std::chrono::seconds(180)), TASK_STATE_COMPLETE) << seeder.output();
  EXPECT_LT(bursts.load(), 1000);
  stop = true;
  flood.join();
  EXPECT_EQ(test::sha1OfFile(downloads.file("file.bin")), test::sha1OfFile(fixture.file));
  if (test::kMeasuresMemory) {
    EXPECT_LT(memory.growth(), test::MemoryWatch::kHostileLimitBytes);
  }
}

}  // namespace
}  // namespace nimbrel
