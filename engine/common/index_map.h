#pragma once
// A map from small non-negative indexes (a torrent's file numbers) to records, for
// lookups that run for every file of a large torrent: a record is found in one step
// through a table of one pointer per index, where a tree takes a dozen or more
// cache misses. Iterates in index order, as std::map does; erasing one record
// leaves the iterators to the others good. Memory: a pointer per index up to the
// highest one stored, and the records themselves.
#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace nimbrel {

template <typename T>
class IndexMap {
 public:
  using value_type = std::pair<const int, T>;
  using Entry = value_type;

  template <bool Const>
  class Iterator {
   public:
    using Table = std::conditional_t<Const, const std::vector<std::unique_ptr<Entry>>,
                                     std::vector<std::unique_ptr<Entry>>>;
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const Entry&, Entry&>;
    using pointer = std::conditional_t<Const, const Entry*, Entry*>;

    Iterator() = default;
    Iterator(Table* table, size_t at) : table(table), at(at) { skipEmpty(); }
    // A const iterator from a plain one.
    template <bool WasConst, typename = std::enable_if_t<Const && !WasConst>>
    Iterator(const Iterator<WasConst>& other) : table(other.table), at(other.at) {}

    reference operator*() const { return *(*table)[at]; }
    pointer operator->() const { return (*table)[at].get(); }
    Iterator& operator++() {
      ++at;
      skipEmpty();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return at == other.at; }
    bool operator!=(const Iterator& other) const { return at != other.at; }

   private:
    friend class IndexMap;
    template <bool>
    friend class Iterator;
    void skipEmpty() {
      while (table && at < table->size() && !(*table)[at]) ++at;
    }
    Table* table = nullptr;
    size_t at = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  iterator begin() { return iterator(&table, 0); }
  iterator end() { return iterator(&table, table.size()); }
  const_iterator begin() const { return const_iterator(&table, 0); }
  const_iterator end() const { return const_iterator(&table, table.size()); }

  iterator find(int index) {
    return has(index) ? iterator(&table, static_cast<size_t>(index)) : end();
  }
  const_iterator find(int index) const {
    return has(index) ? const_iterator(&table, static_cast<size_t>(index)) : end();
  }
  size_t count(int index) const { return has(index) ? 1 : 0; }

  // The record at index, made (value-initialised) when there is none. index must
  // not be negative.
  T& operator[](int index) {
    const size_t at = static_cast<size_t>(index);
    if (at >= table.size()) table.resize(at + 1);
    if (!table[at]) {
      table[at] = std::make_unique<value_type>(index, T{});
      stored += 1;
    }
    return table[at]->second;
  }

  // Removes the record at position; returns the position after it.
  iterator erase(iterator position) {
    const size_t at = position.at;
    table[at].reset();
    stored -= 1;
    return iterator(&table, at + 1);
  }
  size_t erase(int index) {
    if (!has(index)) return 0;
    (void)erase(find(index));
    return 1;
  }
  void clear() {
    table.clear();
    table.shrink_to_fit();
    stored = 0;
  }
  size_t size() const { return stored; }
  bool empty() const { return stored == 0; }

 private:
  bool has(int index) const {
    return index >= 0 && static_cast<size_t>(index) < table.size() && table[static_cast<size_t>(index)];
  }

  std::vector<std::unique_ptr<value_type>> table;
  size_t stored = 0;
};

}  // namespace nimbrel
