// A torrent without trackers finds its seeder through the DHT: a private DHT of
// libtorrent nodes on 127.0.0.x (dht_swarm.py) seeds DHT_NODE, a libtorrent
// seeder announces itself there only, and the engine's DHT manager bootstraps,
// announces the torrent and hands the peer it finds to the torrent. A second
// manager started on the same data folder comes back with the node id and nodes.
#include <arpa/inet.h>
#include <event2/event.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include "engine/bittorrent/dht_manager.h"
#include "engine/bittorrent/torrent_registry.h"
#include "engine/common/engine_clock.h"
#include "engine/common/engine_config.h"
#include "engine/common/state_tables.h"
#include "engine/common/torrent_info.h"
#include "engine/common/utils.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"
#include "tests/support/line_process.h"

namespace nimbrel {
namespace {

using std::chrono::milliseconds;
using DhtTorrentTest = test::TorrentPeersTest;

constexpr int kSwarmSize = 12;

std::string packEndpoints(const std::vector<std::string>& endpoints) {
  std::string packed;
  for (const std::string& endpoint : endpoints) {
    size_t colon = endpoint.rfind(':');
    in_addr address{};
    inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &address);
    uint16_t port = htons(static_cast<uint16_t>(std::stoi(endpoint.substr(colon + 1))));
    packed.append(reinterpret_cast<const char*>(&address), 4);
    packed.append(reinterpret_cast<const char*>(&port), 2);
  }
  return packed;
}

TEST_F(DhtTorrentTest, ATorrentWithoutTrackersDownloadsFromADhtOnlySeederAndTheNodesComeBack) {
  test::LineProcess swarm({"/usr/bin/python3", test::sourceDir() + "/tests/engine/bittorrent/dht_swarm.py",
                           "--count", std::to_string(kSwarmSize), "--base-ip", "110", "--time", "220"});
  ASSERT_TRUE(swarm.running());
  std::string line;
  ASSERT_TRUE(swarm.readLine(&line, milliseconds(20000))) << "the libtorrent swarm did not start";
  ASSERT_EQ(line.compare(0, 6, "NODES "), 0) << line;
  std::vector<std::string> endpoints;
  std::stringstream list(line.substr(6));
  for (std::string item; std::getline(list, item, ',');) endpoints.push_back(item);
  ASSERT_EQ(endpoints.size(), static_cast<size_t>(kSwarmSize));

  // The engine starts its DHT from DHT_NODE only: the swarm is what it saved.
  EngineConfig::getInstance()->dhtPort = 0;
  uint8_t seededId[20];
  ASSERT_EQ(dht_fill_random(seededId, sizeof seededId), 0);
  ASSERT_EQ(db_save_dht_state(seededId, packEndpoints(endpoints), ""), 0);

  test::MultiFileFixture fixture;
  ASSERT_TRUE(fixture.ok);
  std::string hash = test::infoHashHex(fixture.torrent);
  ASSERT_EQ(hash.size(), 40u);
  uint8_t rawHash[20];
  for (int i = 0; i < 20; ++i) rawHash[i] = static_cast<uint8_t>(std::stoi(hash.substr(i * 2, 2), nullptr, 16));

  // The torrent looks before anyone seeds it: its first search finds nobody, and it
  // must look again by itself (not 25 minutes later).
  // Set on the loop, which reads it.
  test::onLoop([] { EngineConfig::getInstance()->dhtEmptySearchRetrySeconds = 3; });
  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0, 1, 2, 3});
  DHTManager* dht = nullptr;
  test::onLoop([&] { dht = DHTManager::existingInstance(); });
  ASSERT_NE(dht, nullptr);
  EXPECT_EQ(memcmp(dht->getNodeId(), seededId, 20), 0);
  auto emptySearches = [&] {
    int count = 0;
    test::onLoop([&] { count = dht->emptySearches(rawHash); });
    return count;
  };
  ASSERT_TRUE(test::waitFor([&] { return emptySearches() >= 1; }, milliseconds(90000)))
      << "no search for the torrent ended";

  test::LibtorrentPeer::Options seederOptions =
      test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.122");
  seederOptions.dhtNodes = {endpoints[0], endpoints[5]};
  test::LibtorrentPeer seeder(seederOptions);
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  // The seeder can be found on the DHT now.
  std::string seederEndpoint = "127.0.0.122:" + std::to_string(seeder.port());
  bool findable = false;
  auto lookupDeadline = std::chrono::steady_clock::now() + milliseconds(40000);
  while (!findable && std::chrono::steady_clock::now() < lookupDeadline) {
    swarm.writeLine("get_peers " + hash);
    auto until = std::chrono::steady_clock::now() + milliseconds(1500);
    while (std::chrono::steady_clock::now() < until && !findable)
      if (swarm.readLine(&line, milliseconds(200)) && line.find("PEERS " + hash) == 0 &&
          line.find(seederEndpoint) != std::string::npos)
        findable = true;
  }
  ASSERT_TRUE(findable) << "the seeder's DHT announce never reached the swarm\n" << seeder.output();

  // The product searches again by itself, soon (without the retry, the next search
  // would come 25 minutes later; the seeder may still find us through our announce
  // and connect in, so completing alone proves nothing here).
  EXPECT_TRUE(test::waitFor(
      [&] {
        int started = 0;
        test::onLoop([&] { started = dht->searchesStarted(rawHash); });
        return started >= 2;
      },
      milliseconds(30000)))
      << "the torrent did not search again after a search that found nobody";
  int state = test::waitForTorrentEnd(id, std::chrono::seconds(75));
  DhtHealth health;
  dht->getDhtHealth(health);
  ASSERT_EQ(state, TASK_STATE_COMPLETE) << "DHT health " << health.health << ", " << health.count << " nodes\n"
                                        << seeder.output();
  EXPECT_TRUE(fixture.matches(downloads.path()));
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    bool fromDht = false;
    for (const DownloadResource* r : task->getResources()) fromDht |= r->host == "127.0.0.122";
    EXPECT_TRUE(fromDht);
  });
  // Once a search finds the seeder, the next one waits 1500 to 1679 s (a search that
  // ended empty just before may still bring one more soon).
  EXPECT_TRUE(test::waitFor(
      [&] {
        bool normal = false;
        test::withTorrent(id, [&](TorrentDownloadTask* task) {
          normal = task->getDhtAnnounceTime4() >= static_cast<uint32_t>(now_us() / 1000000 + 1400);
        });
        return normal;
      },
      milliseconds(30000)));

  // DHT_NODE is saved by pings, at most once per 5 s: wait for a save made with
  // the table filled, then start a second manager on the same data folder.
  ASSERT_TRUE(test::waitFor([&] { return dht->savesDone() >= 2; }, milliseconds(30000)));
  manager->removeTask(id);

  event_base* base = event_base_new();
  TorrentRegistry registry;
  DHTManager::Options options;
  options.dhtPort = 0;
  options.bindLoopback = true;
  options.allowLoopbackNodes = true;
  options.startListener = false;
  options.openIpv6 = false;
  // Short bootstrap pauses (the pause seam); the rules of their length are tested
  // on their own.
  options.pause = [](milliseconds) {
    std::this_thread::sleep_for(milliseconds(50));
    return true;
  };
  auto restarted = std::make_unique<DHTManager>(base, nullptr, options, &registry);
  ASSERT_EQ(restarted->start(), 0);
  EXPECT_EQ(memcmp(restarted->getNodeId(), seededId, 20), 0);
  std::atomic<bool> running{true};
  std::thread loop([&] {
    while (running) event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK), std::this_thread::sleep_for(milliseconds(2));
  });
  DhtHealth back;
  bool rejoined = test::waitFor(
      [&] {
        restarted->getDhtHealth(back);
        return back.health >= 2;
      },
      milliseconds(30000));
  running = false;
  loop.join();
  restarted.reset();
  event_base_free(base);
  EXPECT_TRUE(rejoined) << "the restarted node knows " << back.count << " nodes";
  swarm.writeLine("quit");
}

}  // namespace
}  // namespace nimbrel
