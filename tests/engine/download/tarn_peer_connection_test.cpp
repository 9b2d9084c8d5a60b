// The Tarn peer connection against stand-in peers: each test runs a task whose own
// link is dead and whose resource-service reply names the peers, through the engine
// manager, and judges by the finished file, by what the peers saw and by the
// task's source record. Timeouts and back-off run through the clock and timer seams.
#include "engine/download/tarn_peer_connection.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/common/piece_bitfield.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/download_resource.h"
#include "engine/common/engine_config.h"
#include "platform/clock.h"
#include "tests/engine/download/tarn_test_fixture.h"
#include "tests/support/memory_watch.h"
#include "tests/engine/download/test_connection.h"

namespace nimbrel::test {
namespace {

constexpr uint64_t kMiB = 1048576;

// Runs the engine clock from fakeNowUs while it lives.
struct FakeEngineClock {
  FakeEngineClock() { set_clock_source(fakeClock); }
  ~FakeEngineClock() { set_clock_source(nullptr); }
};

class TarnPeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { tarnService(); }
  void TearDown() override {
    for (int id : started) {
      EngineManager::getInstance()->removeTask(id);
    }
    onLoop([] {});
  }

  // A task fed by the peers at ports with file, whose piece hashes the reply names.
  int start(const std::string& file, const std::vector<int>& ports, const std::string& name) {
    int id = startDeadLinkTask(tarnReply(readFile(file).size(), ports, file), downloads.path(), name);
    started.push_back(id);
    return id;
  }

  TempDir files, downloads;
  std::vector<int> started;
};

TEST_F(TarnPeerConnectionTest, OnePeerCompletesATaskWhoseLinkIsDead) {
  std::string file = writeRandomFile(files.file("one.bin"), 2 * kMiB + 777, 31);
  TarnPeerOptions options = tarnPeerOptions(file);
  options.chatter = true;
  TarnStandInPeer peer(options);
  ASSERT_TRUE(peer.ready());
  int id = start(file, {peer.port()}, "one.bin");
  ASSERT_EQ(waitForTaskEnd(id), TASK_STATE_COMPLETE);
  EXPECT_TRUE(sameFile(downloads.file("one.bin"), file));
  // Every connection that asked for data had answered the peer's frames before:
  // 0x65, 0x69 and 0x73 byte for byte, 0x6d and 0x76 not at all.
  int asked = 0;
  for (int n = 1; n <= peer.connections(); ++n) {
    TarnPeerConnectionRecord seen = peer.record(n);
    EXPECT_TRUE(seen.helloSeen) << n;
    EXPECT_EQ(seen.helloMismatch, "") << n;
    EXPECT_EQ(seen.requestMismatch, "") << n;
    if (seen.requests.empty()) continue;
    ++asked;
    ASSERT_EQ(seen.answers.size(), 3u) << n;
    EXPECT_EQ(seen.answers[0], std::string("\x44\0\0\0\x0a\0\0\0\x66\x01\0\0\0\0\xff\xff\xff\xff", 18)) << n;
    EXPECT_EQ(seen.answers[1], std::string("\x44\0\0\0\x01\0\0\0\x69", 9)) << n;
    EXPECT_EQ(seen.answers[2], std::string("\x44\0\0\0\x01\0\0\0\x73", 9)) << n;
  }
  EXPECT_GE(asked, 1);
  bool delivered = false;
  onLoop([&] {
    DownloadResource* source = tarnSource(id);
    delivered = source && source->delivered && source->peerValue == kTarnPeerValue;
  });
  EXPECT_TRUE(delivered);
}

TEST_F(TarnPeerConnectionTest, TwoPeersAreBothDrawnFrom) {
  std::string file = writeRandomFile(files.file("two.bin"), 12 * kMiB + 5, 32);
  // Up to three connections per peer take a batch of 128 pieces each; the file
  // has 768, and the peers are slow enough that neither is through its batches
  // before the other has taken some.
  TarnPeerOptions options = tarnPeerOptions(file);
  options.microsPerRequest = 200;
  TarnStandInPeer first(options), second(options);
  ASSERT_TRUE(first.ready() && second.ready());
  int id = start(file, {first.port(), second.port()}, "two.bin");
  ASSERT_EQ(waitForTaskEnd(id), TASK_STATE_COMPLETE);
  EXPECT_TRUE(sameFile(downloads.file("two.bin"), file));
  EXPECT_GT(first.bytesServed(), 0u);
  EXPECT_GT(second.bytesServed(), 0u);
  EXPECT_GE(first.bytesServed() + second.bytesServed(), first.fileSize());
}

TEST_F(TarnPeerConnectionTest, PeersHoldingHalvesCompleteTogether) {
  std::string file = writeRandomFile(files.file("halves.bin"), 2 * kMiB + 3000, 33);
  uint64_t size = 2 * kMiB + 3000;
  uint64_t half = kMiB + 100;  // not on a piece boundary: the piece across it comes from the second
  TarnPeerOptions low = tarnPeerOptions(file), high = tarnPeerOptions(file);
  low.ranges = {{0, half}};
  high.ranges = {{kMiB, size - kMiB}};
  TarnStandInPeer lowPeer(low), highPeer(high);
  int id = start(file, {lowPeer.port(), highPeer.port()}, "halves.bin");
  ASSERT_EQ(waitForTaskEnd(id), TASK_STATE_COMPLETE);
  EXPECT_TRUE(sameFile(downloads.file("halves.bin"), file));
  for (int n = 1; n <= lowPeer.connections(); ++n)
    for (const auto& request : lowPeer.record(n).requests) EXPECT_LE(request.first + request.second, kMiB) << n;
  for (int n = 1; n <= highPeer.connections(); ++n)
    for (const auto& request : highPeer.record(n).requests) EXPECT_GE(request.first, kMiB) << n;
}

TEST_F(TarnPeerConnectionTest, SplitFramesSlicedWritesAndDataMagic) {
  std::string file = writeRandomFile(files.file("split.bin"), 600000, 34);
  TarnPeerOptions options = tarnPeerOptions(file);
  options.framesPerRequest = 3;
  options.writeSlice = 7;
  options.dataMagic = true;
  TarnStandInPeer peer(options);
  int id = start(file, {peer.port()}, "split.bin");
  ASSERT_EQ(waitForTaskEnd(id), TASK_STATE_COMPLETE);
  EXPECT_TRUE(sameFile(downloads.file("split.bin"), file));
}

// The first connection's first answer is faulty; the two connections opened with it
// stay silent, so the faulty one is the only one that takes pieces until it is
// closed. The piece it held goes back and the next connection asks for it again.
TEST_F(TarnPeerConnectionTest, FaultyDataEndsTheConnectionAndThePieceGoesBack) {
  std::string file = writeRandomFile(files.file("faulty.bin"), kMiB + 4321, 35);
  for (TarnPeerFault fault : {TarnPeerFault::kOversizedFrame, TarnPeerFault::kWrongOffset,
                              TarnPeerFault::kOverlongData}) {
    SCOPED_TRACE(static_cast<int>(fault));
    TarnPeerOptions options = tarnPeerOptions(file);
    options.faults = {{1, fault}, {2, TarnPeerFault::kSilentAfterHello}, {3, TarnPeerFault::kSilentAfterHello}};
    TarnStandInPeer peer(options);
    std::string name = "faulty" + std::to_string(static_cast<int>(fault)) + ".bin";
    int id = start(file, {peer.port()}, name);
    ASSERT_EQ(waitForTaskEnd(id), TASK_STATE_COMPLETE);
    EXPECT_TRUE(sameFile(downloads.file(name), file));
    TarnPeerConnectionRecord faulty = peer.record(1);
    ASSERT_FALSE(faulty.requests.empty());
    EXPECT_EQ(faulty.requests.front().first, 0u);
    EXPECT_TRUE(waitFor([&] { return peer.record(1).endedByClient; }));
    ASSERT_GE(peer.connections(), 4);
    TarnPeerConnectionRecord next = peer.record(4);
    ASSERT_FALSE(next.requests.empty());
    EXPECT_EQ(next.requests.front().first, 0u);
  }
}

// Refusal and no interest set the peer aside for 10 seconds of the engine clock.
TEST_F(TarnPeerConnectionTest, RefusalAndNoInterestBackOffForTenSeconds) {
  std::string file = writeRandomFile(files.file("backoff.bin"), 300000, 36);
  FakeEngineClock clock;
  for (TarnPeerFault fault : {TarnPeerFault::kRefuse, TarnPeerFault::kUselessRangeList}) {
    SCOPED_TRACE(static_cast<int>(fault));
    TarnPeerOptions options = tarnPeerOptions(file);
    options.faults = {{1, fault}, {2, fault}, {3, fault}};
    TarnStandInPeer peer(options);
    std::string name = "backoff" + std::to_string(static_cast<int>(fault)) + ".bin";
    int id = start(file, {peer.port()}, name);
    ASSERT_TRUE(waitFor([&] {
      return peer.connections() == 3 && peer.record(1).endedByClient && peer.record(2).endedByClient &&
             peer.record(3).endedByClient;
    }));
    int64_t setAside = fakeNowUs.load();
    uint64_t refusedAt = 1, noInterestAt = 1;
    size_t open = 1;
    ASSERT_TRUE(waitFor([&] {
      onLoop([&] { open = tarnConnections(id).size(); });
      return open == 0;
    }));
    onLoop([&] {
      DownloadResource* source = tarnSource(id);
      refusedAt = source->refusedAt;
      noInterestAt = source->noInterestAt;
      // A handshake that never completed counts as a failed attempt.
      EXPECT_EQ(source->lastFailureTime, fault == TarnPeerFault::kRefuse ? 0 : setAside / 1000000);
      fakeNowUs = setAside + 9999999;
      findDownloadTask(id)->scheduleSources();
      open = tarnConnections(id).size();
    });
    EXPECT_EQ(refusedAt, fault == TarnPeerFault::kRefuse ? static_cast<uint64_t>(setAside) : 0u);
    EXPECT_EQ(noInterestAt, fault == TarnPeerFault::kUselessRangeList ? static_cast<uint64_t>(setAside) : 0u);
    EXPECT_EQ(open, 0u);
    onLoop([&] {
      fakeNowUs = setAside + 10000000;
      findDownloadTask(id)->scheduleSources();
      open = tarnConnections(id).size();
    });
    EXPECT_GT(open, 0u);
    ASSERT_EQ(waitForTaskEnd(id), TASK_STATE_COMPLETE);
    EXPECT_TRUE(sameFile(downloads.file(name), file));
  }
}

// A peer that cannot be reached, one that closes every connection at once, one
// that breaks the framing after its range list, and one that cuts every answer
// short (half a piece, then its close: bytes, but never a piece): each failed round
// makes the source wait (1 s, 2 s, 4 s of the engine clock, which stands still
// meanwhile), and a source failing for the give-up time ends the task whose only
// source it is.
TEST_F(TarnPeerConnectionTest, FailedConnectionsBackOffAndTheSourceIsGivenUp) {
  std::string file = writeRandomFile(files.file("failing.bin"), 300000, 40);
  FakeEngineClock clock;
  struct Case {
    const char* name;
    bool listening;
    TarnPeerFault fault;
  };
  const Case cases[] = {{"dead.bin", false, TarnPeerFault::kNone},
                        {"closing.bin", true, TarnPeerFault::kCloseAtOnce},
                        {"violating.bin", true, TarnPeerFault::kOversizedFrame},
                        {"cutting.bin", true, TarnPeerFault::kHalfPieceThenClose}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TarnStandInPeer> peer;
    DeadLoopbackPort dead;
    int port = dead.port();
    if (c.listening) {
      TarnPeerOptions options = tarnPeerOptions(file);
      options.otherConnections = c.fault;
      peer = std::make_unique<TarnStandInPeer>(options);
      ASSERT_TRUE(peer->ready());
      port = peer->port();
    }
    int id = start(file, {port}, c.name);
    // The attempts made so far, once none of them is open any more.
    int64_t attempts = 0;
    auto settled = [&] {
      size_t open = 1;
      onLoop([&] {
        DownloadResource* source = tarnSource(id);
        attempts = source ? source->attempts : 0;
        open = tarnConnections(id).size();
      });
      return attempts > 0 && open == 0;
    };
    ASSERT_TRUE(waitFor(settled));
    int64_t rounds = 1;
    for (int64_t wait : {1, 2, 4}) {
      int64_t before = attempts, justBefore = 0, after = 0;
      onLoop([&] {
        DownloadTask* task = findDownloadTask(id);
        fakeNowUs += wait * 1000000 - 1;
        for (int i = 0; i < 5; ++i) task->scheduleSources();
        justBefore = tarnSource(id)->attempts;
        fakeNowUs += 1;
        task->scheduleSources();
        after = tarnSource(id)->attempts;
      });
      EXPECT_EQ(justBefore, before) << wait;
      EXPECT_GT(after, before) << wait;
      ASSERT_TRUE(waitFor(settled));
      ++rounds;
    }
    // Each round opened at most three connections (the most one source gets).
    EXPECT_LE(attempts, 3 * rounds);
    if (peer) {
      EXPECT_EQ(peer->connections(), attempts);
    }
    // Past the give-up time the next failure gives the source up, and the task,
    // whose link is dead too, ends.
    onLoop([&] {
      fakeNowUs += (EngineConfig::getInstance()->httpGiveUpSeconds + 1) * 1000000;
      findDownloadTask(id)->scheduleSources();
    });
    ASSERT_EQ(waitForTaskEnd(id, std::chrono::seconds(30)), TASK_STATE_STOPPED);
    bool rejected = false;
    onLoop([&] { rejected = tarnSource(id)->rejected; });
    EXPECT_TRUE(rejected);
  }
}

// A link nothing answers but a resource reply: bytes from a Tarn peer that no
// piece hash checks never make a file complete (the peer is not even asked), and
// wrong bytes that the hashes catch are refused by the final check.
TEST_F(TarnPeerConnectionTest, BytesThatNothingChecksNeverCompleteAFile) {
  std::string file = writeRandomFile(files.file("checked.bin"), 2 * kMiB + 99, 41);
  struct Case {
    const char* name;
    bool hashes;
    TarnPeerFault fault;
  };
  const Case cases[] = {{"unhashed.bin", false, TarnPeerFault::kGarbage},
                        {"zeros.bin", true, TarnPeerFault::kZerosInSecondHalf}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarnPeerOptions options = tarnPeerOptions(file);
    options.otherConnections = c.fault;
    TarnStandInPeer peer(options);
    ASSERT_TRUE(peer.ready());
    FailedCheckCounter failedChecks;
    // An ftp link is no source itself: everything comes from the reply.
    tarnService().script({StubAnswer::record(tarnReply(peer.fileSize(), {peer.port()}, c.hashes ? file : ""))});
    EngineManager* manager = EngineManager::getInstance();
    int id = manager->addUrlTask("ftp://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/" + c.name,
                                 downloads.path(), c.name, "");
    manager->startTask(id);
    started.push_back(id);
    EXPECT_EQ(waitForTaskEnd(id, std::chrono::seconds(60)), TASK_STATE_STOPPED);
    if (c.hashes) {
      EXPECT_GE(failedChecks.count(), 1);
    } else {
      EXPECT_EQ(manager->getErrorCode(id, 0), TASK_FAILURE_NO_SOURCE);
      EXPECT_EQ(peer.connections(), 0);
    }
  }
}

// Fake Tarn timers: the test fires them on the loop.
struct FakeTarnTimers : TarnTimers {
  struct Record {
    int64_t armedFor[2] = {-1, -1};  // seconds of the last arm; -1 while not armed
    int arms[2] = {0, 0};
  };
  explicit FakeTarnTimers(Record* record) : record(record) {}
  void arm(Timer timer, int64_t seconds) override {
    record->armedFor[timer] = seconds;
    record->arms[timer] += 1;
  }
  void cancel(Timer timer) override { record->armedFor[timer] = -1; }
  Record* record;
};

class TarnTimeoutTest : public TarnPeerConnectionTest {
 protected:
  void SetUp() override {
    TarnPeerConnectionTest::SetUp();
    TarnPeerConnection::setTimersFactory([this](TarnPeerConnection* owner) {
      return std::make_unique<FakeTarnTimers>(&timers[owner]);  // loop thread only
    });
  }
  void TearDown() override {
    TarnPeerConnectionTest::TearDown();
    onLoop([] { TarnPeerConnection::setTimersFactory({}); });
  }
  // Fires timer on every open Tarn connection of task id; returns how many had it armed
  // for the given seconds.
  int fire(int id, TarnTimers::Timer timer, int64_t seconds) {
    int fired = 0;
    onLoop([&] {
      for (TarnPeerConnection* connection : tarnConnections(id)) {
        if (timers[connection].armedFor[timer] != seconds) continue;
        ++fired;
        if (timer == TarnTimers::HANDSHAKE_TIMER) connection->onHandshakeTimeout();
        else connection->onIdleTimeout();
      }
    });
    return fired;
  }

  std::map<TarnPeerConnection*, FakeTarnTimers::Record> timers;  // loop thread only
};

TEST_F(TarnTimeoutTest, SilenceAfterTheHelloEndsTheConnectionAfterFiveSeconds) {
  std::string file = writeRandomFile(files.file("silent.bin"), 400000, 37);
  TarnPeerOptions options = tarnPeerOptions(file);
  options.faults = {{1, TarnPeerFault::kSilentAfterHello}, {2, TarnPeerFault::kSilentAfterHello},
                    {3, TarnPeerFault::kSilentAfterHello}};
  TarnStandInPeer peer(options);
  int id = start(file, {peer.port()}, "silent.bin");
  ASSERT_TRUE(waitFor([&] { return peer.record(3).helloSeen; }));
  int armed = 0;
  onLoop([&] {
    for (TarnPeerConnection* connection : tarnConnections(id))
      if (timers[connection].armedFor[TarnTimers::HANDSHAKE_TIMER] == TarnPeerConnection::kHandshakeSeconds &&
          timers[connection].armedFor[TarnTimers::IDLE_TIMER] == TarnPeerConnection::kIdleSeconds)
        ++armed;
  });
  EXPECT_EQ(armed, 3);
  int64_t failedAt = wall_clock_us() / 1000000;
  EXPECT_EQ(fire(id, TarnTimers::IDLE_TIMER, TarnPeerConnection::kIdleSeconds), 3);
  ASSERT_EQ(waitForTaskEnd(id), TASK_STATE_COMPLETE);  // later connections are served
  EXPECT_TRUE(sameFile(downloads.file("silent.bin"), file));
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(waitFor([&] { return peer.record(n).endedByClient; })) << n;
  onLoop([&] { EXPECT_GE(tarnSource(id)->lastFailureTime, failedAt); });
}

TEST_F(TarnTimeoutTest, NoRangeListEndsTheConnectionTenSecondsAfterConstruction) {
  std::string file = writeRandomFile(files.file("nolist.bin"), 400000, 38);
  TarnPeerOptions options = tarnPeerOptions(file);
  options.faults = {{1, TarnPeerFault::kNoRangeList}, {2, TarnPeerFault::kNoRangeList},
                    {3, TarnPeerFault::kNoRangeList}};
  TarnStandInPeer peer(options);
  int id = start(file, {peer.port()}, "nolist.bin");
  // The peer talks (its frames are answered) but never says what it holds.
  ASSERT_TRUE(waitFor([&] {
    return peer.record(1).answers.size() == 3 && peer.record(2).answers.size() == 3 &&
           peer.record(3).answers.size() == 3;
  }));
  // Chatter is no useful frame: the idle time runs from the connect on.
  bool idleFromConnect = true;
  onLoop([&] {
    for (TarnPeerConnection* connection : tarnConnections(id)) {
      idleFromConnect = idleFromConnect && timers[connection].arms[TarnTimers::IDLE_TIMER] == 1 &&
                        timers[connection].armedFor[TarnTimers::IDLE_TIMER] == TarnPeerConnection::kIdleSeconds;
      EXPECT_FALSE(connection->isHandshakeDone());
    }
  });
  EXPECT_TRUE(idleFromConnect);
  EXPECT_EQ(fire(id, TarnTimers::HANDSHAKE_TIMER, TarnPeerConnection::kHandshakeSeconds), 3);
  ASSERT_EQ(waitForTaskEnd(id), TASK_STATE_COMPLETE);
  EXPECT_TRUE(sameFile(downloads.file("nolist.bin"), file));
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(waitFor([&] { return peer.record(n).endedByClient; })) << n;
}

// After the handshake the peer sends half a piece and falls silent: the half counts
// towards the connection's speed at once, the idle timer ends the connection, and
// the piece goes back to the picker for the next connection.
TEST_F(TarnTimeoutTest, SilenceAfterTheHandshakeCountsWhatArrivedAndGivesThePieceBack) {
  std::string file = writeRandomFile(files.file("half.bin"), 500000, 39);
  TarnPeerOptions options = tarnPeerOptions(file);
  options.faults = {{1, TarnPeerFault::kHalfPieceThenSilent}, {2, TarnPeerFault::kSilentAfterHello},
                    {3, TarnPeerFault::kSilentAfterHello}};
  TarnStandInPeer peer(options);
  int id = start(file, {peer.port()}, "half.bin");
  ASSERT_TRUE(waitFor([&] { return peer.record(1).bytesServed == 8192 && peer.record(3).helloSeen; }));
  TarnPeerConnection* halfway = nullptr;
  ASSERT_TRUE(waitFor([&] {
    onLoop([&] {
      for (TarnPeerConnection* connection : tarnConnections(id))
        if (connection->getDownsz() == 8192) halfway = connection;
    });
    return halfway != nullptr;
  }));
  onLoop([&] {
    EXPECT_TRUE(halfway->isHandshakeDone());
    EXPECT_EQ(bitfield_get(findDownloadTask(id)->getDownloadBitfield()->getBitfield(), 0), 0);
    EXPECT_EQ(timers[halfway].armedFor[TarnTimers::HANDSHAKE_TIMER], -1);  // removed by the handshake
    EXPECT_EQ(timers[halfway].armedFor[TarnTimers::IDLE_TIMER], TarnPeerConnection::kIdleSeconds);
    halfway->onIdleTimeout();
    EXPECT_TRUE(halfway->isClosed());
    // A connection that had its handshake is not a failed attempt.
    EXPECT_EQ(tarnSource(id)->lastFailureTime, 0);
  });
  ASSERT_TRUE(waitFor([&] { return peer.connections() >= 4 && !peer.record(4).requests.empty(); }));
  EXPECT_EQ(peer.record(4).requests.front().first, 0u);
  ASSERT_EQ(waitForTaskEnd(id), TASK_STATE_COMPLETE);
  EXPECT_TRUE(sameFile(downloads.file("half.bin"), file));
}

// Peers that send commands without end and never read what they are answered:
// each connection stops reading once its answers pile up, so the memory stays
// bounded, and the idle rule (which the flood does not feed) ends it as a failed
// attempt: the source waits before the next one.
TEST_F(TarnTimeoutTest, APeerThatFloodsAndNeverReadsIsStopped) {
  std::string file = writeRandomFile(files.file("flood.bin"), 300000, 42);
  TarnPeerOptions options = tarnPeerOptions(file);
  options.otherConnections = TarnPeerFault::kFloodCommands;
  TarnStandInPeer peer(options);
  ASSERT_TRUE(peer.ready());
  MemoryWatch memory;
  int id = start(file, {peer.port()}, "flood.bin");
  ASSERT_TRUE(waitFor([&] { return peer.floodsBlocked() == 3; }, std::chrono::seconds(30)));
  EXPECT_FALSE(memory.overLimit()) << memory.growth();
  int64_t flooded = 0;
  for (int n = 1; n <= 3; ++n) flooded += static_cast<int64_t>(peer.record(n).floodBytes);
  EXPECT_GT(flooded, 0);
  EXPECT_EQ(fire(id, TarnTimers::IDLE_TIMER, TarnPeerConnection::kIdleSeconds), 3);
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(waitFor([&] { return peer.record(n).endedByClient; })) << n;
  int64_t retryAt = 0;
  onLoop([&] { retryAt = tarnSource(id)->retryAt; });
  EXPECT_GT(retryAt, wall_clock_us());
  EXPECT_FALSE(memory.overLimit()) << memory.growth();
}

// Connections that end without a piece through no fault of the peer (it said it
// holds nothing the task needs; the task itself closed them, as it does with
// connections past its limits) are no failed attempts: the source does not wait
// for them, and they never count towards giving it up.
TEST_F(TarnTimeoutTest, ConnectionsEndedWithoutThePeersFaultAreNoFailedAttempts) {
  std::string file = writeRandomFile(files.file("blameless.bin"), 500000, 43);
  FakeEngineClock clock;
  for (TarnPeerFault fault : {TarnPeerFault::kUselessRangeList, TarnPeerFault::kHalfPieceThenSilent}) {
    const bool noInterest = fault == TarnPeerFault::kUselessRangeList;
    SCOPED_TRACE(noInterest ? "nothing needed" : "closed by the task");
    TarnPeerOptions options = tarnPeerOptions(file);
    options.faults = {{1, fault}, {2, fault}, {3, fault}};
    TarnStandInPeer peer(options);
    ASSERT_TRUE(peer.ready());
    std::string name = noInterest ? "nothing-needed.bin" : "closed.bin";
    int id = start(file, {peer.port()}, name);
    int64_t failingSince = -1, retryAt = -1;
    int32_t backoff = -1;
    auto readSource = [&] {
      DownloadResource* source = tarnSource(id);
      failingSince = source->failingSince;
      retryAt = source->retryAt;
      backoff = source->backoffSeconds;
    };
    if (noInterest) {
      ASSERT_TRUE(waitFor([&] {
        return peer.record(1).endedByClient && peer.record(2).endedByClient && peer.record(3).endedByClient;
      }));
      ASSERT_TRUE(waitFor([&] {
        size_t open = 1;
        onLoop([&] { open = tarnConnections(id).size(); });
        return open == 0;
      }));
      onLoop(readSource);
    } else {
      // Each of the three holds half a piece when the task closes it; the source is
      // read before the connections that follow can deliver anything.
      ASSERT_TRUE(waitFor([&] {
        size_t halfway = 0;
        onLoop([&] {
          std::vector<TarnPeerConnection*> open = tarnConnections(id);
          for (TarnPeerConnection* connection : open) halfway += connection->getDownsz() == 8192 ? 1 : 0;
          if (halfway != 3) return;
          for (TarnPeerConnection* connection : open) connection->close();
          readSource();
        });
        return halfway == 3;
      }));
    }
    EXPECT_EQ(failingSince, 0);
    EXPECT_EQ(retryAt, 0);
    EXPECT_EQ(backoff, 0);
    onLoop([&] {
      fakeNowUs += (EngineConfig::getInstance()->httpGiveUpSeconds + 1) * 1000000;
      findDownloadTask(id)->scheduleSources();
    });
    ASSERT_EQ(waitForTaskEnd(id), TASK_STATE_COMPLETE);
    EXPECT_TRUE(sameFile(downloads.file(name), file));
  }
}

}  // namespace
}  // namespace nimbrel::test
