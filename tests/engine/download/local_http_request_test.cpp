/*
 * Runs two parsing helpers over tables of accepted and refused inputs. isLocalHost compares a host
 * text with a port number and accepts only loopback names that carry exactly that port, while
 * wholeNumber reads a complete decimal int or refuses the text. Each row runs under its own trace,
 * so a failed check shows which input caused it.
 */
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
  // Port 0 is refused although text and number agree here, so matching ports are not enough.
  EXPECT_FALSE(isLocalHost("127.0.0.1:0", 0));
}

TEST(LocalHttpRequest, WholeNumbersOnly) {
  struct Case {
    const char* text;
    bool whole;
    int value;
  } cases[] = {
      {"1000", true, 1000},          {"-1", true, -1},    {"0", true, 0},
      {"2147483647", true, INT_MAX}, {"-2147483648", true, INT_MIN},
      {"1000abc", false, 0},         {"abc", false, 0},   {"", false, 0},
      {"-", false, 0},               {"+1", false, 0},    {" 1", false, 0},
      {"1 ", false, 0},              {"1.5", false, 0},   {"0x10", false, 0},
      {"2147483648", false, 0},      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The preset 12345 reveals a write on refusal: "2147483648" is one above INT_MAX, so value
    // must still be 12345 afterwards.
    int value = 12345;
    EXPECT_EQ(wholeNumber(c.text, &value), c.whole);
    EXPECT_EQ(value, c.whole ? c.value : 12345);
  }
}

}  // namespace
}  // namespace nimbrel
