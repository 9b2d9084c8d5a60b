#pragma once
// The AES-128-CFB128 cipher of the request token, over OpenSSL's EVP interface
// (the engine's AES entry points give ECB only).
// Private to qt/: other layers use the request token and the forum body form.
#include <string>

namespace nimbrel::detail {

// AES-128-CFB128 (NIST SP 800-38A, encryption direction) of plain under key and
// iv (16 bytes each); the cipher text has the length of plain. Returns false when
// key or iv is not 16 bytes or the cipher fails.
bool aes128CfbEncrypt(const std::string& key, const std::string& iv, const std::string& plain, std::string* out);

}  // namespace nimbrel::detail
