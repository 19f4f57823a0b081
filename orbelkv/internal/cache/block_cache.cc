#include "orbelkv/internal/cache/block_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "base/hash.h"
#include "base/prefetch.h"

namespace orbelkv::cache {

// ---- Thread slots ----

namespace {

// The indexes not held by a live thread.
struct slotIndexes {
  std::mutex mu;
  std::vector<int> free;
  int next = 0;
};

slotIndexes& indexes() {
  static slotIndexes* s = new slotIndexes();  // never destroyed: threads may end after static destruction
  return *s;
}

// A thread's index, taken at its first use and given back when it ends.
struct threadSlot {
  int index = -1;
  threadSlot() {
    slotIndexes& s = indexes();
    std::lock_guard lk(s.mu);
    if (!s.free.empty()) {
      index = s.free.back();
      s.free.pop_back();
    } else if (s.next < kThreadSlots) {
      index = s.next++;
    }
  }
  ~threadSlot() {
    if (index < 0) return;
    slotIndexes& s = indexes();
    std::lock_guard lk(s.mu);
    s.free.push_back(index);
  }
};

// Adds to a counter only its slot's thread writes.
void addOwned(std::atomic<uint64_t>& c) {
  c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The hash a shard's table files a key under; never 0 (an empty bucket).
uint64_t keyHash(uint64_t file, uint64_t off) {
  uint64_t h = file * base::kFnv1a64Prime ^ off;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h | 1;
}

}  // namespace

int ThreadSlot() {
  thread_local threadSlot t;
  return t.index;
}

// ---- Key index and blocks ----

void KeyIndex::Encode(std::span<const uint64_t> prefixes, std::span<const int32_t> offsets, uint64_t* out) {
  const size_t n = prefixes.size();
  std::copy(prefixes.begin(), prefixes.end(), out);
  std::fill(out + n, out + WordsFor(n), uint64_t{0});
  for (size_t i = 0; i < n; ++i) {
    out[n + i / 2] |= uint64_t{static_cast<uint32_t>(offsets[i])} << (32 * (i & 1));
  }
}

OwnedKeyIndex::OwnedKeyIndex(std::span<const uint64_t> prefixes, std::span<const int32_t> offsets)
    : words_(KeyIndex::WordsFor(prefixes.size())), view_(nullptr, 0) {
  KeyIndex::Encode(prefixes, offsets, words_.data());
  view_ = KeyIndex(words_.data(), prefixes.size());
}

// ---- Spare block buffers and records ----

namespace {

// As many as a shard frees at once (its reclaim batch), so that a batch of
// freed blocks serves the next misses.
constexpr size_t kSpares = 32;
// Buffers outside these bounds are not worth keeping (tiny) or too much to
// keep idle (large).
constexpr size_t kSpareMinCap = 512;
constexpr size_t kSpareMaxCap = 64 * 1024;
// Buffers are made in steps of this many bytes, so that a spare serves
// blocks a little larger than the one it held too.
constexpr size_t kBufferStep = 1024;

constinit thread_local bool tlsSparesGone = false;

// Where threads' surplus spares wait for threads short of them. Frees and
// makes of blocks do not balance per thread: the thread whose insertion
// evicts frees other threads' blocks. Spares cross in batches, under a lock
// that is only tried (when another thread holds it, the allocator serves as
// it would without spares); never destroyed, as threads may end after
// static destruction.
struct depot {
  static constexpr size_t kMax = 1024;  // buffers, and records, it keeps at most
  std::mutex mu;
  std::vector<BlockBuffer> bufs;
  std::vector<void*> records;
  size_t recordSize = 0;  // the size of every record kept
};

depot& sharedDepot() {
  static depot* d = new depot();
  return *d;
}

// What crosses the depot at once.
constexpr size_t kBatch = kSpares / 2;

// A thread's spare buffers, and the spare records (one allocation each:
// a block and its reference counts) of the blocks it freed. A block is
// usually made by one thread and freed by another (the one whose insertion
// evicted it); keeping its memory for the next blocks (of this thread, or
// through the depot of another) spares the allocator a free into another
// thread's arena, which takes that arena's lock, and a fresh allocation.
struct spareBuffers {
  BlockBuffer bufs[kSpares];
  size_t n = 0;
  void* records[kSpares];
  size_t nRecords = 0;
  size_t recordSize = 0;  // the size of every record kept
  bool taker = false;     // the thread has asked for a buffer or a record

  ~spareBuffers() {
    tlsSparesGone = true;
    // What the depot has room for stays for other threads.
    depot& d = sharedDepot();
    std::lock_guard lock(d.mu);
    while (n > 0 && d.bufs.size() < depot::kMax) d.bufs.push_back(std::move(bufs[--n]));
    if (d.records.empty()) d.recordSize = recordSize;
    while (nRecords > 0 && d.recordSize == recordSize && d.records.size() < depot::kMax) {
      d.records.push_back(records[--nRecords]);
    }
    for (size_t i = 0; i < nRecords; ++i) ::operator delete(records[i]);
  }

  // Moves the oldest batch of buffers into the depot, when it is free and
  // has room.
  void handOverBuffers() {
    depot& d = sharedDepot();
    std::unique_lock lock(d.mu, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const size_t k = std::min(kBatch, depot::kMax - std::min(depot::kMax, d.bufs.size()));
    for (size_t i = 0; i < k; ++i) d.bufs.push_back(std::move(bufs[i]));
    std::move(bufs + k, bufs + n, bufs);
    n -= k;
  }
  // Takes a batch of buffers from the depot, when it is free.
  void takeBuffers() {
    depot& d = sharedDepot();
    std::unique_lock lock(d.mu, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (size_t i = 0; i < kBatch && n < kSpares && !d.bufs.empty(); ++i) {
      bufs[n++] = std::move(d.bufs.back());
      d.bufs.pop_back();
    }
  }
  void handOverRecords() {
    depot& d = sharedDepot();
    std::unique_lock lock(d.mu, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (d.records.empty()) d.recordSize = recordSize;
    if (d.recordSize != recordSize) return;
    const size_t k = std::min(kBatch, depot::kMax - std::min(depot::kMax, d.records.size()));
    d.records.insert(d.records.end(), records, records + k);
    std::copy(records + k, records + nRecords, records);
    nRecords -= k;
  }
  void takeRecords(size_t size) {
    depot& d = sharedDepot();
    std::unique_lock lock(d.mu, std::try_to_lock);
    if (!lock.owns_lock() || d.recordSize != size) return;
    while (nRecords < kBatch && !d.records.empty()) {
      records[nRecords++] = d.records.back();
      d.records.pop_back();
    }
    if (nRecords > 0) recordSize = size;
  }
};

spareBuffers& spares() {
  thread_local spareBuffers s;
  return s;
}

// Allocates block records from the thread's spares.
template <class T>
struct recordAllocator {
  using value_type = T;
  recordAllocator() = default;
  template <class U>
  recordAllocator(const recordAllocator<U>&) {}  // NOLINT: rebinding converts implicitly
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (!tlsSparesGone) {
      spareBuffers& s = spares();
      s.taker = true;
      if (s.nRecords == 0) s.takeRecords(bytes);
      if (s.nRecords > 0 && s.recordSize == bytes) return static_cast<T*>(s.records[--s.nRecords]);
    }
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (!tlsSparesGone) {
      spareBuffers& s = spares();
      if (s.taker && (s.nRecords == 0 || s.recordSize == bytes)) {
        if (s.nRecords == kSpares) s.handOverRecords();
        if (s.nRecords < kSpares) {
          s.recordSize = bytes;
          s.records[s.nRecords++] = p;
          return;
        }
      }
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const recordAllocator<U>&) const {
    return true;
  }
};

// Starts loading the n bytes at at, for reading or, with write, for
// writing. With several readers, the lines an insertion or a new block
// touches were mostly written last on other cores: loading them together
// costs about one such wait instead of one per line, at first use.
void prefetchLines(uintptr_t at, size_t n, bool write) { base::PrefetchLines(at, at + n, write); }
// A block's record: the block and, just before it, its reference counts
// (one allocation, see makeBlock).
constexpr size_t kRecordBytes = sizeof(Block) + 2 * sizeof(void*);
void prefetchRecord(const Block* b, bool write) {
  prefetchLines(reinterpret_cast<uintptr_t>(b) - 2 * sizeof(void*), kRecordBytes, write);
}

template <class... Args>
std::shared_ptr<const Block> makeBlock(Args&&... args) {
  return std::allocate_shared<const Block>(recordAllocator<Block>(), std::forward<Args>(args)...);
}

}  // namespace

Block::~Block() {
  if (tlsSparesGone || pooled_.capacity() < kSpareMinCap || pooled_.capacity() > kSpareMaxCap) return;
  spareBuffers& s = spares();
  // Threads that never make blocks (writers, compactions) keep none.
  if (!s.taker) return;
  if (s.n == kSpares) s.handOverBuffers();
  if (s.n < kSpares) s.bufs[s.n++] = std::move(pooled_);
}

BlockBuffer Block::NewBuffer(size_t n) {
  BlockBuffer buf;
  if (!tlsSparesGone) {
    spareBuffers& s = spares();
    s.taker = true;
    // The latest spare that fits; smaller ones stay for smaller blocks.
    for (int round = 0; round < 2 && buf.capacity() < n; ++round) {
      if (round == 1) {
        if (s.n == kSpares) break;
        s.takeBuffers();
      }
      for (size_t i = s.n; i > 0; --i) {
        if (s.bufs[i - 1].capacity() >= n) {
          buf = std::move(s.bufs[i - 1]);
          s.bufs[i - 1] = std::move(s.bufs[s.n - 1]);
          --s.n;
          break;
        }
      }
    }
    // A string allocates one byte past its capacity: whole steps are
    // allocated.
    if (buf.capacity() < n && n < kSpareMaxCap) buf.reserve((n + kBufferStep) / kBufferStep * kBufferStep - 1);
  }
  buf.resize_and_overwrite(n, [](char*, size_t m) { return m; });
  // The buffer is usually a freed block's, last written by the thread that
  // made that block, and so is the record the new block will take: claim
  // their lines now (up to 16 KiB; table blocks are 4 KiB by default),
  // while the caller checks the bytes it is about to decode, not one by one
  // as they are written.
  prefetchLines(reinterpret_cast<uintptr_t>(buf.data()), std::min<size_t>(n, 16 * 1024), true);
  if (!tlsSparesGone) {
    const spareBuffers& s = spares();
    if (s.nRecords > 0) prefetchLines(reinterpret_cast<uintptr_t>(s.records[s.nRecords - 1]), kRecordBytes, true);
  }
  return buf;
}

struct Block::builtInIndex {};

Block::Block(const builtInIndex&, BlockBuffer buf, size_t payloadLen, size_t entries)
    : pooled_(std::move(buf)), Data(pooled_.data(), payloadLen) {
  const size_t at = (payloadLen + 7) & ~size_t{7};
  builtIn_ = KeyIndex(reinterpret_cast<const uint64_t*>(pooled_.data() + at), entries);
}

std::shared_ptr<const Block> Block::WithKeyIndex(std::string_view payload, std::span<const uint64_t> prefixes,
                                                 std::span<const int32_t> offsets) {
  if (prefixes.empty()) return makeBlock(std::string(payload));
  // A string's buffer comes from operator new, aligned for any word.
  const size_t at = (payload.size() + 7) & ~size_t{7};
  const size_t words = KeyIndex::WordsFor(prefixes.size());
  BlockBuffer buf = NewBuffer(at + words * sizeof(uint64_t));
  char* const p = buf.data();
  std::memcpy(p, payload.data(), payload.size());
  std::memset(p + payload.size(), 0, at - payload.size());
  KeyIndex::Encode(prefixes, offsets, reinterpret_cast<uint64_t*>(p + at));
  return makeBlock(builtInIndex{}, std::move(buf), payload.size(), prefixes.size());
}

struct Block::roomAfter {};

Block::Block(const roomAfter&, BlockBuffer buf, size_t payloadLen)
    : pooled_(std::move(buf)), Data(pooled_.data(), payloadLen) {}

std::shared_ptr<const Block> Block::Lazy(BlockBuffer buf, size_t payloadLen) {
  if (buf.size() < payloadLen) buf.resize(payloadLen);
  return makeBlock(roomAfter{}, std::move(buf), payloadLen);
}

void Block::PublishKeyIndex(std::span<const uint64_t> prefixes, std::span<const int32_t> offsets) const {
  const size_t at = (Data.size() + 7) & ~size_t{7};
  const size_t words = KeyIndex::WordsFor(prefixes.size());
  const size_t need = at + words * sizeof(uint64_t);
  // The room lies past the payload (up to the buffer's capacity: growing
  // the string within it moves nothing), where no reader of the block looks.
  auto room = [&](auto& buf) -> uint64_t* {
    if (buf.data() != Data.data() || need > buf.capacity() || (reinterpret_cast<uintptr_t>(buf.data()) & 7) != 0) {
      return nullptr;
    }
    if (buf.size() < need) buf.resize(need);
    return reinterpret_cast<uint64_t*>(buf.data() + at);
  };
  uint64_t* out = room(pooled_);
  if (out == nullptr) out = room(buf_);
  if (out != nullptr) {
    KeyIndex::Encode(prefixes, offsets, out);
    lazy_ = KeyIndex(out, prefixes.size());
  } else {
    keys_ = std::make_unique<const OwnedKeyIndex>(prefixes, offsets);
    lazy_ = keys_->view();
  }
  keyState_.store(kPublished, std::memory_order_release);
}

bool Block::claimKey(uint64_t file, uint64_t off) const {
  int expected = kUnset;
  if (keyed_.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
    keyFile_.store(file, std::memory_order_relaxed);
    keyOff_.store(off, std::memory_order_relaxed);
    keyed_.store(kPublished, std::memory_order_release);
    return true;
  }
  // Keyed before (or being keyed by another Put right now): the same key
  // may be cached again, another one may not.
  return keyed_.load(std::memory_order_acquire) == kPublished && hasKey(file, off);
}

// ---- The cache ----

namespace {

constexpr int kAddressBits = 48;
constexpr uint64_t kMaxIndexLines = 16;  // more lines are left to the reader

// The packed bucket hint of b's key index; 0 without one.
uint64_t indexHint(const Block& b) {
  const KeyIndex* ki = b.KeyIndexView();
  if (ki == nullptr || ki->size() == 0) return 0;
  const auto at = reinterpret_cast<uintptr_t>(ki->prefixes());
  if ((at >> kAddressBits) != 0) return 0;
  const uint64_t lines = std::min<uint64_t>((ki->byteSize() + (at & 63) + 63) / 64, kMaxIndexLines);
  return at | (lines << kAddressBits);
}

// No early return for a zero hint (it has no lines anyway): behind one,
// GCC 12 compiled the loop to nothing and no lookup ever asked for its index.
void prefetchIndex(uint64_t hint) {
  const char* at = reinterpret_cast<const char*>(hint & ((uint64_t{1} << kAddressBits) - 1));
  const uint64_t lines = hint >> kAddressBits;
  for (uint64_t i = 0; i < lines; ++i) __builtin_prefetch(at + 64 * i);
}

}  // namespace

// A reader thread's line: the table and the block its current lookup is
// about to use (null outside lookups), which no reclaim frees while they
// are named here, and its share of the hit and miss counts.
struct alignas(64) BlockCache::readerSlot {
  std::atomic<const table*> tab{nullptr};
  std::atomic<const Block*> blk{nullptr};
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
};

// An open-addressing table (linear probing) of a shard's blocks. A bucket
// holds a key's hash and the block; readers check the key on the block
// itself, so a bucket seen half-changed only costs a miss. Removal clears
// the block and keeps the hash (a tombstone that keeps probe chains whole).
//
// A bucket also carries where the block's key index lies (its address and
// line count, packed): a lookup starts loading the index with the bucket,
// beside the block itself, instead of after it. It is only a prefetch hint:
// a stale one costs a useless load, never a wrong answer.
struct BlockCache::table {
  struct bucket {
    std::atomic<uint64_t> hash{0};
    std::atomic<const Block*> blk{nullptr};
    std::atomic<uint64_t> indexAt{0};
  };
  explicit table(size_t cap) : mask(cap - 1), b(new bucket[cap]) {}
  // Under the shard's mutex only: a lookup without it must not look into a
  // block before it has protected it (see Get).
  const Block* find(uint64_t h, uint64_t file, uint64_t off) const {
    for (size_t i = h & mask, n = 0; n <= mask; i = (i + 1) & mask, ++n) {
      const uint64_t bh = b[i].hash.load(std::memory_order_acquire);
      if (bh == 0) return nullptr;
      if (bh != h) continue;
      prefetchIndex(b[i].indexAt.load(std::memory_order_relaxed));
      const Block* p = b[i].blk.load(std::memory_order_acquire);
      if (p != nullptr && p->hasKey(file, off)) return p;
    }
    return nullptr;
  }
  size_t mask;
  std::unique_ptr<bucket[]> b;
  // Buckets ever used: live plus tombstones (writers only; off the line of
  // mask and b, which every lookup reads).
  alignas(64) size_t filled = 0;
};

// A block taken out of a shard's table (or a table replaced), kept until
// no lookup names it in its slot.
struct BlockCache::retired {
  BlockPtr block;
  std::unique_ptr<table> tab;
};

// On cache lines of its own, so that lookups in different shards never
// share one.
struct alignas(64) BlockCache::shard {
  // Read by every lookup without the lock: on a line of its own, so that
  // insertions (the mutex and the fields below) do not take it away from
  // the readers' caches each time.
  std::atomic<table*> tab{nullptr};
  alignas(64) std::mutex mu;  // leaf lock; guards every field below and changes to *tab
  int64_t cap = 0;
  int64_t used = 0;
  struct cached {
    BlockPtr val;
    int64_t size;
    uint64_t hash;  // the key's (so that removal need not read the block's record)
  };
  std::vector<cached> ring;  // clock order
  size_t hand = 0;
  std::unique_ptr<table> owned;  // what tab points at
  // Removed items; the first `held` were named by a lookup at the last
  // reclaim.
  std::vector<retired> retiredList;
  size_t held = 0;
  uint64_t hits = 0;  // of lookups made under the lock
  uint64_t misses = 0;
};

namespace {
constexpr size_t kMinTable = 16;
// Removals a shard gathers before it reads every reader's slot to free
// them: those lines are read once per batch, not per removal.
constexpr size_t kReclaimBatch = 32;
}  // namespace

BlockCache::BlockCache(int64_t size) {
  if (size <= 0) return;
  const int64_t per = std::max<int64_t>(size / kNumShards, 1);
  shards_.reserve(kNumShards);
  for (int i = 0; i < kNumShards; ++i) {
    auto s = std::make_unique<shard>();
    s->cap = per;
    s->owned = std::make_unique<table>(kMinTable);
    s->tab.store(s->owned.get(), std::memory_order_release);
    shards_.push_back(std::move(s));
  }
  mask_ = kNumShards - 1;
  readers_.reset(new readerSlot[kThreadSlots]);
}

// No lookup runs any more: everything retired goes with the shards.
BlockCache::~BlockCache() = default;

std::unique_ptr<BlockCache> NewBlockCache(int64_t size) { return std::make_unique<BlockCache>(size); }

uint64_t BlockCache::ShardOf(uint64_t file_id, uint64_t off) const {
  const uint64_t h = (file_id * base::kFnv1a64Prime) ^ off;
  return ((h >> 33) ^ h) & mask_;
}

int64_t BlockCache::ShardCapacity() const { return shards_.empty() ? 0 : shards_[0]->cap; }

namespace {
void markReferenced(std::atomic<bool>& ref) {
  // Written only when clear, so a hot block's line is not written per hit.
  if (!ref.load(std::memory_order_relaxed)) ref.store(true, std::memory_order_relaxed);
}
}  // namespace

BlockPtr BlockCache::Get(uint64_t file_id, uint64_t off) {
  if (shards_.empty()) return nullptr;
  shard& s = *shards_[ShardOf(file_id, off)];
  const uint64_t h = keyHash(file_id, off);
  const int ti = ThreadSlot();
  if (ti < 0) return getLocked(s, file_id, off, h);

  readerSlot& rs = readers_[ti];
  BlockPtr out;
  if (const Block* p = protect(s, rs, h, file_id, off)) {
    markReferenced(p->ref_);
    // The cache's own reference lives until no slot names the block.
    out = p->shared_from_this();
  }
  rs.blk.store(nullptr, std::memory_order_release);
  rs.tab.store(nullptr, std::memory_order_release);
  addOwned(out != nullptr ? rs.hits : rs.misses);
  return out;
}

const BlockCache::table* BlockCache::nameTable(const shard& s, readerSlot& rs, const table* t) {
  for (;;) {
    rs.tab.store(t, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const table* now = s.tab.load(std::memory_order_acquire);
    if (now == t) return t;
    t = now;
  }
}

void BlockCache::Prefetch(uint64_t file_id, uint64_t off) {
  if (shards_.empty()) return;
  const int ti = ThreadSlot();
  if (ti < 0) return;
  shard& s = *shards_[ShardOf(file_id, off)];
  const uint64_t h = keyHash(file_id, off);
  readerSlot& rs = readers_[ti];
  // Named as a lookup names it: a reclaim that replaced it meanwhile keeps
  // it until the slot is cleared.
  const table* t = nameTable(s, rs, s.tab.load(std::memory_order_acquire));
  __builtin_prefetch(&t->b[h & t->mask]);
  rs.tab.store(nullptr, std::memory_order_release);
}

const Block* BlockCache::protect(shard& s, readerSlot& rs, uint64_t h, uint64_t file_id, uint64_t off) const {
  // A hazard-pointer protocol: name the table, then the block, in the
  // thread's slot, and check that the shard still links them. A reclaim
  // unlinks before it reads the slots, so either this check sees the
  // unlink (and the lookup looks again) or the reclaim sees the name (and
  // keeps the item). A reader stalled here holds back only what it names,
  // never the shard's other evictions.
  const table* t = s.tab.load(std::memory_order_acquire);
  for (;;) {
    t = nameTable(s, rs, t);
    bool replaced = false;
    for (size_t i = h & t->mask, n = 0; n <= t->mask;) {
      const uint64_t bh = t->b[i].hash.load(std::memory_order_acquire);
      if (bh == 0) return nullptr;
      const Block* p = bh == h ? t->b[i].blk.load(std::memory_order_acquire) : nullptr;
      if (p == nullptr) {
        i = (i + 1) & t->mask;
        ++n;
        continue;
      }
      prefetchIndex(t->b[i].indexAt.load(std::memory_order_relaxed));
      rs.blk.store(p, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      // Linked in the shard's current table after the slot names it: safe
      // to look into from here on.
      const table* now = s.tab.load(std::memory_order_acquire);
      if (now != t) {
        // Replaced meanwhile: look again in the new table.
        t = now;
        replaced = true;
        break;
      }
      // Changed meanwhile: read the bucket again.
      if (t->b[i].blk.load(std::memory_order_acquire) != p) continue;
      if (p->hasKey(file_id, off)) return p;
      i = (i + 1) & t->mask;
      ++n;
    }
    if (!replaced) return nullptr;
  }
}

BlockPtr BlockCache::getLocked(shard& s, uint64_t file_id, uint64_t off, uint64_t h) {
  std::lock_guard lock(s.mu);
  const Block* b = s.owned->find(h, file_id, off);
  if (b == nullptr) {
    ++s.misses;
    return nullptr;
  }
  markReferenced(b->ref_);
  ++s.hits;
  return b->shared_from_this();
}

void BlockCache::insert(shard& s, uint64_t h, const Block* b) {
  table* t = s.owned.get();
  // Keep at least a quarter of the buckets empty: probe chains stay short
  // and every chain ends.
  if ((t->filled + 1) * 4 > (t->mask + 1) * 3) {
    const size_t live = s.ring.size() + 1;
    const size_t cap = std::max(kMinTable, std::bit_ceil(live * 2));
    auto fresh = std::make_unique<table>(cap);
    for (const shard::cached& c : s.ring) {
      const uint64_t ch = c.hash;
      size_t i = ch & fresh->mask;
      while (fresh->b[i].hash.load(std::memory_order_relaxed) != 0) i = (i + 1) & fresh->mask;
      fresh->b[i].blk.store(c.val.get(), std::memory_order_relaxed);
      fresh->b[i].indexAt.store(indexHint(*c.val), std::memory_order_relaxed);
      fresh->b[i].hash.store(ch, std::memory_order_relaxed);
      ++fresh->filled;
    }
    // Published whole: the release store orders every bucket written above.
    s.tab.store(fresh.get(), std::memory_order_release);
    std::unique_ptr<table> old = std::move(s.owned);
    s.owned = std::move(fresh);
    retire(s, nullptr, std::move(old));
    t = s.owned.get();
  }
  // The first free bucket of the chain: empty, or a tombstone.
  size_t i = h & t->mask;
  for (;; i = (i + 1) & t->mask) {
    if (t->b[i].hash.load(std::memory_order_relaxed) == 0) {
      ++t->filled;
      break;
    }
    if (t->b[i].blk.load(std::memory_order_relaxed) == nullptr) break;
  }
  t->b[i].blk.store(b, std::memory_order_release);
  t->b[i].indexAt.store(indexHint(*b), std::memory_order_relaxed);
  t->b[i].hash.store(h, std::memory_order_release);
}

void BlockCache::removeAt(shard& s, size_t i) {
  const Block* b = s.ring[i].val.get();
  table* t = s.owned.get();
  const uint64_t h = s.ring[i].hash;
  for (size_t j = h & t->mask;; j = (j + 1) & t->mask) {
    if (t->b[j].blk.load(std::memory_order_relaxed) == b) {
      t->b[j].blk.store(nullptr, std::memory_order_release);
      break;
    }
  }
  s.used -= s.ring[i].size;
  BlockPtr gone = std::move(s.ring[i].val);
  if (i + 1 != s.ring.size()) s.ring[i] = std::move(s.ring.back());
  s.ring.pop_back();
  retire(s, std::move(gone), nullptr);
}

void BlockCache::retire(shard& s, BlockPtr block, std::unique_ptr<table> tab) {
  s.retiredList.push_back({std::move(block), std::move(tab)});
}

void BlockCache::reclaim(shard& s, bool force, std::vector<retired>& dead) {
  std::vector<retired>& list = s.retiredList;
  if (list.empty() || (!force && list.size() - s.held < kReclaimBatch)) return;
  // Every item was unlinked before this fence: a lookup whose slot does not
  // name it now finds it gone when it checks.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const Block* blocks[kThreadSlots];
  const table* tables[kThreadSlots];
  size_t nb = 0, nt = 0;
  for (int i = 0; i < kThreadSlots; ++i) {
    if (const table* t = readers_[i].tab.load(std::memory_order_acquire)) tables[nt++] = t;
    if (const Block* b = readers_[i].blk.load(std::memory_order_acquire)) blocks[nb++] = b;
  }
  auto named = [&](const retired& r) {
    if (r.block != nullptr) return std::find(blocks, blocks + nb, r.block.get()) != blocks + nb;
    return std::find(tables, tables + nt, r.tab.get()) != tables + nt;
  };
  size_t kept = 0;
  for (retired& r : list) {
    if (!named(r)) {
      dead.push_back(std::move(r));
    } else {
      if (&list[kept] != &r) list[kept] = std::move(r);
      ++kept;
    }
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
  s.held = kept;
}

namespace {
constinit thread_local bool tlsDeadGone = false;

template <class T>
struct deadSlot {
  std::vector<T> dead;
  ~deadSlot() { tlsDeadGone = true; }
};

// Where a thread gathers the retired items it frees once it has let go of a
// shard's mutex (their destructors then run outside it); reused, so that a
// batch costs no allocation. Once the thread's storage is destroyed (a
// cache torn down by a later thread-local's or a static destructor) the
// caller's own vector serves instead.
template <class T>
std::vector<T>& deadScratch(std::vector<T>& own) {
  if (tlsDeadGone) return own;
  thread_local deadSlot<T> slot;
  return slot.dead;
}
}  // namespace

void BlockCache::freeDead(std::vector<retired>& dead) {
  // Freeing a block writes its record, whose lines readers and its maker
  // wrote last on other cores: claim them all first, so that the batch
  // waits for them together rather than one block after another.
  for (const retired& r : dead) {
    if (r.block != nullptr) prefetchRecord(r.block.get(), true);
  }
  dead.clear();
}

void BlockCache::keyBlock(uint64_t file_id, uint64_t off, BlockPtr& block) {
  if (block->claimKey(file_id, off)) return;
  // Cached under another key already: this key gets a copy of its own.
  block = std::make_shared<const Block>(std::string(block->Data));
  (void)block->claimKey(file_id, off);
}

void BlockCache::Put(uint64_t file_id, uint64_t off, BlockPtr block) {
  if (shards_.empty() || block == nullptr) return;
  keyBlock(file_id, off, block);
  shard& s = *shards_[ShardOf(file_id, off)];
  std::vector<retired> own;
  std::vector<retired>& dead = deadScratch(own);
  {
    std::lock_guard lock(s.mu);
    putLocked(s, file_id, off, keyHash(file_id, off), std::move(block), dead);
  }
  freeDead(dead);
}

bool BlockCache::TryPut(uint64_t file_id, uint64_t off, BlockPtr block) {
  if (shards_.empty() || block == nullptr) return false;
  keyBlock(file_id, off, block);
  shard& s = *shards_[ShardOf(file_id, off)];
  std::unique_lock lock(s.mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  std::vector<retired> own;
  std::vector<retired>& dead = deadScratch(own);
  putLocked(s, file_id, off, keyHash(file_id, off), std::move(block), dead);
  lock.unlock();
  freeDead(dead);
  return true;
}

void BlockCache::putLocked(shard& s, uint64_t file_id, uint64_t off, uint64_t h, BlockPtr block,
                           std::vector<retired>& dead) {
  const auto size = static_cast<int64_t>(block->Data.size());
  // Start loading what this insertion is likely to touch, all before the
  // first is needed: the key's bucket, the ring's end, and the block at the
  // hand with its bucket (the first to examine for eviction).
  const table* t = s.owned.get();
  __builtin_prefetch(&t->b[h & t->mask], 1);
  if (!s.ring.empty()) {
    __builtin_prefetch(s.ring.data() + s.ring.size(), 1);
    if (s.used + size > s.cap) {
      const size_t at = s.hand < s.ring.size() ? s.hand : 0;
      const shard::cached& c = s.ring[at];
      prefetchRecord(c.val.get(), false);
      __builtin_prefetch(&t->b[c.hash & t->mask], 1);
    }
  }
  if (const Block* b = s.owned->find(h, file_id, off)) {
    b->ref_.store(true, std::memory_order_relaxed);
    return;
  }
  block->ref_.store(false, std::memory_order_relaxed);
  insert(s, h, block.get());
  s.ring.push_back({std::move(block), size, h});
  s.used += size;

  const size_t added = s.ring.size() - 1;
  const Block* const addedBlock = s.ring[added].val.get();
  int chances = kSecondChances;
  while (s.used > s.cap) {
    // A single entry larger than the budget stays cached.
    if (s.ring.size() < 2) break;
    if (s.hand >= s.ring.size()) s.hand = 0;
    const Block* b = s.ring[s.hand].val.get();
    // The entry examined next should this one stay (referenced).
    const shard::cached& next = s.ring[s.hand + 1 < s.ring.size() ? s.hand + 1 : 0];
    prefetchRecord(next.val.get(), false);
    __builtin_prefetch(&s.owned->b[next.hash & s.owned->mask], 1);
    if (b == addedBlock) {
      ++s.hand;
      continue;
    }
    if (chances > 0 && b->ref_.load(std::memory_order_relaxed)) {
      b->ref_.store(false, std::memory_order_relaxed);
      ++s.hand;
      --chances;
    } else {
      // The last entry moves into this slot and is examined next.
      removeAt(s, s.hand);
    }
  }
  reclaim(s, false, dead);
}

void BlockCache::EvictFile(uint64_t file_id) {
  std::vector<retired> own;
  std::vector<retired>& dead = deadScratch(own);
  for (auto& sp : shards_) {
    shard& s = *sp;
    std::unique_lock lock(s.mu);
    for (size_t i = 0; i < s.ring.size();) {
      if (s.ring[i].val->keyFile_.load(std::memory_order_relaxed) == file_id) {
        removeAt(s, i);  // the moved last entry is examined next
      } else {
        ++i;
      }
    }
    if (s.hand >= s.ring.size()) s.hand = 0;
    // A deleted file's blocks are not kept waiting for the next batch.
    reclaim(s, true, dead);
    lock.unlock();
    freeDead(dead);
  }
}

BlockCacheStats BlockCache::Stats() const {
  BlockCacheStats st;
  for (const auto& sp : shards_) {
    std::lock_guard lock(sp->mu);
    st.Hits += sp->hits;
    st.Misses += sp->misses;
    st.Entries += static_cast<int>(sp->ring.size());
    st.Bytes += sp->used;
  }
  if (readers_ != nullptr) {
    for (int i = 0; i < kThreadSlots; ++i) {
      st.Hits += readers_[i].hits.load(std::memory_order_relaxed);
      st.Misses += readers_[i].misses.load(std::memory_order_relaxed);
    }
  }
  return st;
}

size_t BlockCache::RetiredForTest() const {
  size_t n = 0;
  for (const auto& sp : shards_) {
    std::lock_guard lock(sp->mu);
    n += sp->retiredList.size();
  }
  return n;
}

std::shared_ptr<const void> BlockCache::StallLookupForTest(uint64_t file_id, uint64_t off) {
  const int ti = ThreadSlot();
  if (shards_.empty() || ti < 0) return nullptr;
  readerSlot& rs = readers_[ti];
  (void)protect(*shards_[ShardOf(file_id, off)], rs, keyHash(file_id, off), file_id, off);
  return std::shared_ptr<const void>(&rs, [](const void* p) {
    auto* r = static_cast<readerSlot*>(const_cast<void*>(p));
    r->blk.store(nullptr, std::memory_order_release);
    r->tab.store(nullptr, std::memory_order_release);
  });
}

std::unique_lock<std::mutex> BlockCache::HoldShardForTest(uint64_t file_id, uint64_t off) {
  return std::unique_lock(shards_[ShardOf(file_id, off)]->mu);
}

}  // namespace orbelkv::cache
