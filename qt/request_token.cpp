/*
 * Builds the token text that says who asks and when. loadRequestTokenSettings reads the key and
 * platform name from the settings file into a plain struct, and makeRequestToken joins a clear
 * prefix to the hex of the enciphered plain text. Nothing is kept between calls: the caller
 * supplies the time, which requestTokenNow gives in whole seconds.
 */
#include "qt/request_token.h"

#include <QByteArray>
#include <QSysInfo>
#include <vector>

#include "engine/common/utils.h"
#include "platform/clock.h"
#include "qt/cipher_helpers.h"
#include "qt/qt_config.h"

namespace nimbrel {
namespace {

constexpr size_t kKeyBytes = 16;

// The bytes of 2 * kKeyBytes hex digits, "" when text is not exactly that.
std::string keyFromHex(const std::string& text) {
  // The length is checked before decoding because the buffer holds exactly 16 bytes; 30 or 34
  // digits give an empty key.
  if (text.size() != 2 * kKeyBytes) return std::string();
  std::vector<uint8_t> bytes(kKeyBytes);
  if (hex_decode(bytes.data(), text.data(), static_cast<uint32_t>(text.size())) == nullptr) return std::string();
  return std::string(bytes.begin(), bytes.end());
}

std::string defaultPlatformName() { return QSysInfo::productType().toStdString(); }

}  // namespace

RequestTokenSettings loadRequestTokenSettings(const QString& configPath) {
  QTConfig config(configPath);
  RequestTokenSettings result;
  result.requestTokenKey = keyFromHex(config.getValue("RequestToken", "requestTokenKey").toString().trimmed().toStdString());
  result.platformName = config.getValue("RequestToken", "platformName").toString().toStdString();
  if (result.platformName.empty()) result.platformName = defaultPlatformName();
  return result;
}

std::string requestTokenPlainText(const RequestTokenInput& input) {
  return std::to_string(input.userId) + "$" + input.hostName + "-" + input.deviceId + "_" + input.userToken + "_" +
         std::to_string(input.nowSeconds);
}

std::string makeRequestToken(const RequestTokenSettings& settings, const RequestTokenInput& input) {
  const std::string platform = settings.platformName.empty() ? defaultPlatformName() : settings.platformName;
  std::string token = "QT_" + platform + "_" + kRequestTokenVersion + "_";
  std::string cipher;
  // When the cipher refuses, as it does without a 16-byte key, the caller still gets the clear
  // prefix, ending in "_".
  if (!detail::aes128CfbEncrypt(settings.requestTokenKey, keyFromHex(kRequestTokenIvHex),
                                requestTokenPlainText(input), &cipher)) {
    return token;
  }
  // Two digits a byte plus a terminating zero, since the buffer is appended as a C string: 22
  // cipher bytes take 45 characters.
  std::vector<char> hex(2 * cipher.size() + 1);
  hex_encode(hex.data(), reinterpret_cast<const uint8_t*>(cipher.data()), static_cast<int32_t>(cipher.size()));
  return token + hex.data();
}

uint32_t requestTokenNow() { return static_cast<uint32_t>(wall_clock_us() / 1000000); }

}  // namespace nimbrel
