#include "engine/common/utils.h"

#include <algorithm>
#include <cstring>
#include <iconv.h>

namespace nimbrel {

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
    if (pos >= s.size()) return pieces;
  }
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
  size_t outputLeft = outLen - 1;
  int result = 0;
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

}  // namespace nimbrel
