#pragma once
// The request token every engine task carries: platform and version in clear,
// then who asks (user, machine, device) and when, enciphered with AES-128-CFB128
// and written as upper-case hex.
#include <QString>
#include <cstdint>
#include <string>

namespace nimbrel {

// The initialisation vector of the token cipher, 32 hex digits.
inline constexpr const char* kRequestTokenIvHex = "7c4e9a1f3b8d2605e1f7a9c3d5b8e204";
// The application version written into the token.
inline constexpr const char* kRequestTokenVersion = "1.6.4";

struct RequestTokenSettings {
  // `requestTokenKey`: 16 bytes. Empty (not provisioned) gives tokens without the
  // enciphered part.
  std::string requestTokenKey;
  // Platform name written into the token; defaults to QSysInfo::productType().
  std::string platformName;
};

// Reads group "RequestToken" of Config.ini at configPath (empty: the default
// Config.ini): "requestTokenKey" (32 hex digits; anything else leaves the key
// empty) and "platformName" (empty or absent: QSysInfo::productType()).
RequestTokenSettings loadRequestTokenSettings(const QString& configPath);

// Who asks and when. userId 0 and an empty userToken mean nobody is signed in.
struct RequestTokenInput {
  int32_t userId = 0;
  std::string userToken;
  std::string hostName;
  std::string deviceId;
  // Seconds since 1970-01-01 UTC.
  uint32_t nowSeconds = 0;
};

// "<uid>$<hostName>-<deviceId>_<userToken>_<nowSeconds>", decimal numbers.
std::string requestTokenPlainText(const RequestTokenInput& input);

// "QT_" platform "_1.6.4_" then 2 * N upper-case hex digits of the CFB128 cipher
// text of the N-byte plain text. Without a 16-byte key the hex part is empty.
// Never fails; the same input in the same second gives the same token.
std::string makeRequestToken(const RequestTokenSettings& settings, const RequestTokenInput& input);

// The current time for RequestTokenInput::nowSeconds, through the clock seam.
uint32_t requestTokenNow();

}  // namespace nimbrel
