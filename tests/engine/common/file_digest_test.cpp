/*
 * Checks the file digest functions against SHA-1 values computed in memory with OpenSSL and
 * against fixed digests of known input. Each test writes a file to a temporary folder, hashes it
 * through the engine and compares the result with the hash of the same bytes. The limit is part of
 * what is tested: negative reads to the end, zero hashes nothing.
 */
#include "engine/common/file_digest.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

constexpr const char* kSha1OfNothing = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
constexpr const char* kMd5OfNothing = "D41D8CD98F00B204E9800998ECF8427E";

// The digest functions hand over blocks that the caller must release with free, so the default
// delete of unique_ptr would not match.
struct Free {
  void operator()(void* block) const { free(block); }
};
template <typename T>
using Block = std::unique_ptr<T, Free>;

std::string sha1Hex(const std::string& bytes) {
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
  char text[41];
  // Each call writes two digits and a terminator, which the next call overwrites. The last
  // terminator lands at index 40, hence the 41 characters.
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) snprintf(text + 2 * i, 3, "%02X", digest[i]);
  return text;
}

TEST(FileDigest, EmptyFileAndZeroLimitHashNothing) {
  test::TempDir temp;
  // The temporary stream creates the file and closes it at the end of the statement, leaving it
  // empty.
  std::ofstream(temp.file("empty"));
  Block<char> empty(file_sha1_hex(temp.file("empty").c_str(), -1));
  ASSERT_TRUE(empty);
  EXPECT_STREQ(empty.get(), kSha1OfNothing);
  test::writeRandomFile(temp.file("data"), 100000, 7);
  Block<char> none(file_sha1_hex(temp.file("data").c_str(), 0));
  EXPECT_STREQ(none.get(), kSha1OfNothing);
  Block<char> md5None(file_md5_hex(temp.file("data").c_str(), 0));
  EXPECT_STREQ(md5None.get(), kMd5OfNothing);
}

TEST(FileDigest, WholeFileAndPrefix) {
  test::TempDir temp;
  std::string path = test::writeRandomFile(temp.file("data"), 100003, 11);
  std::string bytes = test::readFile(path);
  Block<char> whole(file_sha1_hex(path.c_str(), -1));
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole.get()), test::sha1OfFile(path));
  EXPECT_EQ(std::string(whole.get()), sha1Hex(bytes));
  // 16384 and 16385 lie on either side of a 16 KiB boundary, and 100003 is the exact file size.
  // The limit of 200000 goes past the end and must give the hash of the whole file, just as substr
  // stops at the last byte.
  for (int32_t limit : {1, 16384, 16385, 50000, 100003, 200000}) {
    Block<char> prefix(file_sha1_hex(path.c_str(), limit));
    EXPECT_EQ(std::string(prefix.get()), sha1Hex(bytes.substr(0, static_cast<size_t>(limit)))) << limit;
  }
  std::ofstream(temp.file("abc")) << "abc";
  Block<char> md5(file_md5_hex(temp.file("abc").c_str(), -1));
  EXPECT_STREQ(md5.get(), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(file_sha1_hex(temp.file("absent").c_str(), -1), nullptr);
  EXPECT_EQ(file_sha1_hex(nullptr, -1), nullptr);
  EXPECT_EQ(file_md5_hex(nullptr, -1), nullptr);
}

TEST(FileDigest, HashFileRangeIsTheFirstEightBytesOfSha1) {
  test::TempDir temp;
  std::string path = test::writeRandomFile(temp.file("data"), 70000, 3);
  std::string bytes = test::readFile(path);
  FILE* file = fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  struct Case {
    int64_t offset;
    int32_t length;
  };
  // In a file of 70000 bytes, length -1 at 65536 covers the remaining 4464 bytes, and 16384 at
  // 69000 is cut to 1000. Length 0 still returns a value: the start of the SHA-1 of no bytes.
  for (const Case& c : {Case{0, 16384}, Case{16384, 16384}, Case{65536, -1}, Case{69000, 16384}, Case{5, 0}}) {
    Block<uint8_t> value(hash_file_range(file, c.offset, c.length));
    ASSERT_TRUE(value);
    std::string range = bytes.substr(static_cast<size_t>(c.offset),
                                     c.length < 0 ? std::string::npos : static_cast<size_t>(c.length));
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const uint8_t*>(range.data()), range.size(), digest);
    EXPECT_EQ(memcmp(value.get(), digest, 8), 0) << c.offset;
  }
  fclose(file);
  EXPECT_EQ(hash_file_range(nullptr, 0, 1), nullptr);
}

}  // namespace
}  // namespace nimbrel
