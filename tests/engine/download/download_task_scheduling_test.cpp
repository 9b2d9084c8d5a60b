// The task's periodic rules, driven with a fake clock and test connections.
#include <gtest/gtest.h>
#include <memory>

#include "engine/common/piece_bitfield.h"
#include "engine/download/download_resource.h"
#include "engine/download/claim_writer.h"
#include "engine/download/download_task.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/test_connection.h"

namespace nimbrel {
namespace {

using test::TestConnection;

// Test connection that reports a fixed set of pieces as its peer's. It only borrows the bitfield:
// the test that creates it also frees it.
class PeerWithPieces : public TestConnection {
 public:
  PeerWithPieces(DownloadResource* resource, int type, test::TimerRecord* timers, PieceBitfield* pieces)
      : TestConnection(resource, type, test::fakeTimersFactory(timers)), pieces(pieces) {}
  const PieceBitfield* getPeerBitfield() const override { return pieces; }
  PieceBitfield* pieces;
};

// Runs each test on the fake clock. The clock source outlives the fixture, so TearDown has to
// clear it; the fake time is not reset, which is why tests advance it with += instead of assuming
// a start value.
class DownloadTaskSchedulingTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock_source(test::fakeClock); }
  void TearDown() override { set_clock_source(nullptr); }
  test::TempDir folder;
  test::TimerRecord timers;
  DownloadResource resource;
};

TEST_F(DownloadTaskSchedulingTest, SpeedSortClosesTheThreeSlowestOfTen) {
  DownloadTask task(1, "cull.bin", folder.path(), 100 << 20, "ftp://127.0.0.1/c", TASK_TYPE_URL, 0, "", "");
  // Listed from fastest to slowest, so the three to be closed are indexes 7, 8 and 9. Index 6, at
  // 4000, is slow too but has to survive.
  const uint64_t bytesPerSecond[10] = {900000, 800000, 700000, 600000, 500000, 400000, 4000, 3000, 2000, 1000};
  std::vector<std::unique_ptr<TestConnection>> connections;
  for (size_t i = 0; i < 10; ++i) {
    connections.push_back(std::make_unique<TestConnection>(&resource, RESOURCE_TYPE_HTTP, test::fakeTimersFactory(&timers)));
    task.adoptConnection(connections.back().get());
  }
  // Two seconds pass and each connection receives twice its figure, so its average equals the
  // figure: 1800000 bytes / 2 s = 900000 per second.
  test::fakeNowUs += 2000000;
  for (size_t i = 0; i < 10; ++i) connections[i]->receive(bytesPerSecond[i] * 2);
  task.onSpeedSortTimer();
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(connections[i]->closes, i >= 7 ? 1 : 0) << bytesPerSecond[i];

  // Fewer than nine moving connections: nothing is closed.
  DownloadTask few(2, "few.bin", folder.path(), 100 << 20, "ftp://127.0.0.1/f", TASK_TYPE_URL, 0, "", "");
  std::vector<std::unique_ptr<TestConnection>> eight;
  for (int i = 0; i < 8; ++i) {
    eight.push_back(std::make_unique<TestConnection>(&resource, RESOURCE_TYPE_HTTP, test::fakeTimersFactory(&timers)));
    few.adoptConnection(eight.back().get());
  }
  test::fakeNowUs += 2000000;
  // One connection averages 1000000 bytes per second, the other seven 1000: even a thousandfold
  // gap closes nothing with eight.
  for (int i = 0; i < 8; ++i) eight[static_cast<size_t>(i)]->receive(i == 0 ? 2000000 : 2000);
  few.onSpeedSortTimer();
  for (auto& connection : eight) EXPECT_EQ(connection->closes, 0);
}

TEST_F(DownloadTaskSchedulingTest, HealthCountsCompleteSourcesAndTheRarestPiece) {
  DownloadTask task(1, "health.bin", folder.path(), 4 * 16384, "ftp://127.0.0.1/h", TASK_TYPE_URL, 0, "", "");
  test::onLoop([&] { task.loadState(); });
  ASSERT_EQ(bitfield_set(task.getDownloadBitfield()->getBitfield(), 2, 1), 0);
  PieceBitfield* peerPieces = bitfield_create(4, 16384, 4 * 16384);
  bitfield_set(peerPieces, 0, 1);
  bitfield_set(peerPieces, 1, 1);
  TestConnection http(&resource, RESOURCE_TYPE_HTTP, test::fakeTimersFactory(&timers));
  PeerWithPieces tarn(&resource, RESOURCE_TYPE_TARN, &timers, peerPieces);
  task.adoptConnection(&http);
  task.adoptConnection(&tarn);
  task.computeHealth();
  // The HTTP source counts as one complete copy, 100. Beyond it the peer has pieces 0 and 1 and
  // the task holds piece 2, so 3 of 4 pieces exist once more, 75; piece 3 is the rarest, with the
  // HTTP copy alone.
  EXPECT_EQ(task.getHealth(), 175);
  bitfield_free(peerPieces);
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// Builds test connections for every HTTP or mirror source the scheduler opens.
class TestConnectionFactory : public SourceConnectionFactory {
 public:
  explicit TestConnectionFactory(test::TimerRecord* timers) : timers(timers) {}
  BasePeerConnection* createHttpConnection(DownloadTask*, DownloadResource* source, bool) override {
    // The factory keeps ownership and hands out a bare pointer, so it has to outlive the tasks
    // that use its connections.
    made.push_back(std::make_unique<test::TestConnection>(source, RESOURCE_TYPE_HTTP, test::fakeTimersFactory(timers)));
    made.back()->pollResult = 0;  // busy: takes no work in this test
    return made.back().get();
  }
  BasePeerConnection* createTarnConnection(DownloadTask*, DownloadResource*) override { return nullptr; }
  BasePeerConnection* createOvexConnection(DownloadTask*, DownloadResource*) override { return nullptr; }
  test::TimerRecord* timers;
  std::vector<std::unique_ptr<test::TestConnection>> made;
};

// With 5 mirrors the first 20 connections spread evenly, 20 / 5 = 4 each; after the interval each
// mirror gains one, 5 * 5 = 25. With 25 mirrors each still gets one at the start, so the total may
// pass twenty.
TEST(DownloadTaskMirrors, TwentyAtOnceThenOneAMirrorPerInterval) {
  set_clock_source(test::fakeClock);
  test::TempDir folder;
  test::TimerRecord timers;
  TestConnectionFactory factory(&timers);
  DownloadTask::setConnectionFactory(&factory);
  for (int mirrors : {5, 25}) {
    DownloadTask task(1, "m.bin", folder.path(), 100 << 20, "ftp://127.0.0.1/m", TASK_TYPE_URL, 0, "", "");
    std::vector<DownloadResource*> sources;
    test::onLoop([&] { task.start(); });
    // The sources are asked once its file is made (off the loop).
    ClaimWriter::instance().waitIdle();
    test::onLoop([&] {
      for (int i = 0; i < mirrors; ++i) {
        auto* source = new DownloadResource();
        source->type = RESOURCE_TYPE_MIRROR;
        source->url = "http://127.0.0.1:1/mirror" + std::to_string(i);
        source->mirrorInterval = 10;
        task.addResource(source);
        sources.push_back(source);
      }
      task.scheduleSources();
    });
    if (mirrors == 5) {
      EXPECT_EQ(task.getMirrorCount(), 20);
      for (DownloadResource* source : sources) EXPECT_EQ(source->activeConnections, 4);
      // Eleven seconds, just past the mirrorInterval of 10, so each mirror is due one more
      // connection.
      test::fakeNowUs += 11 * 1000000LL;
      test::onLoop([&] { task.scheduleSources(); });
      EXPECT_EQ(task.getMirrorCount(), 25);
      for (DownloadResource* source : sources) EXPECT_EQ(source->activeConnections, 5);
    } else {
      EXPECT_EQ(task.getMirrorCount(), 25);
      for (DownloadResource* source : sources) EXPECT_EQ(source->activeConnections, 1);
    }
    test::onLoop([&] { task.stop(); });
  }
  // Both settings outlive this test: left in place, the factory pointer would dangle and later
  // tests would run on the fake clock.
  DownloadTask::setConnectionFactory(nullptr);
  set_clock_source(nullptr);
}

}  // namespace
}  // namespace nimbrel
