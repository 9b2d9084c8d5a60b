// The announce schedule of one tracker: intervals kept within their bounds, the
// wait after failures, the events of a run, and the turns of a long peer list
// with the peers kept for later ones.
#include <gtest/gtest.h>

#include <vector>

#include "engine/bittorrent/tracker_schedule.h"

namespace nimbrel {
namespace {

constexpr int64_t kSecond = 1000000;

AnnounceOutcome answer(int64_t interval, int64_t minInterval = 0) {
  AnnounceOutcome outcome;
  outcome.answered = true;
  outcome.intervalSeconds = interval;
  outcome.minIntervalSeconds = minInterval;
  return outcome;
}

AnnounceOutcome refusal(const char* reason) {
  AnnounceOutcome outcome;
  outcome.failureReason = reason;
  return outcome;
}

// One announce sent at `at` seconds and answered at once.
void exchange(TrackerSchedule* schedule, int64_t at, const AnnounceOutcome& outcome, bool complete = false,
              uint64_t left = 100) {
  schedule->noteSent(at * kSecond, schedule->nextEvent(complete), left);
  schedule->noteOutcome(at * kSecond, outcome);
}

TEST(TrackerSchedule, TheTrackersIntervalIsKeptWithinItsBounds) {
  struct Case {
    const char* name;
    int64_t interval, minInterval;
    int64_t nextDue;   // seconds after the answer
    int64_t earliest;  // seconds after the answer
  };
  const Case cases[] = {
      {"interval 60", 60, 0, 60, 15},
      {"interval and min interval", 1800, 300, 1800, 300},
      {"no interval: the announce cycle", 0, 0, 15, 15},
      {"an interval below the cycle", 5, 1, 15, 15},
      {"a min interval past the interval", 60, 600, 60, 60},
      {"an interval past a day", int64_t{1} << 40, 0, 24 * 3600, 15},
      {"a negative interval", -7, -7, 15, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerSchedule schedule;
    EXPECT_TRUE(schedule.isDue(0, false));
    exchange(&schedule, 1000, answer(c.interval, c.minInterval));
    EXPECT_EQ(schedule.nextAnnounceUs(), (1000 + c.nextDue) * kSecond);
    EXPECT_EQ(schedule.earliestAnnounceUs(), (1000 + c.earliest) * kSecond);
    EXPECT_FALSE(schedule.isDue((1000 + c.nextDue) * kSecond - 1, false));
    EXPECT_TRUE(schedule.isDue((1000 + c.nextDue) * kSecond, false));
  }
}

TEST(TrackerSchedule, AnAnnounceAwaitedIsNeverRepeated) {
  TrackerSchedule schedule;
  schedule.noteSent(0, AnnounceEvent::Started, 100);
  EXPECT_TRUE(schedule.inFlight());
  EXPECT_FALSE(schedule.isDue(3600 * kSecond, true));
  schedule.noteOutcome(10 * kSecond, answer(60));
  EXPECT_FALSE(schedule.inFlight());
  EXPECT_TRUE(schedule.isDue(70 * kSecond, false));
}

TEST(TrackerSchedule, FailuresInARowWaitLongerEachTime) {
  // Refused, unanswered, refused naming a wait of its own; then answered.
  struct Step {
    AnnounceOutcome outcome;
    int64_t wait;  // seconds before the next announce may go
  };
  AnnounceOutcome namedWait = refusal("slow down");
  namedWait.minIntervalSeconds = 900;
  const Step steps[] = {
      {refusal("unregistered torrent"), 30}, {AnnounceOutcome(), 60}, {refusal("x"), 120}, {namedWait, 900},
      {refusal("x"), 480},                   {refusal("x"), 960},     {refusal("x"), 1800}, {refusal("x"), 1800},
      {answer(60), 60},                      {refusal("x"), 30},
  };
  TrackerSchedule schedule;
  int64_t now = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(now);
    // A tracker that never answered is still owed the run's "started".
    if (!schedule.knowsUs()) {
      EXPECT_EQ(schedule.nextEvent(false), AnnounceEvent::Started);
    }
    ASSERT_TRUE(schedule.isDue(now * kSecond, false));
    exchange(&schedule, now, step.outcome);
    EXPECT_FALSE(schedule.isDue((now + step.wait) * kSecond - 1, false));
    EXPECT_TRUE(schedule.isDue((now + step.wait) * kSecond, false));
    now += step.wait;
  }
  EXPECT_EQ(schedule.failures(), 1);
}

TEST(TrackerSchedule, StartedUntilAnsweredThenNoneThenCompletedOnce) {
  TrackerSchedule schedule;
  std::vector<AnnounceEvent> events;
  int64_t now = 1;
  auto step = [&](bool complete, const AnnounceOutcome& outcome, uint64_t left) {
    while (!schedule.isDue(now * kSecond, complete)) now += 1;
    events.push_back(schedule.nextEvent(complete));
    exchange(&schedule, now, outcome, complete, left);
  };
  step(false, AnnounceOutcome(), 100);  // unanswered: "started" again
  step(false, answer(60), 100);
  step(false, answer(60), 50);
  const int64_t lastRegular = now;
  // Complete: "completed" goes once the shortest wait is over, before the interval.
  step(true, answer(60), 0);
  EXPECT_EQ(now, lastRegular + 15);
  step(true, answer(60), 0);
  EXPECT_EQ(events, (std::vector<AnnounceEvent>{AnnounceEvent::Started, AnnounceEvent::Started, AnnounceEvent::None,
                                                AnnounceEvent::Completed, AnnounceEvent::None}));
  EXPECT_TRUE(schedule.knowsUs());

  // A torrent complete when the tracker first heard of it never announces
  // "completed".
  TrackerSchedule seeding;
  exchange(&seeding, 1, answer(60), true, 0);
  EXPECT_EQ(seeding.nextEvent(true), AnnounceEvent::None);
  EXPECT_FALSE(seeding.isDue(60 * kSecond, true));

  // A "completed" that was refused is announced again after the wait.
  TrackerSchedule refused;
  exchange(&refused, 1, answer(60), false, 100);
  exchange(&refused, 16, refusal("busy"), true, 0);
  EXPECT_EQ(refused.nextEvent(true), AnnounceEvent::Completed);
  EXPECT_TRUE(refused.isDue(46 * kSecond, true));
}

TEST(TrackerSchedule, EventTexts) {
  EXPECT_STREQ(announce_event_text(AnnounceEvent::None), "");
  EXPECT_STREQ(announce_event_text(AnnounceEvent::Started), "started");
  EXPECT_STREQ(announce_event_text(AnnounceEvent::Completed), "completed");
  EXPECT_STREQ(announce_event_text(AnnounceEvent::Stopped), "stopped");
  EXPECT_EQ(static_cast<uint32_t>(AnnounceEvent::Stopped), 3u);
}

TEST(PeerTurn, ALongListIsTakenInTurns) {
  std::vector<PeerAddress> peers(1001);
  for (size_t i = 0; i < peers.size(); ++i) peers[i].port = static_cast<uint16_t>(i + 1);
  struct Case {
    size_t count;
    size_t most;
    size_t turns;
  };
  for (const Case& c : {Case{1000, 200, 5}, Case{1001, 200, 6}, Case{450, 200, 3}, Case{200, 200, 1}}) {
    SCOPED_TRACE(c.count);
    std::vector<PeerAddress> list(peers.begin(), peers.begin() + static_cast<std::ptrdiff_t>(c.count));
    std::vector<int> seen(c.count, 0);
    size_t cursor = 0;
    for (size_t turn = 0; turn < c.turns; ++turn) {
      std::vector<PeerAddress> taken = take_peer_turn(list, &cursor, c.most);
      ASSERT_EQ(taken.size(), std::min(c.count, c.most));
      for (const PeerAddress& peer : taken) seen[peer.port - 1u] += 1;
    }
    for (size_t i = 0; i < c.count; ++i) EXPECT_GE(seen[i], 1) << "peer " << i << " never had its turn";
  }
  // A short list is taken whole, in its order, and the cursor stays.
  size_t cursor = 7;
  std::vector<PeerAddress> three(peers.begin(), peers.begin() + 3);
  std::vector<PeerAddress> taken = take_peer_turn(three, &cursor, 200);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[2].port, 3);
  EXPECT_EQ(cursor, 7u);
}

// A reply's first turn is taken at once and up to `keep` peers after it are kept
// for later turns; a reply too long to keep starts the next one where it ended.
TEST(PeerTurn, WhatFollowsTheFirstTurnIsKeptForLaterTurns) {
  std::vector<PeerAddress> peers(1000);
  for (size_t i = 0; i < peers.size(); ++i) peers[i].port = static_cast<uint16_t>(i + 1);
  struct Case {
    const char* name;
    size_t count, keep;
    size_t firstTurn;  // peers taken at once
    size_t keptTurns;  // turns of 200 taken later, and the peers they hold
    size_t keptPeers;
    uint16_t nextReplyStarts;  // port of the first peer of the same reply again
  };
  const Case cases[] = {
      {"a short reply", 150, 10000, 150, 0, 0, 1},
      {"a long reply, kept whole", 1000, 10000, 200, 4, 800, 1},
      {"a long reply, kept in part", 1000, 500, 200, 3, 500, 701},
      {"nothing may be kept", 1000, 0, 200, 0, 0, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PeerAddress> reply(peers.begin(), peers.begin() + static_cast<std::ptrdiff_t>(c.count));
    TrackerSchedule schedule;
    std::vector<PeerAddress> first = schedule.takeReplyPeers(reply, 200, c.keep);
    ASSERT_EQ(first.size(), c.firstTurn);
    EXPECT_EQ(first.front().port, 1);
    EXPECT_EQ(schedule.keptPeerCount(), c.keptPeers);
    uint16_t expected = static_cast<uint16_t>(c.firstTurn + 1);
    size_t turns = 0;
    for (std::vector<PeerAddress> turn; !(turn = schedule.takeKeptPeers(200)).empty(); ++turns) {
      for (const PeerAddress& peer : turn) EXPECT_EQ(peer.port, expected++);
    }
    EXPECT_EQ(turns, c.keptTurns);
    EXPECT_EQ(schedule.keptPeerCount(), 0u);
    EXPECT_EQ(schedule.takeReplyPeers(reply, 200, c.keep).front().port, c.nextReplyStarts);
  }
  // A new reply replaces what was kept of the last one.
  TrackerSchedule schedule;
  (void)schedule.takeReplyPeers(peers, 200, 10000);
  (void)schedule.takeReplyPeers(std::vector<PeerAddress>(peers.begin(), peers.begin() + 300), 200, 10000);
  EXPECT_EQ(schedule.keptPeerCount(), 100u);
}

}  // namespace
}  // namespace nimbrel
