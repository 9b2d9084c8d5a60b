/*
 * Drives a connection's poll step by hand, with a fake clock and a record of timer calls in place
 * of real waiting. Each test sets what the TestConnection answers to poll, fill and retry, calls
 * onPollTimer(), then reads what was sent, which timers were armed and whether the connection
 * closed. A step with work sends requests and arms the request timer; one without work arms the
 * poll timer for a retry or closes. The last tests run real libevent timers, first on a base of
 * their own, then on the engine loop.
 */
#include "engine/download/base_peer_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <event2/event.h>

#include "engine/download/download_local_server.h"
#include "engine/download/download_resource.h"
#include "engine/download/engine_manager.h"
#include "tests/engine/download/test_connection.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using test::fakeNowUs;
using test::TestConnection;
using test::TimerRecord;

constexpr int kPoll = ConnectionTimers::POLL_TIMER;
constexpr int kRequest = ConnectionTimers::REQUEST_TIMER;

// A record for a request map; like the picker's, it must outlive the maps that
// hold it, so tests declare it before the connection.
PieceState piece(int index, int32_t length) {
  PieceState state;
  state.index = index;
  state.length = length;
  state.pieceLength = length;
  return state;
}

// Connections are locals of the tests, so they are destroyed before the resource and the timer
// record they point to.
class BasePeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock_source(test::fakeClock); }
  // The clock source is process-wide and has to be put back for other tests. fakeNowUs is not
  // reset, so tests compare against its current value or set it themselves.
  void TearDown() override { set_clock_source(nullptr); }

  std::unique_ptr<TestConnection> connect(int peerType) {
    return std::make_unique<TestConnection>(&resource, peerType, test::fakeTimersFactory(&timers));
  }
  void advanceTo(int64_t microseconds) { fakeNowUs = microseconds; }
  void advanceBy(int64_t microseconds) { fakeNowUs += microseconds; }

  DownloadResource resource;
  TimerRecord timers;
};

TEST_F(BasePeerConnectionTest, NewConnectionWaitsWithNothingArmed) {
  auto connection = connect(RESOURCE_TYPE_TARN);
  EXPECT_TRUE(connection->isConnecting());
  EXPECT_EQ(connection->getRetries(), 0);
  EXPECT_EQ(connection->getCreatedAt(), static_cast<uint64_t>(fakeNowUs.load()));
  EXPECT_EQ(connection->getPeerType(), RESOURCE_TYPE_TARN);
  EXPECT_EQ(connection->getResource(), &resource);
  EXPECT_TRUE(timers.arms.empty());
  EXPECT_GT(connection->getSerial(), 0u);
  auto next = connect(RESOURCE_TYPE_TARN);
  // Serials run on through the whole process, so only the step between two neighbours can be
  // checked here, not a fixed number.
  EXPECT_EQ(next->getSerial(), connection->getSerial() + 1);
}

// Nothing fires by itself: the test moves the clock to the recorded deadline and calls
// onPollTimer() again. Failures one to six each arm the poll timer for 5 s; the seventh closes
// without arming, which leaves six arms in the record.
TEST_F(BasePeerConnectionTest, PollRetriesSixTimesFiveSecondsApartThenCloses) {
  auto connection = connect(RESOURCE_TYPE_TARN);
  connection->fillResult = -1;
  connection->canRetryResult = 1;

  int64_t previousDeadline = 0;
  for (int retry = 1; retry <= 6; ++retry) {
    ASSERT_EQ(connection->onPollTimer(), 0) << retry;
    EXPECT_EQ(connection->getRetries(), retry);
    EXPECT_TRUE(connection->isConnecting());
    ASSERT_TRUE(timers.armed[kPoll]);
    EXPECT_EQ(timers.deadlineUs[kPoll] - fakeNowUs.load(), 5000000);
    // Zero marks the first round, which has no earlier deadline to compare with.
    if (previousDeadline) {
      EXPECT_EQ(timers.deadlineUs[kPoll] - previousDeadline, 5000000);
    }
    previousDeadline = timers.deadlineUs[kPoll];
    advanceTo(timers.deadlineUs[kPoll]);  // the poll timer fires
  }
  EXPECT_EQ(connection->closes, 0);
  EXPECT_EQ(connection->onPollTimer(), -1);  // the seventh failure in a row
  EXPECT_EQ(connection->closes, 1);
  EXPECT_FALSE(timers.armed[kPoll]);
  EXPECT_EQ(timers.arms.size(), 6u);
  // Out of retries with nothing to do: a source that may be retried is not set aside.
  EXPECT_TRUE(resource.usable);
  EXPECT_EQ(resource.disabledAt, 0);
}

// Two empty polls bring the count to 2. A poll that finds work sets it back to 0, so only failures
// in a row use up the retries, and it also ends the connecting state.
TEST_F(BasePeerConnectionTest, WorkResetsTheRetries) {
  PieceState first = piece(0, 16384);
  auto connection = connect(RESOURCE_TYPE_TARN);
  connection->fillResult = -1;
  ASSERT_EQ(connection->onPollTimer(), 0);
  ASSERT_EQ(connection->onPollTimer(), 0);
  EXPECT_EQ(connection->getRetries(), 2);
  connection->fillResult = 0;
  connection->work = {&first};
  ASSERT_EQ(connection->onPollTimer(), 0);
  EXPECT_EQ(connection->getRetries(), 0);
  EXPECT_FALSE(connection->isConnecting());
}

TEST_F(BasePeerConnectionTest, NoWorkWithoutRetrySetsTheSourceAsideAndCloses) {
  auto connection = connect(RESOURCE_TYPE_HTTP);
  connection->fillResult = -1;
  connection->canRetryResult = 0;
  // The last microsecond of a second: disabledAt is in whole seconds and cut down, so
  // 1700000123.999999 gives 1700000123, not 124.
  advanceTo(1700000123LL * 1000000 + 999999);
  EXPECT_EQ(connection->onPollTimer(), -1);
  EXPECT_EQ(connection->closes, 1);
  EXPECT_FALSE(resource.usable);
  EXPECT_EQ(resource.disabledAt, 1700000123);
  EXPECT_TRUE(connection->isConnecting());
}

TEST_F(BasePeerConnectionTest, PollAnswersDecideTheStep) {
  auto connection = connect(RESOURCE_TYPE_TARN);
  connection->pollResult = 0;  // busy
  EXPECT_EQ(connection->onPollTimer(), 0);
  EXPECT_EQ(connection->fills, 0);
  EXPECT_EQ(connection->closes, 0);
  // A busy step returns before touching the request timer, so the requests still under way keep
  // their deadline.
  EXPECT_EQ(timers.cancels[kRequest], 0);
  connection->pollResult = -1;  // failed
  EXPECT_EQ(connection->onPollTimer(), -1);
  EXPECT_EQ(connection->fills, 0);
  EXPECT_EQ(connection->closes, 1);
}

struct TimeoutCase {
  std::vector<int32_t> lengths;  // pieces 0, 1, ... with these lengths
  int64_t seconds;
};

// The rows fit one second per 10240 requested bytes, rounded down, and at least 15. So 204800
// bytes give 20 s, three pieces of 102400 give 30 s, and 153599 bytes would give 14 but are raised
// to 15. With no pieces the timer is still armed, for the minimum.
TEST_F(BasePeerConnectionTest, RequestTimeoutGrowsWithTheRequestedBytes) {
  const TimeoutCase cases[] = {
      {{153599}, 15}, {{153600}, 15}, {{204800}, 20}, {{}, 15}, {{16384, 16384}, 15},
      {{102400, 102400, 102400}, 30}, {{-5, 153600}, 15},
  };
  for (const auto& testCase : cases) {
    TimerRecord record;
    std::vector<PieceState> pieces;
    TestConnection connection(&resource, RESOURCE_TYPE_TARN, test::fakeTimersFactory(&record));
    for (size_t i = 0; i < testCase.lengths.size(); ++i) pieces.push_back(piece(static_cast<int>(i), testCase.lengths[i]));
    // Pointers are taken only once the vector is full, since a push_back that makes it grow would
    // move the records and leave earlier pointers dangling.
    for (auto& state : pieces) connection.work.push_back(&state);
    ASSERT_EQ(connection.onPollTimer(), 0);
    ASSERT_TRUE(record.armed[kRequest]);
    EXPECT_EQ(record.arms.back(), std::make_pair(kRequest, testCase.seconds)) << testCase.lengths.size();
    EXPECT_EQ(connection.sent.size(), pieces.size());
    EXPECT_FALSE(connection.isConnecting());
  }
}

// The work is handed over out of order, yet 4 to 6 go out as one range. Piece 9 is not sent but
// stays in the request map and counts: without it 153600 bytes would give 15 s, not 20.
TEST_F(BasePeerConnectionTest, HttpSendsTheFirstRunOfConsecutivePieces) {
  // 4 x 51200 = 204800 bytes: the piece that ends the run counts for the timeout.
  PieceState four = piece(4, 51200), five = piece(5, 51200), six = piece(6, 51200), nine = piece(9, 51200);
  auto connection = connect(RESOURCE_TYPE_HTTP);
  connection->work = {&nine, &four, &six, &five};
  ASSERT_EQ(connection->onPollTimer(), 0);
  EXPECT_EQ(connection->ranges, (std::vector<std::pair<int, int>>{{4, 6}}));
  EXPECT_TRUE(connection->sent.empty());
  EXPECT_EQ(timers.arms.back(), std::make_pair(kRequest, int64_t{20}));
  EXPECT_EQ(connection->getRequests().size(), 4u);
}

// Only the run that begins at the lowest index goes out in a step: 1, 3, 4 sends just 1 to 1. Even
// four pieces of 16384 bytes stay under the 15 s minimum.
TEST_F(BasePeerConnectionTest, HttpRunCases) {
  struct RunCase {
    std::vector<int> indexes;
    std::vector<std::pair<int, int>> ranges;
  };
  const RunCase cases[] = {
      {{}, {}}, {{7}, {{7, 7}}}, {{1, 2, 3}, {{1, 3}}}, {{1, 3, 4}, {{1, 1}}}, {{10, 11, 13, 14}, {{10, 11}}},
  };
  for (const auto& testCase : cases) {
    TimerRecord record;
    std::vector<PieceState> pieces;
    TestConnection connection(&resource, RESOURCE_TYPE_HTTP, test::fakeTimersFactory(&record));
    for (int index : testCase.indexes) pieces.push_back(piece(index, 16384));
    for (auto& state : pieces) connection.work.push_back(&state);
    ASSERT_EQ(connection.onPollTimer(), 0);
    EXPECT_EQ(connection.ranges, testCase.ranges) << testCase.indexes.size();
    EXPECT_EQ(record.arms.back(), std::make_pair(kRequest, int64_t{15}));
  }
}

TEST_F(BasePeerConnectionTest, OtherPeerTypesSendEveryRequestInIndexOrder) {
  PieceState a = piece(9, 16384), b = piece(2, 16384), c = piece(5, 16384);
  auto connection = connect(RESOURCE_TYPE_BITTORRENT);
  connection->work = {&a, &b, &c};
  ASSERT_EQ(connection->onPollTimer(), 0);
  EXPECT_EQ(connection->sent, (std::vector<int>{2, 5, 9}));
  EXPECT_TRUE(connection->ranges.empty());
}

// The first step leaves the request timer armed. The second finds no work and waits to retry, so
// the old deadline must go, or it could fire during that wait.
TEST_F(BasePeerConnectionTest, PollStepTakesTheRequestTimerOffFirst) {
  PieceState first = piece(0, 16384);
  auto connection = connect(RESOURCE_TYPE_TARN);
  connection->work = {&first};
  ASSERT_EQ(connection->onPollTimer(), 0);
  ASSERT_TRUE(timers.armed[kRequest]);
  connection->fillResult = -1;
  ASSERT_EQ(connection->onPollTimer(), 0);
  EXPECT_FALSE(timers.armed[kRequest]);
  EXPECT_TRUE(timers.armed[kPoll]);
}

TEST_F(BasePeerConnectionTest, RequestTimeoutClosesOnlyWithOutstandingRequests) {
  PieceState first = piece(0, 16384);
  auto connection = connect(RESOURCE_TYPE_TARN);
  connection->onRequestTimeout();
  EXPECT_EQ(connection->closes, 0);
  // Put straight into the map, so that a request is outstanding without a poll step having run.
  connection->requestMap()[0] = &first;
  connection->onRequestTimeout();
  EXPECT_EQ(connection->closes, 1);
}

TEST_F(BasePeerConnectionTest, OnClosedTakesBothTimersOff) {
  PieceState first = piece(0, 16384);
  auto connection = connect(RESOURCE_TYPE_TARN);
  connection->work = {&first};
  ASSERT_EQ(connection->onPollTimer(), 0);
  connection->close();
  EXPECT_FALSE(timers.armed[kPoll]);
  EXPECT_FALSE(timers.armed[kRequest]);
}

TEST_F(BasePeerConnectionTest, SpeedIsSampledAtMostOnceASecond) {
  auto connection = connect(RESOURCE_TYPE_TARN);
  connection->receive(20480);
  connection->send(4096);
  advanceBy(999999);
  // This early read must not start a new sampling period: the next one divides by the full two
  // seconds, 20480 / 2 = 10240 and 4096 / 2 = 2048.
  EXPECT_EQ(connection->getSpeed(), std::make_pair(uint64_t{0}, uint64_t{0}));
  advanceBy(1000001);  // two seconds after construction
  EXPECT_EQ(connection->getSpeed(), std::make_pair(uint64_t{10240}, uint64_t{2048}));
  EXPECT_EQ(connection->getDownloadSpeed(), 10240u);
  connection->receive(1000000);
  advanceBy(500000);
  EXPECT_EQ(connection->getSpeed(), std::make_pair(uint64_t{10240}, uint64_t{2048}));
  advanceBy(500000);
  // Only the bytes since the last sample count, over one second: 1000000 received and nothing
  // sent. The totals below keep everything, 20480 + 1000000.
  EXPECT_EQ(connection->getSpeed(), std::make_pair(uint64_t{1000000}, uint64_t{0}));
  EXPECT_EQ(connection->getDownsz(), 1020480u);
  EXPECT_EQ(connection->getUploadsz(), 4096u);
}

// The libevent timers: armed for 0 seconds they fire on the next loop turn.
TEST(ConnectionEventTimers, FireOnTheirBaseAndCanBeCancelled) {
  event_base* base = event_base_new();
  ASSERT_NE(base, nullptr);
  {
    DownloadResource resource;
    TimerRecord record;
    PieceState first = piece(0, 16384);
    // The connection's own timers are fakes, so the retry its poll step arms is only recorded, and
    // the base holds nothing but the events of eventTimers.
    TestConnection connection(&resource, RESOURCE_TYPE_TARN, test::fakeTimersFactory(&record));
    connection.fillResult = -1;
    // With a request outstanding, a request timeout would close the connection, so closes staying
    // 0 proves that the cancel worked.
    connection.requestMap()[0] = &first;

    auto eventTimers = makeEventConnectionTimers(base, &connection);
    eventTimers->arm(ConnectionTimers::POLL_TIMER, 0);
    eventTimers->arm(ConnectionTimers::REQUEST_TIMER, 0);
    eventTimers->cancel(ConnectionTimers::REQUEST_TIMER);
    // EVLOOP_ONCE waits until an event is due and runs it. A result of 0 also shows that something
    // was pending, as libevent returns 1 for a base without events.
    ASSERT_EQ(event_base_loop(base, EVLOOP_ONCE), 0);
    EXPECT_EQ(connection.polls, 1);
    EXPECT_EQ(connection.closes, 0);

    eventTimers->arm(ConnectionTimers::REQUEST_TIMER, 0);
    ASSERT_EQ(event_base_loop(base, EVLOOP_ONCE), 0);
    EXPECT_EQ(connection.closes, 1);
    // Still one poll: a timer fires once per arm, while the cancelled request timer could be armed
    // again.
    EXPECT_EQ(connection.polls, 1);
  }
  // The inner scope has ended by now, so the timers are gone before the base they were made on is
  // freed.
  event_base_free(base);
}

// Without a factory, the timers live on the engine loop; built and used there.
TEST(ConnectionEventTimers, DefaultTimersUseTheEngineLoop) {
  EngineManager* manager = EngineManager::getInstance();
  struct Run {
    std::atomic<bool> done{false};
    int result = 1;
    bool armedRetry = false;
  } run;
  manager->getLocalServer()->post(
      [](void* argument) {
        auto* run = static_cast<Run*>(argument);
        DownloadResource resource;
        TestConnection connection(&resource, RESOURCE_TYPE_TARN, {});
        connection.fillResult = -1;
        run->result = connection.onPollTimer();
        run->armedRetry = connection.getRetries() == 1;
        // Takes the armed retry off the engine loop before the connection, a local here, is
        // destroyed.
        connection.close();
        // Set last: the plain fields written before it are then visible to the waiting test, and
        // run, which lives on that test's stack, is not touched afterwards.
        run->done = true;
      },
      &run);
  ASSERT_TRUE(test::waitFor([&] { return run.done.load(); }));
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.armedRetry);
}

}  // namespace
}  // namespace nimbrel
