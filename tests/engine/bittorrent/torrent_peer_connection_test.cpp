// The peer wire connection against a peer the test drives byte by byte: this
// client's outgoing connection to a stand-in, and stand-ins connecting to its
// listener once it has the whole torrent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>

#include "engine/bittorrent/dht_manager.h"
#include "engine/bittorrent/torrent_peer_connection.h"
#include "engine/common/piece_bitfield.h"
#include "engine/download/connection_timers.h"
#include "tests/engine/bittorrent/gated_disk.h"
#include "tests/engine/bittorrent/raw_peer.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"

namespace nimbrel {
namespace {

using test::RawPeer;

// A single-file torrent of 300000 bytes in pieces of 128 KiB (3 pieces).
struct SingleFile : test::SingleFileFixture {
  SingleFile() : SingleFileFixture(300000, 17), content(test::readFile(file)) {}
  std::string content;
};

class TorrentPeerConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::configureEngineOnce(); }
  void TearDown() override {
    for (int id : added) manager->removeTask(id);
    test::onLoop([] {});
  }

  int startTorrent(const std::string& torrent, const std::string& folder, std::vector<int> files = {0}) {
    int id = manager->addTorrentTask(torrent, "file", folder, std::move(files), "");
    added.push_back(id);
    manager->startTask(id);
    test::withTorrent(id, [&](TorrentDownloadTask* task) { memcpy(infoHash, task->getInfoHash(), 20); });
    return id;
  }
  // A raw peer that this client connects to, handshakes done on both sides; the
  // stand-in announces `bits` as its bitfield.
  void connectTo(int id, RawPeer& raw, const std::string& bits) {
    ASSERT_TRUE(raw.listen("127.0.0.5"));
    ASSERT_EQ(test::addPeer(id, "127.0.0.5", raw.port()), 0);
    ASSERT_TRUE(raw.accept());
    std::string theirs;
    ASSERT_TRUE(raw.read(kHandshakeLength, &theirs));
    ASSERT_TRUE(raw.send(RawPeer::handshake(infoHash) + RawPeer::message(PEER_BITFIELD, bits)));
    ASSERT_TRUE(raw.waitForMessage(PEER_BITFIELD));
  }
  // The request messages of the next batch (piece, begin, length each).
  std::vector<std::string> readRequests(RawPeer& raw, size_t count) {
    std::vector<std::string> seen;
    std::string payload;
    while (seen.size() < count && raw.waitForMessage(PEER_REQUEST, &payload)) seen.push_back(payload);
    return seen;
  }

  // The single-file fixture, started.
  int startFixture() {
    EXPECT_TRUE(fixture.ok);
    return startTorrent(fixture.torrent, downloads.path());
  }

  EngineManager* manager = EngineManager::getInstance();
  std::vector<int> added;
  uint8_t infoHash[20] = {};
  SingleFile fixture;
  test::TempDir downloads;
};

TEST_F(TorrentPeerConnectionTest, HandshakeInPiecesThenBitfieldInTheSameRead) {
  int id = startFixture();
  RawPeer raw;
  ASSERT_TRUE(raw.listen("127.0.0.5"));
  ASSERT_EQ(test::addPeer(id, "127.0.0.5", raw.port()), 0);
  ASSERT_TRUE(raw.accept());
  std::string ours;
  ASSERT_TRUE(raw.read(kHandshakeLength, &ours));
  EXPECT_EQ(ours.substr(0, 20), std::string("\x13") + "BitTorrent protocol");
  EXPECT_EQ(ours.substr(20, 8), std::string("\0\0\0\0\0\x10\0\x01", 8));  // extensions and DHT
  EXPECT_EQ(ours.substr(28, 20), std::string(reinterpret_cast<char*>(infoHash), 20));
  EXPECT_EQ(ours.substr(48, 8), "-TR300Z-");
  EXPECT_EQ(ours[67], '\0');

  std::string theirs = RawPeer::handshake(infoHash, 0x01);
  ASSERT_TRUE(raw.send(theirs.substr(0, 10)));
  ASSERT_TRUE(raw.send(theirs.substr(10, 30)));
  ASSERT_TRUE(raw.send(theirs.substr(40) + RawPeer::message(PEER_BITFIELD, std::string(1, '\xE0'))));
  uint8_t messageId;
  std::string payload;
  ASSERT_TRUE(raw.readMessage(&messageId, &payload));
  EXPECT_EQ(messageId, PEER_BITFIELD);
  EXPECT_EQ(payload, std::string(1, '\0'));
  // The stand-in set the DHT bit too: it learns this client's DHT port.
  ASSERT_TRUE(raw.readMessage(&messageId, &payload));
  EXPECT_EQ(messageId, PEER_PORT);
  uint16_t dhtPort = 0;
  test::onLoop([&] { dhtPort = DHTManager::getInstance()->getDhtPort(); });
  EXPECT_NE(dhtPort, 0);
  EXPECT_EQ(payload, std::string(1, static_cast<char>(dhtPort >> 8)) + static_cast<char>(dhtPort & 0xFF));
  // The stand-in's bitfield was applied: it has pieces this side lacks.
  ASSERT_TRUE(raw.readMessage(&messageId, &payload));
  EXPECT_EQ(messageId, PEER_INTERESTED);
  ASSERT_TRUE(raw.sendMessage(PEER_UNCHOKE));
  std::vector<std::string> requests = readRequests(raw, 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], RawPeer::u32(0) + RawPeer::u32(0) + RawPeer::u32(16384));

  // The stand-in's own "port" message: this client's DHT node pings that port.
  int node = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.5", &at.sin_addr);
  socklen_t length = sizeof at;
  ASSERT_EQ(bind(node, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  getsockname(node, reinterpret_cast<sockaddr*>(&at), &length);
  uint16_t nodePort = ntohs(at.sin_port);
  ASSERT_TRUE(raw.sendMessage(PEER_PORT, std::string(1, static_cast<char>(nodePort >> 8)) +
                                             static_cast<char>(nodePort & 0xFF)));
  pollfd ready{node, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10000), 1) << "no DHT ping arrived";
  char ping[512] = {};
  ssize_t got = recv(node, ping, sizeof ping - 1, 0);
  close(node);
  ASSERT_GT(got, 0);
  EXPECT_NE(std::string(ping, static_cast<size_t>(got)).find("1:q4:ping"), std::string::npos);
}

TEST_F(TorrentPeerConnectionTest, AnotherInfoHashClosesBeforeAnyMessage) {
  int id = startFixture();
  RawPeer raw;
  ASSERT_TRUE(raw.listen("127.0.0.5"));
  ASSERT_EQ(test::addPeer(id, "127.0.0.5", raw.port()), 0);
  ASSERT_TRUE(raw.accept());
  std::string ours, after;
  ASSERT_TRUE(raw.read(kHandshakeLength, &ours));
  uint8_t other[20];
  memset(other, 0x5A, sizeof other);
  ASSERT_TRUE(raw.send(RawPeer::handshake(other) + RawPeer::message(PEER_UNCHOKE)));
  EXPECT_FALSE(raw.read(1, &after));  // closed, and no bitfield was sent
  EXPECT_TRUE(after.empty());
}

TEST_F(TorrentPeerConnectionTest, MessageLengthsAndIdsAtTheirLimits) {
  int id = startFixture();
  RawPeer raw;
  connectTo(id, raw, std::string(1, '\0'));  // the stand-in has nothing yet
  // Keep-alives, ids this side skips, a message of the largest accepted length and a
  // bitfield of the wrong size change nothing...
  std::string skipped = RawPeer::u32(0) + RawPeer::message(PEER_CANCEL, std::string(12, '\0'));
  for (uint8_t skippedId : {10, 11, 12, 18, 19, 21, 200}) skipped += RawPeer::message(skippedId, "xyz");
  skipped += RawPeer::message(PEER_EXTENDED, std::string(kMaxMessageLength - 1, 'e'));
  skipped += RawPeer::message(PEER_BITFIELD, std::string(2, '\xFF'));
  skipped += RawPeer::message(PEER_HAVE, RawPeer::u32(3));  // no such piece
  skipped += RawPeer::message(PEER_SUGGEST_PIECE, RawPeer::u32(3));
  skipped += RawPeer::message(PEER_ALLOWED_FAST, RawPeer::u32(0xFFFFFFFF));
  ASSERT_TRUE(raw.send(skipped));
  // ...and the connection still works: a have for a missing piece makes it interested.
  ASSERT_TRUE(raw.sendMessage(PEER_HAVE, RawPeer::u32(1)));
  uint8_t messageId;
  std::string payload;
  ASSERT_TRUE(raw.readMessage(&messageId, &payload));
  EXPECT_EQ(messageId, PEER_INTERESTED);
  // One byte more than the largest accepted length closes the connection.
  ASSERT_TRUE(raw.send(RawPeer::u32(kMaxMessageLength + 1)));
  EXPECT_TRUE(raw.waitClosed());
}

TEST_F(TorrentPeerConnectionTest, AMessageOfTheWrongSizeClosesTheConnection) {
  int id = startFixture();
  RawPeer raw;
  connectTo(id, raw, std::string(1, '\0'));
  ASSERT_TRUE(raw.sendMessage(PEER_HAVE, "abc"));  // four bytes expected
  EXPECT_TRUE(raw.waitClosed());
}

TEST_F(TorrentPeerConnectionTest, ChokeGivesTheRequestsBackAndUnchokeAsksAgain) {
  int id = startFixture();
  RawPeer raw;
  connectTo(id, raw, std::string(1, '\xE0'));
  ASSERT_TRUE(raw.waitForMessage(PEER_INTERESTED));
  ASSERT_TRUE(raw.sendMessage(PEER_UNCHOKE));
  // A peer that has sent nothing yet is asked for a few blocks.
  const size_t batch = TorrentPeerConnection::kInitialWindow;
  std::vector<std::string> first = readRequests(raw, batch);
  ASSERT_EQ(first.size(), batch);
  ASSERT_TRUE(raw.sendMessage(PEER_CHOKE));
  ASSERT_TRUE(raw.sendMessage(PEER_UNCHOKE));
  // The blocks asked for before the choke are asked for again.
  std::vector<std::string> again = readRequests(raw, batch);
  EXPECT_EQ(again, first);
}

TEST_F(TorrentPeerConnectionTest, RequestsHeldForADroppedFileArePurged) {
  // Two files; the stand-in gets this client's requests for the first and does not
  // answer until that file was deselected and selected again.
  test::TempDir folder;
  test::MetainfoOptions options;
  options.files = {{{"one.bin"}, 100000}, {{"two.bin"}, 100000}};
  std::string torrent = test::writeMetainfo(folder.file("t.torrent"), options);
  int id = manager->addTorrentTask(torrent, "pair", folder.file("save"), {0, 1}, "");
  added.push_back(id);
  manager->startTask(id);
  test::withTorrent(id, [&](TorrentDownloadTask* task) { memcpy(infoHash, task->getInfoHash(), 20); });
  RawPeer raw;
  connectTo(id, raw, std::string(2, '\xFF').substr(0, 2));  // 13 pieces: two bytes
  ASSERT_TRUE(raw.waitForMessage(PEER_INTERESTED));
  ASSERT_TRUE(raw.sendMessage(PEER_UNCHOKE));
  std::vector<std::string> requests = readRequests(raw, 1);
  ASSERT_EQ(requests.size(), 1u);
  size_t held = 0;
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    held = task->getConnections().front()->activeRequests();
    (void)task->updateIndex({1});  // the file of the outstanding requests goes
  });
  EXPECT_GT(held, 0u);
  // Blocks for the purged requests arrive after the child is gone: they were asked
  // for, so they are not held against the peer, and they are dropped.
  ASSERT_TRUE(raw.sendMessage(PEER_PIECE, requests[0].substr(0, 8) + std::string(16384, 'x')));
  test::withTorrent(id, [&](TorrentDownloadTask* task) { (void)task->updateIndex({0, 1}); });
  // The connection asks again, for the file now selected.
  EXPECT_EQ(readRequests(raw, 1).size(), 1u);
  uint64_t unmatched = 0, downloaded = 0;
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    for (TorrentPeerConnection* connection : task->getConnections()) unmatched += connection->getUnmatchedBlocks();
    downloaded = task->getDownloadedBytes();
  });
  EXPECT_EQ(unmatched, 0u);
  EXPECT_EQ(downloaded, 0u);
}

// The requests this client sends after `trigger`, up to the unchoke with which it
// answers the interested message sent right behind it (the marker).
std::vector<std::string> requestsBefore(RawPeer& raw, const std::string& trigger) {
  std::vector<std::string> seen;
  if (!raw.send(trigger + RawPeer::message(PEER_INTERESTED))) return seen;
  uint8_t id;
  std::string payload;
  while (raw.readMessage(&id, &payload) && id != PEER_UNCHOKE)
    if (id == PEER_REQUEST) seen.push_back(payload);
  return seen;
}

// Timers that pass everything on but the request time-out, which never comes.
struct TimersWithoutRequestTimeOuts : ConnectionTimers {
  std::unique_ptr<ConnectionTimers> ticks;
  void arm(Timer timer, int64_t seconds) override {
    if (timer != REQUEST_TIMER) ticks->arm(timer, seconds);
  }
  void cancel(Timer timer) override { ticks->cancel(timer); }
};

// Connection timers whose seconds last microsecondsPerSecond, for the connections
// made while the object lives.
struct ScaledTicks {
  explicit ScaledTicks(int64_t microsecondsPerSecond, bool requestsTimeOut = true) {
    test::onLoop([microsecondsPerSecond, requestsTimeOut] {
      BasePeerConnection::setTimersFactory([microsecondsPerSecond, requestsTimeOut](BasePeerConnection* owner) {
        std::unique_ptr<ConnectionTimers> ticks = makeEventConnectionTimers(
            EngineManager::getInstance()->getLocalServer()->getEventBase(), owner, microsecondsPerSecond);
        if (requestsTimeOut) return ticks;
        auto timers = std::make_unique<TimersWithoutRequestTimeOuts>();
        timers->ticks = std::move(ticks);
        return std::unique_ptr<ConnectionTimers>(std::move(timers));
      });
    });
  }
  ~ScaledTicks() { test::onLoop([] { BasePeerConnection::setTimersFactory({}); }); }
};

// Scaled ticks whose requests never time out: for a test whose peer may answer
// later than a short second allows on a loaded machine, and whose point is not the
// time-out (one narrows the window to a block, and the requests after it go out
// one by one).
struct ScaledTicksWithoutTimeOuts : ScaledTicks {
  explicit ScaledTicksWithoutTimeOuts(int64_t microsecondsPerSecond) : ScaledTicks(microsecondsPerSecond, false) {}
};

// Connection timers whose seconds last an hour: what is armed "now" runs on the
// next loop turn, the one-second ticks never come during a test.
struct FrozenTicks : ScaledTicks {
  FrozenTicks() : ScaledTicks(3600LL * 1000000) {}
};

TEST_F(TorrentPeerConnectionTest, APeerThatHasSentNothingIsAskedForAFewBlocks) {
  int id = startFixture();
  RawPeer raw;
  connectTo(id, raw, std::string(1, '\xE0'));
  ASSERT_TRUE(raw.waitForMessage(PEER_INTERESTED));
  // The file's 19 blocks are all wanted; a peer with no rate yet gets a small batch.
  std::vector<std::string> asked = requestsBefore(raw, RawPeer::message(PEER_UNCHOKE));
  EXPECT_EQ(asked.size(), static_cast<size_t>(TorrentPeerConnection::kInitialWindow));
}

TEST_F(TorrentPeerConnectionTest, ARejectedBlockIsAskedForAgainOnlyAtTheNextTick) {
  FrozenTicks ticks;
  int id = startFixture();
  RawPeer raw;
  connectTo(id, raw, std::string(1, '\xE0'));
  ASSERT_TRUE(raw.waitForMessage(PEER_INTERESTED));
  ASSERT_TRUE(raw.sendMessage(PEER_UNCHOKE));
  std::vector<std::string> first = readRequests(raw, TorrentPeerConnection::kInitialWindow);
  ASSERT_EQ(first.size(), static_cast<size_t>(TorrentPeerConnection::kInitialWindow));
  // Rejects do not make this side pick and ask again at once.
  std::string rejects;
  for (const std::string& request : first) rejects += RawPeer::message(PEER_REJECT_REQUEST, request);
  EXPECT_TRUE(requestsBefore(raw, rejects).empty());
}

TEST_F(TorrentPeerConnectionTest, SuggestedPiecesAreKeptToABoundedList) {
  test::SingleFileFixture many(4 * 1024 * 1024, 15);  // 128 pieces
  ASSERT_TRUE(many.ok);
  test::TempDir folder;
  int id = startTorrent(many.torrent, folder.path());
  RawPeer raw;
  connectTo(id, raw, std::string(16, '\0'));
  std::string flood;
  for (uint32_t piece = 0; piece < 128; ++piece)
    flood += RawPeer::message(piece % 2 ? PEER_SUGGEST_PIECE : PEER_ALLOWED_FAST, RawPeer::u32(piece));
  // The bitfield comes behind them: interested tells they were all read.
  ASSERT_TRUE(raw.send(flood + RawPeer::message(PEER_HAVE, RawPeer::u32(0))));
  ASSERT_TRUE(raw.waitForMessage(PEER_INTERESTED));
  size_t kept = 0;
  test::withTorrent(id, [&](TorrentDownloadTask* task) { kept = task->getConnections().front()->suggestedCount(); });
  EXPECT_EQ(kept, TorrentPeerConnection::kMaxSuggestedPieces);
}

TEST_F(TorrentPeerConnectionTest, APeerThatKeepsChokingAndUnchokingIsClosed) {
  int id = startFixture();
  RawPeer raw;
  connectTo(id, raw, std::string(1, '\xE0'));
  ASSERT_TRUE(raw.waitForMessage(PEER_INTERESTED));
  std::string flaps;
  for (int i = 0; i < 1000; ++i) flaps += RawPeer::message(PEER_UNCHOKE) + RawPeer::message(PEER_CHOKE);
  ASSERT_TRUE(raw.send(flaps));
  // Closed, and the pairs cost no more than the first batch of requests.
  size_t requests = 0;
  uint8_t messageId;
  std::string payload;
  while (raw.readMessage(&messageId, &payload))
    if (messageId == PEER_REQUEST) requests += 1;
  EXPECT_TRUE(raw.ended());
  EXPECT_LE(requests, static_cast<size_t>(TorrentPeerConnection::kInitialWindow));
}

TEST_F(TorrentPeerConnectionTest, APeerThatStopsAnsweringAFullPipelineIsClosed) {
  // A fast peer widens the pipeline to its bound, then answers nothing more (while
  // its connection stays up). Its requests time out and go elsewhere; with every
  // place of the pipeline held by requests given up on, no request can test it
  // again, and it is closed rather than kept for ever.
  ScaledTicks ticks(250000);  // a tick every quarter second
  test::SingleFileFixture big(32 * 1024 * 1024, 18);  // 128 pieces of 256 KiB
  ASSERT_TRUE(big.ok);
  std::string content = test::readFile(big.file);
  test::TempDir folder;
  int id = startTorrent(big.torrent, folder.path());
  RawPeer raw;
  connectTo(id, raw, std::string(16, '\xFF'));
  ASSERT_TRUE(raw.waitForMessage(PEER_INTERESTED));
  ASSERT_TRUE(raw.sendMessage(PEER_UNCHOKE));
  std::deque<std::string> waiting;  // requests received and not answered
  size_t answered = 0;
  uint64_t received = 0;
  constexpr size_t kFull = TorrentPeerConnection::kMaxBlocksInFlight;
  auto readRequests = [&](std::chrono::milliseconds idle) {
    uint8_t messageId;
    std::string payload;
    while (raw.readMessage(&messageId, &payload, idle))
      if (messageId == PEER_REQUEST) {
        waiting.push_back(payload);
        ++received;
      }
  };
  auto answerOne = [&] {
    const auto* fields = reinterpret_cast<const uint8_t*>(waiting.front().data());
    uint64_t offset = uint64_t{read_u32_be(fields)} * (256 * 1024) + read_u32_be(fields + 4);
    bool sent = raw.sendMessage(PEER_PIECE, waiting.front().substr(0, 8) + content.substr(offset, read_u32_be(fields + 8)));
    waiting.pop_front();
    ++answered;
    return sent;
  };
  // What the client has: its pipeline's width, requests sent so far and still out.
  auto clientState = [&](int* window, uint64_t* sent, size_t* out) {
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      TorrentPeerConnection* connection = task->getConnections().front();
      *window = connection->getWindow();
      *sent = connection->getRequestsSent();
      *out = connection->outstandingRequests();
    });
  };
  // Reads requests until every one the client says it sent has arrived.
  auto readUntil = [&](uint64_t sent) {
    while (received < sent) {
      uint8_t messageId;
      std::string payload;
      if (!raw.readMessage(&messageId, &payload, std::chrono::seconds(10))) return false;
      if (messageId == PEER_REQUEST) {
        waiting.push_back(payload);
        ++received;
      }
    }
    return true;
  };
  for (;;) {
    readRequests(std::chrono::milliseconds(5));
    if (waiting.size() >= kFull) break;
    ASSERT_LT(answered, 1792u) << "the pipeline never filled";
    int window = 0;
    uint64_t sent = 0;
    size_t out = 0;
    if (waiting.empty()) {
      // Everything was answered and the next requests are late (a busy machine).
      ASSERT_TRUE(test::waitFor([&] {
        clientState(&window, &sent, &out);
        return sent > received;
      })) << "the client stopped asking";
      ASSERT_TRUE(readUntil(sent));
      continue;
    }
    clientState(&window, &sent, &out);
    if (window < static_cast<int>(kFull)) {
      while (!waiting.empty()) ASSERT_TRUE(answerOne());
      continue;
    }
    // As wide as it gets: what waits here is exactly what the client has out. The
    // blocks that free a quarter of the pipeline go at once (one at a time would
    // be slower than the rate that keeps the pipeline this wide on a busy machine),
    // then wait until the client took them and every request it then sent arrived:
    // with a quarter free, the client asks for all of it again.
    const size_t freeNow = kFull - waiting.size();
    const size_t batch = freeNow < kFull / 4 ? kFull / 4 - freeNow : 1;
    for (size_t i = 0; i < batch && !waiting.empty(); ++i) ASSERT_TRUE(answerOne());
    ASSERT_TRUE(test::waitFor([&] {
      clientState(&window, &sent, &out);
      return sent - out == answered;
    })) << "the client never took the block";
    ASSERT_TRUE(readUntil(sent));
  }
  ASSERT_EQ(waiting.size(), TorrentPeerConnection::kMaxBlocksInFlight);
  // Only keep-alives from here on: closed within a minute of ticks (15 s).
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    closed = raw.waitClosed(std::chrono::seconds(1));
    if (!closed) {
      ASSERT_TRUE(raw.send(std::string(4, '\0')));
    }
  }
  EXPECT_TRUE(closed) << "kept with " << waiting.size() << " requests given up on";
}

TEST_F(TorrentPeerConnectionTest, OneBatchAsksForBlocksOfSeveralRunningFiles) {
  // Five files of 20000 bytes: two blocks each, none of them enough for a batch.
  test::TempDir folder;
  std::string data = folder.file("five");
  mkdir(data.c_str(), 0755);
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"})
    test::writeRandomFile(data + "/" + name, 20000, static_cast<uint32_t>(name[0]));
  std::string torrent = folder.file("five.torrent");
  ASSERT_TRUE(test::makeTorrent(data, torrent, 15));
  int id = startTorrent(torrent, folder.file("save"), {0, 1, 2, 3, 4});
  RawPeer raw;
  connectTo(id, raw, std::string(1, '\xF8'));  // 4 pieces of 32 KiB
  ASSERT_TRUE(raw.waitForMessage(PEER_INTERESTED));
  std::vector<std::string> asked = requestsBefore(raw, RawPeer::message(PEER_UNCHOKE));
  // kInitialWindow blocks: a's two and b's two, of which a's second and b's first
  // lie in one 16 KiB stretch and go out as one request.
  ASSERT_EQ(asked.size(), static_cast<size_t>(TorrentPeerConnection::kInitialWindow) - 1);
  EXPECT_EQ(asked[1], RawPeer::u32(0) + RawPeer::u32(16384) + RawPeer::u32(16384));
  // The stream offsets asked for run past the first file's 20000 bytes.
  uint64_t furthest = 0;
  for (const std::string& request : asked) {
    const auto* fields = reinterpret_cast<const uint8_t*>(request.data());
    furthest = std::max<uint64_t>(furthest, uint64_t{read_u32_be(fields)} * 32768 + read_u32_be(fields + 4) +
                                                read_u32_be(fields + 8));
  }
  EXPECT_GT(furthest, 20000u);
}

TEST_F(TorrentPeerConnectionTest, AFileWhosePiecesFailAfterItLeftItsPlaceWaitsForAPlace) {
  // Five files of one 32 KiB piece (two blocks) each; three download at once.
  test::TempDir folder;
  std::string data = folder.file("five");
  mkdir(data.c_str(), 0755);
  std::vector<std::string> contents;
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}) {
    test::writeRandomFile(data + "/" + name, 32768, static_cast<uint32_t>(name[0]));
    contents.push_back(test::readFile(data + "/" + name));
  }
  std::string torrent = folder.file("five.torrent");
  ASSERT_TRUE(test::makeTorrent(data, torrent, 15));
  int id = startTorrent(torrent, folder.file("save"), {0, 1, 2, 3, 4});
  RawPeer raw;
  connectTo(id, raw, std::string(1, '\xF8'));
  ASSERT_TRUE(raw.waitForMessage(PEER_INTERESTED));
  ASSERT_TRUE(raw.sendMessage(PEER_UNCHOKE));
  // a's two blocks are answered wrong; b and c are not answered at all.
  std::vector<std::string> asked = readRequests(raw, 2);
  ASSERT_EQ(asked.size(), 2u);
  for (const std::string& request : asked) {
    ASSERT_EQ(request.substr(0, 4), RawPeer::u32(0));
    ASSERT_TRUE(raw.sendMessage(PEER_PIECE, request.substr(0, 8) + std::string(16384, 'x')));
  }
  // a gives its place to d while its piece is checked; the check fails.
  std::vector<std::string> ofD;
  std::string request;
  while (ofD.size() < 2 && raw.waitForMessage(PEER_REQUEST, &request))
    if (request.substr(0, 4) == RawPeer::u32(3)) ofD.push_back(request);
  ASSERT_EQ(ofD.size(), 2u);
  ASSERT_TRUE(test::waitFor([&] {
    int failures = 0;
    test::withTorrent(id, [&](TorrentDownloadTask* task) { failures = task->getHashFailures(); });
    return failures == 1;
  }));
  // With b, c and d holding their places, a is not asked for...
  for (const std::string& early : requestsBefore(raw, ""))
    EXPECT_NE(early.substr(0, 4), RawPeer::u32(0)) << "a was asked for again while three other files held their places";
  // ...until d's blocks are all in and d leaves its place.
  for (const std::string& block : ofD) {
    uint32_t begin = read_u32_be(reinterpret_cast<const uint8_t*>(block.data()) + 4);
    ASSERT_TRUE(raw.sendMessage(PEER_PIECE, block.substr(0, 8) + contents[3].substr(begin, 16384)));
  }
  bool askedForA = false;
  while (!askedForA && raw.waitForMessage(PEER_REQUEST, &request)) askedForA = request.substr(0, 4) == RawPeer::u32(0);
  EXPECT_TRUE(askedForA);
}

// The answer to a request (piece, begin and length) from the bytes of a file whose
// pieces are pieceLength long.
std::string answerTo(const std::string& request, const std::string& content, uint64_t pieceLength) {
  const auto* fields = reinterpret_cast<const uint8_t*>(request.data());
  uint64_t offset = uint64_t{read_u32_be(fields)} * pieceLength + read_u32_be(fields + 4);
  return RawPeer::message(PEER_PIECE, request.substr(0, 8) + content.substr(offset, read_u32_be(fields + 8)));
}

// The ids of the messages this client sends up to the unchoke with which it answers
// an interested message sent now (the marker).
std::vector<uint8_t> messagesBeforeMarker(RawPeer& raw) {
  std::vector<uint8_t> seen;
  if (!raw.sendMessage(PEER_INTERESTED)) return seen;
  uint8_t id;
  std::string payload;
  while (raw.readMessage(&id, &payload) && id != PEER_UNCHOKE) seen.push_back(id);
  return seen;
}

// Files of 2,000 bytes, 16 of them in one piece of 32 KiB: the blocks of the files
// that lie next to each other in one 16 KiB stretch go out as one request (the
// peer answers one where it would answer several), never across a 16 KiB boundary;
// a rejected one gives every block of it back; each file gets its own bytes.
TEST_F(TorrentPeerConnectionTest, SmallFilesInOne16KiBStretchAreAskedForTogether) {
  // A rejected request is asked again at the next tick; the test's answers may come
  // later than a short second on a loaded machine.
  ScaledTicksWithoutTimeOuts ticks(100000);
  test::TempDir folder;
  std::string data = folder.file("small");
  mkdir(data.c_str(), 0755);
  std::string content;  // the stream
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) {
    std::string name = (i < 10 ? "f0" : "f") + std::to_string(i) + ".bin";
    test::writeRandomFile(data + "/" + name, 2000, static_cast<uint32_t>(100 + i));
    content += test::readFile(data + "/" + name);
    names.push_back(name);
  }
  std::string torrent = folder.file("small.torrent");
  ASSERT_TRUE(test::makeTorrent(data, torrent, 15));
  std::vector<int> all;
  for (int i = 0; i < 16; ++i) all.push_back(i);
  int id = startTorrent(torrent, folder.file("save"), all);
  RawPeer raw;
  connectTo(id, raw, std::string(1, '\x80'));
  ASSERT_TRUE(raw.waitForMessage(PEER_INTERESTED));
  ASSERT_TRUE(raw.sendMessage(PEER_UNCHOKE));
  // A peer that sent nothing yet is asked for kInitialWindow blocks: the first
  // four files, in one request.
  std::vector<std::string> first = readRequests(raw, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], RawPeer::u32(0) + RawPeer::u32(0) + RawPeer::u32(4 * 2000));
  // Rejected whole: its four blocks are asked for again.
  ASSERT_TRUE(raw.sendMessage(PEER_REJECT_REQUEST, first[0]));
  std::string again;
  ASSERT_TRUE(raw.waitForMessage(PEER_REQUEST, &again));
  EXPECT_EQ(again, first[0]);
  // Then every request is answered as it comes, until the torrent ends.
  int requests = 1;
  std::string pending = again;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  TaskStatus status;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!pending.empty()) {
      const auto* fields = reinterpret_cast<const uint8_t*>(pending.data());
      uint32_t begin = read_u32_be(fields + 4), length = read_u32_be(fields + 8);
      EXPECT_EQ(read_u32_be(fields), 0u);
      EXPECT_EQ(begin / 16384, (begin + length - 1) / 16384) << "a request across a 16 KiB boundary";
      ASSERT_TRUE(raw.send(answerTo(pending, content, 32768)));
      pending.clear();
    }
    status = TaskStatus();
    ASSERT_EQ(manager->getTaskStatus(id, &status), 0);
    if (status.state == TASK_STATE_COMPLETE) break;
    uint8_t messageId;
    std::string payload;
    if (raw.readMessage(&messageId, &payload, std::chrono::milliseconds(100)) && messageId == PEER_REQUEST) {
      pending = payload;
      requests += 1;
    }
  }
  ASSERT_EQ(status.state, TASK_STATE_COMPLETE);
  // Sixteen files, two 16 KiB stretches: a handful of requests.
  EXPECT_LE(requests, 6);
  for (const std::string& name : names)
    EXPECT_TRUE(test::readFile(folder.file("save") + "/" + name) == test::readFile(data + "/" + name)) << name;
}

// A request pass that meets the full disk asks for nothing; when it ran on a wake
// (a file that finished, a check that ended) while the peer had sent every answer,
// no byte from the peer comes to run the next one: the disk draining runs it.
TEST_F(TorrentPeerConnectionTest, APassThatMetTheFullDiskAsksOnceTheDiskDrains) {
  FrozenTicks ticks;  // no request time-out wakes the connection
  test::GatedDisk disk;
  test::SingleFileFixture big(16 * 1024 * 1024, 18);
  ASSERT_TRUE(big.ok);
  std::string content = test::readFile(big.file);
  test::TempDir folder;
  int id = startTorrent(big.torrent, folder.path());
  RawPeer raw;
  connectTo(id, raw, std::string(8, '\xFF'));
  ASSERT_TRUE(raw.waitForMessage(PEER_INTERESTED));
  ASSERT_TRUE(raw.sendMessage(PEER_UNCHOKE));
  // What the connection has received and asked for so far.
  auto seen = [&](uint64_t* received, uint64_t* asked, bool* busy) {
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      *busy = task->diskBusy();
      for (TorrentPeerConnection* connection : task->getConnections()) {
        *received = connection->getDownsz();
        *asked = connection->getRequestsSent();
      }
    });
  };
  // Every request is answered, one answer at a time, each taken before the next,
  // until the writer is full.
  std::deque<std::string> unanswered;
  uint64_t answered = 0, read = 0, received = 0, asked = 0;
  bool busy = false;
  while (!busy) {
    ASSERT_TRUE(test::waitFor([&] {
      seen(&received, &asked, &busy);
      return received == answered && (busy || asked > read || !unanswered.empty());
    })) << "received " << received << " of " << answered << " bytes answered; " << asked << " requests sent, "
        << read << " read, " << unanswered.size() << " unanswered; disk " << (busy ? "full" : "not full");
    std::string request;
    for (; read < asked; ++read) {
      ASSERT_TRUE(raw.waitForMessage(PEER_REQUEST, &request));
      unanswered.push_back(request);
    }
    if (busy) break;
    ASSERT_FALSE(unanswered.empty());
    std::string answer = answerTo(unanswered.front(), content, 256 * 1024);
    unanswered.pop_front();
    ASSERT_TRUE(raw.send(answer));
    answered += answer.size() - 13;
  }
  // The peer sends nothing more; a wake runs a pass, which meets the full disk.
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    for (TorrentPeerConnection* connection : task->getConnections()) (void)connection->poll();
  });
  seen(&received, &asked, &busy);
  ASSERT_TRUE(busy);
  ASSERT_EQ(asked, read) << "a pass asked for blocks while the disk was full";
  // Whether the connection has room to ask: where the last answer's pass ran before
  // its block reached the writer, the whole window is asked for already.
  bool room = false;
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    for (TorrentPeerConnection* connection : task->getConnections())
      room = connection->activeRequests() < static_cast<size_t>(connection->getWindow());
  });
  disk.release();
  std::string request;
  if (!room) {
    // Nothing to ask until an answer comes.
    ASSERT_FALSE(unanswered.empty());
    ASSERT_TRUE(raw.send(answerTo(unanswered.front(), content, 256 * 1024)));
  }
  EXPECT_TRUE(raw.waitForMessage(PEER_REQUEST, &request))
      << "nothing was asked for after the disk drained" << (room ? "" : " and an answer came");
}

TEST_F(TorrentPeerConnectionTest, ABlockIsCancelledAtTheOtherPeersThatAskedForItAndNowhereElse) {
  // One piece of two blocks: in the end game both unchoking peers are asked for both.
  test::SingleFileFixture small(32768, 15);
  ASSERT_TRUE(small.ok);
  std::string content = test::readFile(small.file);
  test::TempDir folder;
  int id = startTorrent(small.torrent, folder.path());
  RawPeer first, second, idle;
  for (RawPeer* raw : {&first, &second, &idle}) {
    connectTo(id, *raw, std::string(1, '\x80'));
    ASSERT_TRUE(raw->waitForMessage(PEER_INTERESTED));
  }
  ASSERT_TRUE(first.sendMessage(PEER_UNCHOKE));
  std::vector<std::string> ofFirst = readRequests(first, 2);
  ASSERT_EQ(ofFirst.size(), 2u);
  ASSERT_TRUE(second.sendMessage(PEER_UNCHOKE));
  std::vector<std::string> ofSecond = readRequests(second, 2);
  ASSERT_EQ(ofSecond.size(), 2u);
  std::sort(ofFirst.begin(), ofFirst.end());
  std::sort(ofSecond.begin(), ofSecond.end());
  ASSERT_EQ(ofFirst, ofSecond);
  // first sends the first block: second's request for it is cancelled...
  ASSERT_TRUE(first.send(answerTo(ofFirst[0], content, 32768)));
  std::string cancelled;
  ASSERT_TRUE(second.waitForMessage(PEER_CANCEL, &cancelled));
  EXPECT_EQ(cancelled, ofFirst[0]);
  // ...and the peer that asked for nothing hears of it not at all.
  std::vector<uint8_t> toIdle = messagesBeforeMarker(idle);
  EXPECT_EQ(std::count(toIdle.begin(), toIdle.end(), PEER_CANCEL), 0);
  // second sends the other one: first's request for it is cancelled.
  ASSERT_TRUE(second.send(answerTo(ofSecond[1], content, 32768)));
  ASSERT_TRUE(first.waitForMessage(PEER_CANCEL, &cancelled));
  EXPECT_EQ(cancelled, ofSecond[1]);
  EXPECT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE);
  EXPECT_TRUE(test::readFile(folder.file("file.bin")) == content);
}

TEST_F(TorrentPeerConnectionTest, ARequestGivenUpAfterATimeOutIsCancelledWhenAnotherPeerSendsTheBlock) {
  ScaledTicks ticks(250000);  // a tick every quarter second
  // 256 blocks: no end game, a block is asked of one peer at a time.
  test::SingleFileFixture big(4 * 1024 * 1024, 15);
  ASSERT_TRUE(big.ok);
  std::string content = test::readFile(big.file);
  test::TempDir folder;
  int id = startTorrent(big.torrent, folder.path());
  RawPeer silent, second;
  for (RawPeer* raw : {&silent, &second}) {
    connectTo(id, *raw, std::string(16, '\xFF'));
    ASSERT_TRUE(raw->waitForMessage(PEER_INTERESTED));
  }
  ASSERT_TRUE(silent.sendMessage(PEER_UNCHOKE));
  std::vector<std::string> ofSilent = readRequests(silent, TorrentPeerConnection::kInitialWindow);
  ASSERT_EQ(ofSilent.size(), static_cast<size_t>(TorrentPeerConnection::kInitialWindow));
  // silent answers nothing: its requests time out and their blocks go to other peers.
  ASSERT_TRUE(test::waitFor([&] {
    bool gaveUp = false;
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      for (TorrentPeerConnection* connection : task->getConnections())
        gaveUp = gaveUp || connection->outstandingRequests() > connection->activeRequests();
    });
    return gaveUp;
  }));
  ASSERT_TRUE(second.sendMessage(PEER_UNCHOKE));
  std::vector<std::string> ofSecond = readRequests(second, TorrentPeerConnection::kInitialWindow);
  ASSERT_EQ(ofSecond.size(), static_cast<size_t>(TorrentPeerConnection::kInitialWindow));
  std::vector<std::string> both;
  std::sort(ofSilent.begin(), ofSilent.end());
  std::sort(ofSecond.begin(), ofSecond.end());
  std::set_intersection(ofSilent.begin(), ofSilent.end(), ofSecond.begin(), ofSecond.end(), std::back_inserter(both));
  ASSERT_FALSE(both.empty()) << "no block given up by the silent peer was asked of the other one";
  std::string answers;
  for (const std::string& request : ofSecond) answers += answerTo(request, content, 32768);
  ASSERT_TRUE(second.send(answers));
  // The silent peer's given-up requests for those blocks are cancelled.
  std::vector<std::string> cancelled;
  std::string payload;
  while (cancelled.size() < both.size() && silent.waitForMessage(PEER_CANCEL, &payload)) cancelled.push_back(payload);
  std::sort(cancelled.begin(), cancelled.end());
  EXPECT_EQ(cancelled, both);
}

// Blocks of requests this side just gave up (choked, cancelled) are taken as
// answers and not held against the peer; blocks nobody asked for are dropped,
// counted, and a peer that keeps sending them is closed.
TEST_F(TorrentPeerConnectionTest, BlocksOfJustCancelledRequestsAreTakenAndUnaskedOnesCloseThePeer) {
  int id = startFixture();
  RawPeer raw;
  connectTo(id, raw, std::string(1, '\xE0'));
  ASSERT_TRUE(raw.waitForMessage(PEER_INTERESTED));
  ASSERT_TRUE(raw.sendMessage(PEER_UNCHOKE));
  std::vector<std::string> asked = readRequests(raw, TorrentPeerConnection::kInitialWindow);
  ASSERT_EQ(asked.size(), static_cast<size_t>(TorrentPeerConnection::kInitialWindow));
  // The peer chokes: the requests are given back. Their blocks, already on their
  // way, still count.
  std::string late = RawPeer::message(PEER_CHOKE);
  for (const std::string& request : asked) late += answerTo(request, fixture.content, 131072);
  ASSERT_TRUE(raw.send(late));
  std::vector<uint8_t> seen = messagesBeforeMarker(raw);
  uint64_t unmatched = 0, downloaded = 0;
  size_t remembered = 0;
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    for (TorrentPeerConnection* connection : task->getConnections()) {
      unmatched += connection->getUnmatchedBlocks();
      remembered += connection->recentlyCancelledCount();
    }
    downloaded = task->getDownloadedBytes();
  });
  EXPECT_EQ(unmatched, 0u);
  EXPECT_EQ(downloaded, asked.size() * 16384);
  EXPECT_EQ(remembered, 0u);  // each was answered once
  // Blocks never asked for: dropped, and past the bound the peer is closed.
  std::string unasked;
  for (size_t i = 0; i <= TorrentPeerConnection::kMaxUnrequestedBlocks; ++i)
    unasked += RawPeer::message(PEER_PIECE, RawPeer::u32(2) + RawPeer::u32(0) + std::string(16384, 'x'));
  ASSERT_TRUE(raw.send(unasked));
  EXPECT_TRUE(raw.waitClosed());
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    EXPECT_EQ(task->getDownloadedBytes(), asked.size() * 16384);
    EXPECT_EQ(task->getHashFailures(), 0);
  });
}

// The DHT's seam: the port its node listens on, and the pings asked for.
std::atomic<int> pingedPort{0};
std::atomic<int> pingsAsked{0};
uint16_t fakeDhtPort() { return 9739; }
void recordPing(const DownloadResource*, uint16_t port) {
  pingedPort = port;
  pingsAsked += 1;
}
// Installs the seam for one test, and takes it away again however the test ends.
struct FakeDht {
  FakeDht() { test::onLoop([] { TorrentDownloadTask::setDhtHooks(fakeDhtPort, recordPing); }); }
  ~FakeDht() { test::onLoop([] { TorrentDownloadTask::setDhtHooks(nullptr, nullptr); }); }
};

TEST_F(TorrentPeerConnectionTest, WithADhtRunningItsPortIsAnnouncedAndAPeersPortIsPinged) {
  FakeDht dht;
  int id = startFixture();
  RawPeer raw;
  ASSERT_TRUE(raw.listen("127.0.0.5"));
  ASSERT_EQ(test::addPeer(id, "127.0.0.5", raw.port()), 0);
  ASSERT_TRUE(raw.accept());
  std::string theirs;
  ASSERT_TRUE(raw.read(kHandshakeLength, &theirs));
  EXPECT_EQ(theirs[kReservedDhtByte] & kReservedDhtBit, kReservedDhtBit);
  ASSERT_TRUE(raw.send(RawPeer::handshake(infoHash, kReservedDhtBit) +
                       RawPeer::message(PEER_BITFIELD, std::string(1, '\0'))));
  // The bitfield first, then the port message with this side's DHT port.
  uint8_t messageId = 0;
  std::string payload;
  ASSERT_TRUE(raw.readMessage(&messageId, &payload));
  EXPECT_EQ(messageId, PEER_BITFIELD);
  ASSERT_TRUE(raw.readMessage(&messageId, &payload));
  EXPECT_EQ(messageId, PEER_PORT);
  EXPECT_EQ(payload, std::string("\x26\x0B", 2));
  // A port of 0 asks for nothing; another one is handed to the DHT.
  ASSERT_TRUE(raw.sendMessage(PEER_PORT, std::string(2, '\0')));
  ASSERT_TRUE(raw.sendMessage(PEER_PORT, std::string("\x1A\xE1", 2)));
  EXPECT_TRUE(test::waitFor([] { return pingsAsked.load() > 0; }));
  EXPECT_EQ(pingsAsked.load(), 1);
  EXPECT_EQ(pingedPort.load(), 6881);
}

// This client with the whole torrent, connected to by stand-ins. The download is
// made once for all these tests.
class TorrentServingTest : public ::testing::Test {
 protected:
  struct Shared {
    SingleFile fixture;
    test::TempDir downloads;
    int id = 0;
    int port = 0;
    uint8_t infoHash[20] = {};
  };
  static Shared* shared;

  static void SetUpTestSuite() {
    test::configureEngineOnce();
    shared = new Shared();
    ASSERT_TRUE(shared->fixture.ok);
    test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(shared->fixture.torrent, shared->fixture.data, "127.0.0.2"));
    ASSERT_TRUE(seeder.waitReady()) << seeder.output();
    EngineManager* manager = EngineManager::getInstance();
    shared->id = manager->addTorrentTask(shared->fixture.torrent, "file", shared->downloads.path(), {0}, "");
    manager->startTask(shared->id);
    test::withTorrent(shared->id, [&](TorrentDownloadTask* task) { memcpy(shared->infoHash, task->getInfoHash(), 20); });
    ASSERT_EQ(test::addPeer(shared->id, seeder.host(), seeder.port()), 0);
    ASSERT_EQ(test::waitForTorrentEnd(shared->id), TASK_STATE_COMPLETE);
    shared->port = test::listenerPort();
  }
  static void TearDownTestSuite() {
    EngineManager::getInstance()->removeTask(shared->id);
    test::onLoop([] {});
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(shared->port, 0);
    memcpy(infoHash, shared->infoHash, 20);
    port = shared->port;
  }
  // A stand-in connected to the listener; true once both handshakes and this
  // side's bitfield went by.
  bool join(RawPeer& raw) {
    std::string handshake, bitfield;
    uint8_t messageId;
    return raw.connect("127.0.0.1", port, "127.0.0.6") && raw.send(RawPeer::handshake(infoHash)) &&
           raw.read(kHandshakeLength, &handshake) && raw.readMessage(&messageId, &bitfield) &&
           messageId == PEER_BITFIELD && bitfield == std::string(1, '\xE0');
  }
  static std::string request(uint32_t piece, uint32_t begin, uint32_t length) {
    return RawPeer::message(PEER_REQUEST, RawPeer::u32(piece) + RawPeer::u32(begin) + RawPeer::u32(length));
  }

  uint8_t infoHash[20] = {};
  int port = 0;
};

TorrentServingTest::Shared* TorrentServingTest::shared = nullptr;

TEST_F(TorrentServingTest, InterestedIsAnsweredByUnchokeAndRequestsByBlocks) {
  RawPeer raw;
  ASSERT_TRUE(join(raw));
  ASSERT_TRUE(raw.sendMessage(PEER_INTERESTED));
  ASSERT_TRUE(raw.waitForMessage(PEER_UNCHOKE));
  // A request of 65535 bytes is served (65548 bytes on the wire); one of 65536 bytes,
  // one past the piece's end and one for a piece that does not exist are not.
  ASSERT_TRUE(raw.send(request(0, 0, 65536) + request(2, 32000, 5857) + request(3, 0, 100) +
                       request(1, 1000, 65535)));
  std::string prefix, body;
  ASSERT_TRUE(raw.read(4, &prefix));
  EXPECT_EQ(read_u32_be(reinterpret_cast<const uint8_t*>(prefix.data())), 65544u);
  ASSERT_TRUE(raw.read(65544, &body));
  EXPECT_EQ(body.substr(0, 9), std::string(1, '\x07') + RawPeer::u32(1) + RawPeer::u32(1000));
  EXPECT_EQ(body.substr(9), shared->fixture.content.substr(131072 + 1000, 65535));
  // The last piece, 37856 bytes long, up to its last byte.
  ASSERT_TRUE(raw.send(request(2, 32000, 5856)));
  std::string payload;
  ASSERT_TRUE(raw.waitForMessage(PEER_PIECE, &payload));
  EXPECT_EQ(payload.substr(8), shared->fixture.content.substr(262144 + 32000, 5856));
}

TEST_F(TorrentServingTest, ListenerTakesAHandshakeInPiecesAndWhatFollowsIt) {
  RawPeer raw;
  ASSERT_TRUE(raw.connect("127.0.0.1", port, "127.0.0.6"));
  std::string handshake = RawPeer::handshake(infoHash);
  ASSERT_TRUE(raw.send(handshake.substr(0, 10)));
  ASSERT_TRUE(raw.send(handshake.substr(10, 30)));
  // The rest of the handshake and a message behind it in one segment.
  ASSERT_TRUE(raw.send(handshake.substr(40) + RawPeer::message(PEER_INTERESTED)));
  std::string ours;
  ASSERT_TRUE(raw.read(kHandshakeLength, &ours));
  EXPECT_EQ(ours.substr(28, 20), std::string(reinterpret_cast<char*>(infoHash), 20));
  EXPECT_TRUE(raw.waitForMessage(PEER_UNCHOKE));
}

TEST_F(TorrentServingTest, ListenerClosesWhatIsNoHandshakeOfARunningTorrent) {
  std::string wrongProtocol = RawPeer::handshake(infoHash);
  wrongProtocol[0] = 18;
  uint8_t other[20];
  memset(other, 0x33, sizeof other);
  for (const std::string& bytes : {wrongProtocol, RawPeer::handshake(other)}) {
    RawPeer raw;
    ASSERT_TRUE(raw.connect("127.0.0.1", port, "127.0.0.6"));
    ASSERT_TRUE(raw.send(bytes));
    std::string answer;
    EXPECT_FALSE(raw.read(1, &answer));  // closed without a word
    EXPECT_TRUE(answer.empty());
  }
}

TEST_F(TorrentServingTest, ListenerClosesASocketThatNeverSendsItsHandshake) {
  test::onLoop([] { IncomingPeerListener::getInstance()->setHandshakeTimeout(200); });
  RawPeer raw;
  ASSERT_TRUE(raw.connect("127.0.0.1", port, "127.0.0.6"));
  ASSERT_TRUE(raw.send(RawPeer::handshake(infoHash).substr(0, 67)));
  EXPECT_TRUE(raw.waitClosed(std::chrono::seconds(10)));
  test::onLoop([] {
    IncomingPeerListener::getInstance()->setHandshakeTimeout(IncomingPeerListener::kHandshakeTimeoutSeconds * 1000);
  });
}

}  // namespace
}  // namespace nimbrel
