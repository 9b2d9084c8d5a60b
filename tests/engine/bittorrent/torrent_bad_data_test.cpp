// Bytes that do not match the metainfo: a peer that sends a corrupted block, a
// file changed on disk between two runs, a file cut after its state was saved.
// Every piece is checked after it reached the disk and before anyone hears of it,
// and a saved state counts only pieces flushed to the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/common/engine_config.h"
#include "engine/common/piece_bitfield.h"
#include "engine/common/state_tables.h"
#include "engine/download/claim_writer.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/download_task.h"
#include "tests/engine/bittorrent/raw_peer.h"
#include "tests/engine/bittorrent/stand_in_seeder.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"
#include "tests/support/held_database.h"
#include "tests/support/memory_watch.h"

namespace nimbrel {
namespace {

using TorrentBadDataTest = test::TorrentPeersTest;

// A stand-in holding only piece 3 of the 16 pieces of 64 KiB in content, which it
// sends wrong from byte corruptBegin of the piece on, every time.
test::StandInSeeder::Options liarOfPiece3(const std::string& content, const uint8_t* infoHash, int corruptBegin) {
  test::StandInSeeder::Options liar;
  liar.content = content;
  liar.pieceLength = 65536;
  liar.pieces.assign(16, false);
  liar.pieces[3] = true;
  liar.infoHash = infoHash;
  liar.corruptPiece = 3;
  liar.corruptBegin = corruptBegin;
  return liar;
}

TEST_F(TorrentBadDataTest, ACorruptedBlockIsFetchedAgainAndNeverCountsAsDone) {
  test::SingleFileFixture fixture(1000000, 16);  // 16 pieces of 64 KiB
  ASSERT_TRUE(fixture.ok);
  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0});
  uint8_t infoHash[20];
  test::withTorrent(id, [&](TorrentDownloadTask* task) { memcpy(infoHash, task->getInfoHash(), 20); });

  // A stand-in that has only piece 3 and sends its second block wrong, every time.
  test::StandInSeeder standIn(liarOfPiece3(test::readFile(fixture.file), infoHash, 16384));
  ASSERT_TRUE(standIn.listening());
  ASSERT_EQ(test::addPeer(id, "127.0.0.7", standIn.port()), 0);
  auto hashFailures = [&] {
    int failures = 0;
    test::withTorrent(id, [&](TorrentDownloadTask* task) { failures = task->getHashFailures(); });
    return failures;
  };
  // The liar is the only source of piece 3: it is asked again until it is dropped,
  // and its address and port are refused from then on; another port of the same
  // host is another peer.
  ASSERT_TRUE(test::waitFor([&] { return hashFailures() >= TorrentDownloadTask::kBadPiecesBeforeBan; }));
  EXPECT_GE(standIn.corruptedSent(), TorrentDownloadTask::kBadPiecesBeforeBan);
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    EXPECT_TRUE(task->isBanned("127.0.0.7", static_cast<uint16_t>(standIn.port())));
    EXPECT_FALSE(task->isBanned("127.0.0.7", static_cast<uint16_t>(standIn.port() + 1)));
  });
  EXPECT_EQ(test::addPeer(id, "127.0.0.7", standIn.port() + 1), 0);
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

TEST_F(TorrentBadDataTest, ShortLivedIncomingPeersLeaveNoEvidenceBehindWhileALiarIsStillBanned) {
  test::SingleFileFixture fixture(1000000, 16);  // 16 pieces of 64 KiB
  ASSERT_TRUE(fixture.ok);
  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0});
  uint8_t infoHash[20];
  ASSERT_TRUE(test::infoHashOf(id, infoHash));
  // Thousands of peers connect in, each from a port of its own, handshake and go,
  // while a liar (the only source of piece 3, sending it wrong) earns its ban.
  const int listener = test::listenerPort();
  std::atomic<int> answered{0};
  std::thread flood([&] {
    const std::string handshake = test::RawPeer::handshake(infoHash);
    for (int i = 0; i < 2000; ++i) {
      test::RawPeer peer;
      if (!peer.connect("127.0.0.1", listener, "127.0.0." + std::to_string(40 + i % 8))) continue;
      std::string theirs;
      if (peer.send(handshake) && peer.read(kHandshakeLength, &theirs, std::chrono::milliseconds(1000))) answered++;
    }
  });
  test::StandInSeeder standIn(liarOfPiece3(test::readFile(fixture.file), infoHash, 0));
  EXPECT_TRUE(standIn.listening());
  EXPECT_EQ(test::addPeer(id, "127.0.0.7", standIn.port()), 0);
  bool banned = test::waitFor([&] {
    bool dropped = false;
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      dropped = task->isBanned("127.0.0.7", static_cast<uint16_t>(standIn.port()));
    });
    return dropped;
  }, std::chrono::seconds(60));
  flood.join();
  EXPECT_TRUE(banned);
  EXPECT_GE(answered.load(), 1000);
  // Once the peers are gone, what is kept about them is bounded: nothing of a peer
  // that sent nothing, and the liar's ban stays.
  size_t kept = 0;
  bool bounded = test::waitFor([&] {
    test::withTorrent(id, [&](TorrentDownloadTask* task) { kept = task->evidencePeerCount(); });
    return kept <= 16;
  }, std::chrono::seconds(10));
  EXPECT_TRUE(bounded) << kept << " peers kept after " << answered.load() << " handshakes";
  // Ids given out for peers that never connect (nothing frees them one by one) are
  // swept at the cap.
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    for (int port = 1; port <= 5000; ++port) (void)task->evidenceIdOf("127.0.1.1", static_cast<uint16_t>(port));
    EXPECT_LE(task->evidencePeerCount(), TorrentDownloadTask::kMaxEvidencePeers);
    EXPECT_TRUE(task->isBanned("127.0.0.7", static_cast<uint16_t>(standIn.port())));
  });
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

// The next run checks the file changed on disk, whether its claim is answered at
// once or only after another program let go of the engine database (its pieces
// cannot be read before: they are checked once the file is there).
TEST_F(TorrentBadDataTest, AFileChangedOnDiskIsCheckedAndMendedOnTheNextRun) {
  test::SingleFileFixture fixture(1000000, 16);
  ASSERT_TRUE(fixture.ok);
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  for (const bool claimAnsweredLate : {false, true}) {
    SCOPED_TRACE(claimAnsweredLate ? "the claim answered late" : "the claim answered at once");
    test::TempDir downloads;
    int first = addTorrent(fixture.torrent, downloads.path(), {0});
    ASSERT_EQ(test::addPeer(first, seeder.host(), seeder.port()), 0);
    ASSERT_EQ(test::waitForTorrentEnd(first), TASK_STATE_COMPLETE);
    manager->removeTask(first);
    test::onLoop([] {});
    // The state saved as the download finished is stored in the background: another
    // run finds it once it was.
    DownloadTask::waitForSavedStates();

    // Between two runs a piece of the file changes; its saved state still says done.
    std::string path = downloads.file("file.bin");
    {
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(5 * 65536 + 100);
      file.write("changed!", 8);
    }
    int second = 0;
    std::shared_ptr<ClaimWriter::Batch> ahead;
    {
      std::unique_ptr<test::HeldDatabase> holder;
      if (claimAnsweredLate) {
        // A claim of a free path waits for the database, and the claims after it
        // wait with it.
        const std::string database = EngineConfig::getInstance()->getDatabasePath();
        holder = std::make_unique<test::HeldDatabase>(database);
        ClaimWriter::Claim claim;
        claim.path = downloads.file("ahead.bin");
        claim.url = "http://127.0.0.1:1/ahead.bin";
        const uint64_t triesBefore = ClaimWriter::instance().busyTries();
        ahead = ClaimWriter::instance().submit(database, {claim});
        ASSERT_TRUE(test::waitFor([&] { return ClaimWriter::instance().busyTries() > triesBefore; }));
      }
      second = addTorrent(fixture.torrent, downloads.path(), {0});
      if (claimAnsweredLate) {
        ASSERT_TRUE(test::waitFor([] { return ClaimWriter::instance().claimsUnanswered() >= 2; }));
        test::onLoop([] {});  // the start's turn, which considers the pieces on disk, has ended
      }
    }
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
    test::onLoop([] {});
    ahead.reset();
    ClaimWriter::instance().waitIdle();
  }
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
  test::SingleFileFixture fixture(1000000, 16);  // 16 pieces of 64 KiB
  ASSERT_TRUE(fixture.ok);
  std::string content = test::readFile(fixture.file);
  DownloadTask::setFileSync(recordingSync);
  test::TempDir downloads;
  std::string path = downloads.file("file.bin");
  // A peer with the first half only: once that is on disk, the download stops and
  // the stop saves its state.
  int first = addTorrent(fixture.torrent, downloads.path(), {0});
  uint8_t infoHash[20];
  ASSERT_TRUE(test::infoHashOf(first, infoHash));
  test::StandInSeeder::Options half;
  half.content = content;
  half.pieceLength = 65536;
  half.pieces.assign(16, false);
  for (int piece = 0; piece < 8; ++piece) half.pieces[static_cast<size_t>(piece)] = true;
  half.infoHash = infoHash;
  half.corruptPiece = UINT32_MAX;  // every block right
  test::StandInSeeder halfSeeder(half);
  ASSERT_TRUE(halfSeeder.listening());
  ASSERT_EQ(test::addPeer(first, "127.0.0.7", halfSeeder.port()), 0);
  ASSERT_TRUE(test::waitFor([&] {
    TaskStatus status;
    return manager->getTaskStatus(first, &status) == 0 && status.completedLength >= 8 * 65536;
  }));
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
  EXPECT_EQ(counted, 32);

  // The file loses its tail after the state was saved: the pieces past the cut are
  // fetched again, the others checked again, and the file ends up whole.
  ASSERT_EQ(truncate(path.c_str(), 300000), 0);
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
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

// A stand-in this client connects to, handshakes and bitfield exchanged, unchoked.
void joinAs(test::RawPeer& peer, int id, const std::string& host, const uint8_t* infoHash, const std::string& bits) {
  ASSERT_TRUE(peer.listen(host));
  ASSERT_EQ(test::addPeer(id, host, peer.port()), 0);
  ASSERT_TRUE(peer.accept());
  std::string handshake;
  ASSERT_TRUE(peer.read(kHandshakeLength, &handshake));
  ASSERT_TRUE(peer.send(test::RawPeer::handshake(infoHash) + test::RawPeer::message(PEER_BITFIELD, bits)));
  ASSERT_TRUE(peer.waitForMessage(PEER_INTERESTED));
}

// The torrent's one piece of two blocks fails with a block of each: `right` sends
// block 0 right and rejects block 1, which `wrong` then sends wrong.
void failWithABlockOfEach(test::RawPeer& right, test::RawPeer& wrong, int id, const std::string& content) {
  ASSERT_TRUE(right.sendMessage(PEER_UNCHOKE));
  std::string block0, block1;
  ASSERT_TRUE(right.waitForMessage(PEER_REQUEST, &block0));
  ASSERT_TRUE(right.waitForMessage(PEER_REQUEST, &block1));
  ASSERT_TRUE(right.sendMessage(PEER_PIECE, block0.substr(0, 8) + content.substr(0, 16384)));
  ASSERT_TRUE(right.sendMessage(PEER_REJECT_REQUEST, block1));
  ASSERT_TRUE(right.sendMessage(PEER_INTERESTED));  // answered once the reject was read
  ASSERT_TRUE(right.waitForMessage(PEER_UNCHOKE));
  ASSERT_TRUE(wrong.sendMessage(PEER_UNCHOKE));
  std::string asked;
  ASSERT_TRUE(wrong.waitForMessage(PEER_REQUEST, &asked));
  ASSERT_EQ(asked, block1);
  ASSERT_TRUE(wrong.sendMessage(PEER_PIECE, asked.substr(0, 8) + std::string(16384, 'x')));
  ASSERT_TRUE(test::waitFor([&] {
    int failures = 0;
    test::withTorrent(id, [&](TorrentDownloadTask* task) { failures = task->getHashFailures(); });
    return failures == 1;
  }));
}

TEST_F(TorrentBadDataTest, APieceWithBlocksOfSeveralPeersIsFetchedAgainFromOneBeforeAnyoneIsStruck) {
  test::SingleFileFixture fixture(32768, 15);  // one piece of two blocks
  ASSERT_TRUE(fixture.ok);
  std::string content = test::readFile(fixture.file);
  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0});
  uint8_t infoHash[20];
  ASSERT_TRUE(test::infoHashOf(id, infoHash));
  test::RawPeer honest, liar;
  joinAs(honest, id, "127.0.0.5", infoHash, std::string(1, '\x80'));
  joinAs(liar, id, "127.0.0.6", infoHash, std::string(1, '\x80'));
  auto strikes = [&](const test::RawPeer& peer, const std::string& host) {
    int count = -1;
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      count = task->strikesOf(task->evidenceIdOf(host, static_cast<uint16_t>(peer.port())));
    });
    return count;
  };
  // The honest peer sends the first block and rejects the second, which the liar
  // then sends wrong: the piece fails with blocks of both.
  failWithABlockOfEach(honest, liar, id, content);
  if (HasFatalFailure()) return;
  // Nobody alone sent the bad copy: nobody is struck yet.
  EXPECT_EQ(strikes(honest, "127.0.0.5"), 0);
  EXPECT_EQ(strikes(liar, "127.0.0.6"), 0);
  // The piece is fetched again, whole, from one of them at a time: the honest one
  // answers right, the liar wrong.
  bool verified = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!verified && std::chrono::steady_clock::now() < deadline) {
    for (test::RawPeer* peer : {&honest, &liar}) {
      uint8_t messageId;
      std::string payload;
      if (!peer->readMessage(&messageId, &payload, std::chrono::milliseconds(50)) || messageId != PEER_REQUEST) continue;
      uint32_t begin = read_u32_be(reinterpret_cast<const uint8_t*>(payload.data()) + 4);
      std::string block = peer == &honest ? content.substr(begin, 16384) : std::string(16384, 'x');
      ASSERT_TRUE(peer->sendMessage(PEER_PIECE, payload.substr(0, 8) + block));
    }
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      verified = task->getPieceCheck(0) == TorrentDownloadTask::PIECE_VERIFIED;
    });
  }
  ASSERT_TRUE(verified);
  // The honest peer is never struck; the liar's block differs from the copy that passed.
  EXPECT_EQ(strikes(honest, "127.0.0.5"), 0);
  EXPECT_GE(strikes(liar, "127.0.0.6"), 1);
  manager->removeTask(id);
}

TEST_F(TorrentBadDataTest, APeerThatChokesWhileFetchingASuspectPieceAloneLetsAnotherFetchIt) {
  test::SingleFileFixture fixture(32768, 15);  // one piece of two blocks
  ASSERT_TRUE(fixture.ok);
  std::string content = test::readFile(fixture.file);
  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0});
  uint8_t infoHash[20];
  ASSERT_TRUE(test::infoHashOf(id, infoHash));
  test::RawPeer first, second;
  joinAs(first, id, "127.0.0.5", infoHash, std::string(1, '\x80'));
  joinAs(second, id, "127.0.0.6", infoHash, std::string(1, '\x80'));
  failWithABlockOfEach(first, second, id, content);
  if (HasFatalFailure()) return;
  // Whichever of them is asked first fetches the piece alone, and chokes this side
  // instead of answering (as a peer rotating its unchokes does).
  test::RawPeer* claimer = nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!claimer && std::chrono::steady_clock::now() < deadline) {
    for (test::RawPeer* peer : {&first, &second}) {
      uint8_t messageId;
      std::string payload;
      if (peer->readMessage(&messageId, &payload, std::chrono::milliseconds(50)) && messageId == PEER_REQUEST) {
        claimer = peer;
        break;
      }
    }
  }
  ASSERT_NE(claimer, nullptr);
  ASSERT_TRUE(claimer->sendMessage(PEER_CHOKE));
  // The other one, unchoking and holding the piece, is asked for it.
  test::RawPeer* other = claimer == &first ? &second : &first;
  std::string request;
  EXPECT_TRUE(other->waitForMessage(PEER_REQUEST, &request, std::chrono::seconds(15)))
      << "a choked peer keeps the piece to itself";
  manager->removeTask(id);
}

TEST_F(TorrentBadDataTest, BytesOnDiskAreNotOfferedForPlayingBeforeTheirPiecePassed) {
  test::SingleFileFixture fixture(1000000, 16);  // 16 pieces of 64 KiB, 4 blocks each
  ASSERT_TRUE(fixture.ok);
  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0});
  uint8_t infoHash[20];
  ASSERT_TRUE(test::infoHashOf(id, infoHash));
  // A peer that has everything and answers the first request with garbage, then
  // nothing more: piece 0 stays incomplete, so it is never checked.
  test::RawPeer liar;
  ASSERT_TRUE(liar.listen("127.0.0.7"));
  ASSERT_EQ(test::addPeer(id, "127.0.0.7", liar.port()), 0);
  ASSERT_TRUE(liar.accept());
  std::string handshake, request;
  ASSERT_TRUE(liar.read(kHandshakeLength, &handshake));
  ASSERT_TRUE(liar.send(test::RawPeer::handshake(infoHash) + test::RawPeer::message(PEER_BITFIELD, std::string(2, '\xFF'))));
  ASSERT_TRUE(liar.waitForMessage(PEER_INTERESTED));
  ASSERT_TRUE(liar.sendMessage(PEER_UNCHOKE));
  ASSERT_TRUE(liar.waitForMessage(PEER_REQUEST, &request));
  ASSERT_EQ(request, test::RawPeer::u32(0) + test::RawPeer::u32(0) + test::RawPeer::u32(16384));
  ASSERT_TRUE(liar.sendMessage(PEER_PIECE, request.substr(0, 8) + std::string(16384, '\x5A')));
  // Once the block is in the file, the file still offers nothing to play from there.
  auto written = [&] {
    bool onDisk = false;
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      DownloadTask* child = task->getSubTask(0);
      DownloadBitfield* picker = child ? child->getDownloadBitfield() : nullptr;
      onDisk = picker && bitfield_get(picker->getWrittenBitfield(), 0) == 1;
    });
    return onDisk;
  };
  ASSERT_TRUE(test::waitFor(written));
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    DownloadResRange range;
    EXPECT_EQ(task->getSubTask(0)->findAvailableRange(0, 65536, &range), 0);
    EXPECT_EQ(task->getPieceCheck(0), TorrentDownloadTask::PIECE_OPEN);
  });
  manager->removeTask(id);
}

// A stranger that connects, claims every piece, never unchokes (so it is asked for
// nothing) and sends wrong blocks of every piece, beside a libtorrent seeder: its
// blocks are dropped without a byte counted or written, it is closed, and the
// download completes with the right bytes.
TEST_F(TorrentBadDataTest, BlocksNobodyAskedForAreDroppedAndTheirSenderClosed) {
  test::SingleFileFixture fixture(4 * 1024 * 1024, 18);  // 16 pieces of 256 KiB
  ASSERT_TRUE(fixture.ok);
  const std::string content = test::readFile(fixture.file);
  test::LibtorrentPeer::Options options = test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2");
  options.uploadLimit = 2 * 1000 * 1000;  // the stranger's blocks come while the seeder's do
  test::LibtorrentPeer seeder(options);
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  test::MemoryWatch memory;
  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0});
  uint8_t infoHash[20];
  ASSERT_TRUE(test::infoHashOf(id, infoHash));

  std::atomic<bool> closed{false};
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread stranger([&] {
    test::RawPeer peer;
    if (!peer.connect("127.0.0.1", test::listenerPort(), "127.0.0.8")) return;
    std::string theirs;
    if (!peer.send(test::RawPeer::handshake(infoHash) +
                   test::RawPeer::message(PEER_BITFIELD, std::string(2, '\xFF'))) ||
        !peer.read(kHandshakeLength, &theirs))
      return;
    for (int round = 0; round < 64 && !stop; ++round) {
      for (uint64_t offset = 0; offset < content.size() && !stop; offset += 16384) {
        std::string block = content.substr(offset, 16384);
        for (char& byte : block) byte = static_cast<char>(~byte);
        if (!peer.sendMessage(PEER_PIECE, test::RawPeer::u32(static_cast<uint32_t>(offset / 262144)) +
                                              test::RawPeer::u32(static_cast<uint32_t>(offset % 262144)) + block)) {
          closed = true;
          return;
        }
        sent += 1;
      }
    }
  });
  ASSERT_EQ(test::addPeer(id, seeder.host(), seeder.port()), 0);
  bool strangerClosed = test::waitFor([&] { return closed.load(); });
  stop = true;
  stranger.join();
  EXPECT_TRUE(strangerClosed) << sent.load() << " blocks sent and the stranger still connected";
  EXPECT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE) << seeder.output();
  EXPECT_EQ(test::sha1OfFile(downloads.file("file.bin")), test::sha1OfFile(fixture.file));
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    EXPECT_EQ(task->getHashFailures(), 0);
    EXPECT_EQ(task->getDownloadedBytes(), content.size());
  });
  if (test::kMeasuresMemory) {
    EXPECT_LT(memory.growth(), test::MemoryWatch::kHostileLimitBytes);
  }
  manager->removeTask(id);
}

// A liar that connects to us again and again, each time from a new source port,
// and answers its first few requests with wrong bytes before it goes; beside it a
// libtorrent seeder that connects from the same address and names its own listen
// port. The liar is known by its address and the port it names, or by its address
// alone when it names none: its own second bad piece bans it however often it
// comes back, the seeder is never struck, and the download completes.
TEST_F(TorrentBadDataTest, ALiarThatConnectsAgainFromNewPortsIsBannedAfterItsOwnSecondBadPiece) {
  struct Case {
    const char* name;
    uint16_t namedPort;  // "p" of its extension handshake; 0: none
  } cases[] = {{"names a listen port", 6999}, {"names none", 0}};
  test::SingleFileFixture fixture(2 * 1024 * 1024, 16);  // 32 pieces of 64 KiB
  ASSERT_TRUE(fixture.ok);
  const std::string content = test::readFile(fixture.file);
  const std::string host = "127.0.0.7";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemoryWatch memory;
    test::TempDir downloads;
    int id = addTorrent(fixture.torrent, downloads.path(), {0});
    uint8_t infoHash[20];
    ASSERT_TRUE(test::infoHashOf(id, infoHash));
    const int listener = test::listenerPort();

    std::atomic<bool> stop{false};
    std::atomic<int> connects{0}, lies{0}, turnedAway{0};
    std::thread liar([&] {
      std::string extension = c.namedPort ? "d1:md6:ut_pexi0ee1:pi" + std::to_string(c.namedPort) + "ee"
                                          : std::string("d1:md6:ut_pexi0eee");
      while (!stop && turnedAway < 3) {
        test::RawPeer peer;
        if (!peer.connect("127.0.0.1", listener, host)) break;
        connects += 1;
        std::string theirs;
        if (!peer.send(test::RawPeer::handshake(infoHash, 0, kReservedExtensionBit)) ||
            !peer.read(kHandshakeLength, &theirs, std::chrono::seconds(5)))
          continue;
        (void)peer.send(test::RawPeer::message(PEER_EXTENDED, std::string(1, '\0') + extension) +
                        test::RawPeer::message(PEER_BITFIELD, std::string(4, '\xFF')));
        int answered = 0;
        uint8_t messageId;
        std::string payload;
        // Four wrong blocks, then it goes (and comes back).
        while (!stop && answered < 4 && peer.readMessage(&messageId, &payload, std::chrono::milliseconds(500))) {
          if (messageId == PEER_INTERESTED) {
            (void)peer.sendMessage(PEER_UNCHOKE);
          } else if (messageId == PEER_REQUEST && payload.size() == 12) {
            const auto* fields = reinterpret_cast<const uint8_t*>(payload.data());
            uint64_t offset = uint64_t{read_u32_be(fields)} * 65536 + read_u32_be(fields + 4);
            std::string block = content.substr(offset, read_u32_be(fields + 8));
            for (char& byte : block) byte = static_cast<char>(~byte);
            if (!peer.sendMessage(PEER_PIECE, payload.substr(0, 8) + block)) break;
            answered += 1;
            lies += 1;
          }
        }
        if (answered == 0 && peer.ended()) turnedAway += 1;
      }
    });
    // Gets some lies in before the seeder comes.
    ASSERT_TRUE(test::waitFor([&] { return lies.load() >= 4; }));
    test::LibtorrentPeer::Options options = test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, host);
    options.connect = {"127.0.0.1:" + std::to_string(listener)};
    test::LibtorrentPeer seeder(options);
    ASSERT_TRUE(seeder.waitReady()) << seeder.output();

    bool banned = test::waitFor([&] {
      bool dropped = false;
      test::withTorrent(id, [&](TorrentDownloadTask* task) { dropped = task->isBanned(host, c.namedPort); });
      return dropped;
    }, std::chrono::seconds(60));
    EXPECT_TRUE(banned) << connects.load() << " connects, " << lies.load() << " wrong blocks";
    EXPECT_GE(connects.load(), 2);
    EXPECT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE) << seeder.output();
    stop = true;
    liar.join();
    EXPECT_EQ(test::sha1OfFile(downloads.file("file.bin")), test::sha1OfFile(fixture.file));
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      // Each connection lied about one piece at most: the strikes came across
      // connections (more than two when later pieces were checked after the ban).
      EXPECT_GE(task->strikesOf(task->evidenceIdOf(host, c.namedPort)), TorrentDownloadTask::kBadPiecesBeforeBan);
      EXPECT_FALSE(task->isAddressBanned(host));
      // The seeder, at the same address under its own listen port.
      EXPECT_FALSE(task->isBanned(host, static_cast<uint16_t>(seeder.port())));
      EXPECT_EQ(task->strikesOf(task->evidenceIdOf(host, static_cast<uint16_t>(seeder.port()))), 0);
    });
    if (c.namedPort != 0) {
      // Coming back once more, from yet another source port: closed as soon as it
      // names its port.
      test::RawPeer again;
      ASSERT_TRUE(again.connect("127.0.0.1", listener, host));
      std::string theirs;
      ASSERT_TRUE(again.send(test::RawPeer::handshake(infoHash, 0, kReservedExtensionBit)));
      ASSERT_TRUE(again.read(kHandshakeLength, &theirs));
      ASSERT_TRUE(again.send(test::RawPeer::message(
          PEER_EXTENDED, std::string(1, '\0') + "d1:md6:ut_pexi0ee1:pi" + std::to_string(c.namedPort) + "ee")));
      EXPECT_TRUE(again.waitClosed());
    }
    if (test::kMeasuresMemory) {
      EXPECT_LT(memory.growth(), test::MemoryWatch::kHostileLimitBytes);
    }
    manager->removeTask(id);
    test::onLoop([] {});
  }
}

}  // namespace
}  // namespace nimbrel
