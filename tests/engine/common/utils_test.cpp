/*
 * Pins the results of small helpers for text, hex and base32, character sets, JSON, byte order and
 * ranges, mostly at their edges: empty, null, truncated or overlong input. The helpers report
 * failure in different ways, such as a null pointer from hex_decode, -1 from base32_to_hex and
 * convert_charset, and an empty map from json_to_string_map. The tests share no state and can run
 * in any order.
 */
#include "engine/common/utils.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nimbrel {
namespace {

TEST(Utils, EndsWithAndStartsWith) {
  struct Case {
    const char* s;
    const char* affix;
    bool ends, starts;
  };
  // An empty affix matches any text, even an empty one, and an affix longer than the text doesn't
  // match.
  for (const Case& c : {Case{"abc", "", true, true}, Case{"a", "abc", false, false}, Case{"abc", "bc", true, false},
                        Case{"https://host/x", "https://", false, true}, Case{"", "", true, true},
                        Case{"abc", "abc", true, true}}) {
    EXPECT_EQ(ends_with(c.s, c.affix), c.ends) << c.s << " / " << c.affix;
    EXPECT_EQ(starts_with(c.s, c.affix), c.starts) << c.s << " / " << c.affix;
  }
}

TEST(Utils, Split) {
  struct Case {
    std::string s, delim;
    std::vector<std::string> pieces;
  };
  // Empty pieces at the start and in the middle are kept, but one after a final delimiter is
  // dropped. Empty text or an empty delimiter gives no pieces at all.
  for (const Case& c : {Case{"a||b", "|", {"a", "", "b"}}, Case{"a|", "|", {"a"}}, Case{"|a", "|", {"", "a"}},
                        Case{"", "|", {}}, Case{"a|b", "", {}}, Case{"a::b::", "::", {"a", "b"}},
                        Case{"abc", "|", {"abc"}}})
    EXPECT_EQ(split(c.s, c.delim), c.pieces) << c.s;
}

TEST(Utils, HexEncodeAndDecode) {
  const uint8_t bytes[] = {0x01, 0xAB};
  // Two bytes make four digits, and the fifth place is for the closing NUL.
  char text[5];
  EXPECT_EQ(hex_encode(text, bytes, 2), text);
  EXPECT_STREQ(text, "01AB");
  EXPECT_STREQ(hex_encode(text, bytes, 0), "");
  EXPECT_STREQ(hex_encode(text, bytes, -3), "");

  uint8_t out[4] = {};
  EXPECT_EQ(hex_decode(out, "01abFf", 6), out);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0xAB);
  EXPECT_EQ(out[2], 0xFF);
  // The length counts digits, not bytes. A null result means a bad digit, so the caller must check
  // it before using the output.
  EXPECT_EQ(hex_decode(out, "0g", 2), nullptr);
  uint8_t partial[2] = {};
  EXPECT_EQ(hex_decode(partial, "7Fzz", 4), nullptr);
  EXPECT_EQ(partial[0], 0x7F);  // bytes before the bad digit stay
  uint8_t odd[2] = {0, 0x55};
  EXPECT_EQ(hex_decode(odd, "123", 3), odd);
  EXPECT_EQ(odd[0], 0x12);
  EXPECT_EQ(odd[1], 0x55);  // the odd last digit is ignored
  // Null text isn't treated as a bad digit: the output pointer comes back as on success.
  EXPECT_EQ(hex_decode(odd, nullptr, 4), odd);
}

TEST(Utils, Base32ToHex) {
  // The 32 characters carry 5 bits each, 160 in all, which is 40 hex digits plus a NUL.
  char out[41];
  ASSERT_EQ(base32_to_hex(std::string(32, 'A').c_str(), out), 0);
  EXPECT_STREQ(out, std::string(40, '0').c_str());
  ASSERT_EQ(base32_to_hex("AERUKZ4JVPG66AJDIVTYTK6N577NZOUY", out), 0);
  EXPECT_STREQ(out, "0123456789ABCDEF0123456789ABCDEFFEDCBA98");
  ASSERT_EQ(base32_to_hex(std::string(32, '7').c_str(), out), 0);
  EXPECT_STREQ(out, std::string(40, 'F').c_str());
  // Lower case is refused, as are any length but 32, characters outside A to Z and 2 to 7, and
  // null.
  EXPECT_EQ(base32_to_hex("aERUKZ4JVPG66AJDIVTYTK6N577NZOUY", out), -1);
  EXPECT_EQ(base32_to_hex(std::string(31, 'A').c_str(), out), -1);
  EXPECT_EQ(base32_to_hex(std::string(33, 'A').c_str(), out), -1);
  EXPECT_EQ(base32_to_hex("AERUKZ4JVPG66AJDIVTYTK6N577NZOU1", out), -1);
  EXPECT_EQ(base32_to_hex(nullptr, out), -1);
}

TEST(Utils, IsUtf8) {
  struct Case {
    const char* text;
    int expected;
  };
  // A lead byte must be followed by its continuation bytes, and a lone 0x80 fails. Sequences
  // longer than the standard's four bytes also give 1, here five bytes from 0xFE and six from
  // 0xFC.
  for (const Case& c : {Case{"", 1}, Case{"plain", 1}, Case{"\xE4\xB8\xAD", 1}, Case{"\xE4\xB8", 0}, Case{"\x80", 0},
                        Case{"\xFE\x80\x80\x80\x80", 1}, Case{"\xC3\x28", 0}, Case{"\xFC\x80\x80\x80\x80\x80", 1}})
    EXPECT_EQ(is_utf8(c.text), c.expected) << c.text;
}

TEST(Utils, IsGbk) {
  struct Case {
    const char* text;
    int expected;
  };
  // At least one two-byte character is required, so empty and plain ASCII text give 0 here
  // although is_utf8 gives 1. A lead byte without its second byte fails even after a good pair.
  for (const Case& c : {Case{"", 0}, Case{"ascii", 0}, Case{"\xD6\xD0\xCE\xC4", 1}, Case{"a\xD6\xD0z", 1},
                        Case{"\xD6", 0}, Case{"\x80\x40", 0}, Case{"\xD6\x3F", 0}, Case{"\xD6\xD0\xFF", 0}})
    EXPECT_EQ(is_gbk(c.text), c.expected) << c.text;
}

TEST(Utils, ConvertCharset) {
  char out[16];
  ASSERT_EQ(convert_charset("gb2312", "utf-8", "\xD6\xD0\xCE\xC4", 4, out, sizeof out), 0);
  EXPECT_STREQ(out, "\xE4\xB8\xAD\xE6\x96\x87");
  ASSERT_EQ(convert_charset("utf-8", "gb2312", "\xE4\xB8\xAD", 3, out, sizeof out), 0);
  EXPECT_STREQ(out, "\xD6\xD0");
  // Output that would fill the whole buffer: -1 and a NUL-terminated prefix.
  char small[4];
  // Two characters need 4 bytes and the NUL a fifth. Only the first character fits in the 3 usable
  // bytes, and no half character is left behind.
  EXPECT_EQ(convert_charset("utf-8", "gb2312", "\xE4\xB8\xAD\xE6\x96\x87", 6, small, sizeof small), -1);
  EXPECT_STREQ(small, "\xD6\xD0");
  EXPECT_EQ(convert_charset("utf-8", "gb2312", "\xE4\xB8", 2, out, sizeof out), -1);
  EXPECT_EQ(convert_charset("no-such-charset", "utf-8", "a", 1, out, sizeof out), -1);
}

TEST(Utils, Utf8ToLocalIsACopy) {
  char out[8];
  ASSERT_EQ(utf8_to_gb2312("\xE4\xB8\xAD/x", 5, out, sizeof out), 0);
  EXPECT_STREQ(out, "\xE4\xB8\xAD/x");
  // Too long input is cut to 7 bytes plus the NUL and still returns 0, so the result doesn't
  // reveal the cut.
  ASSERT_EQ(utf8_to_gb2312("0123456789", 10, out, sizeof out), 0);
  EXPECT_STREQ(out, "0123456");
}

TEST(Utils, JsonToStringMap) {
  auto map = json_to_string_map(R"({"a":"x","b":1,"a":"y","c":{"d":"e"},"f":"g"})");
  // Only string values are kept, so the number and the nested object are skipped. For the repeated
  // key "a" the first value stays.
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "x"}, {"f", "g"}}));
  EXPECT_TRUE(json_to_string_map("not json").empty());
  EXPECT_TRUE(json_to_string_map(R"(["a","b"])").empty());
  EXPECT_TRUE(json_to_string_map(nullptr).empty());
}

TEST(Utils, ByteOrder) {
  uint8_t bytes[8] = {};
  EXPECT_EQ(store_u32(0x11223344, bytes + 1), bytes + 1);  // unaligned
  EXPECT_EQ(bytes[1], 0x44);
  EXPECT_EQ(bytes[4], 0x11);
  EXPECT_EQ(load_u32(bytes + 1), 0x11223344u);
  uint8_t wide[9] = {};
  // The low half comes first in the arguments and in memory, so the bytes run from 0x88 up to
  // 0x11.
  store_u64(0x55667788, 0x11223344, wide + 1);
  EXPECT_EQ(wide[1], 0x88);
  EXPECT_EQ(wide[8], 0x11);
  EXPECT_EQ(load_u64(wide + 1), 0x1122334455667788ull);
  const uint8_t network[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  uint64_t raw;
  memcpy(&raw, network, sizeof raw);
  EXPECT_EQ(ntoh64(raw), 0x0102030405060708ull);
  uint64_t back = hton64(0x0102030405060708ull);
  EXPECT_EQ(memcmp(&back, network, 8), 0);
}

TEST(Utils, RangeContainsAndHash31) {
  EXPECT_TRUE(range_contains(10, 5, 10, 5));
  EXPECT_TRUE(range_contains(11, 2, 10, 5));
  EXPECT_FALSE(range_contains(9, 2, 10, 5));
  EXPECT_FALSE(range_contains(14, 2, 10, 5));
  // The end of the first range would wrap around to 2, which must not make it look contained.
  EXPECT_FALSE(range_contains(UINT64_MAX - 1, 4, 0, UINT64_MAX));
  // Starting from 0, each byte is added to 31 times the hash so far: 104, then 104 * 31 + 101 =
  // 3325, and so on.
  EXPECT_EQ(hash31(reinterpret_cast<const uint8_t*>("hello"), 5), 99162322u);
  EXPECT_EQ(hash31(nullptr, 0), 0u);
}

}  // namespace
}  // namespace nimbrel
