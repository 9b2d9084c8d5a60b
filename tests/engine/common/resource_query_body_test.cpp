/*
 * Checks the binary request bodies for resource queries, magnet requests and score reports, and
 * the query path. The bodies share a beginning: a marker byte, a version, a "0", two more texts,
 * the client id, four address bytes and a byte for the kind of request. What follows depends on
 * the kind. Texts carry a 4-byte little-endian length in front, so the Reader must take the fields
 * in exactly the order they were written.
 */
#include "engine/common/resource_query_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel {
namespace {

// Reads the query body field by field, independently of the byte buffer.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& bytes) : bytes(bytes) {}
  // at() throws when the body is too short, which fails the test instead of reading beyond the
  // end.
  uint8_t byte() { return bytes.at(offset++); }
  uint32_t u32() {
    uint32_t v = 0;
    // The least significant byte comes first, so 03 00 00 00 reads as 3.
    for (int i = 0; i < 4; ++i) v |= uint32_t{bytes.at(offset + i)} << (8 * i);
    offset += 4;
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{bytes.at(offset + i)} << (8 * i);
    offset += 8;
    return v;
  }
  std::string raw(size_t count) {
    std::string text(bytes.begin() + offset, bytes.begin() + offset + count);
    offset += count;
    return text;
  }
  std::string text() { return raw(u32()); }
  bool atEnd() const { return offset == bytes.size(); }

 private:
  // Held by reference, so the body must outlive the reader; the tests keep it in a named variable
  // and do not pass a temporary.
  const std::vector<uint8_t>& bytes;
  size_t offset = 0;
};

TEST(ResourceQueryBody, UrlTaskWithoutTokenOrHashFollowsTheLayoutFieldByField) {
  ResourceQueryFields fields;
  fields.clientId = "0123456789ABCDEF";
  fields.taskType = 3;
  fields.name = "a.bin";
  fields.url = "http://example.invalid/a.bin";
  auto body = build_resource_query_body(fields);
  Reader r(body);
  EXPECT_EQ(r.byte(), 0x41);
  EXPECT_EQ(r.text(), "1.9");
  EXPECT_EQ(r.text(), "0");
  EXPECT_EQ(r.u32(), 0u);  // empty token
  EXPECT_EQ(r.u32(), 0u);  // empty text
  EXPECT_EQ(r.text(), "0123456789ABCDEF");
  // The explicit length is needed because the second byte is 0 and would end a plain C string.
  EXPECT_EQ(r.raw(4), std::string("\x67\x00\xA8\xC0", 4));
  EXPECT_EQ(r.byte(), 3);
  EXPECT_EQ(r.text(), "a.bin");
  // The total length was not set, but its 8 bytes are still written as zeros, so later fields keep
  // their place.
  EXPECT_EQ(r.raw(8), std::string(8, '\0'));
  EXPECT_EQ(r.text(), "http://example.invalid/a.bin");
  EXPECT_EQ(r.u32(), 0u);  // no hash
  EXPECT_EQ(r.u32(), 0u);  // file index
  // Reaching the end exactly shows that no further field follows the file index.
  EXPECT_TRUE(r.atEnd());
  EXPECT_EQ(resource_query_path(false, true), "/resource?mirror=0&sha1=1");
  EXPECT_EQ(resource_query_path(true, false), "/resource?mirror=1&sha1=0");
}

TEST(ResourceQueryBody, TokenSizeHashAndFileIndexAreCarried) {
  ResourceQueryFields fields;
  fields.token = "tok-1";
  fields.clientId = "CLIENT0000000001";
  fields.taskType = 1;
  fields.name = "movie.mkv";
  // Five significant bytes, so a length cut to 32 bits would be noticed.
  fields.totalLength = 0x0102030405ull;
  fields.url = "ed2k://|file|movie.mkv|4328719365|00112233445566778899AABBCCDDEEFF|/";
  fields.hash = "00112233445566778899aabbCCDDEEFF";
  fields.fileIndex = 7;
  auto body = build_resource_query_body(fields);
  Reader r(body);
  r.byte();
  r.text();
  r.text();
  EXPECT_EQ(r.text(), "tok-1");
  EXPECT_EQ(r.text(), "");
  EXPECT_EQ(r.text(), "CLIENT0000000001");
  r.u32();
  EXPECT_EQ(r.byte(), 1);
  EXPECT_EQ(r.text(), "movie.mkv");
  EXPECT_EQ(r.u64(), 0x0102030405ull);
  EXPECT_EQ(r.text(), fields.url);
  // The 32 hex digits, of mixed case, are sent as 16 raw bytes behind their count.
  EXPECT_EQ(r.u32(), 16u);
  EXPECT_EQ(r.raw(16), std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16));
  EXPECT_EQ(r.u32(), 7u);
  EXPECT_TRUE(r.atEnd());
}

TEST(ResourceQueryBody, NeverExceedsItsCapacityAndLeavesOutAFieldThatDoesNotFit) {
  ResourceQueryFields fields;
  fields.clientId = "0123456789ABCDEF";
  fields.name = "n";
  fields.url = std::string(5000, 'u');
  auto body = build_resource_query_body(fields);
  EXPECT_LE(body.size(), kResourceBodyCapacity);
  Reader r(body);
  r.byte();
  // Skips the five texts before the address: version, "0", token, empty text and client id.
  for (int i = 0; i < 5; ++i) r.text();
  r.u32();
  r.byte();
  EXPECT_EQ(r.text(), "n");
  r.u64();
  // A dropped field loses its length prefix too, so nothing marks the gap and the reader meets the
  // next field at once.
  EXPECT_EQ(r.u32(), 0u);  // the URL was left out: the hash count follows
  EXPECT_EQ(r.u32(), 0u);  // file index
  EXPECT_TRUE(r.atEnd());
}

// Writes the high half of each byte first, so 0x41 becomes "41" and the result can be compared
// with the golden text.
std::string hexOf(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

TEST(ResourceQueryBody, MagnetRequestMatchesItsGoldenBytes) {
  auto body = build_magnet_request_body("tok", "CLIENTID12345678", "0123456789ABCDEFfedcba9876543210AABBCCDD");
  // Spelled out in full, so a change in order, width or byte order shows up even if builder and
  // Reader shared the same mistake. The 40 hex digits of mixed case become 20 bytes, hence the
  // count 14000000, which is 0x14 in little-endian order.
  const std::string golden =
      "41"                                        // marker
      "03000000" "322e30"                         // "2.0"
      "01000000" "30"                             // "0"
      "03000000" "746f6b"                         // token
      "00000000"                                  // empty text
      "10000000" "434c49454e5449443132333435363738"  // client id
      "6700a8c0"                                  // 192.168.0.103
      "04"                                        // magnet request
      "14000000" "0123456789abcdeffedcba9876543210aabbccdd";  // 20 hash bytes
  EXPECT_EQ(hexOf(body), golden);
}

// The first argument takes the place that the token has in the other bodies, and the second comes
// after the kind byte, here 5, as the last field.
TEST(ResourceQueryBody, ScoreReportCarriesBothArgumentsAroundTheKindByte) {
  auto body = build_score_report_body("first", "second text", "CLIENT0000000001");
  Reader r(body);
  EXPECT_EQ(r.byte(), 0x41);
  EXPECT_EQ(r.text(), "2.0");
  EXPECT_EQ(r.text(), "0");
  EXPECT_EQ(r.text(), "first");
  EXPECT_EQ(r.text(), "");
  EXPECT_EQ(r.text(), "CLIENT0000000001");
  EXPECT_EQ(r.raw(4), std::string("\x67\x00\xA8\xC0", 4));
  EXPECT_EQ(r.byte(), 5);
  EXPECT_EQ(r.text(), "second text");
  EXPECT_TRUE(r.atEnd());
}

}  // namespace
}  // namespace nimbrel
