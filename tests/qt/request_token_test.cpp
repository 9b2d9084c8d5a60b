/*
 * Checks how request fields become a token: they are joined into one plain text, enciphered, and
 * written as upper-case hex after a readable prefix with the platform and version. The layout test
 * runs the way back through OpenSSL, so the cipher, key and IV must agree with a second reading of
 * the same bytes. Time enters through a process-wide clock source that a test replaces and has to
 * clear again. The last test covers where key and platform name come from, including a missing
 * file and an unusable key.
 */
#include "qt/request_token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <QSettings>
#include <QSysInfo>

#include "engine/common/utils.h"
#include "platform/clock.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

const std::string kTestKey = "0123456789abcdef";  // this test's own key

// Two digits make one byte, so the buffer is half as long as the text. A null result from
// hex_decode fails the test but does not end it.
std::string bytesOfHex(const std::string& hex) {
  std::string bytes(hex.size() / 2, '\0');
  EXPECT_NE(hex_decode(reinterpret_cast<uint8_t*>(bytes.data()), hex.data(), static_cast<uint32_t>(hex.size())),
            nullptr);
  return bytes;
}

// OpenSSL's AES-128-CFB128 in the decryption direction.
std::string decipher(const std::string& cipher, const std::string& key) {
  // CFB needs the IV used for enciphering; another one would garble the first block.
  const std::string iv = bytesOfHex(kRequestTokenIvHex);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // The 16 spare bytes leave room for one more cipher block; the final resize cuts the text back
  // to what was really written.
  std::string plain(cipher.size() + 16, '\0');
  int written = 0;
  int finalWritten = 0;
  EXPECT_EQ(EVP_DecryptInit_ex(context, EVP_aes_128_cfb128(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())),
            1);
  EXPECT_EQ(EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(plain.data()), &written,
                              reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())),
            1);
  EXPECT_EQ(EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(plain.data()) + written, &finalWritten), 1);
  EVP_CIPHER_CTX_free(context);
  plain.resize(static_cast<size_t>(written + finalWritten));
  return plain;
}

RequestTokenSettings testSettings() { return RequestTokenSettings{kTestKey, "testos"}; }

// The hex part of a token, after "QT_<platform>_1.6.4_".
std::string hexPart(const std::string& token, const std::string& platform) {
  const std::string prefix = "QT_" + platform + "_1.6.4_";
  // rfind with start 0 can only match at the very beginning, so this is a prefix test.
  EXPECT_EQ(token.rfind(prefix, 0), 0u) << token;
  return token.substr(prefix.size());
}

// The second field goes near the end: {42, "user-token", "host", "dev", 5} gives
// "42$host-dev_user-token_5". When it is empty both underscores stay, and the largest 32-bit time
// must print unsigned.
TEST(RequestTokenTest, DecryptsToThePlainTextLayout) {
  struct Case {
    RequestTokenInput input;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {{0, "", "machine", "device-id", 1700000000}, "0$machine-device-id__1700000000"},
      {{42, "user-token", "host", "dev", 5}, "42$host-dev_user-token_5"},
      {{-1, "t", "", "", 4294967295u}, "-1$-_t_4294967295"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requestTokenPlainText(c.input), c.plain);
    const std::string hex = hexPart(makeRequestToken(testSettings(), c.input), "testos");
    ASSERT_EQ(hex.size(), 2 * c.plain.size());
    for (char digit : hex) EXPECT_TRUE(std::isdigit(digit) || (digit >= 'A' && digit <= 'F')) << hex;
    EXPECT_EQ(decipher(bytesOfHex(hex), kTestKey), c.plain);
  }
}

// 1 + 1 + 8 + 1 + 6 + 1 + 32 + 1 + 10 = 61 bytes. That is no multiple of 16, so padding to whole
// blocks would show up as 128 digits instead of 122.
TEST(RequestTokenTest, SixtyOneBytesGive122HexDigits) {
  RequestTokenInput input{7, std::string(32, 't'), "hostname", "device", 1000000000};
  ASSERT_EQ(requestTokenPlainText(input).size(), 61u);
  EXPECT_EQ(hexPart(makeRequestToken(testSettings(), input), "testos").size(), 122u);
}

// Clock sources count microseconds. The two are only 0.75001 s apart but lie on either side of a
// second's boundary, which is what changes the token.
int64_t fixedClock() { return 1700000000LL * 1000000 + 250000; }
int64_t oneSecondLater() { return 1700000001LL * 1000000 + 10; }

TEST(RequestTokenTest, SameSecondSameTokenNextSecondDiffers) {
  set_clock_source(&fixedClock);
  RequestTokenInput input{3, "tok", "h", "d", requestTokenNow()};
  EXPECT_EQ(input.nowSeconds, 1700000000u);
  const std::string first = makeRequestToken(testSettings(), input);
  input.nowSeconds = requestTokenNow();
  EXPECT_EQ(makeRequestToken(testSettings(), input), first);
  set_clock_source(&oneSecondLater);
  input.nowSeconds = requestTokenNow();
  EXPECT_NE(makeRequestToken(testSettings(), input), first);
  // The clock source would otherwise outlive this test and reach the ones after it.
  set_clock_source(nullptr);
}

TEST(RequestTokenTest, SettingsFromConfigFile) {
  test::TempDir dir;
  const QString path = QString::fromStdString(dir.file("Config.ini"));
  {
    RequestTokenSettings settings = loadRequestTokenSettings(path);
    EXPECT_TRUE(settings.requestTokenKey.empty());
    EXPECT_EQ(settings.platformName, QSysInfo::productType().toStdString());
    // Without a key the token carries no enciphered part.
    EXPECT_EQ(makeRequestToken(settings, {1, "secret", "h", "d", 1}),
              "QT_" + QSysInfo::productType().toStdString() + "_1.6.4_");
  }
  {
    // The block ends before the file is loaded, because QSettings writes its values out at the
    // latest when it is destroyed.
    QSettings ini(path, QSettings::IniFormat);
    ini.setValue("RequestToken/requestTokenKey", "30313233343536373839616263646566");
    ini.setValue("RequestToken/platformName", "debian");
  }
  RequestTokenSettings settings = loadRequestTokenSettings(path);
  EXPECT_EQ(settings.requestTokenKey, kTestKey);
  EXPECT_EQ(settings.platformName, "debian");
  {
    QSettings ini(path, QSettings::IniFormat);
    // Two digits a byte: "3031" is 2 bytes, while the 32 digits above gave the 16-byte key.
    ini.setValue("RequestToken/requestTokenKey", "3031");  // too short: no key
  }
  EXPECT_TRUE(loadRequestTokenSettings(path).requestTokenKey.empty());
}

}  // namespace
}  // namespace nimbrel
