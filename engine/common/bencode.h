#pragma once
// Bencoded values (byte strings, signed 64-bit integers, lists, dictionaries)
// with a stream reader and a writer.
//
// Reading: `in >> value` reads exactly one value from the current position of
// in and leaves the bytes after it unread. Malformed input throws
// std::runtime_error whose message names the byte position of the offending
// value; input that ends inside a value throws std::runtime_error
// "encountered unexpected end of input". On any error value is left unchanged.
// The reader is lenient in the ways of stream number extraction: integers and
// string lengths may carry leading zeros, an integer may carry leading
// whitespace and a "+" sign; dictionary keys may arrive in any order and the
// first of duplicate keys wins.
//
// Limits (hostile input is rejected like any malformed input): lists and
// dictionaries nest at most kMaxDepth levels, a byte string holds at most
// kMaxStringLength bytes, and no memory is reserved for more string bytes than
// the input still holds.
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace nimbrel {

class BValue;

using BList = std::vector<BValue>;
// Ordered by plain byte-wise comparison of the keys (std::string's order),
// which is the order bencoding requires when writing.
using BDict = std::map<std::string, BValue>;

class BValue {
 public:
  enum Type : int { String = 0, Integer = 1, List = 2, Dictionary = 3 };

  // Deepest nesting of lists and dictionaries the reader accepts (the outermost
  // list or dictionary is level 1).
  static constexpr int kMaxDepth = 256;
  // Longest byte string the reader accepts, in bytes.
  static constexpr uint64_t kMaxStringLength = 128ull * 1024 * 1024;

  // Meaningful for type 1 only.
  int64_t integer = 0;
  // Set for type 0, null otherwise.
  std::shared_ptr<std::string> str;
  // Set for type 2, null otherwise.
  std::shared_ptr<BList> list;
  // Set for type 3, null otherwise.
  std::shared_ptr<BDict> dict;
  // 0 byte string, 1 integer, 2 list, 3 dictionary. A default value is the
  // empty byte string's type with no string set.
  int type = String;
  // The bytes this value was read from, exactly as they stood in the input.
  // Kept by the reader only for the value under the key "info" of an outermost
  // dictionary (the info dictionary of a .torrent file, whose SHA-1 over these
  // bytes is the info-hash); null for every other value and for values built in
  // code. Copies share it; encoding ignores it.
  std::shared_ptr<const std::string> raw;

  BValue() = default;

  static BValue fromString(std::string bytes);
  static BValue fromInteger(int64_t value);
  static BValue fromList(BList elements);
  static BValue fromDict(BDict entries);

  // Writes the bencoded form (dictionary keys in key order) to out; a value
  // whose type is not 0 to 3 writes nothing.
  void encodeTo(std::ostream& out) const;
  // The bencoded form, as encodeTo writes it.
  std::string encode() const;

  // The recursive reader behind operator>>; callers use operator>>.
  static BValue decode(std::istream& in);
  // Reads one value from NUL-terminated text; throws as operator>> does.
  static BValue parse(const char* text);

  // Typed reads: a value of another type yields an empty string, 0, an empty
  // list or an empty dictionary (shared function-local statics), never an error.
  const std::string& getString() const;
  int64_t getInteger() const { return type == Integer ? integer : 0; }
  const BList& getList() const;
  const BDict& getDict() const;
};

// Reads one bencoded value from the current position of in into v; see the top
// of this file for errors and limits. Returns in.
std::istream& operator>>(std::istream& in, BValue& v);

}  // namespace nimbrel
