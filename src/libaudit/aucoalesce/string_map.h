// A small map of text to text kept as one sorted vector: an event's field
// maps hold a few dozen short entries, where one allocation and a binary
// search beat a tree of nodes.
#pragma once

#include <algorithm>
#include <cassert>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace aucoalesce {

class StringMap {
 public:
  using value_type = std::pair<std::string, std::string>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  StringMap() = default;
  StringMap(std::initializer_list<value_type> init) {
    for (const auto& kv : init) insert_or_assign(kv.first, kv.second);
  }

  // Adopts entries already sorted by key, each key once: a builder that
  // sorts once instead of inserting in order.
  static StringMap FromSorted(std::vector<value_type> sorted) {
    assert(std::adjacent_find(sorted.begin(), sorted.end(), [](const value_type& a, const value_type& b) {
             return !(a.first < b.first);
           }) == sorted.end());
    StringMap m;
    m.v_ = std::move(sorted);
    return m;
  }

  iterator begin() { return v_.begin(); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  void clear() { v_.clear(); }
  void reserve(size_t n) { v_.reserve(n); }

  iterator find(std::string_view key) {
    auto it = LowerBound(key);
    return it != v_.end() && it->first == key ? it : v_.end();
  }
  const_iterator find(std::string_view key) const {
    auto it = const_cast<StringMap*>(this)->LowerBound(key);
    return it != v_.end() && it->first == key ? const_iterator(it) : v_.cend();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  const std::string& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("StringMap::at");
    return it->second;
  }
  std::string& operator[](std::string_view key) { return try_emplace(std::string(key), std::string()).first->second; }

  // Adds the entry unless the key is present; the bool says whether it was added.
  std::pair<iterator, bool> try_emplace(std::string key, std::string value) {
    auto it = LowerBound(key);
    if (it != v_.end() && it->first == key) return {it, false};
    return {v_.emplace(it, std::move(key), std::move(value)), true};
  }
  std::pair<iterator, bool> insert_or_assign(std::string key, std::string value) {
    auto it = LowerBound(key);
    if (it != v_.end() && it->first == key) {
      it->second = std::move(value);
      return {it, false};
    }
    return {v_.emplace(it, std::move(key), std::move(value)), true};
  }
  iterator erase(iterator it) { return v_.erase(it); }
  size_t erase(std::string_view key) {
    auto it = find(key);
    if (it == v_.end()) return 0;
    v_.erase(it);
    return 1;
  }

  friend bool operator==(const StringMap& a, const StringMap& b) { return a.v_ == b.v_; }

 private:
  iterator LowerBound(std::string_view key) {
    return std::lower_bound(v_.begin(), v_.end(), key,
                            [](const value_type& kv, std::string_view k) { return std::string_view(kv.first) < k; });
  }
  std::vector<value_type> v_;
};

}  // namespace aucoalesce
