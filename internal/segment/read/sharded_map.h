// A hash map kept as sixteen maps, each entry in the one its hash picks, so
// that an insert which grows the map rehashes one shard, a sixteenth of the
// entries, and not all of them at once. A node map's rehash visits every
// node, scattered through the heap: at tens of thousands of entries (a
// reader's term memos, kept lists and kept impacts after a few thousand
// distinct queries) it stalled whichever query crossed the load factor for
// milliseconds. The same nodes and about the same memory; pointers to
// entries stay valid until they are erased. Not thread-safe (the owner's
// lock guards it, as it did the map).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

namespace quorvantis::segment {

template <class Key, class Value, class Hash = std::hash<Key>>
class shardedMap {
 public:
  using map = std::unordered_map<Key, Value, Hash>;
  using key_type = Key;
  using value_type = typename map::value_type;

  // The entry of k, or null.
  value_type* find(const Key& k) {
    map& m = shards_[shardOf(k)];
    auto it = m.find(k);
    return it == m.end() ? nullptr : &*it;
  }
  const value_type* find(const Key& k) const {
    const map& m = shards_[shardOf(k)];
    auto it = m.find(k);
    return it == m.end() ? nullptr : &*it;
  }
  bool contains(const Key& k) const { return find(k) != nullptr; }
  // The entry of k, made from args when there was none (then true).
  template <class... Args>
  std::pair<value_type*, bool> try_emplace(Key k, Args&&... args) {
    map& m = shards_[shardOf(k)];
    auto [it, made] = m.try_emplace(std::move(k), std::forward<Args>(args)...);
    if (made) size_++;
    return {&*it, made};
  }
  // Erases k's entry; how many were erased (0 or 1).
  size_t erase(const Key& k) {
    const size_t n = shards_[shardOf(k)].erase(k);
    size_ -= n;
    return n;
  }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kShardBits = 4;
  // The hash's top bits, mixed: the shards' own buckets use its low ones.
  static size_t shardOf(const Key& k) {
    return static_cast<size_t>((uint64_t{Hash{}(k)} * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits));
  }

  std::array<map, size_t{1} << kShardBits> shards_;
  size_t size_ = 0;
};

}  // namespace quorvantis::segment
