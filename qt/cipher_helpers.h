#pragma once
// AES-128 helpers of the download service library over OpenSSL's EVP interface.
// Private to qt/: other layers use the request token and the forum body form.
#include <string>

namespace nimbrel::detail {

// AES-128-CFB128 (NIST SP 800-38A, encryption direction) of plain under key and
// iv (16 bytes each); the cipher text has the length of plain. Returns false when
// key or iv is not 16 bytes or the cipher fails.
bool aes128CfbEncrypt(const std::string& key, const std::string& iv, const std::string& plain, std::string* out);

// AES-128-ECB with PKCS#7 padding to whole 16-byte blocks (a full block added
// when plain is already a multiple of 16). Returns false when key is not 16 bytes.
bool aes128EcbEncrypt(const std::string& key, const std::string& plain, std::string* out);

// The inverse: false when key is not 16 bytes, the input is empty or not a
// multiple of 16 bytes long, or its PKCS#7 padding is invalid.
bool aes128EcbDecrypt(const std::string& key, const std::string& cipher, std::string* out);

}  // namespace nimbrel::detail
