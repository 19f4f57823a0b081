// BlockCache: decoded table blocks kept in memory and shared by every column
// family of one open store, so that repeated reads of a hot block skip the
// read, the checksum and the decompression. Sixteen shards, each a CLOCK
// (second chance) cache with a byte budget.
//
// A lookup takes no lock and writes no line another reading thread writes:
// each shard publishes an open-addressing table of its blocks that readers
// probe while they name, in a slot of their own thread, the table and the
// block they are about to use (hazard pointers); insertion and eviction
// change the table under the shard's mutex and free an evicted block (the
// cache's reference on it) or a replaced table only once no slot names it.
// A reader stalled inside a lookup thus holds back one block and one table,
// not the evictions of the whole cache. Threads beyond kThreadSlots look up
// under the shard's mutex instead.
//
// Writers keep apart too: a shard reads the readers' slots once per batch
// of removals (not per removal), blocks are freed after the shard's mutex
// is released, and a reader that missed may offer its block with TryPut,
// which gives up instead of waiting when another thread holds the shard.
//
// It lives and dies with the open store; the persistent block cache of
// remote tables (orbelkv/blockcache/blockcache.h, blockcache::Cache) is a
// different thing: an interface others implement, consulted after this one
// misses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbelkv/internal/cache/block_memory.h"

namespace orbelkv::cache {

// The calling thread's index in [0, kThreadSlots), or -1 when that many
// live threads already hold one. An index is taken at a thread's first call
// and given back when it ends, so no two live threads share one; structures
// keep per-thread state (lines only that thread writes) under it.
inline constexpr int kThreadSlots = 64;
int ThreadSlot();

// What point lookups search in a block of a bytewise-ordered table: for
// each entry, the first 8 bytes of its user key as a big-endian number
// (zero-padded) and its start offset, in entry order. The prefixes lie
// contiguously, so a binary search over them touches a few cache lines
// instead of decoding an entry on a new line at every step. A view over
// words laid out by Encode: n prefixes, then the offsets two to a word.
class KeyIndex {
 public:
  KeyIndex() = default;
  KeyIndex(const uint64_t* words, size_t n) : words_(words), n_(n) {}

  // The words that n entries take.
  static size_t WordsFor(size_t n) { return n + (n + 1) / 2; }
  // Lays out prefixes and offsets (of equal length) in out, which holds
  // WordsFor(prefixes.size()) words.
  static void Encode(std::span<const uint64_t> prefixes, std::span<const int32_t> offsets, uint64_t* out);

  size_t size() const { return n_; }
  const uint64_t* prefixes() const { return words_; }
  int32_t offset(size_t i) const {
    return static_cast<int32_t>(static_cast<uint32_t>(words_[n_ + i / 2] >> (32 * (i & 1))));
  }
  // The bytes the index spans (for prefetching).
  size_t byteSize() const { return WordsFor(n_) * sizeof(uint64_t); }

 private:
  const uint64_t* words_ = nullptr;
  size_t n_ = 0;
};

// A key index with words of its own, for blocks that were cached without
// one (published lazily on the block).
class OwnedKeyIndex {
 public:
  OwnedKeyIndex(std::span<const uint64_t> prefixes, std::span<const int32_t> offsets);
  const KeyIndex& view() const { return view_; }

 private:
  std::vector<uint64_t> words_;
  KeyIndex view_;
};

// One decoded table block. A cached block is shared, immutable, by all
// readers (hold the shared_ptr for as long as its bytes are used); only the
// lazily computed entry offsets and key index are published once,
// atomically. A block is cached under one key: the cache records it on the
// block, so that a lock-free lookup can check what it found.
class Block : public std::enable_shared_from_this<Block> {
 public:
  using OffsetsPtr = std::shared_ptr<const std::vector<int32_t>>;

  Block() : Data(buf_) {}
  explicit Block(std::string data) : buf_(std::move(data)), Data(buf_) {}
  struct builtInIndex;  // a tag only WithKeyIndex can name
  Block(const builtInIndex&, BlockBuffer buf, size_t payloadLen, size_t entries);
  struct roomAfter;  // a tag only Lazy can name
  Block(const roomAfter&, BlockBuffer buf, size_t payloadLen);
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  // Gives the buffer back to the thread's spares (see NewBuffer).
  ~Block();

  // A buffer of n bytes (contents undefined) for a new block's payload: a
  // spare the thread's freed blocks left, when one is large enough, else
  // new memory (see block_memory.h). A thread that takes buffers keeps a
  // few freed blocks' buffers as spares: a block read that replaces an
  // evicted block then allocates nothing for its bytes.
  static BlockBuffer NewBuffer(size_t n);

  // A block whose key index is built with it: payload and index share one
  // allocation, so a lookup in a fresh cached block allocates nothing and
  // its index is one line away from its bytes.
  static std::shared_ptr<const Block> WithKeyIndex(std::string_view payload, std::span<const uint64_t> prefixes,
                                                   std::span<const int32_t> offsets);
  // A block whose key index is left to be built on demand
  // (ClaimKeyIndex): buf's first payloadLen bytes are the payload, the bytes
  // after it room where the index is laid out when it fits. Most blocks a
  // point read misses on are never read again: building their index would
  // be wasted.
  static std::shared_ptr<const Block> Lazy(BlockBuffer buf, size_t payloadLen);
  // The bytes a key index of n entries takes after a payload of payloadLen
  // bytes (its padding included).
  static size_t KeyIndexRoom(size_t payloadLen, size_t n) {
    return ((payloadLen + 7) & ~size_t{7}) - payloadLen + KeyIndex::WordsFor(n) * sizeof(uint64_t);
  }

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

  // The key index built with the block, else the published one, else null;
  // valid while the block is held.
  const KeyIndex* KeyIndexView() const {
    if (builtIn_.size() > 0) return &builtIn_;
    return keyState_.load(std::memory_order_acquire) == kPublished ? &lazy_ : nullptr;
  }
  // True for exactly one caller over the block's life, and never for a
  // block built with its index: that caller builds the index and publishes
  // it with PublishKeyIndex (or publishes nothing when the entries do not
  // decode). Everyone else finds the index published or searches the block
  // without it, never a half-built one.
  bool ClaimKeyIndex() const {
    if (builtIn_.size() > 0) return false;
    int expected = kUnset;
    return keyState_.compare_exchange_strong(expected, kWriting, std::memory_order_relaxed);
  }
  // Lays the index out in the room after the payload when it fits there
  // (see Lazy), else in words of its own, and publishes it. Only by the
  // caller whose ClaimKeyIndex returned true, once; prefixes and offsets of
  // equal length.
  void PublishKeyIndex(std::span<const uint64_t> prefixes, std::span<const int32_t> offsets) const;

 private:
  friend class BlockCache;

  static constexpr int kUnset = 0, kWriting = 1, kPublished = 2;

  // Records (file, off) as the block's cache key; false when it already
  // carries a different one.
  bool claimKey(uint64_t file, uint64_t off) const;
  bool hasKey(uint64_t file, uint64_t off) const {
    return keyFile_.load(std::memory_order_relaxed) == file && keyOff_.load(std::memory_order_relaxed) == off &&
           keyed_.load(std::memory_order_relaxed) == kPublished;
  }

  // The payload, then (WithKeyIndex) padding and the key index words,
  // or (Lazy) room for them: in pooled_ for blocks made from NewBuffer,
  // else in buf_. Only the claimant of the key index writes the room,
  // before it publishes; nothing reads it before.
  mutable std::string buf_;
  mutable BlockBuffer pooled_;

 public:
  // The block's decoded bytes; never changed once the block is cached.
  const std::string_view Data;

 private:
  KeyIndex builtIn_;  // over buf_; empty when not built with the block
  mutable std::atomic<uint64_t> keyFile_{0};
  mutable std::atomic<uint64_t> keyOff_{0};
  mutable std::atomic<int> keyed_{kUnset};
  mutable std::atomic<bool> ref_{false};  // the clock's bit: referenced since the hand last passed
  mutable std::atomic<int> state_{kUnset};
  mutable std::atomic<int> keyState_{kUnset};
  mutable OffsetsPtr offs_;                             // written once, before state_ becomes kPublished
  mutable KeyIndex lazy_;                               // written once, before keyState_ becomes kPublished
  mutable std::unique_ptr<const OwnedKeyIndex> keys_;  // lazy_'s words when the room did not hold them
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
  // Starts loading the bucket where a Get of (file_id, off) will look, for
  // a caller that knows its next key well before it asks (a scan, one block
  // ahead). Changes nothing; a hint only.
  void Prefetch(uint64_t file_id, uint64_t off);
  // Caches block unless the key is already cached; then the first block stays
  // and is marked referenced. May evict other blocks of the shard. A block
  // already cached under another key is cached as a copy.
  void Put(uint64_t file_id, uint64_t off, BlockPtr block);
  // Put, when the shard's mutex is free at once; else nothing is cached
  // (a later miss reads the block again) and false is returned. For a
  // reader that has its block already: waiting for another thread's
  // insertion costs it more (a contended lock is a system call) than a
  // possible later miss.
  bool TryPut(uint64_t file_id, uint64_t off, BlockPtr block);
  // Drops every block of one file (called when the table file is deleted).
  void EvictFile(uint64_t file_id);
  // Hits and misses as counted so far; entries and bytes of each shard under
  // its lock, one shard after the other.
  BlockCacheStats Stats() const;

  // The shard index of a key (exposed for tests of the eviction order).
  uint64_t ShardOf(uint64_t file_id, uint64_t off) const;
  // The byte budget of each shard (0 for a disabled cache).
  int64_t ShardCapacity() const;
  // Evicted blocks and replaced tables whose memory waits for readers still
  // inside a lookup (for tests).
  size_t RetiredForTest() const;
  // Holds the mutex of the shard of (file_id, off) until the lock is
  // dropped, as an insertion of another thread would (for tests).
  std::unique_lock<std::mutex> HoldShardForTest(uint64_t file_id, uint64_t off);
  // Starts a lookup of (file_id, off) on the calling thread and leaves it
  // where a lookup that found its block stops naming it, as if its thread
  // were descheduled there: the lookup ends when the returned object goes
  // (on this thread, with no lookup of its own in between). Null without a
  // thread slot or for a disabled cache (for tests).
  std::shared_ptr<const void> StallLookupForTest(uint64_t file_id, uint64_t off);

 private:
  struct shard;       // block_cache.cc
  struct readerSlot;  // block_cache.cc
  struct table;       // block_cache.cc

  struct retired;      // block_cache.cc

  // Keys block as (file_id, off); a block keyed otherwise already is
  // replaced by a copy of its own.
  static void keyBlock(uint64_t file_id, uint64_t off, BlockPtr& block);
  BlockPtr getLocked(shard& s, uint64_t file_id, uint64_t off, uint64_t h);
  // Names the shard's table in the slot, starting from t (a recent load of
  // it), until the shard still links the table named: a reclaim keeps it
  // from then on until the slot is cleared. Returns that table.
  static const table* nameTable(const shard& s, readerSlot& rs, const table* t);
  // The block of (file_id, off) in s's table, named in rs (as its table is)
  // so that no reclaim frees it; null when not cached. Leaves the names for
  // the caller to clear.
  const Block* protect(shard& s, readerSlot& rs, uint64_t h, uint64_t file_id, uint64_t off) const;
  // The block is keyed (file_id, off) already; under s.mu.
  void putLocked(shard& s, uint64_t file_id, uint64_t off, uint64_t h, BlockPtr block, std::vector<retired>& dead);
  // Takes the cache's reference on a removed block (or a replaced table)
  // out of use; freed by reclaim once no reader names it.
  void retire(shard& s, BlockPtr block, std::unique_ptr<table> tab);
  // Moves the retired items that no reader names any more into dead
  // (to be destroyed after s.mu is released). Unless force, only once a
  // batch of removals waits.
  void reclaim(shard& s, bool force, std::vector<retired>& dead);
  void removeAt(shard& s, size_t i);
  // Destroys what reclaim moved into dead (after the shard's mutex is
  // released) and empties it.
  static void freeDead(std::vector<retired>& dead);
  void insert(shard& s, uint64_t h, const Block* b);

  std::vector<std::unique_ptr<shard>> shards_;
  uint64_t mask_ = 0;
  std::unique_ptr<readerSlot[]> readers_;
};

std::unique_ptr<BlockCache> NewBlockCache(int64_t size);

}  // namespace orbelkv::cache
