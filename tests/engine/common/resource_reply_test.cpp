/*
 * Checks how the bytes of a resource reply become a ResourceReply, first as plain records and then
 * as AES-encrypted ones. Each parsing test writes a record with ReplyBuilder in field order (head,
 * entries, hash section), runs it through the local parse helper, and compares both the return
 * code and the filled fields. The two are checked apart because a record that ends early returns
 * -1 and still leaves the fields read before the end. Two tests fill a ResourceReply by hand to
 * check what a task takes from it, and the last ones go through encryption and
 * decode_resource_reply.
 */
#include "engine/common/resource_reply.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/common/aes_codec.h"
#include "tests/support/resource_reply_builder.h"

namespace nimbrel {
namespace {

using test::ReplyBuilder;

// The length comes from the string's size, so zero bytes inside a record count as data and do not
// end it.
int parse(const ReplyBuilder& builder, ResourceReply* reply) {
  const std::string& bytes = builder.str();
  return parse_resource_reply(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), reply);
}

// Eight bytes per hash, counting up from 0: hashBytes(3) is the 24 bytes 0 to 23. Since neighbours
// differ, a section read from a shifted offset does not compare equal.
std::string hashBytes(int count) {
  std::string bytes;
  for (int i = 0; i < count * 8; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

TEST(ResourceReply, FullRecordGivesBlobsSizeEverySourceKindAndHashes) {
  ReplyBuilder b;
  // The last argument of head is the entry count, so it has to match the five entries chained
  // after it; the hash section is read from where the entries end.
  b.head("blob-a", "blob-b", 123456, 5)
      .tarn(1, 2, 3, 4, 65537, 99)
      .http("http://127.0.0.1/x")
      .mirror("http://127.0.0.1:8080/m", R"({"X-Key":"v1","n":1,"X-Key2":"v2"})")
      .ovex(5, 6, 7, 8, 3578, std::string("id\0x", 4))
      .tarn(192, 168, 1, 5, 80, 1)
      .hashes(1 << 20, hashBytes(3));
  ResourceReply reply;
  ASSERT_EQ(parse(b, &reply), 0);
  EXPECT_TRUE(reply.complete);
  EXPECT_TRUE(reply.hasContent);
  EXPECT_EQ(reply.blobA, "blob-a");
  EXPECT_EQ(reply.blobB, "blob-b");
  EXPECT_EQ(reply.size, 123456);
  ASSERT_EQ(reply.sources.size(), 4u);  // the private Tarn address makes none

  const auto& tarn = reply.sources[0];
  EXPECT_EQ(tarn.type, REPLY_SOURCE_TARN);
  EXPECT_EQ(tarn.host, "1.2.3.4");
  // 65537 is 0x10001; only the low 16 bits come out as the port, which gives 1.
  EXPECT_EQ(tarn.port, 1);
  EXPECT_EQ(tarn.ipv4, 0x01020304u);
  EXPECT_EQ(tarn.peerValue, 99u);

  EXPECT_EQ(reply.sources[1].type, REPLY_SOURCE_HTTP);
  EXPECT_EQ(reply.sources[1].url, "http://127.0.0.1/x");

  const auto& mirror = reply.sources[2];
  EXPECT_EQ(mirror.type, REPLY_SOURCE_MIRROR);
  EXPECT_EQ(mirror.url, "http://127.0.0.1:8080/m");
  // The member "n" holds a number, and only string values become headers.
  EXPECT_EQ(mirror.headers, (std::map<std::string, std::string>{{"X-Key", "v1"}, {"X-Key2", "v2"}}));
  EXPECT_EQ(mirror.mirrorInterval, 10);

  const auto& ovex = reply.sources[3];
  EXPECT_EQ(ovex.type, REPLY_SOURCE_OVEX);
  EXPECT_EQ(ovex.host, "5.6.7.8");
  EXPECT_EQ(ovex.port, 3578);
  // The id has four bytes with a zero in the third place, so it is compared with an explicit
  // length; a plain literal would end after "id".
  EXPECT_EQ(ovex.fileId, std::string("id\0x", 4));

  ASSERT_TRUE(reply.hasHashes);
  EXPECT_EQ(reply.hashPieceLength, 1u << 20);
  EXPECT_EQ(reply.hashCount(), 3u);
  EXPECT_EQ(std::string(reply.pieceHashes.begin(), reply.pieceHashes.end()), hashBytes(3));
}

TEST(ResourceReply, PrivateTarnAddressesAreDropped) {
  // The first two octets of a.b.0.1. The pairs sit on the edges of the private ranges: 172.16 and
  // 172.31 are the ends of one, 172.15 and 172.32 lie just outside it.
  struct Case {
    uint8_t a, b;
    bool kept;
  } cases[] = {{10, 1, false}, {172, 16, false}, {172, 31, false}, {172, 15, true},
               {172, 32, true}, {192, 168, false}, {192, 169, true}, {1, 2, true}};
  for (const auto& c : cases) {
    ReplyBuilder b;
    b.head("", "", 0, 1).tarn(c.a, c.b, 0, 1, 80, 0);
    ResourceReply reply;
    // Dropping an address is no error: the record still parses to its end and returns 0.
    ASSERT_EQ(parse(b, &reply), 0);
    EXPECT_EQ(reply.sources.size(), c.kept ? 1u : 0u) << int(c.a) << "." << int(c.b);
  }
}

TEST(ResourceReply, MirrorWhoseHeadersCouldSplitTheRequestIsDropped) {
  const char* unsafe[] = {
      R"({"X-Key":"a\r\nInjected: 1"})",
      R"({"X-Key":"a\nb"})",
      R"({"X-Key\r\nInjected":"1"})",
      R"({"":"1"})",
      R"({"X Key":"1"})",
      R"({"X-Key:":"1"})",
      // Some servers read any control byte as a line break.
      R"({"X-Key":"a\u000bInjected: 1"})",
      R"({"X-Key":"a\fInjected: 1"})",
      R"({"X-Key":"a\tb"})",
      R"({"X-Key":"a\u007f"})",
  };
  for (const char* json : unsafe) {
    ReplyBuilder b;
    // The link after the mirror shows that a dropped entry is still read to its end. If its bytes
    // were left over, the next kind byte would be taken from the wrong place.
    b.head("", "", 0, 2).mirror("http://127.0.0.1/m", json).http("http://127.0.0.1/h");
    ResourceReply reply;
    ASSERT_EQ(parse(b, &reply), 0) << json;
    ASSERT_EQ(reply.sources.size(), 1u) << json;
    EXPECT_EQ(reply.sources[0].type, REPLY_SOURCE_HTTP) << json;
  }
  ReplyBuilder notJson;
  // Text that does not parse as JSON costs the mirror its headers, not its place among the
  // sources.
  notJson.head("", "", 0, 1).mirror("http://127.0.0.1/m", "not json");
  ResourceReply reply;
  ASSERT_EQ(parse(notJson, &reply), 0);
  ASSERT_EQ(reply.sources.size(), 1u);
  EXPECT_TRUE(reply.sources[0].headers.empty());
}

TEST(ResourceReply, UrlThatCouldSplitTheRequestIsDropped) {
  // Each unsafe URL is named once as a plain link and once as a mirror; only the
  // safe link after them is kept.
  const std::string unsafe[] = {
      "http://127.0.0.1/a\r\nInjected: 1",
      "http://127.0.0.1/a\nb",
      "http://127.0.0.1/a b",
      "http://127.0.0.1/a\tb",
      std::string("http://127.0.0.1/a\0b", 20),
      "http://127.0.0.1/a\x7f",
      "",
  };
  for (const std::string& url : unsafe) {
    ReplyBuilder b;
    b.head("", "", 0, 3).http(url).mirror(url, R"({"X-Key":"1"})").http("http://127.0.0.1/ok");
    ResourceReply reply;
    ASSERT_EQ(parse(b, &reply), 0) << url;
    ASSERT_EQ(reply.sources.size(), 1u) << url;
    EXPECT_EQ(reply.sources[0].url, "http://127.0.0.1/ok") << url;
  }
  // A name sent unescaped in UTF-8 is not a control character: kept.
  ReplyBuilder b;
  // The bytes E6 96 87 are negative where char is signed, so a check like c < 0x20 on plain char
  // would refuse them; they have to be compared as unsigned.
  b.head("", "", 0, 1).http("http://127.0.0.1/\xe6\x96\x87.bin");
  ResourceReply reply;
  ASSERT_EQ(parse(b, &reply), 0);
  EXPECT_EQ(reply.sources.size(), 1u);
}

TEST(ResourceReply, RepeatedJsonNameKeepsTheFirstValue) {
  ReplyBuilder b;
  b.head("", "", 0, 1).mirror("http://127.0.0.1/m", R"({"a":"x","b":1,"a":"y"})");
  ResourceReply reply;
  ASSERT_EQ(parse(b, &reply), 0);
  EXPECT_EQ(reply.sources.at(0).headers, (std::map<std::string, std::string>{{"a", "x"}}));
}

TEST(ResourceReply, WrongMarkerHasNoContent) {
  ReplyBuilder b;
  // Only the first byte is wrong. The two texts, the size and the entry count behind it are well
  // formed, so the -1 comes from the marker and nothing after it is taken.
  b.byte(0x42).text("").text("").u64(10).u32(0);
  ResourceReply reply;
  EXPECT_EQ(parse(b, &reply), -1);
  EXPECT_FALSE(reply.hasContent);
  EXPECT_FALSE(reply.hasSize);
  EXPECT_TRUE(reply.sources.empty());
}

TEST(ResourceReply, TruncatedRecordKeepsWhatWasReadBeforeTheShortField) {
  ReplyBuilder full;
  full.head("A", "B", 4096, 3).http("http://127.0.0.1/1").http("http://127.0.0.1/2").http("http://127.0.0.1/3");
  const std::string& bytes = full.str();
  // Cut inside the third entry's URL.
  ResourceReply reply;
  // Three bytes less leave the third URL shorter than its stated length, while the first two
  // entries are whole and stay in the list.
  EXPECT_EQ(parse_resource_reply(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() - 3, &reply), -1);
  EXPECT_FALSE(reply.complete);
  EXPECT_TRUE(reply.hasBlobs);
  EXPECT_EQ(reply.size, 4096);
  EXPECT_EQ(reply.sources.size(), 2u);
  // Every shorter cut parses without harm.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    // The loop stops one short of the full size, so the last URL is incomplete in each cut; a cut
    // of 0 is the empty record. Only the return code is compared, as the same reply is used again.
    EXPECT_EQ(parse_resource_reply(reinterpret_cast<const uint8_t*>(bytes.data()), cut, &reply), -1) << cut;
  }
}

TEST(ResourceReply, HashSectionLengthIsCheckedBeforeUse) {
  // The section's length counts the four bytes of the piece length field plus the hashes, so 4 +
  // 16 promises two hashes and fails when 15 bytes follow. A length of 4 + 7 fits the data but
  // holds no whole hash: no error, and no hashes. Three bytes are too few even for the length
  // field and count as no section.
  struct Case {
    const char* name;
    std::string section;
    bool hashes;
    int result;
  } cases[] = {
      {"three hashes", ReplyBuilder().hashes(16384, hashBytes(3)).str(), true, 0},
      {"none", ReplyBuilder().u32(0).str(), false, 0},
      {"no whole hash", ReplyBuilder().u32(4 + 7).u32(16384).raw(std::string(7, 'h')).str(), false, 0},
      {"length beyond the rest", ReplyBuilder().u32(0xFFFFFFF0u).u32(16384).raw(hashBytes(2)).str(), false, -1},
      {"one byte short", ReplyBuilder().u32(4 + 16).u32(16384).raw(hashBytes(2).substr(1)).str(), false, -1},
      {"length below the piece length field", ReplyBuilder().u32(3).raw("abc").str(), false, -1},
      {"piece length zero", ReplyBuilder().hashes(0, hashBytes(2)).str(), false, -1},
      {"count only, three bytes", std::string("\x01\x02\x03", 3), false, 0},
  };
  for (const auto& c : cases) {
    ReplyBuilder b;
    b.head("", "", 100, 0).raw(c.section);
    ResourceReply reply;
    EXPECT_EQ(parse(b, &reply), c.result) << c.name;
    EXPECT_EQ(reply.hasHashes, c.hashes) << c.name;
    if (!c.hashes) {
      EXPECT_TRUE(reply.pieceHashes.empty()) << c.name;
    }
    // The size stands before the hash section, so it is kept even when that section is refused.
    EXPECT_EQ(reply.size, 100) << c.name;
  }
}

TEST(ResourceReply, UnknownKindMakesNoSourceAndConsumesOnlyItsByte) {
  ReplyBuilder b;
  // Kind 9 has no known layout, so nothing tells how long its entry is. It uses up one of the two
  // entries and one byte, and the next byte is read as the kind of the second entry.
  b.head("", "", 0, 2).byte(9).http("http://127.0.0.1/after");
  ResourceReply reply;
  ASSERT_EQ(parse(b, &reply), 0);
  ASSERT_EQ(reply.sources.size(), 1u);
  EXPECT_EQ(reply.sources[0].url, "http://127.0.0.1/after");
}

TEST(ResourceReply, HugeEntryCountOrTextLengthEndsAtTheData) {
  ReplyBuilder b;
  // The count promises 0x7FFFFFFF entries and the second text 0xFFFFFFFF bytes, with no data
  // behind it. Memory must not be reserved by such numbers, and adding the length to a 32-bit
  // offset would wrap.
  b.head("", "", 0, 0x7FFFFFFF).http("http://127.0.0.1/1").byte(1).u32(0xFFFFFFFFu);
  ResourceReply reply;
  EXPECT_EQ(parse(b, &reply), -1);
  EXPECT_EQ(reply.sources.size(), 1u);
  ReplyBuilder negative;
  // Read as a signed 32-bit count, 0xFFFFFFFF is -1: no entries, and the record ends well.
  negative.head("", "", 0, 0xFFFFFFFFu);
  ASSERT_EQ(parse(negative, &reply), 0);
  EXPECT_TRUE(reply.sources.empty());
}

TEST(ResourceReply, KnownSizeIsNeverReplacedOrCleared) {
  struct Case {
    int type;
    uint64_t current;
    bool hasSize;
    int64_t replySize;
    uint64_t expected;
  } cases[] = {
      {3, 0, true, 5000, 5000},   // unknown size of a URL task is taken
      {3, 4000, true, 5000, 4000},  // a known size stays
      {3, 4000, true, 0, 4000},     // and is never set back to 0
      {3, 0, true, 0, 0},
      {3, 0, true, -1, 0},          // negative sizes are ignored
      {3, 0, false, 0, 0},
      {1, 0, true, 5000, 0},        // only URL tasks take the size
      {2, 0, true, 5000, 0},
  };
  for (const auto& c : cases) {
    ResourceReply reply;
    reply.hasContent = true;
    reply.hasSize = c.hasSize;
    reply.size = c.replySize;
    EXPECT_EQ(resource_reply_total_length(c.type, c.current, reply), c.expected)
        << c.type << " " << c.current << " " << c.replySize;
  }
}

TEST(ResourceReply, HashesAreTakenOnlyWhileTheTaskHasNone) {
  ResourceReply reply;
  reply.hasHashes = true;
  EXPECT_TRUE(resource_reply_takes_hashes(false, reply));
  // Hashes the task already has win over those of the reply.
  EXPECT_FALSE(resource_reply_takes_hashes(true, reply));
  reply.hasHashes = false;
  EXPECT_FALSE(resource_reply_takes_hashes(false, reply));
}

TEST(ResourceReply, DecodeDecryptsUnderTheKeyAndRejectsWhatCannotBeDecrypted) {
  const std::string key = "0123456789abcdef";
  ReplyBuilder b;
  b.head("a", "b", 77, 1).http("http://127.0.0.1/x");
  int cipherLength = 0;
  // The cipher buffer belongs to the caller and is released with free at the end of the test.
  uint8_t* cipher = aes128_ecb_encrypt(reinterpret_cast<const uint8_t*>(b.str().data()),
                                       static_cast<int>(b.str().size()), &cipherLength,
                                       reinterpret_cast<const uint8_t*>(key.data()));
  ResourceReply reply;
  EXPECT_EQ(decode_resource_reply(cipher, cipherLength, key, &reply), 0);
  EXPECT_EQ(reply.size, 77);
  EXPECT_EQ(reply.sources.size(), 1u);

  // The same reply was filled by the call before, so the cleared flag shows that a failed decode
  // leaves no content of an earlier one behind.
  EXPECT_EQ(decode_resource_reply(cipher, cipherLength, "fedcba9876543210", &reply), -1);
  EXPECT_FALSE(reply.hasContent);
  // One byte less is no multiple of the 16-byte AES block.
  EXPECT_EQ(decode_resource_reply(cipher, cipherLength - 1, key, &reply), -1);
  EXPECT_EQ(decode_resource_reply(cipher, 0, key, &reply), -1);
  EXPECT_EQ(decode_resource_reply(cipher, cipherLength, "short", &reply), -1);
  free(cipher);
}

// The reply check reads only the pad count and the marker, so a reply encrypted under
// another key passes it 1 time in 16 × 256. What follows the marker is then garbage,
// read until the first field that does not fit: nothing of it is taken.
TEST(ResourceReply, AnotherKeysReplyThatPassesThePaddingAndTheMarkerGivesNothing) {
  const std::string key = "0123456789abcdef";
  ReplyBuilder b;
  b.head("a", "b", 500, 2).http("http://127.0.0.1:9/1").http("http://127.0.0.1:9/2");
  const std::string& record = b.str();
  uint8_t* cipher = nullptr;
  int cipherLength = 0;
  // About 4096 tries are expected, so 100000 are ample. Record and keys are fixed, so each run
  // finds the same one.
  for (int i = 0; i < 100000 && cipher == nullptr; ++i) {
    char other[17];
    // Ten characters and six digits make exactly the 16 bytes of an AES-128 key; the 17th byte is
    // for the terminating zero.
    snprintf(other, sizeof other, "other-key-%06d", i);
    cipher = aes128_ecb_encrypt(reinterpret_cast<const uint8_t*>(record.data()), static_cast<int>(record.size()),
                                &cipherLength, reinterpret_cast<const uint8_t*>(other));
    int plainLength = 0;
    uint8_t* plain =
        aes128_ecb_decrypt(cipher, cipherLength, &plainLength, reinterpret_cast<const uint8_t*>(key.data()));
    // The length is tested first, so the first byte is read only when there is plain text. A
    // cipher that fails either test is freed and set to null, which keeps the loop going; the one
    // that passes ends it together with its cipherLength.
    if (plainLength == 0 || plain[0] != 0x41) {
      free(cipher);
      cipher = nullptr;
    }
    free(plain);
  }
  ASSERT_NE(cipher, nullptr);
  ResourceReply reply;
  EXPECT_EQ(decode_resource_reply(cipher, cipherLength, key, &reply), -1);
  // The marker matched, so there is content by that measure; the flags below show that nothing
  // behind it was accepted.
  EXPECT_TRUE(reply.hasContent);
  EXPECT_FALSE(reply.hasBlobs);
  EXPECT_FALSE(reply.hasSize);
  EXPECT_TRUE(reply.sources.empty());
  EXPECT_FALSE(reply.hasHashes);
  EXPECT_FALSE(reply.complete);
  free(cipher);
}

}  // namespace
}  // namespace nimbrel
