#pragma once
// Base64 (RFC 4648 alphabet, "=" padding) over the mbed TLS codec; results are the
// library's, unchanged.
#include <cstddef>

namespace nimbrel {

constexpr int kBase64BufferTooSmall = -0x2A;     // *size is set to the capacity needed
constexpr int kBase64InvalidCharacter = -0x2C;   // decode only; *size unchanged

// Encodes sourceLength bytes into destination. *size is the capacity on entry and
// the number of characters written on success; a terminating NUL follows them, so
// the capacity must be at least that number + 1. Returns 0 or one of the values
// above.
int base64_encode_buf(const unsigned char* source, size_t sourceLength, unsigned char* destination,
                      size_t* size);
// Decodes into destination; *size is the capacity on entry and the byte count on
// success. Line breaks (CR LF or LF) and spaces at the ends of lines are skipped.
int base64_decode_buf(const unsigned char* source, size_t sourceLength, unsigned char* destination,
                      size_t* size);

}  // namespace nimbrel
