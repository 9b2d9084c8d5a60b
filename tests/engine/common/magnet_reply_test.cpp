/*
 * Checks the two stages between a magnet reply and a usable torrent. Decoding takes a body of one
 * marker byte followed by AES ciphertext and sorts it into an outcome; the later check compares
 * decoded torrent bytes with the info-hash that was asked for. Ciphertexts are made here with
 * OpenSSL, so an error in the engine's codec cannot cancel itself out.
 */
#include "engine/common/magnet_reply.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "tests/support/torrent_builder.h"

namespace nimbrel {
namespace {

const std::string kKey = "0123456789abcdef";

// AES-128-ECB with PKCS#7 through OpenSSL, independently of the engine's codec.
std::string encrypt(const std::string& plain, const std::string& key = kKey) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // PKCS#7 adds 1 to 16 bytes, so one spare block is enough: 1 byte of text becomes 16, and 16
  // bytes become 32.
  std::string out(plain.size() + 16, '\0');
  int written = 0, tail = 0;
  EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // The padded last block goes right behind what the update wrote, and the two counts together
  // give the real length.
  EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &tail);
  EVP_CIPHER_CTX_free(context);
  out.resize(written + tail);
  return out;
}

MagnetReplyResult decode(const std::string& body, std::string* torrent, const std::string& key = kKey) {
  return decode_magnet_reply(reinterpret_cast<const uint8_t*>(body.data()), body.size(), key, torrent);
}

TEST(MagnetReply, BodiesAreSortedIntoTheirOutcomes) {
  std::string block(16, 'p');
  block[15] = '\0';  // a padding byte of 0 is never valid
  // A full block of text encrypts to two blocks, the second being pure padding. Keeping just the
  // first leaves whole-block ciphertext that decrypts to a last byte of 0, so the padding check
  // has to refuse it.
  const std::string badPadding = encrypt(block).substr(0, 16);
  struct Case {
    const char* what;
    std::string body;
    std::string key;
    MagnetReplyResult result;
  } cases[] = {
      {"no body", "", kKey, MAGNET_REPLY_EMPTY},
      {"marker alone", "B", kKey, MAGNET_REPLY_NOT_MAGNET},
      {"another marker", "A" + encrypt("x"), kKey, MAGNET_REPLY_NOT_MAGNET},
      {"not whole blocks", "B" + encrypt("x").substr(0, 15), kKey, MAGNET_REPLY_UNDECRYPTABLE},
      {"bad padding", "B" + badPadding, kKey, MAGNET_REPLY_UNDECRYPTABLE},
      {"key of 15 bytes", "B" + encrypt("x"), "0123456789abcde", MAGNET_REPLY_UNDECRYPTABLE},
      {"empty plaintext", "B" + encrypt(""), kKey, MAGNET_REPLY_EMPTY_TORRENT},
      {"a plaintext", "B" + encrypt("d1:ai1ee"), kKey, MAGNET_REPLY_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts out filled, so a failing decode must clear the string and not merely leave it alone.
    std::string torrent = "left over";
    EXPECT_EQ(decode(c.body, &torrent, c.key), c.result);
    EXPECT_EQ(torrent, c.result == MAGNET_REPLY_OK ? "d1:ai1ee" : "");
  }
}

TEST(MagnetReply, OnlyTheAskedTorrentPassesTheCheck) {
  test::BuiltTorrent asked = test::buildTorrent("a.bin", std::string(20000, 'a'));
  test::BuiltTorrent other = test::buildTorrent("b.bin", std::string(10, 'b'));
  // The info-hash must also be accepted when written in lowercase, and the reason argument may be
  // left out.
  std::string lower = asked.infoHash;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  std::string reason;
  EXPECT_EQ(check_magnet_torrent(asked.bytes, asked.infoHash, &reason), 0) << reason;
  EXPECT_EQ(check_magnet_torrent(asked.bytes, lower), 0);

  // Each entry fails at a different point. The appended "de" is a valid empty dictionary, yet
  // still counts as trailing bytes. In the last entry 99999 bytes in pieces of 16384 need 7 hashes
  // of 20 bytes, and one is given.
  struct Case {
    const char* what;
    std::string bytes;
    const char* reasonPart;
  } cases[] = {
      {"another torrent", other.bytes, "expected info-hash"},
      {"not bencoded", "hello", "expected a bencoded torrent"},
      {"bytes after the value", asked.bytes + "de", "bytes after it at position"},
      {"no info dictionary", "d8:announce3:urle", "a required key is missing"},
      {"pieces that do not cover the file", "d4:infod6:lengthi99999e4:name1:n12:piece lengthi16384e6:pieces20:" +
                                                std::string(20, 'x') + "ee",
       "expected a downloadable torrent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared each time, so text from the previous case cannot satisfy the search below.
    reason.clear();
    EXPECT_EQ(check_magnet_torrent(c.bytes, asked.infoHash, &reason), -1);
    EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
  }
}

}  // namespace
}  // namespace nimbrel
