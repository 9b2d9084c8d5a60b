/*
 * Encrypts a string with AES-128 in CFB mode through OpenSSL's EVP calls. The public function
 * insists on a full-length iv and hands over to runCipher, which runs init, update and final on
 * one context and writes *out only after all three have succeeded.
 */
#include "qt/cipher_helpers.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <vector>

namespace nimbrel::detail {
namespace {

constexpr size_t kAesBlock = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One whole EVP run over input; false on any failure.
bool runCipher(const EVP_CIPHER* cipher, bool encrypt, const std::string& key, const std::string& iv,
               const std::string& input, std::string* out) {
  if (key.size() != kAesBlock || (!iv.empty() && iv.size() != kAesBlock)) return false;
  // EVP takes the length as an int, and staying at half its range leaves room for the spare blocks
  // added below.
  if (input.size() > INT_MAX / 2) return false;
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) return false;
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  const auto* ivBytes = iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(context.get(), cipher, nullptr, keyBytes, ivBytes, encrypt ? 1 : 0) != 1) return false;
  // Two spare blocks cover what update and final could add with a padding mode; CFB adds nothing,
  // so 20 bytes in give 20 out.
  std::vector<unsigned char> buffer(input.size() + 2 * kAesBlock);
  int written = 0;
  int finalWritten = 0;
  if (EVP_CipherUpdate(context.get(), buffer.data(), &written, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1) {
    return false;
  }
  if (EVP_CipherFinal_ex(context.get(), buffer.data() + written, &finalWritten) != 1) return false;
  out->assign(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(written + finalWritten));
  return true;
}

}  // namespace

bool aes128CfbEncrypt(const std::string& key, const std::string& iv, const std::string& plain, std::string* out) {
  if (iv.size() != kAesBlock) return false;
  return runCipher(EVP_aes_128_cfb128(), true, key, iv, plain, out);
}

}  // namespace nimbrel::detail
