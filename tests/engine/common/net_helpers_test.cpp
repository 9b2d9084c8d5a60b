/*
 * Exercises the network helpers: IPv4 text conversion, choice of the default route, discovery of
 * the local address, IPv6 probing, the two address caches, and writing to evbuffers. Probe targets
 * come from the shared EngineConfig, and the loopback policy decides which of them may be reached.
 * The caches are driven with explicit or substituted times in microseconds, so expiry is tested
 * without waiting. Where a result depends on the machine's interfaces, the tests accept either
 * outcome and check that it is consistent.
 */
#include "engine/common/net_helpers.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/common/engine_config.h"
#include "platform/clock.h"
#include "platform/net_policy.h"

namespace nimbrel {
namespace {

// Puts the first number in the top byte, so 1, 2, 3, 4 gives 0x01020304 whatever the byte order of
// the machine.
uint32_t bytesToValue(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
         static_cast<uint32_t>(d);
}

TEST(NetHelpers, Ipv4FromString) {
  struct Case {
    const char* text;
    uint32_t expected;
  };
  // Parsing is lenient in some ways: text after the fourth number is ignored, an empty part counts
  // as 0, and leading zeros are accepted. Too few parts, a part above 255 or a wrong separator
  // gives 0, which is therefore the failure value.
  for (const Case& c : {Case{"192.168.1.10", bytesToValue(192, 168, 1, 10)}, Case{"1.2.3", 0},
                        Case{"256.1.1.1", 0}, Case{"1.2.3.4abc", bytesToValue(1, 2, 3, 4)},
                        Case{"1..2.3", bytesToValue(1, 0, 2, 3)}, Case{"1.2.3.999", 0},
                        Case{"0000000001.2.3.4", bytesToValue(1, 2, 3, 4)}, Case{"99999999999999.1.1.1", 0},
                        Case{"", 0}, Case{"a.b.c.d", 0}, Case{"1-2.3.4", 0}})
    EXPECT_EQ(ipv4_from_string(c.text), c.expected) << c.text;
  EXPECT_EQ(ipv4_from_string(nullptr), 0u);
}

TEST(NetHelpers, Ipv4ToString) {
  in_addr address{};
  ASSERT_EQ(inet_pton(AF_INET, "192.168.1.10", &address), 1);
  // Takes the value in network byte order, as inet_pton stores it, and not the numeric form that
  // ipv4_from_string returns.
  EXPECT_EQ(ipv4_to_string(address.s_addr), "192.168.1.10");
  EXPECT_EQ(ipv4_to_string(0), "0.0.0.0");
}

TEST(NetHelpers, PrivateIpv4) {
  struct Case {
    const char* text;
    bool expected;
  };
  // The leading numbers decide, not the validity of the whole text: a first number of 10 is
  // enough, even in "10" or " 10.x". For 172 a second number from 16 to 31 is needed, and for 192
  // it has to be 168.
  for (const Case& c : {Case{"172.15.0.1", false}, Case{"192.169.0.1", false}, Case{"172.31.255.255", true},
                        Case{"10.1.2.3", true}, Case{"172.16.0.1", true}, Case{"192.168.0.1", true},
                        Case{" 10.x", true}, Case{"+10.0.0.1", true}, Case{"10", true}, Case{"172", false},
                        Case{"172.x.1.1", false}, Case{"x.168.1.1", false}, Case{"8.8.8.8", false}, Case{"", false}})
    EXPECT_EQ(is_private_ipv4(c.text), c.expected) << c.text;
}

TEST(NetHelpers, DefaultRouteInterface) {
  // A default route has an all-zero destination, which rules out eth1. Of the others down0 has the
  // lowest metric, but its flags 0002 lack the up bit 0001, so eth0 with metric 100 wins over
  // wlan0 with 600.
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "down0\t00000000\t0101A8C0\t0002\t0\t0\t1\t00000000\t0\t0\t0\n";
  EXPECT_EQ(default_route_interface(table), "eth0");
  EXPECT_EQ(default_route_interface("Iface\tDestination\n"), "");
  EXPECT_EQ(default_route_interface(""), "");
}

// The configuration is a singleton, so probe addresses set by one test would reach the next one
// unless they are cleared here.
class LocalAddress : public ::testing::Test {
 protected:
  void TearDown() override {
    EngineConfig::getInstance()->ipv4ProbeAddress.clear();
    EngineConfig::getInstance()->ipv6ProbeAddress.clear();
  }
};

TEST_F(LocalAddress, ProbeTowardsLoopbackGivesLoopback) {
  EngineConfig::getInstance()->ipv4ProbeAddress = "127.0.0.1";
  // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator.
  char out[16] = "unchanged";
  ASSERT_EQ(get_local_ip(out), 0);
  EXPECT_STREQ(out, "127.0.0.1");
}

TEST_F(LocalAddress, RefusedProbeLeavesOutUnchanged) {
  // Tests run loopback-only, so the policy refuses this destination.
  set_loopback_only(true);
  EngineConfig::getInstance()->ipv4ProbeAddress = "192.0.2.1";
  char out[16] = "127.0.0.1";
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_local_ip(out), 1);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Could not connect\n"), std::string::npos);
  EXPECT_STREQ(out, "127.0.0.1");
  // Text that is no address must fail in the same way as a refused destination: result 1 and the
  // buffer untouched.
  EngineConfig::getInstance()->ipv4ProbeAddress = "not an address";
  EXPECT_EQ(get_local_ip(out), 1);
  EXPECT_STREQ(out, "127.0.0.1");
}

TEST_F(LocalAddress, InterfaceListGivesDottedTextOrFails) {
  char out[16] = "unchanged";
  testing::internal::CaptureStderr();
  // No probe address is set, so the answer depends on the interfaces of the machine. Success must
  // give text that parses to a nonzero address; failure must leave the buffer as it was.
  int result = get_local_ip(out);
  testing::internal::GetCapturedStderr();
  if (result == 0)
    EXPECT_NE(ipv4_from_string(out), 0u) << out;
  else
    EXPECT_STREQ(out, "unchanged");
}

TEST_F(LocalAddress, Ipv6Probe) {
  uint8_t address[16] = {};
  EngineConfig::getInstance()->ipv6ProbeAddress = "::1";
  EXPECT_FALSE(probe_global_ipv6(address));  // the loopback source is not global
  EngineConfig::getInstance()->ipv6ProbeAddress = "not an address";
  EXPECT_FALSE(probe_global_ipv6(address));
  set_loopback_only(true);
  EngineConfig::getInstance()->ipv6ProbeAddress = "2001:db8::1";  // refused by the loopback policy
  EXPECT_FALSE(probe_global_ipv6(address));
  EngineConfig::getInstance()->ipv6ProbeAddress.clear();
  // With the probe address cleared the outcome depends on the machine, so the test just requires
  // that a reported address is a global one.
  if (probe_global_ipv6(address)) {
    EXPECT_TRUE(is_global_ipv6(address));
  }
}

TEST(NetHelpers, GlobalIpv6Ranges) {
  struct Case {
    const char* text;
    bool global;
  };
  // Global means the range 2000::/3, whose first 16 bits run from 2000 to 3fff: 3fff::1 is inside
  // and 4000::1 is just past it. Link-local fe80 and unique local fc00 and fd00 addresses lie
  // outside.
  for (const Case& c : {Case{"2001:db8::1", true}, Case{"3fff::1", true}, Case{"fe80::1", false},
                        Case{"fd00::1", false}, Case{"fc00::1", false}, Case{"::1", false}, Case{"4000::1", false}}) {
    uint8_t address[16];
    ASSERT_EQ(inet_pton(AF_INET6, c.text, address), 1);
    EXPECT_EQ(is_global_ipv6(address), c.global) << c.text;
  }
}

TEST(GlobalIpv6CacheTest, AnswerIsKeptFor1800Seconds) {
  GlobalIpv6Cache cache;
  int probes = 0;
  bool global = true;
  // Writes its own call count into the last byte, so the returned address tells which probe it
  // came from.
  auto probe = [&](uint8_t* address) {
    ++probes;
    memset(address, 0, 16);
    address[0] = 0x20;
    address[15] = static_cast<uint8_t>(probes);
    return global;
  };
  const int64_t start = int64_t{1700000000} * 1000000;
  const uint8_t* first = cache.get(start, probe);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first[15], 1);
  EXPECT_EQ(probes, 1);
  // Times are in microseconds, so this is 1.8 ms after the first probe; the next line tests the
  // full lifetime.
  EXPECT_NE(cache.get(start + 1800, probe), nullptr);
  EXPECT_NE(cache.get(start + kIpv6ProbeCacheUs, probe), nullptr);
  EXPECT_EQ(probes, 1);  // still cached after 1800 s
  global = false;
  // The limit is inclusive: an answer exactly kIpv6ProbeCacheUs old is still used, and one
  // microsecond more causes a new probe. A negative answer is returned as null.
  EXPECT_EQ(cache.get(start + kIpv6ProbeCacheUs + 1, probe), nullptr);
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(cache.get(start + kIpv6ProbeCacheUs + 2, probe), nullptr);
  EXPECT_EQ(probes, 2);  // a negative answer is cached too
  // A fresh cache probes even when the clock reads 0.
  GlobalIpv6Cache early;
  global = true;
  EXPECT_NE(early.get(0, probe), nullptr);
  EXPECT_EQ(probes, 3);
}

// Hand-driven clock: time moves just when a test changes interfaceClockUs.
int64_t interfaceClockUs = 0;
int64_t interfaceClock() { return interfaceClockUs; }

// The interface list is read once and kept: again only when it is old, or after a
// failure marked it stale, and never twice within the shortest gap.
TEST(InterfaceAddressCacheTest, ReadOnceThenWhenOldOrMarkedStale) {
  interfaceClockUs = int64_t{1900000000} * 1000000;
  set_clock_source(interfaceClock);
  (void)local_interface_addresses();  // whatever an earlier clock left: read now
  // The read counter has already advanced by now, so the checks below compare against this
  // starting value and not against fixed numbers.
  const uint64_t reads = local_address_reads();
  std::vector<InterfaceAddress> first = local_interface_addresses();
  bool hasLoopback = false;
  for (const InterfaceAddress& address : first) hasLoopback |= !address.isIPv6 && address.bytes[0] == 127;
  EXPECT_TRUE(hasLoopback);
  for (int i = 0; i < 100; ++i) (void)local_interface_addresses();
  EXPECT_EQ(local_address_reads(), reads);
  mark_local_addresses_stale();
  (void)local_interface_addresses();
  EXPECT_EQ(local_address_reads(), reads);  // within the gap
  // The stale mark outlives the call refused within the gap. Once the gap has passed, the first of
  // these two calls reads the list and uses up the mark, so the second one reads nothing.
  interfaceClockUs += kLocalAddressesMinGapUs;
  (void)local_interface_addresses();
  (void)local_interface_addresses();
  EXPECT_EQ(local_address_reads(), reads + 1);
  // One microsecond short of the maximum age the list is still kept, and reaching that age exactly
  // reads it again. GlobalIpv6Cache differs here, as it still answers at its exact limit.
  interfaceClockUs += kLocalAddressesMaxAgeUs - 1;
  (void)local_interface_addresses();
  EXPECT_EQ(local_address_reads(), reads + 1);
  interfaceClockUs += 1;
  (void)local_interface_addresses();
  EXPECT_EQ(local_address_reads(), reads + 2);
  // The first two errors point to a missing local address or route, while a refused connection
  // means that the other end answered.
  EXPECT_TRUE(suggests_address_change(EADDRNOTAVAIL));
  EXPECT_TRUE(suggests_address_change(ENETUNREACH));
  EXPECT_FALSE(suggests_address_change(ECONNREFUSED));
  // Removes the test clock, which would otherwise stay in force for later tests in the same
  // process.
  set_clock_source(nullptr);
}

// buffer_take_string takes over the evbuffer, so just the returned text is freed here.
std::string escaped(const char* s, int length, bool escapeSlashes) {
  evbuffer* buffer = evbuffer_new();
  url_escape_append(buffer, s, length, escapeSlashes);
  size_t size = 0;
  char* text = buffer_take_string(buffer, &size);
  std::string result(text, size);
  free(text);
  return result;
}

TEST(NetHelpers, UrlEscapeAppend) {
  // Length -1 means up to the terminator, while an explicit length can include zero bytes or cut
  // the text short. Letters, digits, comma, hyphen and dot stay as they are, and a slash does
  // unless escapeSlashes is set. Underscore and tilde are escaped, unlike in common URL encoders.
  // A null text appends nothing.
  EXPECT_EQ(escaped("a b/c~", -1, false), "a%20b/c%7E");
  EXPECT_EQ(escaped("a b/c~", -1, true), "a%20b%2Fc%7E");
  EXPECT_EQ(escaped("_*", -1, false), "%5F%2A");
  EXPECT_EQ(escaped(",-.09azAZ", -1, false), ",-.09azAZ");
  EXPECT_EQ(escaped("\x01\xff", 2, false), "%01%FF");
  EXPECT_EQ(escaped(std::string("a\0b", 3).c_str(), 3, false), "a%00b");
  EXPECT_EQ(escaped("abc", 1, false), "a");
  EXPECT_EQ(escaped(nullptr, -1, false), "");
}

TEST(NetHelpers, BufferTakeString) {
  size_t size = 99;
  // An empty buffer gives an empty string that must still be freed, whereas a null buffer gives
  // null. The size pointer is optional.
  char* text = buffer_take_string(evbuffer_new(), &size);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(size, 0u);
  free(text);
  evbuffer* buffer = evbuffer_new();
  evbuffer_add(buffer, "hello", 5);
  text = buffer_take_string(buffer, nullptr);
  EXPECT_STREQ(text, "hello");
  free(text);
  EXPECT_EQ(buffer_take_string(nullptr, &size), nullptr);
}

TEST(NetHelpers, BigEndianAppends) {
  evbuffer* buffer = evbuffer_new();
  // The three values spell out the bytes 1 to 14 in order, so a swapped byte at any width shows up
  // as a mismatch with its position.
  EXPECT_EQ(buffer_append_u16_be(buffer, 0x0102), 0);
  EXPECT_EQ(buffer_append_u32_be(buffer, 0x03040506), 0);
  EXPECT_EQ(buffer_append_u64_be(buffer, 0x0708090A0B0C0D0Eull), 0);
  ASSERT_EQ(evbuffer_get_length(buffer), 14u);
  uint8_t bytes[14];
  evbuffer_copyout(buffer, bytes, sizeof bytes);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(bytes[i], i + 1) << i;
  evbuffer_free(buffer);
}

}  // namespace
}  // namespace nimbrel
