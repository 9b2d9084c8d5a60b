/*
 * Encrypts and decrypts buffers with AES in ECB mode through OpenSSL's EVP interface. Expanding a
 * key only copies it into the context with a round count and a direction; OpenSSL derives the real
 * schedule in processBlocks, anew for each call. The round count then picks the cipher there, so
 * the context has to be expanded first. Single blocks and padded buffers both end in
 * processBlocks.
 */
#include "engine/common/aes_codec.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace nimbrel {
namespace {

const EVP_CIPHER* cipherFor(int rounds) {
  if (rounds == 14) return EVP_aes_256_ecb();
  if (rounds == 12) return EVP_aes_192_ecb();
  return EVP_aes_128_ecb();
}

void expand(AesContext* context, const uint8_t* key, int keyBits, int encrypt) {
  int keyBytes = 16;
  context->rounds = 10;
  if (keyBits == 192) {
    context->rounds = 12;
    keyBytes = 24;
  } else if (keyBits == 256) {
    context->rounds = 14;
    keyBytes = 32;
  }
  context->encrypt = encrypt;
  // Clears the tail behind a 16- or 24-byte key, so a reused context keeps nothing of a longer
  // earlier key.
  memset(context->key, 0, sizeof context->key);
  memcpy(context->key, key, keyBytes);
}

// Runs whole 16-byte blocks through the cipher without padding; length must be a
// multiple of 16. Returns false when the library refuses.
bool processBlocks(const AesContext* context, int mode, const uint8_t* input, int length, uint8_t* output) {
  // Reached when encrypting fewer than 16 bytes, where there is no whole block before the padded
  // one.
  if (length == 0) return true;
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  if (!cipher) return false;
  int written = 0, tail = 0;
  // Padding is on by default in EVP, so it is switched off after init; the output must then be
  // exactly as long as the input.
  bool ok = EVP_CipherInit_ex(cipher, cipherFor(context->rounds), nullptr, context->key, nullptr, mode) == 1 &&
            EVP_CIPHER_CTX_set_padding(cipher, 0) == 1 &&
            EVP_CipherUpdate(cipher, output, &written, input, length) == 1 &&
            EVP_CipherFinal_ex(cipher, output + written, &tail) == 1 && written + tail == length;
  EVP_CIPHER_CTX_free(cipher);
  return ok;
}

}  // namespace

void aes_expand_key_enc(AesContext* context, const uint8_t* key, int keyBits) { expand(context, key, keyBits, 1); }

void aes_expand_key_dec(AesContext* context, const uint8_t* key, int keyBits) { expand(context, key, keyBits, 0); }

void aes_process_block(const AesContext* context, int mode, const uint8_t input[16], uint8_t output[16]) {
  mode = mode ? 1 : 0;
  if (mode != context->encrypt) return;
  // Going through a local block leaves output untouched when the cipher fails.
  uint8_t result[16];
  if (processBlocks(context, mode, input, 16, result)) memcpy(output, result, 16);
}

uint8_t* aes_ecb_pkcs7(const AesContext* context, int mode, const uint8_t* input, int inputLength,
                       int* outputLength) {
  if (inputLength < 0) return nullptr;
  if (mode) {
    // 20 bytes get 12 of padding; 32 bytes get a full extra block of 16, so there is always a pad
    // to remove.
    int pad = 16 - inputLength % 16;
    if (inputLength > INT32_MAX - pad) return nullptr;
    *outputLength = inputLength + pad;
    auto* output = static_cast<uint8_t*>(malloc(static_cast<size_t>(inputLength) + pad));
    if (!output) return nullptr;
    // Whole blocks are encrypted straight from input; only the final one is assembled in last. For
    // 20 bytes, whole is 16 and last holds 4 data bytes and twelve bytes of value 12.
    int whole = inputLength - inputLength % 16;
    uint8_t last[16];
    if (inputLength > whole) memcpy(last, input + whole, inputLength - whole);
    memset(last + (inputLength - whole), pad, pad);
    if (!processBlocks(context, 1, input, whole, output) || !processBlocks(context, 1, last, 16, output + whole)) {
      free(output);
      return nullptr;
    }
    return output;
  }
  // malloc(0) may return null, which would look like a failed allocation.
  auto* output = static_cast<uint8_t*>(malloc(inputLength > 0 ? inputLength : 1));
  if (!output) return nullptr;
  *outputLength = 0;
  if (inputLength == 0 || inputLength % 16 != 0) return output;
  // A cipher failure is reported like bad padding: a non-null block with length 0.
  if (!processBlocks(context, 0, input, inputLength, output)) return output;
  int pad = output[inputLength - 1];
  if (pad == 0 || pad > 16 || pad > inputLength) return output;
  *outputLength = inputLength - pad;
  return output;
}

uint8_t* aes128_ecb_encrypt(const uint8_t* input, int inputLength, int* outputLength, const uint8_t* key) {
  AesContext context;
  aes_expand_key_enc(&context, key, 128);
  return aes_ecb_pkcs7(&context, 1, input, inputLength, outputLength);
}

uint8_t* aes128_ecb_decrypt(const uint8_t* input, int inputLength, int* outputLength, const uint8_t* key) {
  AesContext context;
  aes_expand_key_dec(&context, key, 128);
  return aes_ecb_pkcs7(&context, 0, input, inputLength, outputLength);
}

}  // namespace nimbrel
