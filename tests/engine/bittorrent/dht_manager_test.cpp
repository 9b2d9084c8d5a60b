// The DHT manager's own rules: where datagrams go, health levels, the bootstrap
// pauses and pings (through the pause seam), DHT_NODE saves at most once per 5 s
// per family, the node id and nodes back after a restart, and peers handed to a
// torrent.
#include <arpa/inet.h>
#include <event2/event.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/bittorrent/dht_manager.h"
#include "engine/bittorrent/torrent_download_task.h"
#include "engine/bittorrent/torrent_registry.h"
#include "engine/common/engine_config.h"
#include "engine/common/state_tables.h"
#include "engine/download/download_resource.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using std::chrono::milliseconds;

// A leading 'd' sends a datagram to the DHT. Tracker replies start with a big-endian 32-bit action
// of 0 to 3 and have at least 8 bytes: "fail" after action 3 makes exactly 8 and passes, 7 zero
// bytes do not. Action 4 and a set second byte are dropped.
TEST(DhtManagerRules, DatagramsGoToTheNodeTheTrackerClientOrNowhere) {
  struct Case {
    // A std::string because the tracker cases contain zero bytes; they are built with an explicit
    // length, as a bare literal would end at its first zero.
    std::string data;
    DHTManager::Route route;
  } cases[] = {
      {"d1:ad2:id20:aaaaaaaaaaaaaaaaaaaae1:q4:ping1:t2:aa1:y1:qe", DHTManager::kRouteDht},
      {std::string("\0\0\0\0", 4) + std::string(12, '\x01'), DHTManager::kRouteTracker},
      {std::string("\0\0\0\x03", 4) + "fail", DHTManager::kRouteTracker},
      {std::string(7, '\0'), DHTManager::kRouteDrop},
      {std::string("\0\0\0\x04", 4) + std::string(12, '\0'), DHTManager::kRouteDrop},
      {std::string("\0\x01\0\0", 4) + std::string(12, '\0'), DHTManager::kRouteDrop},
      {"e", DHTManager::kRouteDrop},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DHTManager::routeDatagram(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()), c.route)
        << c.data.size() << " bytes starting " << int(static_cast<uint8_t>(c.data[0]));
}

// The rows sit on both sides of each step: 4 good with 4 dubious is still 1 and one more dubious
// gives 2, 39 good is 2 and 40 gives 3, and 7 incoming stays at 3 while 8 gives 4. Many dubious
// nodes do not make up for fewer than 4 good ones.
TEST(DhtManagerRules, HealthFollowsTheNodeCounts) {
  struct Case {
    int good, dubious, incoming, health;
  } cases[] = {
      {0, 0, 0, 1}, {3, 100, 0, 1}, {4, 4, 0, 1}, {4, 5, 0, 2},     {39, 0, 0, 2},
      {40, 0, 7, 3}, {40, 0, 8, 4}, {200, 50, 8, 4}, {5, 0, 0, 1}, {9, 0, 0, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DHTManager::healthFromCounts(c.good, c.dubious, c.incoming), c.health)
        << c.good << " good, " << c.dubious << " dubious, " << c.incoming << " incoming";
}

// The second argument is a random fraction from 0 up to but not including 1. Index 7 is the eighth
// node: 1000 + 0.999999 * 2000 is cut to 2999 ms. From index 8 on, 7500 + 0.999999 * 15000 is cut
// to 22499 ms.
TEST(DhtManagerRules, BootstrapPausesAreShortForTheFirstEightNodes) {
  for (int i : {0, 7, 8, 299}) {
    auto low = DHTManager::bootstrapPause(i, 0.0).count();
    auto high = DHTManager::bootstrapPause(i, 0.999999).count();
    if (i <= 7) {
      EXPECT_EQ(low, 1000);
      EXPECT_EQ(high, 2999);
    } else {
      EXPECT_EQ(low, 7500);
      EXPECT_EQ(high, 22499);
    }
  }
}

// A manager on its own loop with its own data folder; the DHT node's sends are
// counted, not sent.
class DhtManagerTest : public ::testing::Test {
 protected:
  // The data folder is set before build() starts a manager, because the node id and saved nodes
  // are taken from it.
  void SetUp() override {
    EngineConfig::getInstance()->setDataDir(data.path());
    base = event_base_new();
  }
  // The manager goes first because it was given base. This also ends it before the members its
  // sendHook uses, sentLock and pinged, which are declared after it and would otherwise be
  // destroyed earlier.
  void TearDown() override {
    manager.reset();
    event_base_free(base);
  }

  DHTManager::Options options() {
    DHTManager::Options o;
    o.dhtPort = 0;
    o.bindLoopback = true;
    o.allowLoopbackNodes = true;
    o.startListener = false;
    // Returns the full length, as a successful sendto would, so the node takes the datagram as
    // sent. Pings are recognised by their bencoded query name; other messages pass uncounted. The
    // lock is needed because the bootstrap sends while the test reads.
    o.sendHook = [this](const void* data, size_t length, const sockaddr* to, socklen_t) -> ssize_t {
      std::lock_guard<std::mutex> guard(sentLock);
      std::string message(static_cast<const char*>(data), length);
      if (message.find("4:ping") != std::string::npos) pinged.push_back(*to);
      return static_cast<ssize_t>(length);
    };
    return o;
  }

  // make_unique constructs the new manager before the assignment destroys an old one, so a test
  // that restarts calls manager.reset() first to keep the two from overlapping.
  void build(DHTManager::Options o) {
    manager = std::make_unique<DHTManager>(base, nullptr, std::move(o), &registry);
    ASSERT_EQ(manager->start(), 0);
  }

  size_t pingCount() {
    std::lock_guard<std::mutex> guard(sentLock);
    return pinged.size();
  }

  test::TempDir data;
  event_base* base = nullptr;
  TorrentRegistry registry;
  std::unique_ptr<DHTManager> manager;
  std::mutex sentLock;
  // A sockaddr is shorter than an IPv6 address structure, so for IPv6 entries only sa_family can
  // be relied on.
  std::vector<sockaddr> pinged;
};

std::string packedNodes4(int count) {
  std::string nodes;
  for (int i = 0; i < count; ++i) {
    uint32_t address = htonl(0x7F000000u | static_cast<uint32_t>(0x010000 + i));  // 127.1.x.y
    uint16_t port = htons(static_cast<uint16_t>(20000 + i));
    nodes.append(reinterpret_cast<const char*>(&address), 4);
    nodes.append(reinterpret_cast<const char*>(&port), 2);
  }
  return nodes;
}

TEST_F(DhtManagerTest, BootstrapPingsEverySavedNodeWithItsPausesAndKeepsThemSaved) {
  uint8_t id[20];
  memset(id, 0x5A, sizeof id);
  std::string nodes = packedNodes4(300);
  // Has to be stored before build(), which starts the manager that reads it. The empty last
  // argument means no IPv6 nodes.
  ASSERT_EQ(db_save_dht_state(id, nodes, ""), 0);

  std::vector<milliseconds> pauses;
  std::mutex pauseLock;
  DHTManager::Options o = options();
  o.openIpv6 = false;
  // Records the time and returns at once. Really waiting would take at least 8 * 1 s + 292 * 7.5 s
  // = 2198 s for the 300 entries.
  o.pause = [&](milliseconds time) {
    std::lock_guard<std::mutex> guard(pauseLock);
    pauses.push_back(time);
    return true;
  };
  std::atomic<int64_t> now{1000000};
  // The clock stands still, so all 300 pings fall into one second and only the first may save.
  o.clock = [&] { return now.load(); };
  build(o);
  // The checks below read pauses without pauseLock, so the bootstrap has to be over first.
  manager->waitForBootstrap();

  EXPECT_EQ(memcmp(manager->getNodeId(), id, 20), 0) << "the saved node id is used";
  // No node answers, so the IPv4 health stays 1: every entry is pinged, and there
  // is one pause per entry whether or not a ping went out.
  EXPECT_EQ(pingCount(), 300u);
  ASSERT_EQ(pauses.size(), 300u);
  for (size_t i = 0; i < pauses.size(); ++i) {
    if (i <= 7) {
      EXPECT_GE(pauses[i].count(), 1000);
      EXPECT_LT(pauses[i].count(), 3000);
    } else {
      EXPECT_GE(pauses[i].count(), 7500);
      EXPECT_LT(pauses[i].count(), 22500);
    }
  }
  // The pings of one second saved once; the table was empty then, and the saved
  // nodes survived that save.
  EXPECT_EQ(manager->savesDone(), 1);
  uint8_t loaded[20];
  std::string nodesBack, nodes6Back;
  ASSERT_EQ(db_load_dht_state(loaded, &nodesBack, &nodes6Back), 1);
  EXPECT_EQ(nodesBack, nodes);
  EXPECT_EQ(memcmp(loaded, id, 20), 0);
}

// The advances add up: IPv4 saves at 2000000, is refused at 2000004 and saves again at 2000005,
// exactly 5 s after its last save. IPv6 keeps its own time, so it saves in the same second as
// IPv4. A ping returns 1 when it saved and 0 when it did not.
TEST_F(DhtManagerTest, EachFamilySavesAtMostOnceEveryFiveSeconds) {
  std::atomic<int64_t> now{2000000};
  DHTManager::Options o = options();
  o.clock = [&] { return now.load(); };
  build(o);
  uint8_t loopback6[16] = {};
  loopback6[15] = 1;
  uint32_t loopback4 = htonl(INADDR_LOOPBACK);
  struct Step {
    const char* what;
    int advance;
    int family;
    int saved;
  } steps[] = {
      {"first IPv4 ping", 0, AF_INET, 1},      {"second IPv4 ping, same second", 0, AF_INET, 0},
      {"IPv6 ping, same second", 0, AF_INET6, 1}, {"IPv4 ping 4 s later", 4, AF_INET, 0},
      {"IPv4 ping 5 s after its save", 1, AF_INET, 1}, {"IPv6 ping 5 s after its save", 0, AF_INET6, 1},
  };
  int saves = 0;
  for (const Step& s : steps) {
    now += s.advance;
    int result = s.family == AF_INET ? manager->pingNodeV4(loopback4, 6881, false)
                                     : manager->pingNodeV6(loopback6, 6881, false);
    EXPECT_EQ(result, s.saved) << s.what;
    saves += s.saved;
    EXPECT_EQ(manager->savesDone(), saves) << s.what;
  }
  EXPECT_EQ(pingCount(), 6u) << "every ping is sent, saved or not";
  // Only when poor: a family whose health is 1 still pings.
  EXPECT_EQ(manager->pingNodeV4(loopback4, 6881, true), 0);
  EXPECT_EQ(pingCount(), 7u);
}

TEST_F(DhtManagerTest, ARestartTakesTheNodeIdAndNodesBackFromTheTable) {
  build(options());
  // Copied, because getNodeId() points to memory the manager need not outlive, and it is destroyed
  // two lines below.
  std::vector<uint8_t> firstId(manager->getNodeId(), manager->getNodeId() + 20);
  // The result 1 means this ping saved the state. No node has answered by then, so the id is
  // stored with no nodes, and the restart finds nothing to pause for.
  ASSERT_EQ(manager->pingNodeV4(htonl(INADDR_LOOPBACK), 6881, false), 1);
  manager.reset();

  DHTManager::Options o = options();
  std::atomic<int> pauses{0};
  o.pause = [&](milliseconds) {
    ++pauses;
    return true;
  };
  build(o);
  manager->waitForBootstrap();
  EXPECT_EQ(std::vector<uint8_t>(manager->getNodeId(), manager->getNodeId() + 20), firstId);
  EXPECT_EQ(pauses.load(), 0) << "nothing was saved to bootstrap from";

  // A fresh data folder: a fresh random id.
  manager.reset();
  test::TempDir other;
  EngineConfig::getInstance()->setDataDir(other.path());
  build(options());
  EXPECT_NE(std::vector<uint8_t>(manager->getNodeId(), manager->getNodeId() + 20), firstId);
}

TEST_F(DhtManagerTest, BootstrapNodesFromTheSettingsArePingedAndDestructionEndsThePauses) {
  DHTManager::Options o = options();
  // Only the first two entries yield a ping: the third is no address and the last has no port.
  o.bootstrapNodes = {"127.0.0.5:7000", "[::1]:7001", "not a node", "127.0.0.6"};
  // The real pause (a wait on the stop signal): destruction ends it at once.
  build(o);
  ASSERT_TRUE(test::waitFor([&] { return pingCount() == 2; }, milliseconds(5000)));
  EXPECT_TRUE(manager->bootstrapRunning());
  auto before = std::chrono::steady_clock::now();
  manager.reset();
  // The limit lies below the shortest bootstrap pause of 1000 ms, so it tells an interrupted wait
  // from a whole one. After the reset nothing sends any more, and pinged is read without its lock.
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(900));
  ASSERT_EQ(pinged.size(), 2u);
  EXPECT_EQ(pinged[0].sa_family, AF_INET);
  EXPECT_EQ(pinged[1].sa_family, AF_INET6);
}

TEST_F(DhtManagerTest, CompactPeersReachTheTorrentOnce) {
  TorrentDownloadTask task(1, "t", data.path(), data.file("none.torrent"), {0}, "");
  // Two 6-byte entries and one stray byte, which is ignored. The ports are big-endian: 0x1AE1 is
  // 6881 and 0x1AE2 is 6882.
  const uint8_t peers[13] = {127, 0, 0, 2, 0x1A, 0xE1, 127, 0, 0, 3, 0x1A, 0xE2, 9};
  EXPECT_EQ(DHTManager::addCompactPeers(&task, AF_INET, peers, sizeof peers), 2);
  ASSERT_EQ(task.getResources().size(), 2u);
  EXPECT_EQ(task.getResources()[0]->host, "127.0.0.2");
  EXPECT_EQ(task.getResources()[0]->port, 6881);
  EXPECT_EQ(task.getResources()[1]->host, "127.0.0.3");
  EXPECT_EQ(task.getResources()[1]->type, RESOURCE_TYPE_BITTORRENT);
  // Length 12 passes the same two entries without the stray byte; the return value counts only
  // peers that are new to the task.
  EXPECT_EQ(DHTManager::addCompactPeers(&task, AF_INET, peers, 12), 0) << "known peers are not added twice";

  uint8_t peer6[18] = {};
  peer6[15] = 1;
  peer6[16] = 0x1A;
  peer6[17] = 0xE3;
  // An IPv6 entry takes 18 bytes, 16 of address and 2 of port, so 17 bytes hold no whole entry and
  // add nothing.
  EXPECT_EQ(DHTManager::addCompactPeers(&task, AF_INET6, peer6, 17), 0);
  EXPECT_EQ(DHTManager::addCompactPeers(&task, AF_INET6, peer6, 18), 1);
  const DownloadResource* six = task.getResources().back();
  EXPECT_EQ(six->host, "::1");
  EXPECT_TRUE(six->isIPv6);
  EXPECT_EQ(six->port, 6883);
}

}  // namespace
}  // namespace nimbrel
