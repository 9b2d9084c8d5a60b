// Downloads from a libtorrent seeder, and uploads to a libtorrent leecher.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/common/piece_bitfield.h"
#include "engine/common/torrent_info.h"
#include "engine/download/download_local_server.h"
#include "tests/engine/bittorrent/raw_peer.h"
#include "tests/engine/download/http_test_client.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"

namespace nimbrel {
namespace {

using TorrentSwarmTest = test::TorrentPeersTest;

// One task is carried through the whole test: it downloads, then plays a file over HTTP, then
// takes in a new peer after completing, so it is removed only at the end.
TEST_F(TorrentSwarmTest, MultiFileTorrentDownloadsFromALibtorrentSeeder) {
  test::MultiFileFixture fixture;
  ASSERT_TRUE(fixture.ok);
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();

  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0, 1, 2, 3});
  ASSERT_EQ(test::addPeer(id, seeder.host(), seeder.port()), 0);
  ASSERT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE) << seeder.output();
  EXPECT_TRUE(fixture.matches(downloads.path()));
  TaskStatus status;
  ASSERT_EQ(manager->getTaskStatus(id, &status), 0);
  EXPECT_EQ(status.totalLength, 400001u);
  EXPECT_EQ(status.completedLength, 400001u);
  // The index is looked up by file name, so the test does not depend on the order of files in the
  // metainfo. If no file matched, -1 would go into the play request.
  int fileA = -1;
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    EXPECT_EQ(bitfield_is_complete(task->getBitfield()), 1);
    EXPECT_EQ(task->getLeftBytes(), 0u);
    // Only a lower bound, unlike the exact lengths above: bytes received more than once would not
    // fail the test.
    EXPECT_GE(task->getDownloadedBytes(), 400001u);
    for (const TorrentInfoFile& file : task->getTorrentInfo()->files)
      if (file.path.back() == "a.bin") fileA = file.index;
  });
  // The local server plays a file of the torrent and lists its peer connections.
  std::string server = "http://127.0.0.1:" + std::to_string(manager->getLocalServer()->getHttpPort());
  test::HttpAnswer played =
      test::curlGet(server + "/play?id=" + std::to_string(id) + "&index=" + std::to_string(fileA), {});
  EXPECT_EQ(played.status, 200);
  EXPECT_EQ(played.body, test::readFile(fixture.data + "/multi/a.bin"));
  // Done with the seeder, this side closed that connection; a stand-in joins.
  test::RawPeer visitor;
  uint8_t infoHash[20];
  // The hash is copied out inside the callback, so the task pointer is not used after it returns.
  test::withTorrent(id, [&](TorrentDownloadTask* task) { memcpy(infoHash, task->getInfoHash(), 20); });
  std::string handshake, bitfield;
  ASSERT_TRUE(visitor.connect("127.0.0.1", test::listenerPort(), "127.0.0.9"));
  ASSERT_TRUE(visitor.send(test::RawPeer::handshake(infoHash)));
  ASSERT_TRUE(visitor.read(kHandshakeLength, &handshake));
  // Reading the handshake and the bitfield first makes sure the engine has answered this peer.
  // Asked sooner, the page could lack the connection or show it before its handshake.
  ASSERT_TRUE(visitor.waitForMessage(PEER_BITFIELD, &bitfield));
  test::HttpAnswer info = test::curlGet(server + "/down_info?id=" + std::to_string(id), {});
  EXPECT_EQ(info.status, 200);
  // A search from position 0 that must return 0 is a prefix test, so the rest of the page is free
  // to vary. "conn:1" also requires the seeder's connection to be gone from the list.
  EXPECT_EQ(info.body.rfind("conn:1</br>\tip:127.0.0.9\tisConnected:0\tisClosed:0\tis_handshake:1", 0), 0u)
      << info.body;
  manager->removeTask(id);
}

// The completed task is kept, not removed, because it is what serves the leecher in the second
// half.
TEST_F(TorrentSwarmTest, ALibtorrentLeecherDownloadsTheTorrentFromThisClient) {
  test::MultiFileFixture fixture;
  ASSERT_TRUE(fixture.ok);
  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0, 1, 2, 3});
  {
    test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
    ASSERT_TRUE(seeder.waitReady()) << seeder.output();
    ASSERT_EQ(test::addPeer(id, seeder.host(), seeder.port()), 0);
    ASSERT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE);
  }  // the seeder is gone: only this client has the data now

  test::TempDir leeched;
  test::LibtorrentPeer::Options options;
  options.torrent = fixture.torrent;
  options.save = leeched.path();
  options.host = "127.0.0.3";
  // The leecher dials this client, so the upload runs over an incoming connection; the task is
  // never told the leecher's address.
  options.connect = {"127.0.0.1:" + std::to_string(test::listenerPort())};
  options.exitWhenDone = true;
  test::LibtorrentPeer leecher(options);
  ASSERT_TRUE(leecher.waitForLine("done")) << leecher.output();
  // The leecher's files are expected in a "multi" folder below its save path, while this client's
  // own download is compared directly in its download folder.
  EXPECT_TRUE(fixture.matches(leeched.path() + "/multi"));
  uint64_t uploaded = 0;
  test::withTorrent(id, [&](TorrentDownloadTask* task) { uploaded = task->getUploadedBytes(); });
  EXPECT_GE(uploaded, 400001u);
  manager->removeTask(id);
}

}  // namespace
}  // namespace nimbrel
