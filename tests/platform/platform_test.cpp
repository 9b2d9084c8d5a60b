/*
 * Checks the platform layer: which network destinations the loopback switch lets through, the open
 * file limit, path joining and the wall clock. The switch, the limit and the clock source belong
 * to the whole process, so a test that changes one puts it back at its end, or the tests after it
 * would run under other conditions. The network checks build socket addresses from text and judge
 * the policy by return value and errno, without traffic.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "platform/clock.h"
#include "platform/net_policy.h"
#include "platform/path.h"
#include "platform/process.h"

namespace nimbrel {
namespace {

sockaddr_in ipv4(const char* text, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

sockaddr_in6 ipv6(const char* text, int port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &address.sin6_addr);
  return address;
}

TEST(NetPolicy, TestsRunWithTheLoopbackSwitchOn) { EXPECT_TRUE(loopback_only()); }

TEST(NetPolicy, OnlyLoopbackDestinationsPass) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case v4[] = {{"127.0.0.1", true}, {"127.255.0.9", true}, {"128.0.0.1", false},
                     {"0.0.0.0", false},  {"192.0.2.7", false},  {"10.0.0.1", false}};
  for (const auto& c : v4) {
    sockaddr_in a = ipv4(c.address, 80);
    EXPECT_EQ(destination_allowed(reinterpret_cast<sockaddr*>(&a), sizeof a, "test"), c.allowed ? 1 : 0)
        << c.address;
  }
  const Case v6[] = {{"::1", true}, {"::ffff:127.0.0.2", true}, {"::ffff:192.0.2.1", false},
                     {"2001:db8::1", false}, {"::", false}};
  for (const auto& c : v6) {
    sockaddr_in6 a = ipv6(c.address, 80);
    EXPECT_EQ(destination_allowed(reinterpret_cast<sockaddr*>(&a), sizeof a, "test"), c.allowed ? 1 : 0)
        << c.address;
  }
}

// The descriptor is -1, so nothing can leave the machine even if the check were
// missing: an allowed destination reaches connect(2) and fails with EBADF, a
// refused one never gets there and fails with EACCES.
TEST(NetPolicy, ConnectAndSendToRefuseBeforeTheSystemCall) {
  sockaddr_in outside = ipv4("192.0.2.1", 80);
  errno = 0;
  EXPECT_EQ(policy_connect(-1, reinterpret_cast<sockaddr*>(&outside), sizeof outside, "test"), -1);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(policy_sendto(-1, "x", 1, 0, reinterpret_cast<sockaddr*>(&outside), sizeof outside, "test"), -1);
  EXPECT_EQ(errno, EACCES);

  sockaddr_in inside = ipv4("127.0.0.1", 9);
  errno = 0;
  EXPECT_EQ(policy_connect(-1, reinterpret_cast<sockaddr*>(&inside), sizeof inside, "test"), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(NetPolicy, SwitchOffLetsEveryDestinationPass) {
  set_loopback_only(false);
  sockaddr_in outside = ipv4("192.0.2.1", 80);
  EXPECT_EQ(destination_allowed(reinterpret_cast<sockaddr*>(&outside), sizeof outside, "test"), 1);
  set_loopback_only(true);
  // Shows that the switch is on again for the tests that follow.
  EXPECT_EQ(destination_allowed(reinterpret_cast<sockaddr*>(&outside), sizeof outside, "test"), 0);
}

TEST(Process, OpenFileLimitRisesToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // The soft limit may not exceed the hard one, or setrlimit fails, hence the minimum. The hard
  // limit stays as it was, because a process without privileges could not raise it again.
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  long raised = platform_raise_open_file_limit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  // RLIM_INFINITY has no matching count in a long, so the returned number is compared only for a
  // finite limit.
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(raised, static_cast<long>(saved.rlim_max));
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(Path, JoinUsesOneSlash) {
  EXPECT_EQ(join_path("/data", "a.bin"), "/data/a.bin");
  EXPECT_EQ(join_path("/data/", "a.bin"), "/data/a.bin");
  EXPECT_EQ(join_path("", "a.bin"), "a.bin");
  EXPECT_EQ(join_path("/data", "/a.bin"), "/data/a.bin");
  // Appended in place, a path is joined the same way.
  for (const auto& [folder, name] : std::vector<std::pair<std::string, std::string>>{
           {"/data", "a.bin"}, {"/data/", "a.bin"}, {"", "a.bin"}, {"/data", "/a.bin"}, {"/data/x", "//y"}}) {
    std::string path = folder;
    append_path(&path, name);
    EXPECT_EQ(path, join_path(folder, name)) << folder << " + " << name;
  }
}

int64_t fixedClock() { return 4102444800LL * 1000000; }  // 2100-01-01

TEST(Clock, SixtyFourBitAndReplaceable) {
  int64_t now = wall_clock_us();
  // 1700000000 seconds is in November 2023; a clock counting milliseconds would give about 1.7e12
  // and fail against 1.7e15.
  EXPECT_GT(now, 1700000000LL * 1000000);
  set_clock_source(fixedClock);
  EXPECT_EQ(wall_clock_us(), fixedClock());
  set_clock_source(nullptr);
  EXPECT_GE(wall_clock_us(), now);
}

}  // namespace
}  // namespace nimbrel
