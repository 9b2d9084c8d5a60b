// Bytes that do not match the metainfo: a peer that sends a corrupted block, a
// file changed on disk between two runs, a file cut after its state was saved.
// Every piece is checked after it reached the disk and before anyone hears of it,
// and a saved state counts only pieces flushed to the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "engine/common/piece_bitfield.h"
#include "engine/common/state_tables.h"
#include "tests/engine/bittorrent/raw_peer.h"
#include "tests/engine/bittorrent/stand_in_seeder.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"

namespace nimbrel {
namespace {

using TorrentBadDataTest = test::TorrentPeersTest;

TEST_F(TorrentBadDataTest, ACorruptedBlockIsFetchedAgainAndNeverCountsAsDone) {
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
  // The liar is the only source of piece 3: it is asked again until it is dropped,
  // and its address is refused from then on, whatever the port.
  ASSERT_TRUE(test::waitFor([&] { return hashFailures() >= TorrentDownloadTask::kBadPiecesBeforeBan; }));
  EXPECT_GE(standIn.corruptedSent(), TorrentDownloadTask::kBadPiecesBeforeBan);
  EXPECT_EQ(test::addPeer(id, "127.0.0.7", standIn.port() + 1), -1);
  EXPECT_EQ(test::addPeer(id, "127.0.0.8", standIn.port() + 1), 0);  // another address is welcome

  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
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

TEST_F(TorrentBadDataTest, HaveIsSentOnlyForPiecesOnDiskAndMatching) {
  test::SingleFileFixture fixture(1000000, 16);  // 16 pieces of 64 KiB
  ASSERT_TRUE(fixture.ok);
  std::string content = test::readFile(fixture.file);
  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0});
  uint8_t infoHash[20];
  test::withTorrent(id, [&](TorrentDownloadTask* task) { memcpy(infoHash, task->getInfoHash(), 20); });
  // A peer that listens to this client while it downloads.
  test::RawPeer watcher;
  std::string handshake, bitfield;
  ASSERT_TRUE(watcher.connect("127.0.0.1", test::listenerPort(), "127.0.0.9"));
  ASSERT_TRUE(watcher.send(test::RawPeer::handshake(infoHash)));
  ASSERT_TRUE(watcher.read(kHandshakeLength, &handshake));
  ASSERT_TRUE(watcher.waitForMessage(PEER_BITFIELD, &bitfield));
  EXPECT_EQ(bitfield, std::string(2, '\0'));

  test::LibtorrentPeer::Options options = test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2");
  options.uploadLimit = 2 * 1000 * 1000;
  test::LibtorrentPeer seeder(options);
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  ASSERT_EQ(test::addPeer(id, seeder.host(), seeder.port()), 0);
  std::set<uint32_t> announced;
  std::string payload;
  while (announced.size() < 16 && watcher.waitForMessage(PEER_HAVE, &payload)) {
    uint32_t piece = read_u32_be(reinterpret_cast<const uint8_t*>(payload.data()));
    // When the have goes out, the piece is in the file, right.
    std::string onDisk = test::readFile(downloads.file("file.bin"));
    size_t length = std::min<size_t>(65536, content.size() - piece * 65536);
    ASSERT_GE(onDisk.size(), piece * 65536 + length);
    EXPECT_EQ(onDisk.compare(piece * 65536, length, content, piece * 65536, length), 0) << piece;
    announced.insert(piece);
  }
  EXPECT_EQ(announced.size(), 16u);
  EXPECT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE);
  manager->removeTask(id);
}

TEST_F(TorrentBadDataTest, AFileChangedOnDiskIsCheckedAndMendedOnTheNextRun) {
  test::SingleFileFixture fixture(1000000, 16);
  ASSERT_TRUE(fixture.ok);
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  test::TempDir downloads;
  int first = addTorrent(fixture.torrent, downloads.path(), {0});
  ASSERT_EQ(test::addPeer(first, seeder.host(), seeder.port()), 0);
  ASSERT_EQ(test::waitForTorrentEnd(first), TASK_STATE_COMPLETE);
  manager->removeTask(first);
  test::onLoop([] {});

  // Between two runs a piece of the file changes; its saved state still says done.
  std::string path = downloads.file("file.bin");
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(5 * 65536 + 100);
    file.write("changed!", 8);
  }
  int second = addTorrent(fixture.torrent, downloads.path(), {0});
  auto failures = [&] {
    int count = 0;
    test::withTorrent(second, [&](TorrentDownloadTask* task) { count = task->getHashFailures(); });
    return count;
  };
  ASSERT_TRUE(test::waitFor([&] { return failures() >= 1; }));
  ASSERT_EQ(test::addPeer(second, seeder.host(), seeder.port()), 0);
  ASSERT_EQ(test::waitForTorrentEnd(second), TASK_STATE_COMPLETE);
  EXPECT_EQ(test::sha1OfFile(path), test::sha1OfFile(fixture.file));
  EXPECT_EQ(failures(), 1);
  manager->removeTask(second);
}

// What a crash would leave of each file (by inode): its bytes when it was last
// flushed to the disk.
std::mutex durableMutex;
std::map<ino_t, std::string> durableBytes;

int recordingSync(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return -1;
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  if (pread(fd, &bytes[0], bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return -1;
  {
    std::lock_guard<std::mutex> lock(durableMutex);
    durableBytes[info.st_ino] = std::move(bytes);
  }
  return ::fdatasync(fd);
}

TEST_F(TorrentBadDataTest, ASavedStateCountsOnlyFlushedPiecesAndACutFileIsCheckedAgain) {
  test::SingleFileFixture fixture(1000000, 16);
  ASSERT_TRUE(fixture.ok);
  std::string content = test::readFile(fixture.file);
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  DownloadTask::setFileSync(recordingSync);
  test::TempDir downloads;
  std::string path = downloads.file("file.bin");
  int first = addTorrent(fixture.torrent, downloads.path(), {0});
  ASSERT_EQ(test::addPeer(first, seeder.host(), seeder.port()), 0);
  ASSERT_EQ(test::waitForTorrentEnd(first), TASK_STATE_COMPLETE);
  manager->removeTask(first);
  test::onLoop([] {});
  DownloadTask::waitForSavedStates();

  // Every piece the saved state counts is in what was flushed.
  SavedPieceState saved;
  ASSERT_EQ(db_load_piece_state(&saved, path, EngineConfig::getInstance()->getDatabasePath()), 1);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  std::string durable;
  {
    std::lock_guard<std::mutex> lock(durableMutex);
    durable = durableBytes[info.st_ino];
  }
  int counted = 0;
  for (size_t piece = 0; piece * 16384 < content.size(); ++piece) {
    if (!(static_cast<uint8_t>(saved.bits[piece / 8]) & (0x80 >> (piece % 8)))) continue;
    counted += 1;
    size_t start = piece * 16384, length = std::min<size_t>(16384, content.size() - start);
    ASSERT_GE(durable.size(), start + length) << "piece " << piece << " is counted but was never flushed";
    EXPECT_EQ(durable.compare(start, length, content, start, length), 0) << "piece " << piece;
  }
  EXPECT_EQ(counted, 62);

  // The file loses its tail after the state was saved: the pieces past the cut are
  // fetched again, the others checked again, and the file ends up whole.
  ASSERT_EQ(truncate(path.c_str(), 300000), 0);
  int second = addTorrent(fixture.torrent, downloads.path(), {0});
  ASSERT_EQ(test::addPeer(second, seeder.host(), seeder.port()), 0);
  ASSERT_EQ(test::waitForTorrentEnd(second), TASK_STATE_COMPLETE);
  EXPECT_EQ(test::sha1OfFile(path), test::sha1OfFile(fixture.file));
  test::withTorrent(second, [](TorrentDownloadTask* task) { EXPECT_EQ(task->getHashFailures(), 0); });
  manager->removeTask(second);
  test::onLoop([] {});
  DownloadTask::waitForSavedStates();
  DownloadTask::setFileSync(nullptr);
}

}  // namespace
}  // namespace nimbrel
