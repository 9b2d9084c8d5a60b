/*
 * Checks the Base64 buffer functions, whose size argument works both ways: it carries the capacity
 * in and the byte count out, or the needed capacity when the buffer is too small. It must
 * therefore be set again before another call. Known texts cover results and errors, and round
 * trips cover lengths 0 to 64.
 */
#include "engine/common/base64_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace nimbrel {
namespace {

const unsigned char* bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

TEST(Base64Codec, EncodeWritesCharactersAndATerminatingNul) {
  unsigned char out[5];
  // Filled with 'x' so that the NUL ending the string below can come only from the encoder.
  memset(out, 'x', sizeof out);
  size_t size = sizeof out;
  EXPECT_EQ(base64_encode_buf(bytes("abc"), 3, out, &size), 0);
  // Four characters are counted; the NUL takes the fifth byte but is left out.
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "YWJj");
}

TEST(Base64Codec, EncodeIntoTooSmallABufferAsksForTheCapacityNeeded) {
  unsigned char out[4];
  size_t size = sizeof out;
  EXPECT_EQ(base64_encode_buf(bytes("abc"), 3, out, &size), kBase64BufferTooSmall);
  // The four characters would fit, but the NUL would not, so the capacity asked for is 5.
  EXPECT_EQ(size, 5u);
}

TEST(Base64Codec, EmptySourceGivesZero) {
  unsigned char out[4] = {'x', 'x', 'x', 'x'};
  size_t size = sizeof out;
  EXPECT_EQ(base64_encode_buf(bytes(""), 0, out, &size), 0);
  EXPECT_EQ(size, 0u);
  size = sizeof out;
  EXPECT_EQ(base64_decode_buf(bytes(""), 0, out, &size), 0);
  EXPECT_EQ(size, 0u);
}

TEST(Base64Codec, DecodeResults) {
  struct Case {
    const char* text;
    size_t capacity;
    int result;
    size_t sizeAfter;  // for errors other than "too small": the capacity, unchanged
    // Null where decoding fails, which skips the content check.
    const char* decoded;
  } cases[] = {
      {"YWJj", 16, 0, 3, "abc"},
      {"YWJjZA==", 16, 0, 4, "abcd"},
      {"YW\r\nJj", 16, 0, 3, "abc"},
      {"YWJj  \nZA==", 16, 0, 4, "abcd"},
      {"YW Jj", 16, kBase64InvalidCharacter, 16, nullptr},
      {"YW*j", 16, kBase64InvalidCharacter, 16, nullptr},
      {"Y=Jj", 16, kBase64InvalidCharacter, 16, nullptr},
      {"YWJjZA==", 3, kBase64BufferTooSmall, 4, nullptr},
  };
  // Line breaks are skipped, and so are spaces right before one, but a space inside a line is an
  // error. "YWJjZA==" has 8 characters, two of them padding, so it needs 6 - 2 = 4 bytes and a
  // capacity of 3 is refused.
  for (const auto& c : cases) {
    unsigned char out[16] = {};
    size_t size = c.capacity;
    EXPECT_EQ(base64_decode_buf(bytes(c.text), strlen(c.text), out, &size), c.result) << c.text;
    EXPECT_EQ(size, c.sizeAfter) << c.text;
    if (c.decoded) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size), c.decoded) << c.text;
    }
  }
}

TEST(Base64Codec, RoundTripsEveryLengthUpToSixtyFour) {
  for (size_t length = 0; length <= 64; ++length) {
    // 64 bytes encode to 22 groups of 4, so 88 characters and a NUL fit in text. back has no spare
    // byte at length 64, so decoding must accept an exact fit.
    unsigned char source[64], text[128], back[64];
    for (size_t i = 0; i < length; ++i) source[i] = static_cast<unsigned char>(i * 37 + length);
    size_t textSize = sizeof text, backSize = sizeof back;
    ASSERT_EQ(base64_encode_buf(source, length, text, &textSize), 0);
    // textSize now holds the character count without the NUL, so the decoder does not see that
    // byte.
    ASSERT_EQ(base64_decode_buf(text, textSize, back, &backSize), 0);
    ASSERT_EQ(backSize, length);
    EXPECT_EQ(memcmp(source, back, length), 0) << length;
  }
}

}  // namespace
}  // namespace nimbrel
