#pragma once
// A map that iterates in the order its keys were first inserted: listings, broadcasts and
// written files then follow the order in which things were added, the same on every run.
// Lookups go through a hash index; erasing is linear (the maps here are small and change
// rarely).

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavo::core {

template <class K, class V, class Hash = std::hash<K>>
class InsertionOrderedMap {
 public:
  using Entry = std::pair<K, V>;

  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(const K& key) const { return index_.contains(key); }

  /// Inserts at the end, or replaces the value of a present key in its place.
  V& insert_or_assign(K key, V value) {
    if (V* present = find(key)) return *present = std::move(value);
    index_.emplace(key, entries_.size());
    return entries_.emplace_back(std::move(key), std::move(value)).second;
  }
  /// The value of `key`, inserted default-constructed at the end when absent.
  V& operator[](const K& key) {
    if (V* present = find(key)) return *present;
    index_.emplace(key, entries_.size());
    return entries_.emplace_back(key, V{}).second;
  }
  /// Whether `key` was there.
  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    const std::size_t at = it->second;
    index_.erase(it);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    for (auto& [k, position] : index_) {
      if (position > at) --position;
    }
    return true;
  }
  void clear() {
    entries_.clear();
    index_.clear();
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const InsertionOrderedMap& a, const InsertionOrderedMap& b) { return a.entries_ == b.entries_; }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<K, std::size_t, Hash> index_;
};

}  // namespace tavo::core
