#include "engine/common/bencode.h"

#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace nimbrel {
namespace {

const char kEndOfInput[] = "encountered unexpected end of input";

struct EndOfInput {};

bool isStreamSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one value straight from the stream's buffer. Positions in messages are
// the stream position where reading began plus the bytes consumed since.
class Reader {
 public:
  Reader(std::istream& stream, int64_t startPosition) : buffer(stream.rdbuf()), base(startPosition) {}

  BValue value(int depth) {
    const int64_t p = position();
    const int c = next();
    switch (c) {
      case 'd':
        return dictionary(p, depth);
      case 'i':
        return integer(p);
      case 'l':
        return list(p, depth);
      default:
        if (c >= '0' && c <= '9') {
          putBack(c);
          return string(p);
        }
        throw std::runtime_error("unknown beginning delimiter '" + std::string(1, static_cast<char>(c)) +
                                 "' at position " + std::to_string(p));
    }
  }

 private:
  std::streambuf* buffer;
  int64_t base;
  int64_t consumed = 0;
  // While set, every consumed byte is appended here.
  std::string* capture = nullptr;
  // A byte handed back by putBack, consumed again by the next read.
  int pending = -1;
  // By nesting depth: the elements of the list being read at that depth.
  std::vector<std::vector<BValue>> gathered;

  int64_t position() const { return base + consumed; }

  int peek() {
    if (pending >= 0) return pending;
    const int c = buffer->sgetc();
    if (c == std::char_traits<char>::eof()) throw EndOfInput{};
    return c;
  }

  int next() {
    int c;
    if (pending >= 0) {
      c = pending;
      pending = -1;
    } else {
      c = buffer->sbumpc();
      if (c == std::char_traits<char>::eof()) throw EndOfInput{};
    }
    ++consumed;
    if (capture) capture->push_back(static_cast<char>(c));
    return c;
  }

  void putBack(int c) {
    pending = c;
    --consumed;
    if (capture) capture->pop_back();
  }

  // Decimal number as stream extraction reads a signed 64-bit integer:
  // whitespace skipped, optional sign, leading zeros allowed, at least one digit.
  // Returns false when no digit was read or the value is out of range.
  bool number(int64_t& out) {
    int c = peek();
    while (isStreamSpace(c)) {
      next();
      c = peek();
    }
    bool negative = false;
    if (c == '+' || c == '-') {
      negative = c == '-';
      next();
      c = peek();
    }
    const uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    uint64_t magnitude = 0;
    bool digits = false;
    bool overflow = false;
    while (c >= '0' && c <= '9') {
      next();
      digits = true;
      const unsigned digit = static_cast<unsigned>(c - '0');
      if (magnitude > (limit - digit) / 10) overflow = true;
      else magnitude = magnitude * 10 + digit;
      c = peek();
    }
    if (!digits || overflow) return false;
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
  }

  BValue integer(int64_t p) {
    int64_t v = 0;
    if (!number(v)) throw std::runtime_error("integer starting at position " + std::to_string(p) + " is invalid");
    const int c = next();
    if (c != 'e')
      throw std::runtime_error("integer starting at position " + std::to_string(p) +
                               " has invalid ending delimiter '" + std::string(1, static_cast<char>(c)) + "'");
    return BValue::fromInteger(v);
  }

  BValue string(int64_t p) {
    auto bytes = std::make_shared<std::string>();
    stringBytes(p, *bytes);
    BValue v;
    v.type = BValue::String;
    v.str = std::move(bytes);
    return v;
  }

  // The length, the ':' and the bytes of a byte string starting at p into out.
  void stringBytes(int64_t p, std::string& out) {
    int64_t length = 0;
    if (!number(length))
      throw std::runtime_error("string starting at position " + std::to_string(p) + " has invalid length");
    const int c = next();
    if (c != ':')
      throw std::runtime_error("string starting at position " + std::to_string(p) + " has invalid delimiter '" +
                               std::string(1, static_cast<char>(c)) + "'");
    if (static_cast<uint64_t>(length) > BValue::kMaxStringLength)
      throw std::runtime_error("string starting at position " + std::to_string(p) + " has length " +
                               std::to_string(length) + ", more than the limit of " +
                               std::to_string(BValue::kMaxStringLength) + " bytes");
    // Grow in steps so that a length larger than the input reserves no more
    // memory than the input actually holds.
    constexpr size_t kStep = 64 * 1024;
    size_t remaining = static_cast<size_t>(length);
    while (remaining > 0) {
      const size_t step = remaining < kStep ? remaining : kStep;
      const size_t old = out.size();
      out.resize(old + step);
      const std::streamsize got = buffer->sgetn(&out[old], static_cast<std::streamsize>(step));
      if (got != static_cast<std::streamsize>(step)) throw EndOfInput{};
      consumed += got;
      remaining -= step;
      if (capture) capture->append(out, old, step);
    }
  }

  // A dictionary key: read straight into a string when it is a byte string.
  std::string key(int64_t dictionaryPosition, int depth) {
    const int c = peek();
    if (c < '0' || c > '9') {
      value(depth);  // read the whole value first, as its errors come first
      throw std::runtime_error("dictionary starting at position " + std::to_string(dictionaryPosition) +
                               " contains a key that is not a string");
    }
    std::string name;
    stringBytes(position(), name);
    return name;
  }

  void checkDepth(const char* kind, int64_t p, int depth) {
    if (depth >= BValue::kMaxDepth)
      throw std::runtime_error(std::string(kind) + " starting at position " + std::to_string(p) +
                               " is nested deeper than " + std::to_string(BValue::kMaxDepth) + " levels");
  }

  BValue list(int64_t p, int depth) {
    checkDepth("list", p, depth);
    // Elements gather in the reusable buffer of this depth, so that the list itself
    // is allocated once, at its final size.
    if (gathered.size() <= static_cast<size_t>(depth)) gathered.resize(static_cast<size_t>(depth) + 1);
    while (peek() != 'e') {
      // Read first: a list inside may add depths, moving the buffers.
      BValue element = value(depth + 1);
      gathered[static_cast<size_t>(depth)].push_back(std::move(element));
    }
    next();
    std::vector<BValue>& elements = gathered[static_cast<size_t>(depth)];
    BValue v = BValue::fromList(BList(std::make_move_iterator(elements.begin()), std::make_move_iterator(elements.end())));
    elements.clear();
    return v;
  }

  BValue dictionary(int64_t p, int depth) {
    checkDepth("dictionary", p, depth);
    BValue v = BValue::fromDict({});
    while (peek() != 'e') {
      std::string name = key(p, depth + 1);
      // The map is only changed here, so the hint stays valid while the value is read.
      const auto hint = v.dict->lower_bound(name);
      const bool fresh = hint == v.dict->end() || hint->first != name;
      if (depth == 0 && fresh && name == "info") {
        auto bytes = std::make_shared<std::string>();
        capture = bytes.get();
        BValue info = value(depth + 1);
        capture = nullptr;
        info.raw = std::move(bytes);
        v.dict->emplace_hint(hint, std::move(name), std::move(info));
      } else if (fresh) {
        v.dict->emplace_hint(hint, std::move(name), value(depth + 1));
      } else {
        value(depth + 1);  // later duplicates are read and dropped
      }
    }
    next();
    return v;
  }
};

}  // namespace

BValue BValue::fromString(std::string bytes) {
  BValue v;
  v.type = String;
  v.str = std::make_shared<std::string>(std::move(bytes));
  return v;
}

BValue BValue::fromInteger(int64_t value) {
  BValue v;
  v.type = Integer;
  v.integer = value;
  return v;
}

BValue BValue::fromList(BList elements) {
  BValue v;
  v.type = List;
  v.list = std::make_shared<BList>(std::move(elements));
  return v;
}

BValue BValue::fromDict(BDict entries) {
  BValue v;
  v.type = Dictionary;
  v.dict = std::make_shared<BDict>(std::move(entries));
  return v;
}

void BValue::encodeTo(std::ostream& out) const {
  switch (type) {
    case String: {
      const std::string& s = getString();
      out << s.size() << ':';
      out.write(s.data(), static_cast<std::streamsize>(s.size()));
      break;
    }
    case Integer:
      out << 'i' << integer << 'e';
      break;
    case List:
      out << 'l';
      for (const BValue& element : getList()) element.encodeTo(out);
      out << 'e';
      break;
    case Dictionary:
      out << 'd';
      for (const auto& [key, value] : getDict()) {
        out << key.size() << ':';
        out.write(key.data(), static_cast<std::streamsize>(key.size()));
        value.encodeTo(out);
      }
      out << 'e';
      break;
    default:
      break;
  }
}

std::string BValue::encode() const {
  std::ostringstream out;
  encodeTo(out);
  return std::move(out).str();
}

BValue BValue::decode(std::istream& in) {
  if (!in.good()) throw std::runtime_error(kEndOfInput);
  std::streampos start = in.tellg();
  Reader reader(in, start == std::streampos(-1) ? 0 : static_cast<int64_t>(start));
  try {
    return reader.value(0);
  } catch (const EndOfInput&) {
    try {
      in.setstate(std::ios_base::eofbit | std::ios_base::failbit);
    } catch (const std::ios_base::failure&) {
      // The caller's exception mask; the end of input is reported below.
    }
    throw std::runtime_error(kEndOfInput);
  }
}

BValue BValue::parse(const char* text) {
  std::istringstream in(text ? std::string(text) : std::string());
  BValue v;
  in >> v;
  return v;
}

const std::string& BValue::getString() const {
  static const std::string empty;
  return type == String && str ? *str : empty;
}

const BList& BValue::getList() const {
  static const BList empty;
  return type == List && list ? *list : empty;
}

const BDict& BValue::getDict() const {
  static const BDict empty;
  return type == Dictionary && dict ? *dict : empty;
}

std::istream& operator>>(std::istream& in, BValue& v) {
  v = BValue::decode(in);
  return in;
}

}  // namespace nimbrel
