// One file from two seeders at once: libtorrent and aria2c.
#include <gtest/gtest.h>

#include <set>

#include "engine/download/download_resource.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"

namespace nimbrel {
namespace {

using TorrentTwoSeedersTest = test::TorrentPeersTest;

TEST_F(TorrentTwoSeedersTest, LargeFileDownloadsFromALibtorrentAndAnAria2Seeder) {
  test::SingleFileFixture fixture(100 * 1000 * 1000, 20);
  ASSERT_TRUE(fixture.ok);
  // Both seeders are held back, so that neither can serve the whole file alone
  // before the other one has started.
  test::LibtorrentPeer::Options options = test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2");
  options.uploadLimit = 20 * 1000 * 1000;
  test::LibtorrentPeer libtorrent(options);
  test::Aria2Seeder aria2(fixture.torrent, fixture.data, "127.0.0.8", test::freePortOn("127.0.0.8"), 20 * 1000 * 1000);
  ASSERT_TRUE(libtorrent.waitReady()) << libtorrent.output();
  ASSERT_TRUE(aria2.waitReady());

  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0});
  std::set<std::string> served;
  auto seeders = [&] {
    served.clear();
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      for (const DownloadResource* peer : task->getResources())
        if (peer->delivered) served.insert(peer->host);
    });
    return served;
  };
  // The second seeder joins once the first serves (a busy machine may start either
  // late), with most of the file still to come.
  ASSERT_EQ(test::addPeer(id, libtorrent.host(), libtorrent.port()), 0);
  ASSERT_TRUE(test::waitFor([&] { return seeders().count("127.0.0.2") == 1; }));
  ASSERT_EQ(test::addPeer(id, "127.0.0.8", aria2.port()), 0);
  ASSERT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE);
  EXPECT_EQ(test::sha1OfFile(downloads.file("file.bin")), test::sha1OfFile(fixture.file));
  EXPECT_EQ(seeders(), (std::set<std::string>{"127.0.0.2", "127.0.0.8"}));
  manager->removeTask(id);
}

}  // namespace
}  // namespace nimbrel
