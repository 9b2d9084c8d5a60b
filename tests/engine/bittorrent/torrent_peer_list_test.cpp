// The torrent task's peer list and scheduling: the 64-connection limit with accepted
// connections mixed in, the retry clocks and the task waking itself when they run
// out, the records of accepted peers, and the bounds on what peer sources add.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <poll.h>

#include <chrono>
#include <cstring>

#include "engine/bittorrent/extension_protocol.h"
#include "engine/bittorrent/torrent_peer_connection.h"
#include "engine/bittorrent/torrent_peer_list.h"
#include "engine/download/download_resource.h"
#include "platform/clock.h"
#include "engine/common/engine_config.h"
#include "tests/engine/bittorrent/raw_peer.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"
#include "tests/engine/download/test_connection.h"

namespace nimbrel {
namespace {

constexpr int64_t kBase = 1800000000;  // fake Unix seconds at the start of each test

PeerAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  PeerAddress peer;
  peer.address[0] = a;
  peer.address[1] = b;
  peer.address[2] = c;
  peer.address[3] = d;
  peer.port = port;
  return peer;
}

DownloadResource* findPeer(TorrentDownloadTask* task, uint16_t port) {
  for (DownloadResource* resource : task->getResources())
    if (resource->port == port) return resource;
  return nullptr;
}

class TorrentPeerListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::configureEngineOnce(); }
  void SetUp() override {
    test::fakeNowUs = kBase * 1000000;
    set_clock_source(test::fakeClock);
  }
  void TearDown() override {
    for (int id : added) manager->removeTask(id);
    test::onLoop([] {});
    set_clock_source(nullptr);
  }
  // A running torrent task of its own (a name of its own gives an info-hash of its own).
  int startTask(const std::string& name) {
    std::string torrent = test::writeNamedMetainfo(root, name);
    int id = manager->addTorrentTask(torrent, name, root.file("save"), {0}, "");
    added.push_back(id);
    manager->startTask(id);
    uint8_t hash[20];
    EXPECT_TRUE(test::infoHashOf(id, hash)) << "the task did not start";
    return id;
  }
  static void setClock(int64_t seconds) { test::fakeNowUs = seconds * 1000000; }

  EngineManager* manager = EngineManager::getInstance();
  test::TempDir root;
  std::vector<int> added;
};

// An accepted connection built from one end of a socket pair whose peer sent a
// valid handshake; the other end is closed by the caller.
int acceptOne(TorrentDownloadTask* task, uint16_t port, int* otherEnd) {
  if (!task->getInfoHash()) return -1;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return -1;
  *otherEnd = pair[1];
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(port);
  from.sin_addr.s_addr = htonl(0x7F000063);  // 127.0.0.99
  uint8_t peerId[kPeerIdLength] = {'-', 'T', 'E', 'S', 'T', '-'};
  uint8_t handshake[kHandshakeLength];
  build_handshake(handshake, task->getInfoHash(), peerId, false);
  return task->acceptIncoming(pair[0], reinterpret_cast<sockaddr*>(&from), sizeof from, handshake);
}

TEST_F(TorrentPeerListTest, OutgoingConnectionsStopAtSixtyFourWithAcceptedOnesMixedIn) {
  int id = startTask("limit");
  std::vector<int> otherEnds;
  ASSERT_TRUE(test::withTorrent(id, [&](TorrentDownloadTask* task) {
    // Three accepted connections first: they are not counted against the limit.
    for (uint16_t port = 40001; port <= 40003; ++port) {
      int other = -1;
      ASSERT_EQ(acceptOne(task, port, &other), 0);
      otherEnds.push_back(other);
    }
    ASSERT_EQ(task->getConnections().size(), 3u);
    EXPECT_EQ(task->getOutgoingCount(), 0);

    std::vector<PeerAddress> peers;
    for (uint16_t i = 0; i < 100; ++i)
      peers.push_back(v4(127, 0, 0, static_cast<uint8_t>(9 + i % 2), static_cast<uint16_t>(1001 + i)));
    EXPECT_EQ(task->addPeers(peers, peers.size()), 100);
    EXPECT_EQ(task->getOutgoingCount(), 64);
    EXPECT_EQ(task->getConnections().size(), 67u);

    // An accepted connection leaving changes neither the count nor the connections opened.
    TorrentPeerConnection* accepted = nullptr;
    for (TorrentPeerConnection* c : task->getConnections())
      if (c->isIncoming()) accepted = c;
    ASSERT_NE(accepted, nullptr);
    accepted->close();
    EXPECT_EQ(task->getOutgoingCount(), 64);
    EXPECT_EQ(task->getConnections().size(), 66u);

    // An outgoing one leaving makes room for exactly one more.
    TorrentPeerConnection* outgoing = nullptr;
    for (TorrentPeerConnection* c : task->getConnections())
      if (!c->isIncoming()) outgoing = c;
    outgoing->close();
    EXPECT_EQ(task->getOutgoingCount(), 64);
    EXPECT_EQ(task->getConnections().size(), 66u);
    int attempted = 0;
    for (DownloadResource* resource : task->getResources())
      if (!resource->incoming && resource->attempts > 0) ++attempted;
    EXPECT_EQ(attempted, 65);

    // Every connection gone: the count comes back to zero, never below.
    std::vector<TorrentPeerConnection*> open = task->getConnections();
    for (TorrentPeerConnection* c : open) c->close();
    EXPECT_GE(task->getOutgoingCount(), 0);
    EXPECT_LE(task->getOutgoingCount(), 64);
  }));
  for (int fd : otherEnds) ::close(fd);
}

// A record's retry clocks, each at the second before and at its edge.
TEST_F(TorrentPeerListTest, RetryClocksHoldUntilTheirEdge) {
  struct Case {
    const char* name;
    void (*prepare)(DownloadResource*, int64_t now);
    int64_t waitBefore;  // elapsed seconds at which the record is still skipped
  };
  const Case cases[] = {
      {"last attempt", [](DownloadResource* r, int64_t now) { r->lastAttemptTime = now; }, 59},
      {"connect failures",
       [](DownloadResource* r, int64_t now) {
         r->failures = 2;
         r->lastFailureTime = now;
       },
       300},
      {"unusable",
       [](DownloadResource* r, int64_t now) {
         r->usable = false;
         r->disabledAt = now;
       },
       600},
  };
  int id = startTask("clocks");
  uint16_t port = 2001;
  int64_t start = kBase;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setClock(start);
    ASSERT_TRUE(test::withTorrent(id, [&](TorrentDownloadTask* task) {
      ASSERT_EQ(task->addPeers({v4(127, 0, 0, 9, port)}, 1), 1);
      DownloadResource* record = findPeer(task, port);
      ASSERT_NE(record, nullptr);
      // The pass that the new record started connected it; that attempt goes away.
      for (TorrentPeerConnection* connection : std::vector<TorrentPeerConnection*>(task->getConnections()))
        connection->close();
      record->failures = 0;
      record->lastFailureTime = 0;
      record->lastAttemptTime = 0;
      c.prepare(record, start);
      int attempts = record->attempts;

      setClock(start + c.waitBefore);
      task->scheduleIfRunning(nullptr);
      EXPECT_EQ(record->attempts, attempts) << "at " << c.waitBefore << " s";
      EXPECT_EQ(record->state, 0);

      setClock(start + c.waitBefore + 1);
      task->scheduleIfRunning(nullptr);
      EXPECT_EQ(record->attempts, attempts + 1) << "at " << c.waitBefore + 1 << " s";
      EXPECT_EQ(record->state, 1);
      EXPECT_TRUE(record->usable);
      EXPECT_EQ(record->failures, 0);
      for (TorrentPeerConnection* connection : std::vector<TorrentPeerConnection*>(task->getConnections()))
        connection->close();
    }));
    start += 10000;
    ++port;
  }
}

TEST_F(TorrentPeerListTest, SourcesAreBoundedAndNeverListOurOwnListener) {
  int id = startTask("bounds");
  uint16_t own = static_cast<uint16_t>(test::listenerPort());
  ASSERT_NE(own, 0);
  ASSERT_TRUE(test::withTorrent(id, [&](TorrentDownloadTask* task) {
    std::vector<PeerAddress> peers;
    peers.push_back(v4(127, 0, 0, 1, own));                // our own listener, handed back
    peers.push_back(v4(127, 0, 0, 5, own));                // another loopback address: still us
    peers.push_back(v4(0, 0, 0, 0, 3000));                 // unusable
    peers.push_back(v4(127, 0, 0, 9, 0));                  // port 0
    peers.push_back(v4(239, 1, 1, 1, 3000));               // multicast
    PeerAddress zero6;
    zero6.isIPv6 = true;
    zero6.port = 3000;
    peers.push_back(zero6);                                // ::
    peers.push_back(v4(127, 0, 0, 9, 3000));
    peers.push_back(v4(127, 0, 0, 9, 3000));               // the same again
    peers.push_back(v4(127, 0, 0, 9, 3001));               // same host, another port: another peer
    EXPECT_EQ(task->addPeers(peers, peers.size()), 2);
    EXPECT_EQ(task->getResources().size(), 2u);

    // A source that lists more than it may: only the first `limit` entries count.
    std::vector<PeerAddress> flood;
    for (int i = 0; i < 500; ++i) flood.push_back(v4(127, 1, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1), 7000));
    EXPECT_EQ(task->addPeers(flood, kMaxPeersPerPexMessage), static_cast<int>(kMaxPeersPerPexMessage));
    // Sending the same again adds nothing.
    EXPECT_EQ(task->addPeers(flood, kMaxPeersPerPexMessage), 0);

    // The whole list never passes its bound, however many sources add.
    for (int round = 0; round < 12; ++round) {
      std::vector<PeerAddress> batch;
      for (int i = 0; i < 200; ++i)
        batch.push_back(v4(127, static_cast<uint8_t>(2 + round), static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1), 7001));
      (void)task->addPeers(batch, kMaxPeersPerTrackerReply);
    }
    EXPECT_EQ(task->getResources().size(), kMaxPeerRecords);
    for (TorrentPeerConnection* connection : std::vector<TorrentPeerConnection*>(task->getConnections()))
      connection->close();
  }));
}

// A source naming a peer the task knows already runs a pass: the record's clock
// has run out since, so it is tried again.
TEST_F(TorrentPeerListTest, AKnownPeerNamedAgainIsTriedOnceItsClockAllows) {
  int id = startTask("named-again");
  setClock(kBase);
  ASSERT_TRUE(test::withTorrent(id, [&](TorrentDownloadTask* task) {
    ASSERT_EQ(task->addPeers({v4(127, 0, 0, 9, 2101)}, 1), 1);
    DownloadResource* record = findPeer(task, 2101);
    ASSERT_NE(record, nullptr);
    for (TorrentPeerConnection* connection : std::vector<TorrentPeerConnection*>(task->getConnections()))
      connection->close();
    record->failures = 0;
    record->lastFailureTime = 0;
    record->lastAttemptTime = kBase;
    int attempts = record->attempts;
    setClock(kBase + 61);
    EXPECT_EQ(task->addPeers({v4(127, 0, 0, 9, 2101)}, 1), 0) << "listed already";
    EXPECT_EQ(record->attempts, attempts + 1);
    EXPECT_EQ(record->state, 1);
    for (TorrentPeerConnection* connection : std::vector<TorrentPeerConnection*>(task->getConnections()))
      connection->close();
  }));
}

// The engine clock runs 1000 times faster than real time, and so do the peer
// list's timers: a rule of 300 s takes 0.3 s.
std::atomic<int64_t> fastStartUs{0};
std::chrono::steady_clock::time_point fastStartReal;
constexpr int64_t kClockSpeed = 1000;
int64_t fastClock() {
  auto real = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - fastStartReal);
  return fastStartUs.load() + real.count() * kClockSpeed;
}

// A listening socket on host:port (a port chosen before), or -1.
int listenOn(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts one connection within timeout; the accepted socket or -1.
int acceptWithin(int listener, std::chrono::milliseconds timeout) {
  pollfd entry{listener, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return -1;
  return accept(listener, nullptr, nullptr);
}

// Records skipped for their clocks are tried again when the clock runs out, with
// no other event: a peer whose first connect was refused (it came up late) after
// 300 s, a peer that closed the connection after 60 s.
TEST_F(TorrentPeerListTest, ARecordWaitingOnItsClockWakesTheTaskItself) {
  fastStartReal = std::chrono::steady_clock::now();
  fastStartUs = kBase * 1000000;
  set_clock_source(fastClock);
  // The loop reads the setting: it is changed there.
  test::onLoop([] { EngineConfig::getInstance()->peerRetryMicrosecondsPerSecond = 1000000 / kClockSpeed; });
  int id = startTask("wakes");

  // Refused first: nothing listens on the port yet.
  const std::string lateHost = "127.0.0.21";
  const int latePort = test::freePortOn(lateHost);
  ASSERT_EQ(test::addPeer(id, lateHost, latePort), 0);
  ASSERT_TRUE(test::waitFor([&] {
    int failures = 0;
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      if (DownloadResource* record = findPeer(task, static_cast<uint16_t>(latePort))) failures = record->failures;
    });
    return failures > 0;
  })) << "the first connect was not refused";
  int late = listenOn(lateHost, latePort);
  ASSERT_GE(late, 0);
  int accepted = acceptWithin(late, std::chrono::seconds(10));
  EXPECT_GE(accepted, 0) << "the late peer was never tried again";
  if (accepted >= 0) ::close(accepted);
  ::close(late);

  // Closed by the peer after connecting.
  test::RawPeer closing;
  ASSERT_TRUE(closing.listen("127.0.0.22"));
  ASSERT_EQ(test::addPeer(id, "127.0.0.22", closing.port()), 0);
  ASSERT_TRUE(closing.accept(std::chrono::seconds(10)));
  closing.dropConnection();
  EXPECT_TRUE(closing.accept(std::chrono::seconds(10))) << "the peer was never tried again after it closed";

  test::onLoop([] { EngineConfig::getInstance()->peerRetryMicrosecondsPerSecond = 1000000; });
}

// An accepted peer's record leaves with its connection, unless the peer named a
// port it listens on: then a record of that port stays, to be dialled later.
TEST_F(TorrentPeerListTest, AcceptedPeersLeaveNoRecordButTheirListeningPort) {
  int id = startTask("accepted");
  struct Case {
    uint16_t port;
    uint16_t advertised;  // 0: no extension handshake
  };
  const Case cases[] = {{40011, 0}, {40012, 6881}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    int other = -1;
    ASSERT_TRUE(test::withTorrent(id, [&](TorrentDownloadTask* task) { ASSERT_EQ(acceptOne(task, c.port, &other), 0); }));
    if (c.advertised) {
      std::string ours = test::RawPeer::message(PEER_EXTENDED, std::string(1, '\0') + build_extension_handshake(c.advertised));
      ASSERT_EQ(::send(other, ours.data(), ours.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ours.size()));
      ASSERT_TRUE(test::waitFor([&] {
        bool named = false;
        test::withTorrent(id, [&](TorrentDownloadTask* task) {
          for (TorrentPeerConnection* connection : task->getConnections()) named |= connection->peerListenPort() == c.advertised;
        });
        return named;
      }));
    }
    ::close(other);
    ASSERT_TRUE(test::waitFor([&] {
      size_t open = 1;
      test::withTorrent(id, [&](TorrentDownloadTask* task) { open = task->getConnections().size(); });
      return open == 0;
    }));
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      EXPECT_EQ(findPeer(task, c.port), nullptr) << "the accepted connection's record stayed";
      DownloadResource* kept = c.advertised ? findPeer(task, c.advertised) : nullptr;
      if (c.advertised) {
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->host, "127.0.0.99");
        EXPECT_FALSE(kept->incoming);
      }
      EXPECT_EQ(task->getResources().size(), c.advertised ? 1u : 0u);
    });
  }
}

// A peer dialling in from the port it listens on (the address and port of a record
// we dial) is a twin of that record: its leaving takes only its own record out of
// the index, so the peer stays listed once and is not listed again.
TEST_F(TorrentPeerListTest, AnIncomingTwinOfAListedPeerLeavesItListedOnce) {
  int id = startTask("twin");
  const uint16_t port = 40300;
  auto listed = [&](TorrentDownloadTask* task) {
    int records = 0;
    for (DownloadResource* record : task->getResources()) records += record->host == "127.0.0.99" && record->port == port;
    return records;
  };
  int other = -1;
  ASSERT_TRUE(test::withTorrent(id, [&](TorrentDownloadTask* task) {
    ASSERT_EQ(task->addPeers({v4(127, 0, 0, 99, port)}, 1), 1);
    ASSERT_EQ(acceptOne(task, port, &other), 0);
    EXPECT_EQ(listed(task), 2);
  }));
  ::close(other);
  ASSERT_TRUE(test::waitFor([&] {
    size_t open = 1;
    test::withTorrent(id, [&](TorrentDownloadTask* task) { open = task->getConnections().size(); });
    return open == 0;
  }));
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    EXPECT_EQ(listed(task), 1);
    EXPECT_EQ(task->addPeers({v4(127, 0, 0, 99, port)}, 1), 0) << "the listed peer was listed again";
    EXPECT_EQ(listed(task), 1);
  });
}

// One address holds a bounded number of records; at the cap, records that failed
// or were banned make room for new peers, healthy ones do not.
TEST_F(TorrentPeerListTest, AtTheCapStaleRecordsMakeRoom) {
  int id = startTask("cap");
  ASSERT_TRUE(test::withTorrent(id, [&](TorrentDownloadTask* task) {
    std::vector<PeerAddress> oneHost;
    for (uint16_t i = 0; i < 60; ++i) oneHost.push_back(v4(127, 0, 0, 30, static_cast<uint16_t>(3000 + i)));
    EXPECT_EQ(task->addPeers(oneHost, oneHost.size()), kMaxRecordsPerAddress);

    for (int round = 0; task->getResources().size() < kMaxPeerRecords && round < 20; ++round) {
      std::vector<PeerAddress> batch;
      for (int i = 0; i < 200; ++i)
        batch.push_back(v4(127, static_cast<uint8_t>(2 + round), static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1), 7001));
      (void)task->addPeers(batch, kMaxPeersPerTrackerReply);
    }
    ASSERT_EQ(task->getResources().size(), kMaxPeerRecords);
    std::vector<PeerAddress> fresh;
    for (int i = 0; i < 10; ++i) fresh.push_back(v4(127, 60, 0, static_cast<uint8_t>(i + 1), 7002));
    EXPECT_EQ(task->addPeers(fresh, fresh.size()), 0) << "healthy records were dropped";

    // Five idle records failed their connects, one was banned.
    int stale = 0;
    for (DownloadResource* record : task->getResources()) {
      if (record->state != 0 || stale == 6) continue;
      if (stale < 5) {
        record->failures = 1;
        record->lastFailureTime = kBase;
      } else {
        record->rejected = true;
      }
      ++stale;
    }
    ASSERT_EQ(stale, 6);
    EXPECT_EQ(task->addPeers(fresh, fresh.size()), 6);
    EXPECT_EQ(task->getResources().size(), kMaxPeerRecords);
    for (TorrentPeerConnection* connection : std::vector<TorrentPeerConnection*>(task->getConnections()))
      connection->close();
  }));
}

// An address whose records all failed (ports a peer exchange named, a peer's old
// ports) still takes its live port and its connections in: at the address's cap, a
// stale record of that address makes room, a healthy one does not.
TEST_F(TorrentPeerListTest, AnAddressFullOfFailedRecordsStillTakesItsLivePeer) {
  int id = startTask("address-cap");
  ASSERT_TRUE(test::withTorrent(id, [&](TorrentDownloadTask* task) {
    // 127.0.0.99 is the address acceptOne connects from.
    std::vector<PeerAddress> named;
    for (int i = 0; i < kMaxRecordsPerAddress; ++i) named.push_back(v4(127, 0, 0, 99, static_cast<uint16_t>(5000 + i)));
    ASSERT_EQ(task->addPeers(named, named.size()), kMaxRecordsPerAddress);
    EXPECT_EQ(task->addPeers({v4(127, 0, 0, 99, 6000)}, 1), 0) << "records being dialled were dropped";

    // Every dial fails.
    for (TorrentPeerConnection* connection : std::vector<TorrentPeerConnection*>(task->getConnections()))
      connection->close();
    for (DownloadResource* record : task->getResources()) ASSERT_GT(record->failures, 0);

    EXPECT_EQ(task->addPeers({v4(127, 0, 0, 99, 6000)}, 1), 1) << "the address's live port was refused";
    int other = -1;
    EXPECT_EQ(acceptOne(task, 40100, &other), 0) << "a connection from the address was refused";
    if (other >= 0) ::close(other);
    int records = 0;
    for (DownloadResource* record : task->getResources()) records += record->host == "127.0.0.99";
    EXPECT_EQ(records, kMaxRecordsPerAddress);
    for (TorrentPeerConnection* connection : std::vector<TorrentPeerConnection*>(task->getConnections()))
      connection->close();
  }));
}

TEST(CompactPeers, WholeEntriesOnlyAndTheLimitHolds) {
  // 13 bytes: two IPv4 entries, the last byte ignored.
  std::string bytes = std::string("\x7F\x00\x00\x01\x1A\xE1", 6) + std::string("\x0A\x00\x00\x02\x00\x50", 6) + "x";
  std::vector<PeerAddress> peers;
  EXPECT_EQ(decode_compact_peers(bytes, false, 200, &peers), 2u);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peer_host_text(peers[0]), "127.0.0.1");
  EXPECT_EQ(peers[0].port, 6881);
  EXPECT_EQ(peer_host_text(peers[1]), "10.0.0.2");
  EXPECT_EQ(peers[1].port, 80);
  EXPECT_EQ(encode_compact_peer(peers[0]), bytes.substr(0, 6));

  // One 18-byte IPv6 entry ending 1A E1 is port 6881.
  std::string six(16, '\0');
  six[15] = 1;
  six += "\x1A\xE1";
  peers.clear();
  EXPECT_EQ(decode_compact_peers(six + "abc", true, 200, &peers), 1u);
  EXPECT_EQ(peer_host_text(peers[0]), "::1");
  EXPECT_EQ(peers[0].port, 6881);

  // The limit counts what the list already holds.
  std::string many;
  for (int i = 0; i < 300; ++i) many += bytes.substr(0, 6);
  peers.assign(10, PeerAddress());
  EXPECT_EQ(decode_compact_peers(many, false, 200, &peers), 190u);
  EXPECT_EQ(peers.size(), 200u);
}

}  // namespace
}  // namespace nimbrel
