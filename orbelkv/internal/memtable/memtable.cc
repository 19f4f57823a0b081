/*
 * Hashes each user key and takes from that one hash both the shard that holds the key and the
 * filter bits that stand for it. Writers set the filter bits before they insert, and reads test
 * them before they search the shard, so most of the work for an absent key can be skipped. Batches
 * follow the same path but sort the records of each shard first and hand them over in one call.
 * The totals walk the shards one by one without a common lock, so under concurrent writes they can
 * mix different moments.
 */
#include "orbelkv/internal/memtable/memtable.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <vector>

#include "orbelkv/internal/format/format.h"

namespace orbelkv::memtable {

// A bit set over 65,536 words: four bits of one word per key hash.
struct Memtable::memFilter {
  // Bits are added and never cleared, so a match can be a false positive that the skip list search
  // must settle.
  std::atomic<uint64_t> words[kFilterWords];
};

namespace {

// Folds the upper half onto the lower and keeps four bits, which needs kShards to be a power of
// two. For h = 0x500000003 the low bits give 3 ^ 5 = 6, shard 6.
inline int shardFromHash(uint64_t h) { return static_cast<int>((h ^ (h >> 32)) & (kShards - 1)); }
// The top 16 bits give 0 to 65535, exactly the range of kFilterWords; the shift and that constant
// must change together.
inline size_t filterWord(uint64_t h) { return static_cast<size_t>(h >> 48); }
// Four six-bit fields from the low 24 bits each name a bit. Fields may coincide: h = 0x1041 has
// fields 1, 1, 1 and 0, so the mask is just 0x3.
inline uint64_t filterMask(uint64_t h) {
  return (uint64_t{1} << (h & 63)) | (uint64_t{1} << ((h >> 6) & 63)) | (uint64_t{1} << ((h >> 12) & 63)) |
         (uint64_t{1} << ((h >> 18) & 63));
}

// Per-thread index lists of PutBatch, one per shard; capacity is kept
// between batches.
struct batchScratch {
  std::array<std::vector<uint32_t>, kShards> lists;
};

batchScratch& scratch() {
  thread_local batchScratch s;
  return s;
}

}  // namespace

std::shared_ptr<Memtable> Memtable::New(Comparator cmp, int maxLevel, double probability) {
  return std::shared_ptr<Memtable>(new Memtable(std::move(cmp), maxLevel, probability, false));
}

std::shared_ptr<Memtable> Memtable::NewOverlay(Comparator cmp) {
  return std::shared_ptr<Memtable>(new Memtable(std::move(cmp), kDefaultMaxLevel, kDefaultProbability, true));
}

// cmp_ points at userCmp_ inside this same object, and the shards point at arena_, so the memtable
// must stay at one address.
Memtable::Memtable(Comparator cmp, int maxLevel, double probability, bool noFilter)
    : userCmp_(std::move(cmp)), cmp_{userCmp_ ? &userCmp_ : nullptr}, noFilter_(noFilter) {
  for (auto& s : shards_) s = std::make_unique<skiplist>(maxLevel, probability, &arena_);
}

// Placement new starts the atomics' lifetime in mapped memory, so deleteFilter must pair a
// destructor call with munmap instead of using delete.
Memtable::memFilter* Memtable::newFilter() {
  void* p = ::mmap(nullptr, sizeof(memFilter), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return new (p) memFilter();
}

void Memtable::deleteFilter(memFilter* f) {
  if (f == nullptr) return;
  f->~memFilter();
  (void)::munmap(f, sizeof(memFilter));
}

Memtable::~Memtable() { deleteFilter(filter_.load(std::memory_order_acquire)); }

Memtable::memFilter* Memtable::filterForInsert() {
  memFilter* f = filter_.load(std::memory_order_acquire);
  if (f != nullptr) return f;
  memFilter* fresh = newFilter();  // zeroed
  // Racing writers may each map a filter, but one exchange succeeds. On failure f receives the
  // winner's pointer, which is returned once the spare is unmapped.
  if (filter_.compare_exchange_strong(f, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return fresh;
  }
  deleteFilter(fresh);  // another writer created it first
  return f;
}

void Memtable::Put(std::string_view userKey, std::string_view value, uint64_t seq, int64_t ttl,
                   bool tombstone, bool singleDelete) {
  uint8_t flags = 0;
  if (tombstone) flags |= kFlagTombstone;
  if (singleDelete) flags |= kFlagSingleDelete;
  if (ttl != 0) flags |= kFlagTTL;
  const uint64_t h = format::BloomHash(userKey);
  // The bits go in before the entry; in the other order a read in between could be told that a key
  // already in its shard is absent.
  if (!noFilter_) {
    std::atomic<uint64_t>& w = filterForInsert()->words[filterWord(h)];
    const uint64_t mask = filterMask(h);
    // Loading first avoids a write to a shared cache line when the bits are already set, as when a
    // key is overwritten.
    if ((w.load(std::memory_order_relaxed) & mask) != mask) w.fetch_or(mask, std::memory_order_relaxed);
  }
  shards_[shardFromHash(h)]->insert(cmp_, userKey, seq, value, ttl, flags);
}

void Memtable::PrefetchForInsert(std::span<const format::Record> records) const {
  const memFilter* f = noFilter_ ? nullptr : filter_.load(std::memory_order_acquire);
  size_t bytes = 0;
  for (const format::Record& r : records) {
    if (f != nullptr) __builtin_prefetch(&f->words[filterWord(format::BloomHash(r.Key))], 1, 3);
    // A node: its tower (about two links), header, key and value.
    bytes += 64 + r.Key.size() + r.Value.size();
  }
  // The nodes go one after another into the shared arena, from its next
  // free byte on (unless another writer comes first).
  if (const char* p = arena_.Next()) {
    // At most 32 lines of 64 bytes are fetched. Two records with 16-byte keys and 100-byte values
    // count 360 bytes, so six lines.
    bytes = std::min<size_t>(bytes, 2048);
    for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off, 1, 3);
  }
}

void Memtable::PutBatch(std::span<const format::Record> records) {
  if (records.empty()) return;
  batchScratch& sc = scratch();
  memFilter* f = noFilter_ ? nullptr : filterForInsert();
  for (size_t i = 0; i < records.size(); ++i) {
    const uint64_t h = format::BloomHash(records[i].Key);
    if (f != nullptr) {
      std::atomic<uint64_t>& w = f->words[filterWord(h)];
      const uint64_t mask = filterMask(h);
      if ((w.load(std::memory_order_relaxed) & mask) != mask) w.fetch_or(mask, std::memory_order_relaxed);
    }
    sc.lists[shardFromHash(h)].push_back(static_cast<uint32_t>(i));
  }
  for (int s = 0; s < kShards; ++s) {
    std::vector<uint32_t>& idx = sc.lists[s];
    if (idx.empty()) continue;
    if (idx.size() > 1) {
      // std::sort is not stable, so the index breaks ties and keeps records of equal key and
      // sequence in batch order, the later one last.
      std::sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
        const format::Record& ra = records[a];
        const format::Record& rb = records[b];
        if (int c = cmp_(ra.Key, rb.Key); c != 0) return c < 0;
        if (ra.Seq != rb.Seq) return ra.Seq > rb.Seq;
        return a < b;
      });
    }
    shards_[s]->insertBatch(cmp_, records, idx);
    // The list outlives this call, and indices left in it would be applied to the thread's next
    // batch.
    idx.clear();
  }
}

Lookup Memtable::Get(std::string_view userKey, uint64_t seqBound, int64_t now) const {
  return GetHashed(userKey, format::BloomHash(userKey), seqBound, now);
}

Lookup Memtable::GetHashed(std::string_view userKey, uint64_t hash, uint64_t seqBound, int64_t now) const {
  if (!noFilter_) {
    const memFilter* f = filter_.load(std::memory_order_acquire);
    // No filter yet means that no insert has got as far as its shard.
    if (f == nullptr) return {};
    const uint64_t mask = filterMask(hash);
    if ((f->words[filterWord(hash)].load(std::memory_order_relaxed) & mask) != mask) return {};
  }
  // Sequences descend within a key, so this lands on the newest version within the bound: with
  // versions 9, 5 and 2 and a bound of 6, on 5. Without such a version it lands on a later key or
  // on null, which the next check rejects.
  const node* n = shard(shardFromHash(hash)).findGreaterOrEqual(cmp_, userKey, seqBound);
  if (n == nullptr || cmp_(n->userKey(), userKey) != 0) return {};
  if ((n->flags & kFlagTombstone) != 0 || format::Expired(n->ttl(), now)) {
    return {.Seq = n->seq, .Found = true, .Deleted = true};
  }
  return {.Value = n->value(), .Seq = n->seq, .Found = true};
}

int64_t Memtable::ApproxSize() const {
  int64_t n = 0;
  for (const auto& s : shards_) n += s->approxSize();
  return n;
}

int64_t Memtable::NumEntries() const {
  int64_t n = 0;
  for (const auto& s : shards_) n += s->numEntries();
  return n;
}

uint64_t Memtable::MaxSeq() const {
  uint64_t m = 0;
  for (const auto& s : shards_) m = std::max(m, s->maxSeq());
  return m;
}

uint64_t Memtable::MinSeq() const {
  uint64_t m = UINT64_MAX;
  for (const auto& s : shards_) m = std::min(m, s->minSeq());
  return m;
}

size_t Memtable::MemoryUsage() const { return arena_.MemoryUsage(); }

// shared_from_this needs an owning shared_ptr, which New and NewOverlay provide.
Iterator Memtable::NewIterator() const { return Iterator(shared_from_this()); }

}  // namespace orbelkv::memtable
