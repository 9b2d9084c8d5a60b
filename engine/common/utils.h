#pragma once
// Small free functions the engine calls from everywhere.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nimbrel {

// Strings.

// True when s ends with suffix; an empty suffix gives true, one longer than s false.
bool ends_with(const std::string& s, const std::string& suffix);
// True when s begins with prefix; an empty prefix gives true, one longer than s false.
bool starts_with(const std::string& s, const std::string& prefix);

// The pieces of s between occurrences of delim. Empty pieces between two
// delimiters count; a delimiter at the very end adds no empty piece; an empty s or
// delim gives an empty vector.
std::vector<std::string> split(const std::string& s, const std::string& delim);

// The string members of the top-level JSON value (NUL-terminated text), in
// document order; the first of two members with one name wins; members of other
// types are skipped. Text that does not parse (or null) gives an empty map.
std::map<std::string, std::string> json_to_string_map(const char* text);

// Hexadecimal and base32.

// Writes 2 * len upper-case hex digits of in (high nibble first) and a NUL into
// out (2 * len + 1 bytes); len <= 0 writes an empty string. Returns out.
char* hex_encode(char* out, const uint8_t* in, int32_t len);
// Writes len / 2 bytes decoded from pairs of hex digits (either case) into out;
// an odd last digit is ignored. Returns out; null when a character is not a hex
// digit (the bytes before it stay written). in null or len 0 writes nothing.
uint8_t* hex_decode(uint8_t* out, const char* in, uint32_t len);
// Turns a 32-character RFC 4648 base32 text (upper case only) into the 40
// upper-case hex digits of its 20 bytes, NUL-terminated, in out (at least 41
// bytes). Returns 0; -1 when in is null, not 32 characters long, or holds a
// character outside "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567".
int base32_to_hex(const char* in, char* out);

// Character sets.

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

// 1 when text holds at least one double-byte character and every byte at or above
// 0x80 starts a well-formed pair (lead 0x81..0xFE, trail 0x40..0xFE); 0 for pure
// ASCII, the empty text, null or a malformed pair.
int is_gbk(const char* text);

// Byte order. The proprietary formats are little-endian on the wire.

// Stores v least significant byte first at out (any alignment). Returns out.
void* store_u32(uint32_t v, void* out);
// The value whose four bytes lie at p, least significant first.
uint32_t load_u32(const void* p);
// The value whose eight bytes lie at p, least significant first.
uint64_t load_u64(const void* p);
// Stores the 64-bit value (high << 32 | low) least significant byte first. Returns out.
void* store_u64(uint32_t low, uint32_t high, void* out);
// Network order (most significant byte first) to host order and back.
uint64_t ntoh64(uint64_t value);
uint64_t hton64(uint64_t value);

// Others.

// True when the byte range (offset, length) lies inside (outerOffset, outerLength).
bool range_contains(uint64_t offset, uint64_t length, uint64_t outerOffset, uint64_t outerLength);
// h = h * 31 + byte over the bytes, from 0.
uint32_t hash31(const uint8_t* data, size_t length);

}  // namespace nimbrel
