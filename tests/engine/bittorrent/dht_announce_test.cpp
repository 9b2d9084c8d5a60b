// The announce pass of the engine's DHT manager with a DHT that knows no node: a
// running torrent is not searched for, and is tried again 5 to 9 s later; a
// stopped torrent leaves the manager's list.
#include <gtest/gtest.h>

#include <mutex>

#include "engine/bittorrent/dht_manager.h"
#include "engine/common/engine_clock.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"

namespace nimbrel {
namespace {

using std::chrono::milliseconds;
using DhtAnnounceTest = test::TorrentPeersTest;

TEST_F(DhtAnnounceTest, ATorrentIsTriedAgainSoonWhileTheDhtKnowsTooFewNodes) {
  test::SingleFileFixture fixture(40000, 15);
  ASSERT_TRUE(fixture.ok);
  test::TempDir downloads;
  int64_t before = now_us() / 1000000;
  int id = addTorrent(fixture.torrent, downloads.path(), {0});
  uint32_t first = 0;
  int64_t passTime = 0;
  ASSERT_TRUE(test::waitFor(
      [&] {
        test::withTorrent(id, [&](TorrentDownloadTask* task) {
          first = task->getDhtAnnounceTime4();
          passTime = now_us() / 1000000;
        });
        return first != 0;
      },
      milliseconds(10000)));
  // Set by a pass between the start and the last look.
  EXPECT_GE(static_cast<int64_t>(first), before + 5);
  EXPECT_LE(static_cast<int64_t>(first), passTime + 9);
  DHTManager* dht = nullptr;
  test::onLoop([&] { dht = DHTManager::existingInstance(); });
  ASSERT_NE(dht, nullptr);
  DhtHealth health;
  dht->getDhtHealth(health);
  EXPECT_EQ(health.health, 1);
  {
    std::lock_guard<std::mutex> guard(dht->lock());
    EXPECT_EQ(dht->node().searchCount(), 0) << "a poor table starts no search";
  }
  uint8_t hash[20];
  test::withTorrent(id, [&](TorrentDownloadTask* task) { memcpy(hash, task->getInfoHash(), 20); });
  TorrentDownloadTask* found = nullptr;
  test::onLoop([&] { found = dht->findTorrentByInfoHash(hash); });
  EXPECT_NE(found, nullptr);
  manager->removeTask(id);
  test::onLoop([] {});
  test::onLoop([&] { found = dht->findTorrentByInfoHash(hash); });
  EXPECT_EQ(found, nullptr);
}

}  // namespace
}  // namespace nimbrel
