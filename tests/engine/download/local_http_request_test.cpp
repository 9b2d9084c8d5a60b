#include "engine/download/local_http_request.h"

#include <climits>
#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(LocalHttpRequest, HostMustNameTheLoopbackServerAndItsPort) {
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:41506", true},
      {"localhost:41506", true},
      {"LOCALHOST:41506", true},
      {"[::1]:41506", true},
      {nullptr, false},
      {"", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1:41507", false},
      {"127.0.0.1:041506", false},
      {"127.0.0.1:41506 ", false},
      {"127.0.0.1:", false},
      {"127.0.0.2:41506", false},
      {"evil.example:41506", false},
      {"localhost.evil.example:41506", false},
      {"127.0.0.1.nip.io:41506", false},
      {"[::1]", false},
      {"[::2]:41506", false},
      {"[::1]41506", false},
      {"::1:41506", false},
      {"127.0.0.1:41506:41506", false},
      {"127.0.0.1:+41506", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "(none)");
    EXPECT_EQ(isLocalHost(c.host, 41506), c.allowed);
  }
  EXPECT_FALSE(isLocalHost("127.0.0.1:0", 0));
}

TEST(LocalHttpRequest, LeadingIntReadsDecimalDigits) {
  EXPECT_EQ(leadingInt("1234", 0), 1234);
  EXPECT_EQ(leadingInt("-1", 0), -1);
  EXPECT_EQ(leadingInt("12abc", 0), 12);
  EXPECT_EQ(leadingInt("abc", 0), 0);
  EXPECT_EQ(leadingInt("", -1), -1);
  EXPECT_EQ(leadingInt("99999999999999999999", 0), INT_MAX);
  EXPECT_EQ(leadingInt("-99999999999999999999", 0), INT_MIN);
}

}  // namespace
}  // namespace nimbrel
