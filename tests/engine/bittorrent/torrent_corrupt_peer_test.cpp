// A peer that sends a corrupted block: the piece fails its check and is fetched
// again from an honest libtorrent seeder.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/common/piece_bitfield.h"
#include "tests/engine/bittorrent/stand_in_seeder.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"

namespace nimbrel {
namespace {

class TorrentSwarmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::configureEngineOnce(); }
  // Removals posted by a test have run before the next test (or the process's end).
  void TearDown() override { test::onLoop([] {}); }

  int addTorrent(const std::string& torrent, const std::string& folder, std::vector<int> files) {
    int id = manager->addTorrentTask(torrent, "fixture", folder, std::move(files), "");
    manager->startTask(id);
    return id;
  }

  EngineManager* manager = EngineManager::getInstance();
};

TEST_F(TorrentSwarmTest, ACorruptedBlockIsFetchedAgainAndNeverCountsAsDone) {
  test::SingleFileFixture fixture(1000000, 16);  // 16 pieces of 64 KiB
  ASSERT_TRUE(fixture.ok);
  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0});
  uint8_t infoHash[20];
  test::withTorrent(id, [&](TorrentDownloadTask* task) { memcpy(infoHash, task->getInfoHash(), 20); });

  // A stand-in that has only piece 3 and sends its second block wrong, every time.
  test::StandInSeeder::Options liar;
  liar.content = test::readFile(fixture.file);
  liar.pieceLength = 65536;
  liar.pieces.assign(16, false);
  liar.pieces[3] = true;
  liar.infoHash = infoHash;
  liar.corruptPiece = 3;
  liar.corruptBegin = 16384;
  test::StandInSeeder standIn(liar);
  ASSERT_TRUE(standIn.listening());
  ASSERT_EQ(test::addPeer(id, "127.0.0.7", standIn.port()), 0);
  auto hashFailures = [&] {
    int failures = 0;
    test::withTorrent(id, [&](TorrentDownloadTask* task) { failures = task->getHashFailures(); });
    return failures;
  };
  ASSERT_TRUE(test::waitFor([&] { return hashFailures() >= 1; }));
  EXPECT_GE(standIn.corruptedSent(), 1);

  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.process().output();
  ASSERT_EQ(test::addPeer(id, seeder.host(), seeder.port()), 0);
  // Whenever the task says complete, the file is right.
  std::string expected = test::sha1OfFile(fixture.file);
  bool rightWhenComplete = false;
  ASSERT_TRUE(test::waitFor([&] {
    TaskStatus status;
    if (manager->getTaskStatus(id, &status) != 0 || status.state != TASK_STATE_COMPLETE) return false;
    rightWhenComplete = test::sha1OfFile(downloads.file("file.bin")) == expected;
    return true;
  }, std::chrono::seconds(60)));
  EXPECT_TRUE(rightWhenComplete);
  test::withTorrent(id, [](TorrentDownloadTask* task) { EXPECT_EQ(bitfield_is_complete(task->getBitfield()), 1); });
  manager->removeTask(id);
}

}  // namespace
}  // namespace nimbrel
