// BlockCache: decoded table blocks kept in memory and shared by every column
// family of one open store, so that repeated reads of a hot block skip the
// read, the checksum and the decompression. Sixteen shards, each a CLOCK
// (second chance) cache with a byte budget. A lookup is one short critical
// section of its shard's mutex over an open-addressing map, and writes no
// line shared by all shards: every warm point read and scan step pays it.
// It lives and dies with the open store; the persistent block cache of
// remote tables (orbelkv/blockcache/blockcache.h, blockcache::Cache) is a
// different thing: an interface others implement, consulted after this one
// misses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orbelkv::cache {

// What point lookups search in a block of a bytewise-ordered table: for
// each entry, the first 8 bytes of its user key as a big-endian number
// (zero-padded) and its start offset, in entry order. The prefixes lie
// contiguously, so a binary search over them touches a few cache lines
// instead of decoding an entry on a new line at every step.
class KeyIndex {
 public:
  KeyIndex(const std::vector<uint64_t>& prefixes, const std::vector<int32_t>& offsets);
  size_t size() const { return n_; }
  const uint64_t* prefixes() const { return words_.data(); }
  int32_t offset(size_t i) const {
    return static_cast<int32_t>(static_cast<uint32_t>(words_[n_ + i / 2] >> (32 * (i & 1))));
  }

 private:
  size_t n_ = 0;
  std::vector<uint64_t> words_;  // n prefixes, then the offsets two to a word
};

// One decoded table block. A cached block is shared, immutable, by all
// readers (hold the shared_ptr for as long as its bytes are used); only the
// lazily computed entry offsets are published once, atomically.
class Block {
 public:
  using OffsetsPtr = std::shared_ptr<const std::vector<int32_t>>;

  Block() = default;
  explicit Block(std::string data) : Data(std::move(data)) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // The entry offsets published by SetOffsets, or null until then.
  OffsetsPtr Offsets() const {
    return state_.load(std::memory_order_acquire) == kPublished ? offs_ : nullptr;
  }
  // The published offsets without taking a reference (none is needed while
  // the block is held: they are never replaced); null until published.
  const std::vector<int32_t>* OffsetsView() const {
    return state_.load(std::memory_order_acquire) == kPublished ? offs_.get() : nullptr;
  }
  // Publishes the entry offsets; the vector is shared, not copied. Readers
  // that compute them at once all compute the same values: the first
  // publication stays and later ones are dropped, so the published pointer is
  // written exactly once and reads need no lock.
  void SetOffsets(OffsetsPtr offs) const {
    int expected = kUnset;
    if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) return;
    offs_ = std::move(offs);
    state_.store(kPublished, std::memory_order_release);
  }

  // The published key index, or null until then; valid while the block is
  // held.
  const KeyIndex* KeyIndexView() const {
    return keyState_.load(std::memory_order_acquire) == kPublished ? keys_.get() : nullptr;
  }
  // Publishes idx (moved from only when it is the first publication; a
  // later one leaves idx with its caller).
  void SetKeyIndex(std::unique_ptr<const KeyIndex>& idx) const {
    int expected = kUnset;
    if (!keyState_.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) return;
    keys_ = std::move(idx);
    keyState_.store(kPublished, std::memory_order_release);
  }

  // The block's decoded bytes; never changed once the block is cached.
  const std::string Data;

 private:
  static constexpr int kUnset = 0, kWriting = 1, kPublished = 2;
  mutable std::atomic<int> state_{kUnset};
  mutable OffsetsPtr offs_;  // written once, before state_ becomes kPublished
  mutable std::atomic<int> keyState_{kUnset};
  mutable std::unique_ptr<const KeyIndex> keys_;  // written once, before keyState_ becomes kPublished
};

using BlockPtr = std::shared_ptr<const Block>;

struct BlockCacheStats {
  uint64_t Hits = 0;
  uint64_t Misses = 0;
  int Entries = 0;    // blocks held
  int64_t Bytes = 0;  // sum of their sizes
};

class BlockCache {
 public:
  static constexpr int kNumShards = 16;
  // Second chances one Put may grant while it evicts.
  static constexpr int kSecondChances = 32;

  // size > 0: 16 shards, each with a budget of size / 16 bytes (at least 1);
  // size <= 0: a disabled cache that holds nothing.
  explicit BlockCache(int64_t size);
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  bool Enabled() const { return !shards_.empty(); }

  // The cached block of (file_id, off), or null. Counts a hit or a miss
  // (a disabled cache counts nothing).
  BlockPtr Get(uint64_t file_id, uint64_t off);
  // Caches block unless the key is already cached; then the first block stays
  // and is marked referenced. May evict other blocks of the shard.
  void Put(uint64_t file_id, uint64_t off, BlockPtr block);
  // Drops every block of one file (called when the table file is deleted).
  void EvictFile(uint64_t file_id);
  // Each shard's figures under its lock, one shard after the other.
  BlockCacheStats Stats() const;

  // The shard index of a key (exposed for tests of the eviction order).
  uint64_t ShardOf(uint64_t file_id, uint64_t off) const;
  // The byte budget of each shard (0 for a disabled cache).
  int64_t ShardCapacity() const;

 private:
  struct shard;  // block_cache.cc

  std::vector<std::unique_ptr<shard>> shards_;
  uint64_t mask_ = 0;
};

std::unique_ptr<BlockCache> NewBlockCache(int64_t size);

}  // namespace orbelkv::cache
