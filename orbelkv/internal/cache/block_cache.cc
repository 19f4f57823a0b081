#include "orbelkv/internal/cache/block_cache.h"

#include <algorithm>
#include <mutex>

#include "base/hash.h"

namespace orbelkv::cache {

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

size_t BlockCache::blockKeyHash::operator()(const blockKey& k) const {
  uint64_t h = k.fileID * base::kFnv1a64Prime ^ k.off;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(h ^ (h >> 32));
}

uint64_t BlockCache::ShardOf(uint64_t file_id, uint64_t off) const {
  const uint64_t h = (file_id * base::kFnv1a64Prime) ^ off;
  return ((h >> 33) ^ h) & mask_;
}

int64_t BlockCache::ShardCapacity() const { return shards_.empty() ? 0 : shards_[0]->cap; }

BlockPtr BlockCache::Get(uint64_t file_id, uint64_t off) {
  if (shards_.empty()) return nullptr;
  shard& s = *shards_[ShardOf(file_id, off)];
  std::shared_lock lock(s.mu);
  auto it = s.m.find(blockKey{file_id, off});
  if (it == s.m.end()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  clockEntry* e = it->second;
  // Only store when clear: a hot block's flag stays in a shared cache line.
  if (!e->ref.load(std::memory_order_relaxed)) e->ref.store(true, std::memory_order_relaxed);
  hits_.fetch_add(1, std::memory_order_relaxed);
  return e->val;
}

void BlockCache::removeAt(shard& s, size_t i) {
  std::unique_ptr<clockEntry> victim = std::move(s.ring[i]);
  if (i + 1 != s.ring.size()) s.ring[i] = std::move(s.ring.back());
  s.ring.pop_back();
  s.m.erase(victim->key);
  s.used -= victim->size;
}

void BlockCache::Put(uint64_t file_id, uint64_t off, BlockPtr block) {
  if (shards_.empty() || block == nullptr) return;
  shard& s = *shards_[ShardOf(file_id, off)];
  std::unique_lock lock(s.mu);
  const blockKey key{file_id, off};
  if (auto it = s.m.find(key); it != s.m.end()) {
    it->second->ref.store(true, std::memory_order_relaxed);
    return;
  }
  auto entry = std::make_unique<clockEntry>();
  entry->key = key;
  entry->size = static_cast<int64_t>(block->Data.size());
  entry->val = std::move(block);
  clockEntry* added = entry.get();
  s.m.emplace(key, added);
  s.ring.push_back(std::move(entry));
  s.used += added->size;

  int chances = kSecondChances;
  while (s.used > s.cap) {
    // A single entry larger than the budget stays cached.
    if (s.ring.size() < 2) break;
    if (s.hand >= s.ring.size()) s.hand = 0;
    clockEntry* e = s.ring[s.hand].get();
    if (e == added) {
      ++s.hand;
    } else if (chances > 0 && e->ref.load(std::memory_order_relaxed)) {
      e->ref.store(false, std::memory_order_relaxed);
      ++s.hand;
      --chances;
    } else {
      // The last entry moves into this slot and is examined next.
      removeAt(s, s.hand);
    }
  }
}

void BlockCache::EvictFile(uint64_t file_id) {
  for (auto& sp : shards_) {
    shard& s = *sp;
    std::unique_lock lock(s.mu);
    for (size_t i = 0; i < s.ring.size();) {
      if (s.ring[i]->key.fileID == file_id) {
        removeAt(s, i);  // the moved last entry is examined next
      } else {
        ++i;
      }
    }
    if (s.hand >= s.ring.size()) s.hand = 0;
  }
}

BlockCacheStats BlockCache::Stats() const {
  BlockCacheStats st;
  st.Hits = hits_.load(std::memory_order_relaxed);
  st.Misses = misses_.load(std::memory_order_relaxed);
  for (const auto& sp : shards_) {
    std::shared_lock lock(sp->mu);
    st.Entries += static_cast<int>(sp->ring.size());
    st.Bytes += sp->used;
  }
  return st;
}

}  // namespace orbelkv::cache
