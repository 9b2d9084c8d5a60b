/*
 * Passes Base64 work to mbed TLS, putting the destination first as the library expects.
 */
#include "engine/common/base64_codec.h"

#include <mbedtls/base64.h>

namespace nimbrel {

// Callers compare against the header's own constants, so a differing library value must stop the
// build.
static_assert(kBase64BufferTooSmall == MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL, "library error code moved");
static_assert(kBase64InvalidCharacter == MBEDTLS_ERR_BASE64_INVALID_CHARACTER, "library error code moved");

int base64_encode_buf(const unsigned char* source, size_t sourceLength, unsigned char* destination,
                      size_t* size) {
  // *size is passed by value as the capacity before the library overwrites it.
  return mbedtls_base64_encode(destination, *size, size, source, sourceLength);
}

int base64_decode_buf(const unsigned char* source, size_t sourceLength, unsigned char* destination,
                      size_t* size) {
  return mbedtls_base64_decode(destination, *size, size, source, sourceLength);
}

}  // namespace nimbrel
