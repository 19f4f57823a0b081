#include "orbelkv/internal/cache/block_cache.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <mutex>

#include "base/hash.h"

namespace orbelkv::cache {

namespace {

struct blockKey {
  uint64_t fileID;
  uint64_t off;
  bool operator==(const blockKey&) const = default;
};

struct blockKeyHash {
  size_t operator()(const blockKey& k) const {
    uint64_t h = k.fileID * base::kFnv1a64Prime ^ k.off;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

// A cached block as the map holds it: a hit reads the value where the
// lookup found its key.
struct slot {
  BlockPtr val;
  int64_t size = 0;
  uint32_t pos = 0;  // index of the key in the shard's clock ring
  bool ref = false;  // referenced since the hand last passed
};

}  // namespace

// On cache lines of its own, so that lookups in different shards never
// share one.
struct alignas(64) BlockCache::shard {
  std::mutex mu;  // leaf lock; guards every field below
  int64_t cap = 0;
  int64_t used = 0;
  absl::flat_hash_map<blockKey, slot, blockKeyHash> m;
  std::vector<blockKey> ring;  // clock order
  size_t hand = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;

  // Drops the entry at ring position i; the last one moves into its place.
  void removeAt(size_t i) {
    auto it = m.find(ring[i]);
    used -= it->second.size;
    m.erase(it);
    if (i + 1 != ring.size()) {
      ring[i] = ring.back();
      m.find(ring[i])->second.pos = static_cast<uint32_t>(i);
    }
    ring.pop_back();
  }
};

KeyIndex::KeyIndex(const std::vector<uint64_t>& prefixes, const std::vector<int32_t>& offsets)
    : n_(prefixes.size()), words_(n_ + (n_ + 1) / 2) {
  std::copy(prefixes.begin(), prefixes.end(), words_.begin());
  for (size_t i = 0; i < n_; ++i) {
    words_[n_ + i / 2] |= uint64_t{static_cast<uint32_t>(offsets[i])} << (32 * (i & 1));
  }
}

BlockCache::BlockCache(int64_t size) {
  if (size <= 0) return;
  const int64_t per = std::max<int64_t>(size / kNumShards, 1);
  shards_.reserve(kNumShards);
  for (int i = 0; i < kNumShards; ++i) {
    auto s = std::make_unique<shard>();
    s->cap = per;
    shards_.push_back(std::move(s));
  }
  mask_ = kNumShards - 1;
}

BlockCache::~BlockCache() = default;

std::unique_ptr<BlockCache> NewBlockCache(int64_t size) { return std::make_unique<BlockCache>(size); }

uint64_t BlockCache::ShardOf(uint64_t file_id, uint64_t off) const {
  const uint64_t h = (file_id * base::kFnv1a64Prime) ^ off;
  return ((h >> 33) ^ h) & mask_;
}

int64_t BlockCache::ShardCapacity() const { return shards_.empty() ? 0 : shards_[0]->cap; }

BlockPtr BlockCache::Get(uint64_t file_id, uint64_t off) {
  if (shards_.empty()) return nullptr;
  shard& s = *shards_[ShardOf(file_id, off)];
  std::lock_guard lock(s.mu);
  auto it = s.m.find(blockKey{file_id, off});
  if (it == s.m.end()) {
    ++s.misses;
    return nullptr;
  }
  it->second.ref = true;
  ++s.hits;
  return it->second.val;
}

void BlockCache::Put(uint64_t file_id, uint64_t off, BlockPtr block) {
  if (shards_.empty() || block == nullptr) return;
  shard& s = *shards_[ShardOf(file_id, off)];
  const blockKey key{file_id, off};
  const auto size = static_cast<int64_t>(block->Data.size());
  std::lock_guard lock(s.mu);
  auto [it, added] = s.m.try_emplace(key);
  if (!added) {
    it->second.ref = true;
    return;
  }
  it->second.val = std::move(block);
  it->second.size = size;
  it->second.pos = static_cast<uint32_t>(s.ring.size());
  s.ring.push_back(key);
  s.used += size;

  int chances = kSecondChances;
  while (s.used > s.cap) {
    // A single entry larger than the budget stays cached.
    if (s.ring.size() < 2) break;
    if (s.hand >= s.ring.size()) s.hand = 0;
    const blockKey k = s.ring[s.hand];
    if (k == key) {
      ++s.hand;
      continue;
    }
    slot& e = s.m.find(k)->second;
    if (chances > 0 && e.ref) {
      e.ref = false;
      ++s.hand;
      --chances;
    } else {
      // The last entry moves into this slot and is examined next.
      s.removeAt(s.hand);
    }
  }
}

void BlockCache::EvictFile(uint64_t file_id) {
  for (auto& sp : shards_) {
    shard& s = *sp;
    std::lock_guard lock(s.mu);
    for (size_t i = 0; i < s.ring.size();) {
      if (s.ring[i].fileID == file_id) {
        s.removeAt(i);  // the moved last entry is examined next
      } else {
        ++i;
      }
    }
    if (s.hand >= s.ring.size()) s.hand = 0;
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
  return st;
}

}  // namespace orbelkv::cache
