// The waits of a source in trouble: many connections failing at once make one
// wait, the waits double up to a minute, a byte ends the trouble, and the give-up
// time counts from the first failure after the last byte.
#include <gtest/gtest.h>

#include "engine/download/download_resource.h"

namespace nimbrel {
namespace {

constexpr int64_t kSecond = 1000000;

TEST(SourceBackoff, FailuresTogetherMakeOneWaitAndWaitsDoubleToAMinute) {
  DownloadResource source;
  int64_t now = 1000 * kSecond;
  // Twelve connections fail within the same moment: all wait for the same second.
  EXPECT_EQ(source_note_failure(&source, now), 1 * kSecond);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(source_note_failure(&source, now + 1000), kSecond - 1000);
  // Each failure after a wait has passed doubles the next wait, up to a minute.
  const int64_t waits[] = {2, 4, 8, 16, 32, 60, 60};
  for (int64_t wait : waits) {
    now = source.retryAt;
    EXPECT_EQ(source_note_failure(&source, now), wait * kSecond);
  }
  EXPECT_EQ(source.failingSince, 1000 * kSecond);
  EXPECT_FALSE(source_failing_too_long(&source, 1000 * kSecond + 300 * kSecond, 300));
  EXPECT_TRUE(source_failing_too_long(&source, 1000 * kSecond + 300 * kSecond + 1, 300));
  // A stored piece ends the trouble: the next failure starts from one second again, and the
  // give-up time from that failure.
  source_note_served(&source);
  EXPECT_EQ(source.retryAt, 0);
  now += 5 * kSecond;
  EXPECT_EQ(source_note_failure(&source, now), 1 * kSecond);
  EXPECT_EQ(source.failingSince, now);
  EXPECT_FALSE(source_failing_too_long(&source, now + 300 * kSecond, 300));
}

TEST(SourceBackoff, AServedTryEndsTheWaitForTheNextConnection) {
  DownloadResource source;
  int64_t now = 1000 * kSecond;
  source.answering = 2;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(source_note_busy_refusal(&source, now), 2);
  EXPECT_EQ(source.extraBackoffSeconds, 60);
  source.activeConnections = 2;
  EXPECT_FALSE(source_may_open_connection(&source, now + 59 * kSecond));
  ASSERT_TRUE(source_may_open_connection(&source, now + 128 * kSecond));
  source.activeConnections = 3;
  // That try is served: the limit grows, and the next try may go at once.
  source_note_answering(&source);
  source_note_extra_served(&source);
  EXPECT_EQ(source.connectionLimit, 3);
  EXPECT_TRUE(source_may_open_connection(&source, now + 128 * kSecond));
  // A refusal after that waits from one second again.
  source.activeConnections = 4;
  EXPECT_EQ(source_note_busy_refusal(&source, now + 129 * kSecond), 3);
  EXPECT_EQ(source.extraConnectionAt, now + 130 * kSecond);
}

TEST(SourceBackoff, AConnectionServedAfterALateRefusalEndsTheWait) {
  // Ten connections opened at once: the answers to some come after the last
  // refusal. One refused late puts the next try a minute away; one of the early
  // connections then served shows the server takes more again.
  DownloadResource source;
  int64_t now = 1000 * kSecond;
  source.answering = 1;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(source_note_busy_refusal(&source, now), 1);
  source.activeConnections = 2;
  EXPECT_FALSE(source_may_open_connection(&source, now + kSecond));
  source_note_answering(&source);
  EXPECT_EQ(source.connectionLimit, 2);
  EXPECT_TRUE(source_may_open_connection(&source, now + kSecond));
}

}  // namespace
}  // namespace nimbrel
