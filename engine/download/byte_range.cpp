#include "engine/download/byte_range.h"

#include <cstring>

namespace nimbrel {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Reads decimal digits at text into value, saturating at UINT64_MAX; returns the
// first character after them, or null when there is no digit.
const char* readNumber(const char* text, uint64_t* value) {
  const char* cursor = text;
  uint64_t result = 0;
  while (*cursor >= '0' && *cursor <= '9') {
    uint64_t digit = static_cast<uint64_t>(*cursor - '0');
    result = result > (UINT64_MAX - digit) / 10 ? UINT64_MAX : result * 10 + digit;
    ++cursor;
  }
  if (cursor == text) return nullptr;
  *value = result;
  return cursor;
}

}  // namespace

ByteRange parseByteRange(const char* header, uint64_t total) {
  ByteRange whole{ByteRange::WHOLE, 0, total > 0 ? total - 1 : 0};
  if (!header || total == 0) return whole;
  const char* cursor = header;
  while (isSpace(*cursor)) ++cursor;
  if (strncmp(cursor, "bytes=", 6) != 0) return whole;
  cursor += 6;
  while (isSpace(*cursor)) ++cursor;

  bool hasFirst = false, hasLast = false;
  uint64_t first = 0, last = 0;
  if (const char* after = readNumber(cursor, &first)) {
    hasFirst = true;
    cursor = after;
  }
  if (*cursor != '-') return whole;
  ++cursor;
  if (const char* after = readNumber(cursor, &last)) {
    hasLast = true;
    cursor = after;
  }
  while (isSpace(*cursor)) ++cursor;
  if (*cursor != '\0') return whole;  // several ranges or stray characters
  if (!hasFirst && !hasLast) return whole;

  if (!hasFirst) {
    // Suffix form: the last `last` bytes.
    if (last == 0) return {ByteRange::UNSATISFIABLE, 0, 0};
    uint64_t start = last >= total ? 0 : total - last;
    return {ByteRange::PARTIAL, start, total - 1};
  }
  if (hasLast && last < first) return whole;
  if (first >= total) return {ByteRange::UNSATISFIABLE, 0, 0};
  uint64_t end = hasLast && last < total - 1 ? last : total - 1;
  return {ByteRange::PARTIAL, first, end};
}

}  // namespace nimbrel
