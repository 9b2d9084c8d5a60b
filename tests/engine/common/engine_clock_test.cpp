/*
 * Checks that now_us and the engine's gettimeofday take their time from the replaceable clock
 * source. The fixture installs fakeClock before each test and removes it afterwards, so a test
 * sets the time by writing fakeNow.
 */
#include "engine/common/engine_clock.h"

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace nimbrel {
namespace {

int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow; }

class EngineClock : public ::testing::Test {
 protected:
  void SetUp() override { set_clock_source(fakeClock); }
  void TearDown() override { set_clock_source(nullptr); }
};

TEST_F(EngineClock, ReadsThePlatformClock) {
  fakeNow = 1234567;
  EXPECT_EQ(now_us(), 1234567);
  set_clock_source(nullptr);
  // Read before now_us, so that the engine's time can't be the earlier of the two.
  int64_t before = system_wall_clock_us();
  int64_t now = now_us();
  EXPECT_GE(now, before);
}

TEST_F(EngineClock, TimeOfDay) {
  EXPECT_EQ(nimbrel::gettimeofday(nullptr, nullptr), -1);
  timeval tv{};
  struct Case {
    int64_t now;
    int64_t seconds, micros;
  };
  // Microseconds stay within 0 to 999999 for times before the epoch too: -1 gives -1 s and 999999
  // us, as -1000000 + 999999 = -1.
  for (const Case& c : {Case{0, 0, 0}, Case{1999999, 1, 999999},
                        // After 2038: seconds do not wrap.
                        Case{int64_t{4102444800} * 1000000 + 5, 4102444800, 5}, Case{-1, -1, 999999}}) {
    fakeNow = c.now;
    ASSERT_EQ(nimbrel::gettimeofday(&tv, nullptr), 0);
    EXPECT_EQ(static_cast<int64_t>(tv.tv_sec), c.seconds) << c.now;
    EXPECT_EQ(static_cast<int64_t>(tv.tv_usec), c.micros) << c.now;
  }
}

}  // namespace
}  // namespace nimbrel
