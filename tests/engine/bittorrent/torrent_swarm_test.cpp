// Downloads from real BitTorrent peers on loopback: libtorrent and aria2c seeders,
// and a libtorrent leecher that downloads from this client.
#include <gtest/gtest.h>

#include "engine/common/torrent_info.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"

namespace nimbrel {
namespace {

class TorrentSwarmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::configureEngineOnce(); }

  int addTorrent(const std::string& torrent, const std::string& folder, std::vector<int> files) {
    int id = manager->addTorrentTask(torrent, "fixture", folder, std::move(files), "");
    manager->startTask(id);
    return id;
  }

  EngineManager* manager = EngineManager::getInstance();
};

TEST_F(TorrentSwarmTest, MultiFileTorrentDownloadsFromALibtorrentSeeder) {
  test::MultiFileFixture fixture;
  ASSERT_TRUE(fixture.ok);
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.process().output();

  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0, 1, 2, 3});
  ASSERT_EQ(test::addPeer(id, seeder.host(), seeder.port()), 0);
  ASSERT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE) << seeder.process().output();
  EXPECT_TRUE(fixture.matches(downloads.path()));
  TaskStatus status;
  ASSERT_EQ(manager->getTaskStatus(id, &status), 0);
  EXPECT_EQ(status.totalLength, 400001u);
  EXPECT_EQ(status.completedLength, 400001u);
  manager->removeTask(id);
}

}  // namespace
}  // namespace nimbrel
