#pragma once
// Small free functions the engine calls from everywhere.
#include <cstddef>
#include <string>
#include <vector>

namespace nimbrel {

// The pieces of s between occurrences of delim. Empty pieces between two
// delimiters count; a delimiter at the very end adds no empty piece; an empty s or
// delim gives an empty vector.
std::vector<std::string> split(const std::string& s, const std::string& delim);

// Converts inLen bytes of in from fromCode to toCode (iconv names, e.g. "gb2312",
// "utf-8") into out, which is zero-filled first and stays NUL-terminated (at most
// outLen - 1 bytes are written). Returns 0, or -1 when the converter cannot be
// opened or the conversion stops early (invalid or incomplete input, a character
// without a form in the target set, or no room left); the bytes converted so far
// stay in out.
int convert_charset(const char* fromCode, const char* toCode, const char* in, size_t inLen, char* out,
                    size_t outLen);

// 1 when text is ASCII or well-formed by UTF-8's lead-byte rules (overlong forms
// and surrogates are not examined); the empty text gives 1; null gives 0.
int is_utf8(const char* text);

// Converts a UTF-8 name to the local code page into dst (dstLen bytes). On this
// platform the local code page is UTF-8, so the bytes are copied (at most
// dstLen - 1 and a NUL); returns 0. Text in GB2312 is converted with
// convert_charset where it is content, not a path.
int utf8_to_gb2312(const char* src, size_t len, char* dst, size_t dstLen);

}  // namespace nimbrel
