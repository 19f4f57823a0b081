// The store's in-memory write buffer: sixteen skip lists ("shards") chosen
// by a hash of the user key, a lazily created 512 KiB hash filter that lets
// point reads skip absent keys, and size counters that drive rotation.
//
// Entries are kept in internal order (user key ascending, then sequence
// descending); an entry with the same user key and sequence as an existing
// one replaces it. All versions of one key live in one shard, so the merged
// order over the shards is exact. Keys and values are copied into one arena
// owned by the memtable.
//
// Threads: writers lock only their shard; readers (point reads, iterators)
// take no lock and run concurrently with writers. A reader may see an entry
// before the counters include it. Byte views handed out by reads point into
// the memtable and stay valid while the memtable lives: hold the shared_ptr
// (an Iterator holds one itself).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "orbelkv/internal/format/format.h"
#include "orbelkv/internal/memtable/skiplist.h"

namespace orbelkv::memtable {

inline constexpr int kShards = 16;
inline constexpr int kDefaultMaxLevel = 12;
inline constexpr double kDefaultProbability = 0.25;
inline constexpr size_t kFilterWords = 65536;

// Entry flags: the same bits as the log's record flags.
inline constexpr uint8_t kFlagTombstone = format::kFlagTombstone;
inline constexpr uint8_t kFlagTTL = format::kFlagTTL;
inline constexpr uint8_t kFlagSingleDelete = format::kFlagSingleDelete;

// The result of a point read. Value aliases the memtable's bytes.
struct Lookup {
  std::string_view Value;
  uint64_t Seq = 0;
  bool Found = false;
  bool Deleted = false;  // a tombstone, or an expired entry
};

// An iterator's current entry. UserKey and Value alias the memtable's bytes.
struct Entry {
  std::string_view UserKey;
  std::string_view Value;
  uint64_t Seq = 0;
  int64_t TTL = 0;
  bool Tombstone = false;
  bool SingleDelete = false;
};

class Iterator;

class Memtable : public std::enable_shared_from_this<Memtable> {
 public:
  // An empty memtable ordered by cmp (an empty cmp: bytewise, compared
  // inline, the fastest). maxLevel outside 1..20 becomes 20; probability
  // outside (0, 1) becomes 0.25.
  static std::shared_ptr<Memtable> New(Comparator cmp, int maxLevel = kDefaultMaxLevel,
                                       double probability = kDefaultProbability);
  // A memtable without the hash filter, for a transaction's own writes and
  // for one family's slice of the unified memtable.
  static std::shared_ptr<Memtable> NewOverlay(Comparator cmp);

  ~Memtable();
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;

  // Inserts one entry; the bytes are copied.
  void Put(std::string_view userKey, std::string_view value, uint64_t seq, int64_t ttl, bool tombstone,
           bool singleDelete);
  // Starts loading the filter words and the shard memory that inserting
  // these (few) records will write, so that the misses overlap whatever the
  // caller does before PutBatch (the log write). A hint only.
  void PrefetchForInsert(std::span<const format::Record> records) const;
  // Inserts every record with its own sequence, locking each shard once.
  // Of records with equal key and sequence, the later one wins.
  void PutBatch(std::span<const format::Record> records);

  // The newest version of userKey with sequence at most seqBound. A
  // tombstone, or an entry expired at now (Unix nanoseconds), is Found and
  // Deleted with its sequence and no value.
  Lookup Get(std::string_view userKey, uint64_t seqBound, int64_t now) const;
  // Get with hash = format::BloomHash(userKey), computed once by the caller
  // for every layer of a read.
  Lookup GetHashed(std::string_view userKey, uint64_t hash, uint64_t seqBound, int64_t now) const;

  // Sum over distinct entries of key length + value length + 64.
  int64_t ApproxSize() const;
  int64_t NumEntries() const;
  // The highest sequence ever inserted (0 when none).
  uint64_t MaxSeq() const;
  // The lowest sequence ever inserted (UINT64_MAX when none): no entry is
  // older. An insert is counted once its shard's lock is released.
  uint64_t MinSeq() const;
  bool Empty() const { return NumEntries() == 0; }
  // Bytes held by the arena (nodes, keys, values), for diagnostics.
  size_t MemoryUsage() const;

  // An unpositioned iterator over the shards that are non-empty now. It
  // keeps the memtable alive.
  Iterator NewIterator() const;

 private:
  friend class Iterator;
  struct memFilter;
  // The filter is mapped from the kernel (zeroed) and unmapped with the
  // memtable: 512 KiB freed to malloc would stay in its heaps.
  static memFilter* newFilter();
  static void deleteFilter(memFilter* f);

  Memtable(Comparator cmp, int maxLevel, double probability, bool noFilter);
  memFilter* filterForInsert();
  const skiplist& shard(int i) const { return *shards_[i]; }

  Arena arena_;  // shared by the shards; destroyed after them
  std::array<std::unique_ptr<skiplist>, kShards> shards_;
  const Comparator userCmp_;
  const keyCmp cmp_;
  std::atomic<memFilter*> filter_{nullptr};  // created by the first insert; owned
  const bool noFilter_;
};

// A merged iterator over the shards: a tournament (loser) tree of per-shard
// positions, so that a step costs one comparison per level of the tree.
// Next moves to the following entry in internal order and Prev to the
// preceding one. The tree serves one direction at a time: the first step
// against the direction of the last positioning call (forward after
// SeekToFirst, Seek, SeekGE; backward after SeekToLast, SeekLE) first
// repositions every shard at the current entry, which costs one seek.
// Accessors require Valid(). Not safe for concurrent use; any number of
// iterators may run at once.
class Iterator {
 public:
  Iterator(Iterator&&) noexcept = default;
  Iterator& operator=(Iterator&&) noexcept = default;

  void SeekToFirst();
  void SeekToLast();
  void Seek(std::string_view key) { SeekGE(key, UINT64_MAX); }
  // The first entry at or after (key, seq) in internal order.
  void SeekGE(std::string_view key, uint64_t seq);
  // The last entry at or before (key, seq) in internal order.
  void SeekLE(std::string_view key, uint64_t seq);
  void Next();
  void Prev();
  bool Valid() const { return numIts_ > 0 && its_[tree_[0]].n != nullptr; }

  std::string_view UserKey() const { return cur()->userKey(); }
  uint64_t Seq() const { return cur()->seq; }
  int64_t TTL() const { return cur()->ttl(); }
  bool Tombstone() const { return (cur()->flags & kFlagTombstone) != 0; }
  bool SingleDelete() const { return (cur()->flags & kFlagSingleDelete) != 0; }
  std::string_view ValBytes() const { return cur()->value(); }
  memtable::Entry Entry() const;

 private:
  friend class Memtable;
  // One shard's position.
  struct slIterator {
    const skiplist* s = nullptr;
    node* n = nullptr;
  };

  explicit Iterator(std::shared_ptr<const Memtable> m);
  const node* cur() const { return its_[tree_[0]].n; }
  bool before(int i, int j) const;
  // Whether shard i's entry comes first; an exhausted shard never does.
  bool beats(int i, int j) const {
    if (its_[i].n == nullptr) return false;
    return its_[j].n == nullptr || before(i, j);
  }
  void rebuild();
  // Plays shard w's new entry up from its leaf to the root.
  void replay(int w);
  void advance(bool forward);

  std::shared_ptr<const Memtable> m_;
  keyCmp cmp_;
  std::array<slIterator, kShards> its_;
  int numIts_ = 0;
  // Indices into its_: tree_[0] is the winner, tree_[p] for 1 <= p <
  // numIts_ the loser at inner node p, whose children are 2p and 2p + 1;
  // leaf numIts_ + i stands for shard i.
  std::array<uint8_t, kShards> tree_{};
  int dir_ = 1;  // 1 forward, -1 backward
};

}  // namespace orbelkv::memtable
