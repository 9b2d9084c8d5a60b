/*
 * Checks AES at two levels: the single-block function against known vectors, and the padded
 * AES-128-ECB functions built for whole messages. The block function then serves as a reference,
 * since it neither adds nor strips padding and so lets tests see or forge the last block. Round
 * trips and a comparison with the openssl command cover whole messages. Results of the padded
 * functions are malloc'ed and held in Output, which frees them.
 */
#include "engine/common/aes_codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

// Reads two digits per byte; the bound i + 1 < size leaves out an unpaired last digit and copes
// with an empty string.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string toHex(const uint8_t* bytes, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// A malloc'ed result and its length, released on scope exit.
struct Output {
  // Null until a call fills it, and free(nullptr) does nothing, so an early exit from a test is
  // harmless. The struct owns the pointer: a copy would free it a second time.
  uint8_t* data = nullptr;
  // Starts at -1 so that a length the codec did not set cannot pass for the 0 that some tests
  // expect. bytes() needs it set first.
  int length = -1;
  ~Output() { free(data); }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data, data + length); }
};

const std::vector<uint8_t> kKey = fromHex("2b7e151628aed2a6abf7158809cf4f3c");

TEST(AesCodec, Fips197ExampleVectorsPassThroughTheBlockFunctionBothWays) {
  struct Case {
    int keyBits;
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {128, "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
      {128, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& c : cases) {
    auto key = fromHex(c.key), plain = fromHex(c.plain);
    // Encryption and decryption each need their own expanded key. The second argument of
    // aes_process_block picks the direction, 1 to encrypt and 0 to decrypt, and must match the
    // context.
    AesContext encrypt, decrypt;
    aes_expand_key_enc(&encrypt, key.data(), c.keyBits);
    aes_expand_key_dec(&decrypt, key.data(), c.keyBits);
    EXPECT_EQ(encrypt.rounds, c.keyBits == 128 ? 10 : c.keyBits == 192 ? 12 : 14);
    uint8_t out[16], back[16];
    aes_process_block(&encrypt, 1, plain.data(), out);
    EXPECT_EQ(toHex(out, 16), c.cipher) << c.keyBits;
    // Decrypts the block just produced, so the plain text must return through the other key
    // schedule.
    aes_process_block(&decrypt, 0, out, back);
    EXPECT_EQ(toHex(back, 16), c.plain) << c.keyBits;
  }
}

TEST(AesCodec, UnknownKeySizeIsTreatedAs128Bits) {
  auto key = fromHex("000102030405060708090a0b0c0d0e0f");
  AesContext context;
  // 100 is none of the three AES key sizes. Ten rounds and the same cipher text as the 128-bit row
  // with this key show the fallback; the key must therefore still hold 16 bytes.
  aes_expand_key_enc(&context, key.data(), 100);
  EXPECT_EQ(context.rounds, 10);
  uint8_t out[16];
  auto plain = fromHex("00112233445566778899aabbccddeeff");
  aes_process_block(&context, 1, plain.data(), out);
  EXPECT_EQ(toHex(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(AesCodec, PaddingAddsOneToSixteenBytes) {
  struct Case {
    int input;
    // The output is (input / 16 + 1) * 16 with integer division: 15 gives 16, while 16 gives 32,
    // because a full last block is followed by a whole block of padding.
    int output;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}};
  for (const auto& c : cases) {
    std::vector<uint8_t> input(c.input, 0x5A);
    Output out;
    out.data = aes128_ecb_encrypt(input.data(), c.input, &out.length, kKey.data());
    ASSERT_NE(out.data, nullptr);
    EXPECT_EQ(out.length, c.output) << c.input;
  }
}

TEST(AesCodec, EmptyInputEncryptsToABlockOfSixteens) {
  Output empty;
  // A null input is accepted when the length is 0.
  empty.data = aes128_ecb_encrypt(nullptr, 0, &empty.length, kKey.data());
  ASSERT_EQ(empty.length, 16);
  std::vector<uint8_t> sixteens(16, 16);
  AesContext context;
  aes_expand_key_enc(&context, kKey.data(), 128);
  uint8_t expected[16];
  // Builds the expected block without the padding code, so both sides cannot share a padding
  // mistake.
  aes_process_block(&context, 1, sixteens.data(), expected);
  EXPECT_EQ(empty.bytes(), std::vector<uint8_t>(expected, expected + 16));
}

TEST(AesCodec, SeventeenBytesEndInOneDataByteAndFifteenFifteens) {
  std::vector<uint8_t> input(17);
  for (int i = 0; i < 17; ++i) input[i] = static_cast<uint8_t>(i * 7);
  Output cipher;
  cipher.data = aes128_ecb_encrypt(input.data(), 17, &cipher.length, kKey.data());
  ASSERT_EQ(cipher.length, 32);
  AesContext context;
  aes_expand_key_dec(&context, kKey.data(), 128);
  uint8_t last[16];
  // ECB blocks are independent, so the second one can be decrypted alone. It holds input[16] and
  // then 32 - 17 = 15 padding bytes, which the block function leaves in place.
  aes_process_block(&context, 0, cipher.data + 16, last);
  EXPECT_EQ(last[0], input[16]);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(last[i], 15) << i;
}

TEST(AesCodec, DecryptionReturnsEveryInputLengthFromZeroToSixtyFour) {
  // A fixed seed gives the same inputs on each run, so a failing length can be reproduced.
  std::mt19937 random(7);
  for (int length = 0; length <= 64; ++length) {
    std::vector<uint8_t> input(length);
    for (auto& b : input) b = static_cast<uint8_t>(random());
    Output cipher, plain;
    cipher.data = aes128_ecb_encrypt(input.data(), length, &cipher.length, kKey.data());
    plain.data = aes128_ecb_decrypt(cipher.data, cipher.length, &plain.length, kKey.data());
    ASSERT_NE(plain.data, nullptr);
    EXPECT_EQ(plain.bytes(), input) << length;
  }
}

TEST(AesCodec, BadPaddingGivesLengthZeroAndStillABlock) {
  AesContext encrypt;
  aes_expand_key_enc(&encrypt, kKey.data(), 128);
  // Padding values run from 1 to 16, so 0, 17 and 200 all fall outside. The block is encrypted
  // directly because aes128_ecb_encrypt would append valid padding after it.
  for (uint8_t lastByte : {uint8_t{0}, uint8_t{17}, uint8_t{200}}) {
    uint8_t block[16] = {}, cipher[16];
    block[15] = lastByte;
    aes_process_block(&encrypt, 1, block, cipher);
    Output plain;
    plain.data = aes128_ecb_decrypt(cipher, 16, &plain.length, kKey.data());
    EXPECT_NE(plain.data, nullptr);
    // A correctly padded empty message also decrypts to length 0, so the length alone does not
    // tell the two apart.
    EXPECT_EQ(plain.length, 0) << int(lastByte);
  }
  // None of these is a positive multiple of 16, so there is no whole last block to take padding
  // from.
  for (int length : {0, 15, 17}) {
    std::vector<uint8_t> input(length, 1);
    Output plain;
    plain.data = aes128_ecb_decrypt(input.data(), length, &plain.length, kKey.data());
    EXPECT_NE(plain.data, nullptr);
    EXPECT_EQ(plain.length, 0) << length;
  }
}

// The command-line tool's AES-128-ECB with its default PKCS#7 padding.
std::string opensslEncrypt(const std::string& folder, const std::vector<uint8_t>& input) {
  std::string in = folder + "/in.bin", out = folder + "/out.bin";
  // The temporary stream closes at the end of this statement, which flushes the file before the
  // command reads it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), input.size());
  std::string command = "openssl enc -aes-128-ecb -K " + toHex(kKey.data(), kKey.size()) + " -in " + in +
                        " -out " + out + " 2>/dev/null";
  // Returns a readable text instead of throwing, so a missing or failing openssl shows up as a
  // mismatch in the comparison.
  if (system(command.c_str()) != 0) return "(openssl failed)";
  return test::readFile(out);
}

TEST(AesCodec, AgreesWithTheOpensslCommand) {
  test::TempDir folder;
  std::mt19937 random(11);
  for (int length : {0, 1, 15, 16, 17, 100, 4096}) {
    std::vector<uint8_t> input(length);
    for (auto& b : input) b = static_cast<uint8_t>(random());
    Output cipher;
    cipher.data = aes128_ecb_encrypt(input.data(), length, &cipher.length, kKey.data());
    // The explicit length matters: cipher text may contain zero bytes, which would end a C string
    // early.
    std::string ours(reinterpret_cast<const char*>(cipher.data), cipher.length);
    EXPECT_EQ(ours, opensslEncrypt(folder.path(), input)) << length;
  }
}

}  // namespace
}  // namespace nimbrel
