/*
 * Feeds files through OpenSSL in blocks and hands each result back on the malloc heap. The path
 * functions open and close the file themselves and return hex text; hash_file_range works on the
 * caller's open file and returns raw bytes. Both go through digestStream and take a length of 0 as
 * failure.
 */
#include "engine/common/file_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/common/file_utils.h"
#include "engine/common/utils.h"

namespace nimbrel {
namespace {

constexpr size_t kBlockBytes = 16384;

// Lets a unique_ptr own the OpenSSL context, so every return of digestStream frees it.
struct FreeContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Digest of up to limit bytes (negative: to the end) read from the file's
// position into digest; returns the digest length, 0 on failure.
unsigned digestStream(FILE* file, const EVP_MD* type, int64_t limit, uint8_t* digest) {
  std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), type, nullptr) != 1) return 0;
  auto block = std::make_unique<uint8_t[]>(kBlockBytes);
  int64_t done = 0;
  while (limit < 0 || done < limit) {
    if (feof(file)) break;
    size_t got = fread(block.get(), 1, kBlockBytes, file);
    size_t use = got;
    // Reads ask for whole blocks, so the last one may run past the limit and only the part inside
    // it is hashed: with limit 20000 the second block counts for 3616 bytes. The file position can
    // therefore end beyond the range.
    if (limit >= 0) use = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(got), limit - done));
    if (use == 0 || EVP_DigestUpdate(context.get(), block.get(), use) != 1) break;
    done += static_cast<int64_t>(use);
  }
  unsigned length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return 0;
  return length;
}

char* fileDigestHex(const char* path, int32_t maxBytes, const EVP_MD* type) {
  if (!path) return nullptr;
  FILE* file = fopen(path, "rb");
  if (!file) return nullptr;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned length = digestStream(file, type, maxBytes, digest);
  fclose(file);
  if (length == 0) return nullptr;
  // Two digits per byte and a NUL: the 20 bytes of a SHA-1 need 41.
  auto* text = static_cast<char*>(calloc(2 * length + 1, 1));
  if (text) hex_encode(text, digest, static_cast<int32_t>(length));
  return text;
}

}  // namespace

uint8_t* hash_file_range(FILE* file, int64_t offset, int32_t length) {
  if (!file) return nullptr;
  (void)file_seek64(file, offset, 0);
  uint8_t digest[EVP_MAX_MD_SIZE];
  if (digestStream(file, EVP_sha1(), length, digest) == 0) return nullptr;
  auto* value = static_cast<uint8_t*>(malloc(8));
  if (value) memcpy(value, digest, 8);
  return value;
}

char* file_sha1_hex(const char* path, int32_t maxBytes) { return fileDigestHex(path, maxBytes, EVP_sha1()); }

char* file_md5_hex(const char* path, int32_t maxBytes) { return fileDigestHex(path, maxBytes, EVP_md5()); }

}  // namespace nimbrel
