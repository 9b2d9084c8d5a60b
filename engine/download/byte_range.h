#pragma once
// The byte range a "/play" answer covers, read from a request's Range header
// (the single-range forms of RFC 7233).
#include <cstdint>

namespace nimbrel {

struct ByteRange {
  enum Kind {
    WHOLE,          // no usable Range header: 200 with every byte
    PARTIAL,        // 206 with Content-Range start-end/total
    UNSATISFIABLE,  // 416 with Content-Range */total
  };
  Kind kind = WHOLE;
  uint64_t start = 0;  // first byte
  uint64_t end = 0;    // last byte, inclusive
};

// Reads header (may be null) against a file of total bytes (total > 0):
//   "bytes=N-"   -> N .. total-1
//   "bytes=N-M"  -> N .. min(M, total-1)
//   "bytes=-N"   -> the last N bytes (all of them when N >= total)
// A first byte at or beyond total, or a suffix of 0 bytes, is UNSATISFIABLE.
// Anything else (no header, another unit, several ranges, M < N, stray
// characters) is WHOLE: such a Range header is ignored.
ByteRange parseByteRange(const char* header, uint64_t total);

}  // namespace nimbrel
