#pragma once
// File digests through OpenSSL (SHA-1 and MD5). Files are read in blocks of
// 16384 bytes; no more than one block is held. Returned blocks come from the
// malloc heap and are released by the caller with free.
#include <cstdint>
#include <cstdio>

namespace nimbrel {

// The first 8 bytes of the SHA-1 of length bytes (-1: to the end) of file from
// offset (the file is seeked there first and left open): the per-piece check
// value. A new 8-byte block; null when file is null or memory runs out.
uint8_t* hash_file_range(FILE* file, int64_t offset, int32_t length);

// A new zero-filled 41-byte block with the 40 upper-case hex digits of the SHA-1
// of the first maxBytes bytes of the file (-1: all of it); null when path is null
// or the file cannot be opened.
char* file_sha1_hex(const char* path, int32_t maxBytes);
// The same with MD5: a 33-byte block with 32 hex digits.
char* file_md5_hex(const char* path, int32_t maxBytes);

}  // namespace nimbrel
