// The option lists handed to libaria2, the fallback to the library's limits and the
// streaming rewrite, as tables.
#include <gtest/gtest.h>

#include "engine/download/aria2_options.h"
#include "platform/net_policy.h"

namespace nimbrel {
namespace {

// Checks the functions that build, parse and adjust the option lists for libaria2. A list keeps
// its order and may hold the same key twice, so the tests compare key order through keys() and
// single values through valueOf(). The builders produce the download and session lists,
// clampToLibraryLimits() edits a list in place and tells whether it changed anything, and
// aria2StreamingOptions() returns a rewritten list. The last two also work in sequence: the
// rewrite can produce a split size below the library's floor, which the clamp then raises.
std::vector<std::string> keys(const Aria2Options& options) {
  std::vector<std::string> list;
  for (const auto& option : options) list.push_back(option.first);
  return list;
}

// Returns the first match, so for a repeated key it gives the earlier entry; a later one has to be
// read by position. The "(absent)" marker keeps a missing key distinct from one with an empty
// value.
std::string valueOf(const Aria2Options& options, const std::string& key) {
  for (const auto& option : options)
    if (option.first == key) return option.second;
  return "(absent)";
}

TEST(Aria2Options, DownloadOptionsInOrderWithHeadersAndCallerOptionsLast) {
  Aria2Options options = aria2DownloadOptions("/data/dl", "a.mp4", {{"User-Agent", "x/1"}, {"Cookie", "k=v"}},
                                              {{"split", "4"}, {"min-split-size", "128K"}}, 128);
  // Twelve entries come from the builder and the last two from the caller, so split stands both at
  // position 1 and at the end.
  std::vector<std::string> expected = {"max-connection-per-server", "split", "dir", "out", "header",
                                       "max-file-not-found", "max-tries", "retry-wait", "stream-piece-selector",
                                       "use-head", "enable-http-keep-alive", "connect-timeout",
                                       "min-split-size", "split"};
  EXPECT_EQ(keys(options), expected);
  EXPECT_EQ(valueOf(options, "max-connection-per-server"), "128");
  EXPECT_EQ(options[1].second, "128");
  EXPECT_EQ(options.back().second, "4");  // the caller's repeat of a fixed key comes after it
  EXPECT_EQ(valueOf(options, "dir"), "/data/dl");
  EXPECT_EQ(valueOf(options, "out"), "a.mp4");
  // Key order, each header ending in CR LF.
  EXPECT_EQ(valueOf(options, "header"), "Cookie: k=v\r\nUser-Agent: x/1\r\n");
  EXPECT_EQ(valueOf(options, "stream-piece-selector"), "default");
  EXPECT_EQ(valueOf(options, "use-head"), "true");
  EXPECT_EQ(valueOf(options, "enable-http-keep-alive"), "false");
  EXPECT_EQ(valueOf(options, "connect-timeout"), "15");
  // Bounded retries, a pause of seconds between them.
  EXPECT_EQ(valueOf(options, "max-tries"), std::to_string(kAria2MaxTries));
  // aria2 reads a max-tries of 0 as no limit, so the lower bound matters as much as the upper one.
  EXPECT_GT(kAria2MaxTries, 0);
  EXPECT_LE(kAria2MaxTries, 10);
  EXPECT_GE(kAria2RetryWaitSeconds, 1);
  EXPECT_LE(kAria2MaxFileNotFound, 5);
}

TEST(Aria2Options, NoNameNoHeaders) {
  Aria2Options options = aria2DownloadOptions("/d", "", {}, {}, 16);
  EXPECT_EQ(valueOf(options, "out"), "(absent)");
  EXPECT_EQ(valueOf(options, "header"), "(absent)");
  // The twelve built entries less out and header: a missing name or header set drops the key
  // instead of passing an empty value.
  EXPECT_EQ(options.size(), 10u);
}

// Headers travel as lines of one option value, so a line break inside a value would begin a header
// of its own. Names with a space, a colon or a control byte are rejected, and so are values with a
// control byte, tab and 0x7f included. Bytes above 0x7f pass, as the UTF-8 row shows.
TEST(Aria2Options, HeadersThatCannotBeOneLineAreLeftOut) {
  struct Case {
    std::string name, value;
    bool kept;
  } cases[] = {
      {"Cookie", "a=b; c=d", true},
      {"X-Empty", "", true},
      {"Referer", "http://127.0.0.1/x?y=1:2", true},
      {"", "value", false},
      {"Bad Name", "v", false},
      {"Bad:Name", "v", false},
      {"Split", "a\r\nInjected: yes", false},
      {"Split2", "a\nInjected: yes", false},
      {"Nul", std::string("a\0b", 3), false},
      // Some servers read any control byte as a line break.
      {"VerticalTab", "a\vInjected: yes", false},
      {"FormFeed", "a\fInjected: yes", false},
      {"Tab", "a\tb", false},
      {"Escape", "a\x1b[0m", false},
      {"Delete", "a\x7f", false},
      {"Bell\x07Name", "v", false},
      {"Utf8", "caf\xc3\xa9", true},
  };
  // Each header is tried alone, so the dropped count can only be 0 or 1 and must agree with
  // whether any text came back.
  for (const auto& c : cases) {
    int dropped = 0;
    std::string value = aria2HeaderValue({{c.name, c.value}}, &dropped);
    EXPECT_EQ(value.empty(), !c.kept) << c.name;
    EXPECT_EQ(dropped, c.kept ? 0 : 1) << c.name;
    if (c.kept) {
      EXPECT_EQ(value, c.name + ": " + c.value + "\r\n");
    }
  }
}

TEST(Aria2Options, SessionOptions) {
  Aria2Options options = aria2SessionOptions("");
  std::vector<std::string> first = {"log-level", "optimize-concurrent-downloads", "continue",
                                    "allow-piece-length-change", "max-concurrent-downloads", "file-allocation"};
  std::vector<std::string> names = keys(options);
  // Guards the resize below, which would pad a shorter list with empty names. Only the first six
  // keys have a fixed order here; later ones may change freely.
  ASSERT_GE(names.size(), first.size());
  names.resize(first.size());
  EXPECT_EQ(names, first);
  EXPECT_EQ(valueOf(options, "max-concurrent-downloads"), "25");
  EXPECT_EQ(valueOf(options, "file-allocation"), "none");
  EXPECT_EQ(valueOf(options, "follow-torrent"), "false");
  EXPECT_EQ(valueOf(options, "check-certificate"), "(absent)");  // verification stays at its default, on
  EXPECT_EQ(valueOf(options, "ca-certificate"), "(absent)");
  EXPECT_EQ(valueOf(aria2SessionOptions("/tmp/ca.pem"), "ca-certificate"), "/tmp/ca.pem");
}

// Suffixes are powers of 1024 in either case, so 128K is 128 * 1024 = 131072. The answer -1 means
// the text is not a size: a suffix without digits, extra letters after it, a sign, an unknown
// unit, or a number too large for 64 bits.
TEST(Aria2Options, SizeTexts) {
  struct Case {
    const char* text;
    int64_t bytes;
  } cases[] = {
      {"1048576", 1048576}, {"128K", 131072}, {"128k", 131072}, {"1M", 1048576}, {"1G", 1073741824},
      {"0", 0},             {"", -1},         {"K", -1},        {"12KB", -1},    {"-5", -1},
      {"1T", -1},           {"99999999999999999999", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAria2Size(c.text), c.bytes) << c.text;
}

// Connections per server are capped at 16 and the split size is raised to at least 1M, while split
// itself may stay at 128. A value already within the limits keeps its spelling, so 2097152 is not
// rewritten as 2M. Repeated keys are each corrected: 25K and 1048575 both become 1M.
TEST(Aria2Options, ClampToLibraryLimits) {
  struct Case {
    Aria2Options in;
    Aria2Options out;
    bool changed;
  } cases[] = {
      {{{"max-connection-per-server", "128"}, {"split", "128"}, {"min-split-size", "128K"}},
       {{"max-connection-per-server", "16"}, {"split", "128"}, {"min-split-size", "1M"}},
       true},
      {{{"max-connection-per-server", "16"}, {"min-split-size", "1M"}},
       {{"max-connection-per-server", "16"}, {"min-split-size", "1M"}},
       false},
      {{{"max-connection-per-server", "4"}, {"min-split-size", "2097152"}},
       {{"max-connection-per-server", "4"}, {"min-split-size", "2097152"}},
       false},
      {{{"min-split-size", "25K"}, {"min-split-size", "1048575"}},
       {{"min-split-size", "1M"}, {"min-split-size", "1M"}},
       true},
      {{{"dir", "/x"}}, {{"dir", "/x"}}, false},
  };
  for (auto& c : cases) {
    // The clamp edits its argument, so it works on a copy and the row stays intact.
    Aria2Options options = c.in;
    EXPECT_EQ(clampToLibraryLimits(&options), c.changed);
    EXPECT_EQ(options, c.out);
  }
}

TEST(Aria2Options, StreamingRewrite) {
  // The split size comes back in bytes: a fifth of it, in KiB.
  Aria2Options current = {{"dir", "/d"}, {"min-split-size", "131072"}, {"split", "16"},
                          {"stream-piece-selector", "default"}};
  // 131072 / 5 is 26214 bytes, which is 25 whole KiB. The two rewritten keys move to the end, and
  // the rest keep their order.
  Aria2Options expected = {{"dir", "/d"}, {"split", "16"}, {"min-split-size", "25K"},
                           {"stream-piece-selector", "inorder"}};
  EXPECT_EQ(aria2StreamingOptions(current), expected);
  // Without a split size only the selector is set.
  EXPECT_EQ(aria2StreamingOptions({{"dir", "/d"}}),
            (Aria2Options{{"dir", "/d"}, {"stream-piece-selector", "inorder"}}));
  EXPECT_EQ(aria2StreamingOptions({{"min-split-size", ""}}), (Aria2Options{{"stream-piece-selector", "inorder"}}));
  // The library's 1M floor: a fifth (204K) is below it, and falls back to 1M.
  Aria2Options floor = aria2StreamingOptions({{"min-split-size", "1048576"}});
  // 1048576 / 5 is 209715 bytes, or 204 KiB after rounding down. The rewrite itself does not apply
  // the floor; that takes the separate clamp.
  EXPECT_EQ(valueOf(floor, "min-split-size"), "204K");
  EXPECT_TRUE(clampToLibraryLimits(&floor));
  EXPECT_EQ(valueOf(floor, "min-split-size"), "1M");
}

TEST(Aria2Options, LoopbackOnlyAllowsOnlyLoopbackHosts) {
  // The setting outlives this test, so the earlier value is put back at the end. The checks in
  // between are non-fatal, so a failing row cannot skip that step.
  bool before = loopback_only();
  set_loopback_only(true);
  struct Case {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8080/a.bin", true},
      {"http://127.5.6.7/a", true},
      {"https://[::1]:443/a", true},
      {"http://localhost:81/a", true},
      {"http://192.0.2.1/a", false},
      {"http://[2001:db8::1]/a", false},
      {"http://example.invalid/a", false},
      {"not a uri", false},
  };
  for (const auto& c : cases) EXPECT_EQ(aria2UriAllowed(c.uri), c.allowed) << c.uri;
  set_loopback_only(false);
  // The same host was refused above, which shows that the setting decides and not the form of the
  // URI.
  EXPECT_TRUE(aria2UriAllowed("http://192.0.2.1/a"));
  set_loopback_only(before);
}

}  // namespace
}  // namespace nimbrel
