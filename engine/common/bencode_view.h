#pragma once
// A read-only view of one bencoded value held in a buffer, for readers of large
// inputs such as a .torrent file of many files, which need each value once and
// would spend most of their time allocating a BValue tree. Strings and integers
// are read from the buffer where they stand; only lists and dictionaries are
// indexed (8 bytes each), so that a value is stepped over without reading it.
//
// The view accepts exactly the input the BValue reader (operator>>) accepts,
// with the same values and the same leniency and limits (see bencode.h), and
// rejects the rest with the std::runtime_error the BValue reader throws for it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/common/bencode.h"

namespace nimbrel {

class BencodeView {
 public:
  class Value;
  class Iterator;

  // The index entry of one list or dictionary, in the order they open (public
  // for the indexer; callers use Value).
  struct Container {
    // Offset one past the closing 'e'.
    uint32_t end;
    // Index of the first list or dictionary after this one's closing 'e'.
    uint32_t next;
  };

  // Indexes the one bencoded value at the start of bytes; the bytes after it are
  // not read (size() tells where it ends). Throws std::runtime_error with the
  // BValue reader's message for input that reader rejects, read from position 0,
  // and std::length_error for a buffer of 4 GiB or more. bytes must stay alive
  // and unchanged while the view and its Values are used.
  explicit BencodeView(std::string_view bytes);

  // The outermost value.
  Value root() const;
  // Bytes the outermost value takes at the start of the buffer.
  size_t size() const { return used; }

 private:
  friend class Value;
  friend class Iterator;

  std::string_view bytes;
  std::vector<Container> containers;
  size_t used = 0;
};

// One value of a view (or no value: a Value made by default, or returned by find
// for a missing key). Typed reads of a value of another type, or of no value,
// yield an empty string, 0 or no elements, never an error, as BValue's do.
class BencodeView::Value {
 public:
  Value() = default;

  explicit operator bool() const { return view != nullptr; }
  // BValue::Type; -1 for no value.
  int type() const;

  std::string_view getString() const;
  int64_t getInteger() const;
  // The bytes a list or dictionary was read from, exactly as they stood in the
  // input (an info dictionary's, whose SHA-1 is the info-hash); empty for
  // strings and integers.
  std::string_view bytes() const;

  // A list's elements, or a dictionary's keys and values in turn (key, value,
  // key, ...) in input order; nothing for other values.
  Iterator begin() const;
  Iterator end() const;
  // Number of elements of a list (steps through the list); 0 for other values.
  size_t size() const;

  // In a dictionary, the value of the first entry whose key is key (the one the
  // BValue reader keeps of duplicates); no value when there is none or when this
  // is not a dictionary.
  Value find(std::string_view key) const;

 private:
  friend class BencodeView;
  friend class Iterator;
  Value(const BencodeView* owner, uint32_t at, uint32_t container)
      : view(owner), offset(at), containerIndex(container) {}

  bool isContainer() const;
  // Offset one past the value's last byte.
  uint32_t endOffset() const;
  // The value that starts where this one ends.
  Value following() const;

  const BencodeView* view = nullptr;
  // Offset of the value's first byte.
  uint32_t offset = 0;
  // For a list or dictionary its own index entry; for another value the entry of
  // the next list or dictionary to open after it.
  uint32_t containerIndex = 0;
};

class BencodeView::Iterator {
 public:
  Value operator*() const { return current; }
  Iterator& operator++();
  bool operator!=(const Iterator& other) const { return current.offset != other.current.offset; }
  bool operator==(const Iterator& other) const { return current.offset == other.current.offset; }

 private:
  friend class Value;
  explicit Iterator(Value at) : current(at) {}

  Value current;
};

}  // namespace nimbrel
