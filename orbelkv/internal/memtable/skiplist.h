// One shard of a memtable: a skip list in internal order (user key
// ascending, then sequence descending) with one writer at a time and any
// number of lock-free readers.
//
// Publication: a node is completely filled (fields, key and value bytes,
// tower) before the first pointer to it is stored with release order, and
// readers load every next pointer with acquire order, so a reader that
// reaches a node sees it whole. Linking goes from level 0 upward, so at
// every level a reader sees either the old or the new list. Replacing an
// entry (same key and sequence) links a fresh node in place of the old one
// and leaves the old node untouched: a reader standing on it still walks
// on into the list. Nodes live in the memtable's arena until the memtable is
// destroyed.
//
// Each link also holds the key prefix of the node it points to, kept by the
// writer under the shard lock and read only there: the writer's descent
// decides most steps from the node it stands on, and touches (misses on)
// only the nodes it moves to, not each level's first node past the target.
// Readers never read these prefixes (they are plain fields, written while
// readers run), only the atomic pointers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "orbelkv/internal/memtable/arena.h"
#include "orbelkv/internal/format/format.h"

namespace orbelkv::memtable {

// A user-key order: negative when a sorts before b, zero when equal,
// positive when after.
using Comparator = std::function<int(std::string_view a, std::string_view b)>;

inline constexpr int kMaxHeight = 20;

// The comparison used inside the package: the caller's comparator, or, when
// none was given, the bytewise order compared inline.
struct keyCmp {
  const Comparator* fn = nullptr;
  int operator()(std::string_view a, std::string_view b) const {
    if (fn == nullptr) [[likely]]
      return a.compare(b);
    return (*fn)(a, b);
  }
};

struct node;

// One level of a node's tower: the next node and, for the writer only, that
// node's key prefix (0 when next is null).
struct link {
  std::atomic<node*> next;
  uint64_t nextPrefix;
};

struct node {
  // The first eight key bytes, big-endian, zero-padded: with the bytewise
  // order most comparisons end here, without touching the key bytes.
  uint64_t prefix;
  uint64_t seq;
  uint32_t klen;
  uint32_t vlen;
  uint8_t flags;  // kFlagTTL is set exactly when an expiry follows the value
  uint8_t height;
  // In memory the node is preceded by its tower of `height` links, level 0
  // nearest, and followed by the key bytes, then the value bytes, then, for
  // an expiring entry only, its expiry (8 bytes, unaligned). A walk at a low
  // level reads a link and the prefix that lie a few bytes apart, mostly on
  // one cache line (the walk is bound by misses).

  static size_t towerBytes(int height) { return static_cast<size_t>(height) * sizeof(link); }
  link& tower(int level) { return reinterpret_cast<link*>(this)[-1 - level]; }
  const link& tower(int level) const { return reinterpret_cast<const link*>(this)[-1 - level]; }
  const char* keyData() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view userKey() const { return {keyData(), klen}; }
  std::string_view value() const { return {keyData() + klen, vlen}; }
  // Absolute expiry, Unix nanoseconds; 0 = never.
  int64_t ttl() const {
    if ((flags & format::kFlagTTL) == 0) return 0;
    int64_t t;
    std::memcpy(&t, keyData() + klen + vlen, sizeof t);
    return t;
  }
  node* next(int level) const { return tower(level).next.load(std::memory_order_acquire); }
  // Writer only, under the shard lock: sets the link at level to x, whose
  // key prefix is xPrefix.
  void setNext(int level, node* x, uint64_t xPrefix) {
    link& l = tower(level);
    l.nextPrefix = xPrefix;
    l.next.store(x, std::memory_order_release);
  }
  // For pointers of a node no reader can reach yet, and for the writer's own
  // reads under the shard lock.
  node* nextRelaxed(int level) const { return tower(level).next.load(std::memory_order_relaxed); }
  uint64_t nextPrefixLocked(int level) const { return tower(level).nextPrefix; }
  void initNext(int level, node* x, uint64_t xPrefix) {
    link& l = tower(level);
    l.nextPrefix = xPrefix;
    l.next.store(x, std::memory_order_relaxed);
  }
};
static_assert(sizeof(node) % alignof(link) == 0);
static_assert(sizeof(link) == 16);
static_assert(sizeof(node) == 32);

inline uint64_t keyPrefix(std::string_view key) {
  uint64_t p = 0;
  if (!key.empty()) std::memcpy(&p, key.data(), key.size() < 8 ? key.size() : 8);
  return __builtin_bswap64(p);
}

// A search target: a key, a sequence and the key's prefix.
struct target {
  std::string_view key;
  uint64_t seq;
  uint64_t prefix;
  target(std::string_view k, uint64_t s) : key(k), seq(s), prefix(keyPrefix(k)) {}
  explicit target(const node* n);
};

// 128-bit PCG with DXSM output: the level generator of a shard.
class pcg {
 public:
  pcg(uint64_t hi, uint64_t lo) : hi_(hi), lo_(lo) {}
  uint64_t next();

 private:
  uint64_t hi_, lo_;
};

// The outcome of an insert: entries added (replacements do not count) and
// their bytes (key + value + 64 each).
struct insertStats {
  int64_t entries = 0;
  int64_t bytes = 0;
};

class alignas(64) skiplist {
 public:
  // maxLevel outside 1..20 becomes 20; p outside (0, 1) becomes 0.25.
  // Nodes come from arena (shared with other shards; it must outlive this
  // list), or from an arena of the list's own when it is null.
  skiplist(int maxLevel, double p, Arena* arena = nullptr);
  skiplist(const skiplist&) = delete;
  skiplist& operator=(const skiplist&) = delete;

  // Writers. Each takes the shard lock.
  insertStats insert(const keyCmp& cmp, std::string_view key, uint64_t seq, std::string_view value,
                     int64_t ttl, uint8_t flags);
  // Inserts records[i] for every i of idx, which is sorted by key, then
  // sequence descending, then index ascending.
  insertStats insertBatch(const keyCmp& cmp, std::span<const format::Record> records,
                          std::span<const uint32_t> idx);

  // Readers, lock-free.
  // The first node at or after (key, seq), or null.
  node* findGreaterOrEqual(const keyCmp& cmp, std::string_view key, uint64_t seq) const;
  // The last node before (key, seq), or null when there is none.
  node* findLessThan(const keyCmp& cmp, std::string_view key, uint64_t seq) const;
  node* first() const { return head()->next(0); }
  node* last() const;
  bool empty() const { return first() == nullptr; }

  // Counters of this shard, written under the shard lock.
  int64_t numEntries() const { return entries_.load(std::memory_order_relaxed); }
  int64_t approxSize() const { return bytes_.load(std::memory_order_relaxed); }
  uint64_t maxSeq() const { return maxSeq_.load(std::memory_order_relaxed); }
  // The lowest sequence ever inserted; UINT64_MAX when none.
  uint64_t minSeq() const { return minSeq_.load(std::memory_order_relaxed); }
  int maxLevel() const { return maxLevel_; }
  double probability() const { return p_; }
  int height() const { return height_.load(std::memory_order_relaxed); }
  // Arena bytes (of every shard sharing the arena).
  size_t memoryUsage() const { return arena_->MemoryUsage(); }

 private:
  node* head() const { return head_; }
  int randomHeight();
  node* newNode(int height, std::string_view key, std::string_view value, uint64_t seq, int64_t ttl,
                uint8_t flags);
  // Links a new entry after preds (one per level below the current height)
  // or replaces the equal entry at preds[0]'s successor.
  bool linkLocked(const keyCmp& cmp, node** preds, const target& t, std::string_view value, int64_t ttl,
                  uint8_t flags);
  // The descent behind both finds: the last node before t (the head when
  // none); *succ is the level-0 successor it was compared with (null when
  // none), the first node at or after t.
  node* findLast(const keyCmp& cmp, const target& t, node** succ) const;
  // Fills preds with the last node before t at every level, under mu_. With
  // resume, preds holds the predecessors of an earlier, smaller target, and
  // each level starts from whichever of them and the node reached from above
  // lies further along.
  void findPredsLocked(const keyCmp& cmp, const target& t, node** preds, bool resume) const;
  void countLocked(const insertStats& st, uint64_t minSeq, uint64_t maxSeq);

  mutable std::mutex mu_;       // serialises writers; readers never take it
  std::atomic<int> height_{1};  // levels in use; only grows
  const int maxLevel_;
  const double p_;
  const double threshold_;  // p * 2^53
  pcg rng_;                 // guarded by mu_
  std::unique_ptr<Arena> ownArena_;
  Arena* const arena_;
  std::atomic<int64_t> entries_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<uint64_t> maxSeq_{0};
  std::atomic<uint64_t> minSeq_{UINT64_MAX};
  alignas(link) unsigned char headStorage_[kMaxHeight * sizeof(link) + sizeof(node)];
  node* head_;  // the sentinel, built in headStorage_ after a tower of kMaxHeight slots
};

inline target::target(const node* n) : key(n->userKey()), seq(n->seq), prefix(n->prefix) {}

// Compares node n with the target in internal order.
inline int cmpKey(const keyCmp& cmp, const node* n, const target& t) {
  int c;
  if (cmp.fn == nullptr) [[likely]] {
    // Prefixes order keys like the keys themselves; equal prefixes decide
    // nothing.
    if (n->prefix != t.prefix) return n->prefix < t.prefix ? -1 : 1;
    c = n->userKey().compare(t.key);
  } else {
    c = (*cmp.fn)(n->userKey(), t.key);
  }
  if (c != 0) return c;
  if (n->seq > t.seq) return -1;
  if (n->seq < t.seq) return 1;
  return 0;
}

}  // namespace orbelkv::memtable
