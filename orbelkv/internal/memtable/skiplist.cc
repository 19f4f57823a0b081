#include "orbelkv/internal/memtable/skiplist.h"

#include <cstring>
#include <new>

#include "base/error.h"

namespace orbelkv::memtable {

namespace {

constexpr uint64_t kSeedHi = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kSeedLo = 0xBF58476D1CE4E5B9ull;

// Internal order of two nodes.
inline int cmpNodes(const keyCmp& cmp, const node* a, const node* b) { return cmpKey(cmp, a, target(b)); }

uint32_t checkedLen(size_t n, const char* what) {
  // The store refuses keys and values of 4 GiB or more before they get here.
  if (n > UINT32_MAX) base::Panic(std::string("orbelkv: memtable ") + what + " of 4 GiB or more");
  return static_cast<uint32_t>(n);
}

}  // namespace

uint64_t pcg::next() {
  // state = state * mul + inc, 128-bit.
  constexpr unsigned __int128 kMul =
      (static_cast<unsigned __int128>(2549297995355413924ull) << 64) | 4865540595714422341ull;
  constexpr unsigned __int128 kInc =
      (static_cast<unsigned __int128>(6364136223846793005ull) << 64) | 1442695040888963407ull;
  unsigned __int128 s = (static_cast<unsigned __int128>(hi_) << 64) | lo_;
  s = s * kMul + kInc;
  uint64_t hi = static_cast<uint64_t>(s >> 64);
  const uint64_t lo = static_cast<uint64_t>(s);
  hi_ = hi;
  lo_ = lo;
  // DXSM: double xorshift multiply.
  constexpr uint64_t kCheapMul = 0xda942042e4dd58b5ull;
  hi ^= hi >> 32;
  hi *= kCheapMul;
  hi ^= hi >> 48;
  hi *= (lo | 1);
  return hi;
}

skiplist::skiplist(int maxLevel, double p, Arena* arena)
    : maxLevel_(maxLevel >= 1 && maxLevel <= kMaxHeight ? maxLevel : kMaxHeight),
      p_(p > 0 && p < 1 ? p : 0.25),
      threshold_(p_ * 9007199254740992.0),  // 2^53
      rng_(kSeedHi, kSeedLo),
      ownArena_(arena == nullptr ? std::make_unique<Arena>() : nullptr),
      arena_(arena == nullptr ? ownArena_.get() : arena) {
  for (int l = 0; l < kMaxHeight; ++l) new (headStorage_ + (kMaxHeight - 1 - l) * sizeof(link)) link{nullptr, 0};
  head_ = new (headStorage_ + node::towerBytes(kMaxHeight)) node{0, 0, 0, 0, 0, static_cast<uint8_t>(maxLevel_)};
}

int skiplist::randomHeight() {
  int h = 1;
  while (h < maxLevel_ && static_cast<double>(rng_.next() & ((uint64_t{1} << 53) - 1)) < threshold_) ++h;
  return h;
}

node* skiplist::newNode(int height, std::string_view key, std::string_view value, uint64_t seq, int64_t ttl,
                        uint8_t flags) {
  const uint32_t klen = checkedLen(key.size(), "key");
  const uint32_t vlen = checkedLen(value.size(), "value");
  const size_t towerBytes = node::towerBytes(height);
  // Most entries never expire: the expiry takes room only when there is one.
  if (ttl != 0) {
    flags |= format::kFlagTTL;
  } else {
    flags &= static_cast<uint8_t>(~format::kFlagTTL);
  }
  const size_t ttlBytes = ttl != 0 ? sizeof ttl : 0;
  char* mem = arena_->Allocate(towerBytes + sizeof(node) + klen + vlen + ttlBytes);
  for (int l = 0; l < height; ++l) new (mem + (height - 1 - l) * sizeof(link)) link{nullptr, 0};
  node* n = new (mem + towerBytes) node{keyPrefix(key), seq, klen, vlen, flags, static_cast<uint8_t>(height)};
  char* p = mem + towerBytes + sizeof(node);
  if (klen > 0) std::memcpy(p, key.data(), klen);
  if (vlen > 0) std::memcpy(p + klen, value.data(), vlen);
  if (ttlBytes > 0) std::memcpy(p + klen + vlen, &ttl, sizeof ttl);
  return n;
}

bool skiplist::linkLocked(const keyCmp& cmp, node** preds, const target& t, std::string_view value,
                          int64_t ttl, uint8_t flags) {
  node* found = preds[0]->nextRelaxed(0);
  if (found != nullptr && cmpKey(cmp, found, t) == 0) {
    // Same key and sequence: a fresh node takes the old one's place at every
    // level; readers on the old node still see it unchanged and walk on.
    const int h = found->height;
    node* n = newNode(h, t.key, value, t.seq, ttl, flags);
    for (int l = 0; l < h; ++l) n->initNext(l, found->nextRelaxed(l), found->nextPrefixLocked(l));
    for (int l = 0; l < h; ++l) preds[l]->setNext(l, n, n->prefix);
    return false;
  }
  const int h = randomHeight();
  const int cur = height_.load(std::memory_order_relaxed);
  if (h > cur) {
    for (int l = cur; l < h; ++l) preds[l] = head_;
    // A reader that sees the new height before the links finds null (or the
    // new node) at the head on the new levels, and simply moves down.
    height_.store(h, std::memory_order_relaxed);
  }
  node* n = newNode(h, t.key, value, t.seq, ttl, flags);
  for (int l = 0; l < h; ++l) {
    n->initNext(l, preds[l]->nextRelaxed(l), preds[l]->nextPrefixLocked(l));
    preds[l]->setNext(l, n, n->prefix);
  }
  return true;
}

void skiplist::countLocked(const insertStats& st, uint64_t minSeq, uint64_t maxSeq) {
  // Single writer under mu_: plain load and store, no read-modify-write.
  if (st.entries != 0) {
    entries_.store(entries_.load(std::memory_order_relaxed) + st.entries, std::memory_order_relaxed);
    bytes_.store(bytes_.load(std::memory_order_relaxed) + st.bytes, std::memory_order_relaxed);
  }
  if (maxSeq > maxSeq_.load(std::memory_order_relaxed)) maxSeq_.store(maxSeq, std::memory_order_relaxed);
  if (minSeq < minSeq_.load(std::memory_order_relaxed)) minSeq_.store(minSeq, std::memory_order_relaxed);
}

insertStats skiplist::insert(const keyCmp& cmp, std::string_view key, uint64_t seq, std::string_view value,
                             int64_t ttl, uint8_t flags) {
  const target t(key, seq);
  // Walk the path once without the lock: the walk is mostly cache misses,
  // and the locked walk below then finds the nodes in cache, so the lock is
  // held for a fraction of the time. (The lock-free path cannot be reused
  // as is: a concurrent replacement may unlink one of its nodes.)
  node* succ;
  findLast(cmp, t, &succ);
  std::lock_guard<std::mutex> lock(mu_);
  node* preds[kMaxHeight];
  findPredsLocked(cmp, t, preds, false);
  insertStats st;
  if (linkLocked(cmp, preds, t, value, ttl, flags)) {
    st.entries = 1;
    st.bytes = static_cast<int64_t>(key.size() + value.size() + 64);
  }
  countLocked(st, seq, seq);
  return st;
}

insertStats skiplist::insertBatch(const keyCmp& cmp, std::span<const format::Record> records,
                                  std::span<const uint32_t> idx) {
  std::lock_guard<std::mutex> lock(mu_);
  node* preds[kMaxHeight];
  for (node*& p : preds) p = head_;
  insertStats st;
  uint64_t minSeq = UINT64_MAX, maxSeq = 0;
  for (uint32_t i : idx) {
    const format::Record& r = records[i];
    const target t(r.Key, r.Seq);
    // The records come sorted, so the previous record's predecessors lie
    // before this one's target too.
    findPredsLocked(cmp, t, preds, true);
    uint8_t flags = 0;
    if (r.Tombstone) flags |= format::kFlagTombstone;
    if (r.TTL != 0) flags |= format::kFlagTTL;
    if (r.SingleDelete) flags |= format::kFlagSingleDelete;
    if (linkLocked(cmp, preds, t, r.Value, r.TTL, flags)) {
      ++st.entries;
      st.bytes += static_cast<int64_t>(r.Key.size() + r.Value.size() + 64);
    }
    if (r.Seq > maxSeq) maxSeq = r.Seq;
    if (r.Seq < minSeq) minSeq = r.Seq;
  }
  countLocked(st, minSeq, maxSeq);
  return st;
}

void skiplist::findPredsLocked(const keyCmp& cmp, const target& t, node** preds, bool resume) const {
  node* x = head_;
  const node* bigger = nullptr;  // a node known not to sort before the target
  for (int level = height_.load(std::memory_order_relaxed) - 1; level >= 0; --level) {
    if (resume) {
      node* prev = preds[level];
      if (prev != head_ && (x == head_ || cmpNodes(cmp, x, prev) < 0)) x = prev;
    }
    node* nx;
    if (cmp.fn == nullptr) [[likely]] {
      // The link's copy of nx's prefix orders nx against the target without
      // touching nx, unless the prefixes are equal.
      while ((nx = x->nextRelaxed(level)) != nullptr && nx != bigger) {
        const uint64_t np = x->nextPrefixLocked(level);
        if (np > t.prefix || (np == t.prefix && cmpKey(cmp, nx, t) >= 0)) break;
        x = nx;
      }
    } else {
      while ((nx = x->nextRelaxed(level)) != nullptr && nx != bigger) {
        __builtin_prefetch(nx->nextRelaxed(level));
        if (cmpKey(cmp, nx, t) >= 0) break;
        x = nx;
      }
    }
    preds[level] = x;
    bigger = nx;
  }
}

node* skiplist::findLast(const keyCmp& cmp, const target& t, node** succ) const {
  node* x = head_;
  node* bigger = nullptr;
  for (int level = height_.load(std::memory_order_relaxed) - 1; level >= 0; --level) {
    node* nx;
    while ((nx = x->next(level)) != nullptr && nx != bigger) {
      // The next node at this level is wanted when nx is passed; start
      // fetching it while nx is compared.
      __builtin_prefetch(nx->nextRelaxed(level));
      if (cmpKey(cmp, nx, t) >= 0) break;
      x = nx;
    }
    bigger = nx;
  }
  // Not x->next(0) again: a node inserted since may sort before t.
  *succ = bigger;
  return x;
}

node* skiplist::findGreaterOrEqual(const keyCmp& cmp, std::string_view key, uint64_t seq) const {
  node* succ;
  findLast(cmp, target(key, seq), &succ);
  return succ;
}

node* skiplist::findLessThan(const keyCmp& cmp, std::string_view key, uint64_t seq) const {
  node* succ;
  node* x = findLast(cmp, target(key, seq), &succ);
  return x == head_ ? nullptr : x;
}

node* skiplist::last() const {
  node* x = head_;
  int level = height_.load(std::memory_order_relaxed) - 1;
  while (true) {
    if (node* nx = x->next(level)) {
      x = nx;
    } else if (level == 0) {
      return x == head_ ? nullptr : x;
    } else {
      --level;
    }
  }
}

}  // namespace orbelkv::memtable
