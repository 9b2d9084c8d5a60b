#include "engine/common/bencode_view.h"

#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace nimbrel {
namespace {

bool isStreamSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal number at `at` as stream extraction reads a signed 64-bit integer:
// whitespace skipped, optional sign, leading zeros allowed, at least one digit,
// in range, and followed by a byte of the input. Leaves `at` on that byte.
// Returns false otherwise.
bool readNumber(std::string_view bytes, size_t& at, int64_t& out) {
  while (at < bytes.size() && isStreamSpace(bytes[at])) ++at;
  if (at >= bytes.size()) return false;
  bool negative = false;
  if (bytes[at] == '+' || bytes[at] == '-') {
    negative = bytes[at] == '-';
    ++at;
  }
  const uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  uint64_t magnitude = 0;
  const size_t first = at;
  while (at < bytes.size() && isDigit(bytes[at])) {
    const auto digit = static_cast<unsigned>(bytes[at] - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
    ++at;
  }
  if (at == first || at >= bytes.size()) return false;
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// The bytes of the string whose first byte is at `at`, in input the indexer
// accepted (so its length is plain digits, at most BValue::kMaxStringLength,
// then ':'); leaves `at` one past them.
std::string_view stringAt(std::string_view bytes, size_t& at) {
  size_t length = 0;
  while (bytes[at] != ':') length = length * 10 + static_cast<size_t>(bytes[at++] - '0');
  const size_t start = at + 1;
  at = start + length;
  return bytes.substr(start, length);
}

// Checks one value the way the BValue reader reads it: the same grammar,
// leniency and limits, every read checked against the end of the buffer. Any
// input the BValue reader rejects makes a method return false.
class Indexer {
 public:
  Indexer(std::string_view input, std::vector<BencodeView::Container>& output) : bytes(input), containers(output) {}

  bool value(int depth) {
    if (at >= bytes.size()) return false;
    switch (bytes[at]) {
      case 'd':
        return container(true, depth);
      case 'l':
        return container(false, depth);
      case 'i':
        return integer();
      default:
        return isDigit(bytes[at]) && string();
    }
  }

  size_t position() const { return at; }

 private:
  std::string_view bytes;
  std::vector<BencodeView::Container>& containers;
  size_t at = 0;

  bool integer() {
    ++at;  // 'i'
    int64_t v = 0;
    if (!readNumber(bytes, at, v) || bytes[at] != 'e') return false;
    ++at;
    return true;
  }

  // A byte string; the caller has seen that its first byte is a digit.
  bool string() {
    int64_t length = 0;
    if (!readNumber(bytes, at, length) || bytes[at] != ':') return false;
    ++at;
    if (static_cast<uint64_t>(length) > BValue::kMaxStringLength) return false;
    if (static_cast<uint64_t>(length) > bytes.size() - at) return false;
    at += static_cast<size_t>(length);
    return true;
  }

  bool container(bool dictionary, int depth) {
    if (depth >= BValue::kMaxDepth) return false;
    const size_t index = containers.size();
    containers.push_back({0, 0});
    ++at;  // 'd' or 'l'
    while (true) {
      if (at >= bytes.size()) return false;
      if (bytes[at] == 'e') break;
      if (dictionary && !(isDigit(bytes[at]) && string())) return false;
      if (!value(depth + 1)) return false;
    }
    ++at;
    containers[index] = {static_cast<uint32_t>(at), static_cast<uint32_t>(containers.size())};
    return true;
  }
};

}  // namespace

BencodeView::BencodeView(std::string_view input) : bytes(input) {
  if (input.size() >= std::numeric_limits<uint32_t>::max())
    throw std::length_error("a bencode view reads less than 4 GiB, found " + std::to_string(input.size()) + " bytes");
  // Every list or dictionary takes at least 2 bytes ("le"). Reserving for the
  // most costs address space only: pages the entries do not reach stay
  // untouched, and entries are never moved as they are added.
  containers.reserve(input.size() / 2 + 1);
  Indexer indexer(input, containers);
  if (indexer.value(0)) {
    used = indexer.position();
    return;
  }
  containers = std::vector<Container>();
  // The BValue reader names what is wrong and where.
  std::istringstream in{std::string(input)};
  BValue rejected;
  in >> rejected;
  throw std::runtime_error("bencoded value at position 0 could not be indexed");
}

BencodeView::Value BencodeView::root() const { return Value(this, 0, 0); }

int BencodeView::Value::type() const {
  if (!view) return -1;
  switch (view->bytes[offset]) {
    case 'd':
      return BValue::Dictionary;
    case 'l':
      return BValue::List;
    case 'i':
      return BValue::Integer;
    default:
      return BValue::String;
  }
}

bool BencodeView::Value::isContainer() const {
  const int t = type();
  return t == BValue::List || t == BValue::Dictionary;
}

uint32_t BencodeView::Value::endOffset() const {
  if (isContainer()) return view->containers[containerIndex].end;
  size_t at = offset;
  if (type() == BValue::String) {
    (void)stringAt(view->bytes, at);
    return static_cast<uint32_t>(at);
  }
  return static_cast<uint32_t>(view->bytes.find('e', at) + 1);
}

std::string_view BencodeView::Value::getString() const {
  if (type() != BValue::String) return std::string_view();
  size_t at = offset;
  return stringAt(view->bytes, at);
}

int64_t BencodeView::Value::getInteger() const {
  if (type() != BValue::Integer) return 0;
  size_t at = offset + 1;
  int64_t value = 0;
  (void)readNumber(view->bytes, at, value);
  return value;
}

std::string_view BencodeView::Value::bytes() const {
  if (!isContainer()) return std::string_view();
  return view->bytes.substr(offset, view->containers[containerIndex].end - offset);
}

BencodeView::Iterator BencodeView::Value::begin() const {
  if (!isContainer()) return end();
  return Iterator(Value(view, offset + 1, containerIndex + 1));
}

BencodeView::Iterator BencodeView::Value::end() const {
  if (!isContainer()) return Iterator(*this);
  // The closing 'e'.
  return Iterator(Value(view, view->containers[containerIndex].end - 1, 0));
}

BencodeView::Value BencodeView::Value::following() const {
  if (isContainer()) {
    const Container& entry = view->containers[containerIndex];
    return Value(view, entry.end, entry.next);
  }
  return Value(view, endOffset(), containerIndex);
}

BencodeView::Iterator& BencodeView::Iterator::operator++() {
  current = current.following();
  return *this;
}

size_t BencodeView::Value::size() const {
  if (type() != BValue::List) return 0;
  size_t count = 0;
  for (Iterator it = begin(), stop = end(); it != stop; ++it) ++count;
  return count;
}

BencodeView::Value BencodeView::Value::find(std::string_view key) const {
  if (type() != BValue::Dictionary) return Value();
  const uint32_t stop = view->containers[containerIndex].end - 1;
  size_t at = offset + 1;
  uint32_t nextContainer = containerIndex + 1;
  while (at < stop) {
    // A dictionary holds whole entries: a key is always followed by its value.
    const bool match = stringAt(view->bytes, at) == key;
    const Value entry(view, static_cast<uint32_t>(at), nextContainer);
    if (match) return entry;
    const Value after = entry.following();
    at = after.offset;
    nextContainer = after.containerIndex;
  }
  return Value();
}

}  // namespace nimbrel
