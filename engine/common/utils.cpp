/*
 * Stateless helpers for strings, hex and base32 text, character sets, byte order and byte ranges.
 * Each call works only on its arguments; a cJSON document or an iconv converter opened inside a
 * call is released before that call returns. Results go back by value or into a buffer the caller
 * owns. Only convert_charset and utf8_to_gb2312 are told the size of that buffer, so for the other
 * writers the caller must provide the full room beforehand.
 */
#include "engine/common/utils.h"

#include <cjson/cJSON.h>
#include <endian.h>
#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace nimbrel {
namespace {

// The value 0 to 15 of one digit; -1 lies outside that range, so hex_decode can tell a bad
// character by its sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ends_with(const std::string& s, const std::string& suffix) {
  // The size test must come first: with a longer suffix the unsigned subtraction would wrap to a
  // huge position and compare would throw.
  return suffix.size() <= s.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return prefix.size() <= s.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> split(const std::string& s, const std::string& delim) {
  std::vector<std::string> pieces;
  if (s.empty() || delim.empty()) return pieces;
  size_t pos = 0;
  for (;;) {
    size_t found = s.find(delim, pos);
    if (found == std::string::npos) {
      pieces.push_back(s.substr(pos));
      return pieces;
    }
    pieces.push_back(s.substr(pos, found - pos));
    pos = found + delim.size();
    // A delimiter that ends the text stops here, before an empty piece is added: "a,,b," split at
    // "," gives "a", "" and "b", at which point pos is 5, the size of s.
    if (pos >= s.size()) return pieces;
  }
}

std::map<std::string, std::string> json_to_string_map(const char* text) {
  std::map<std::string, std::string> result;
  if (!text) return result;
  cJSON* document = cJSON_Parse(text);
  if (!document) return result;
  // Elements of a top-level array carry no member name, so an array gives an empty map. emplace
  // leaves an existing key alone, which is what makes the first duplicate win.
  for (const cJSON* member = document->child; member; member = member->next)
    if (member->string && cJSON_IsString(member) && member->valuestring)
      result.emplace(member->string, member->valuestring);
  // The map holds copies of the names and values, so the tree they came from can go.
  cJSON_Delete(document);
  return result;
}

char* hex_encode(char* out, const uint8_t* in, int32_t len) {
  static const char digits[] = "0123456789ABCDEF";
  if (!out) return out;
  int32_t count = in ? std::max<int32_t>(len, 0) : 0;
  for (int32_t i = 0; i < count; ++i) {
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 0x0F];
  }
  out[2 * static_cast<size_t>(count)] = '\0';
  return out;
}

uint8_t* hex_decode(uint8_t* out, const char* in, uint32_t len) {
  if (!in || len == 0) return out;
  // Testing i + 1 keeps the second read of a pair inside len: for "4a6" with len 3 only out[0] =
  // 0x4A is written.
  for (uint32_t i = 0; i + 1 < len; i += 2) {
    int high = hexValue(in[i]);
    int low = hexValue(in[i + 1]);
    if (high < 0 || low < 0) return nullptr;
    out[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  return out;
}

int base32_to_hex(const char* in, char* out) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  if (!in || !out || strlen(in) != 32) return -1;
  int values[32];
  for (int i = 0; i < 32; ++i) {
    const char* found = in[i] ? strchr(alphabet, in[i]) : nullptr;
    if (!found) return -1;
    values[i] = static_cast<int>(found - alphabet);
  }
  // Four 5-bit values make 20 bits, exactly five hex digits. "ABCD" has the values 0, 1, 2, 3, so
  // 1 << 10 | 2 << 5 | 3 = 0x443 is written as "00443"; the padding keeps every group at its
  // place. The NUL after each group is overwritten by the next one, and the last lands on out[40].
  for (int group = 0; group < 8; ++group) {
    const int* v = values + 4 * group;
    unsigned value = static_cast<unsigned>(v[0] << 15 | v[1] << 10 | v[2] << 5 | v[3]);
    snprintf(out + 5 * group, 6, "%05X", value);
  }
  return 0;
}

int convert_charset(const char* fromCode, const char* toCode, const char* in, size_t inLen, char* out,
                    size_t outLen) {
  if (!out || outLen == 0) return -1;
  iconv_t converter = iconv_open(toCode, fromCode);
  if (converter == reinterpret_cast<iconv_t>(-1)) return -1;
  memset(out, 0, outLen);
  char* input = const_cast<char*>(in);
  size_t inputLeft = in ? inLen : 0;
  char* output = out;
  // One byte is held back from iconv, so the last zero of the fill above stays as the terminator.
  size_t outputLeft = outLen - 1;
  int result = 0;
  // Only the value -1 means failure; other results count characters converted irreversibly. Null
  // or empty input skips the call and succeeds with an empty out.
  if (inputLeft > 0 && iconv(converter, &input, &inputLeft, &output, &outputLeft) == static_cast<size_t>(-1))
    result = -1;
  iconv_close(converter);
  return result;
}

int is_utf8(const char* text) {
  if (!text) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    unsigned char lead = *p++;
    int continuation;
    if (lead < 0x80) continue;
    if (lead < 0xC0) return 0;
    // The lead byte's range sets how many bytes must follow: 0xE4 lies below 0xF0, so E4 BD A0
    // needs two and passes.
    if (lead < 0xE0) continuation = 1;
    else if (lead < 0xF0) continuation = 2;
    else if (lead < 0xF8) continuation = 3;
    else if (lead < 0xFC || lead >= 0xFE) continuation = 4;
    else continuation = 5;
    for (int i = 0; i < continuation; ++i, ++p)
      if (*p < 0x80 || *p > 0xBF) return 0;  // also catches the end of the text
  }
  return 1;
}

int utf8_to_gb2312(const char* src, size_t len, char* dst, size_t dstLen) {
  if (!dst || dstLen == 0) return -1;
  size_t copy = src ? std::min(len, dstLen - 1) : 0;
  if (copy) memcpy(dst, src, copy);
  dst[copy] = '\0';
  return 0;
}

int is_gbk(const char* text) {
  if (!text) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  int pairs = 0;
  while (*p) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    // A NUL after a lead byte is below 0x40 and fails here, so the step of two can't jump over the
    // end of the text.
    if (*p < 0x81 || *p > 0xFE || p[1] < 0x40 || p[1] > 0xFE) return 0;
    p += 2;
    ++pairs;
  }
  return pairs > 0 ? 1 : 0;
}

void* store_u32(uint32_t v, void* out) {
  // With the order fixed first, memcpy stores 0x01020304 as 04 03 02 01 on any host and at any
  // alignment.
  uint32_t little = htole32(v);
  memcpy(out, &little, sizeof little);
  return out;
}

uint32_t load_u32(const void* p) {
  uint32_t value;
  memcpy(&value, p, sizeof value);
  return le32toh(value);
}

uint64_t load_u64(const void* p) {
  uint64_t value;
  memcpy(&value, p, sizeof value);
  return le64toh(value);
}

void* store_u64(uint32_t low, uint32_t high, void* out) {
  // high is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  uint64_t little = htole64(static_cast<uint64_t>(high) << 32 | low);
  memcpy(out, &little, sizeof little);
  return out;
}

uint64_t ntoh64(uint64_t value) { return be64toh(value); }
uint64_t hton64(uint64_t value) { return htobe64(value); }

bool range_contains(uint64_t offset, uint64_t length, uint64_t outerOffset, uint64_t outerLength) {
  // Written without sums so that ranges near the top of the 64-bit space do not wrap.
  return offset >= outerOffset && length <= outerLength && offset - outerOffset <= outerLength - length;
}

// Unsigned arithmetic wraps modulo 2^32, so any length is fine; "ab" gives 97 * 31 + 98 = 3105.
uint32_t hash31(const uint8_t* data, size_t length) {
  uint32_t h = 0;
  for (size_t i = 0; i < length; ++i) h = h * 31 + data[i];
  return h;
}

}  // namespace nimbrel
