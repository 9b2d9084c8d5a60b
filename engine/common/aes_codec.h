#pragma once
// AES (FIPS-197) in ECB mode with PKCS#7 padding, for the bodies exchanged with
// the product's services. Keys are passed in by each caller and never kept here.
// Output blocks come from the malloc heap; the caller releases them with free.
#include <cstdint>

namespace nimbrel {

// One expanded key for one direction. Lives on the caller's stack for one call.
struct AesContext {
  int rounds = 10;       // 10, 12 or 14
  int encrypt = 1;       // 1: schedule for encryption, 0: for decryption
  uint8_t key[32] = {};  // the key bytes (16, 24 or 32 used)
};

// keyBits 192 selects 12 rounds and 256 selects 14; any other value is treated as
// 128 (10 rounds, 16 key bytes read).
void aes_expand_key_enc(AesContext* context, const uint8_t* key, int keyBits);
void aes_expand_key_dec(AesContext* context, const uint8_t* key, int keyBits);

// Encrypts (mode 1) or decrypts (mode 0) one 16-byte block. The context must have
// been expanded for the same direction; a mismatch leaves output unchanged.
void aes_process_block(const AesContext* context, int mode, const uint8_t input[16], uint8_t output[16]);

// mode 1: pads input with PKCS#7 (1 to 16 bytes) and encrypts; *outputLength is
// inputLength + pad. mode 0: decrypts inputLength bytes; *outputLength is
// inputLength minus the pad count, or 0 when the padding is bad (input length 0 or
// not a multiple of 16, last byte 0 or above 16 or above the length) - the block
// is still returned then. Returns null when allocation fails or a length is
// negative.
uint8_t* aes_ecb_pkcs7(const AesContext* context, int mode, const uint8_t* input, int inputLength,
                       int* outputLength);

// AES-128 with the 16 bytes at key.
uint8_t* aes128_ecb_encrypt(const uint8_t* input, int inputLength, int* outputLength, const uint8_t* key);
uint8_t* aes128_ecb_decrypt(const uint8_t* input, int inputLength, int* outputLength, const uint8_t* key);

}  // namespace nimbrel
