#include "orbelkv/internal/cache/block_cache.h"

#include <atomic>
#include <barrier>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orbelkv::cache {
namespace {

BlockPtr block(size_t n, char fill = 'b') { return std::make_shared<const Block>(std::string(n, fill)); }

// The first count offsets of file that fall into the given shard.
std::vector<uint64_t> offsetsInShard(const BlockCache& c, uint64_t file, uint64_t shard, int count) {
  std::vector<uint64_t> out;
  for (uint64_t off = 0; static_cast<int>(out.size()) < count; off += 1) {
    if (c.ShardOf(file, off) == shard) out.push_back(off);
  }
  return out;
}

TEST(BlockCache, DisabledCacheHoldsAndCountsNothing) {
  for (int64_t size : {int64_t{0}, int64_t{-1}}) {
    BlockCache c(size);
    EXPECT_FALSE(c.Enabled());
    c.Put(1, 0, block(10));
    EXPECT_EQ(c.Get(1, 0), nullptr);
    c.EvictFile(1);
    const BlockCacheStats st = c.Stats();
    EXPECT_EQ(st.Hits, 0u);
    EXPECT_EQ(st.Misses, 0u);
    EXPECT_EQ(st.Entries, 0);
    EXPECT_EQ(st.Bytes, 0);
  }
}

TEST(BlockCache, ShardBudgetsAndShardFunction) {
  const struct {
    int64_t size, perShard;
  } kCases[] = {{100, 6}, {10, 1}, {1, 1}, {16 << 20, 1 << 20}};
  for (const auto& c : kCases) {
    EXPECT_EQ(BlockCache(c.size).ShardCapacity(), c.perShard) << c.size;
  }
  BlockCache c(1 << 20);
  // h = (file * 0x100000001B3) ^ off; shard = ((h >> 33) ^ h) & 15.
  EXPECT_EQ(c.ShardOf(0, 5), 5u);
  EXPECT_EQ(c.ShardOf(1, 0), 3u);
  EXPECT_EQ(c.ShardOf(2, 0), 6u);
  std::set<uint64_t> seen;
  for (uint64_t off = 0; off < 64 * 4093; off += 4093) seen.insert(c.ShardOf(7, off));
  EXPECT_EQ(seen.size(), 16u);  // blocks of one file spread over every shard
}

TEST(BlockCache, TinyBudgetKeepsOneBlockPerShard) {
  BlockCache c(10);  // 1 byte per shard
  const auto offs = offsetsInShard(c, 1, 4, 3);
  c.Put(1, offs[0], block(100));
  EXPECT_NE(c.Get(1, offs[0]), nullptr);  // alone: stays although over budget
  c.Put(1, offs[1], block(100));
  EXPECT_EQ(c.Get(1, offs[0]), nullptr);  // referenced, but still the one to go
  EXPECT_NE(c.Get(1, offs[1]), nullptr);
  c.Put(1, offs[2], block(100));
  EXPECT_EQ(c.Get(1, offs[1]), nullptr);
  EXPECT_NE(c.Get(1, offs[2]), nullptr);
  EXPECT_EQ(c.Stats().Entries, 1);
}

TEST(BlockCache, HitMissAndDuplicatePut) {
  BlockCache c(1 << 20);
  auto first = block(10, 'x');
  c.Put(3, 0, first);
  c.Put(3, 0, block(10, 'y'));
  EXPECT_EQ(c.Get(3, 0), first);
  EXPECT_EQ(c.Get(3, 4096), nullptr);
  EXPECT_EQ(c.Get(4, 0), nullptr);
  const BlockCacheStats st = c.Stats();
  EXPECT_EQ(st.Hits, 1u);
  EXPECT_EQ(st.Misses, 2u);
  EXPECT_EQ(st.Entries, 1);
  EXPECT_EQ(st.Bytes, 10);
}

TEST(BlockCache, DuplicatePutMarksReferenced) {
  // 10 bytes per shard, blocks of 4: two fit, the third evicts.
  const struct {
    bool touchA;
    bool wantA, wantB;
  } kCases[] = {{false, false, true}, {true, true, false}};
  for (const auto& tc : kCases) {
    BlockCache c(160);
    const auto offs = offsetsInShard(c, 9, 2, 3);
    c.Put(9, offs[0], block(4));  // A
    c.Put(9, offs[1], block(4));  // B
    if (tc.touchA) c.Put(9, offs[0], block(4));
    c.Put(9, offs[2], block(4));  // C
    EXPECT_EQ(c.Get(9, offs[0]) != nullptr, tc.wantA) << tc.touchA;
    EXPECT_EQ(c.Get(9, offs[1]) != nullptr, tc.wantB) << tc.touchA;
    EXPECT_NE(c.Get(9, offs[2]), nullptr);
    EXPECT_EQ(c.Stats().Bytes, 8);
  }
}

TEST(BlockCache, UnreferencedBlocksGoFirst) {
  BlockCache c(16 * 5);  // 5 bytes per shard, blocks of 1
  const auto offs = offsetsInShard(c, 1, 0, 6);
  for (int i = 0; i < 5; ++i) c.Put(1, offs[i], block(1));
  for (int i : {0, 1, 3, 4}) ASSERT_NE(c.Get(1, offs[i]), nullptr);
  c.Put(1, offs[5], block(1));
  EXPECT_EQ(c.Get(1, offs[2]), nullptr);
  for (int i : {0, 1, 3, 4, 5}) EXPECT_NE(c.Get(1, offs[i]), nullptr) << i;
}

TEST(BlockCache, SecondChanceBudgetIsBounded) {
  constexpr int kHeld = 40;
  BlockCache c(16 * kHeld);  // 40 one-byte blocks per shard
  const auto offs = offsetsInShard(c, 2, 11, kHeld + 1);
  for (int i = 0; i < kHeld; ++i) c.Put(2, offs[i], block(1));
  for (int i = 0; i < kHeld; ++i) ASSERT_NE(c.Get(2, offs[i]), nullptr);
  c.Put(2, offs[kHeld], block(1));
  // The first 32 referenced blocks used up the second chances; the next one
  // is evicted although referenced.
  for (int i = 0; i <= kHeld; ++i) {
    EXPECT_EQ(c.Get(2, offs[i]) != nullptr, i != BlockCache::kSecondChances) << i;
  }
  EXPECT_EQ(c.Stats().Entries, kHeld);
}

// A cache can be torn down after the thread's own storage: a table closed
// by a static destructor, once the main thread's thread-locals are gone. A
// thread-local made before the cache's scratch is destroyed after it, so
// its destructor evicts then.
TEST(BlockCache, EvictsAfterTheThreadsStorageIsDestroyed) {
  BlockCache c(1 << 20);
  struct evictAtExit {
    BlockCache* cache = nullptr;
    ~evictAtExit() {
      if (cache == nullptr) return;
      cache->Put(2, 0, block(10));
      cache->EvictFile(2);
    }
  };
  std::thread t([&] {
    thread_local evictAtExit last;
    last.cache = &c;
    c.Put(1, 0, block(10));
    c.EvictFile(1);  // the thread's scratch comes to life after `last`
  });
  t.join();
  EXPECT_EQ(c.Get(1, 0), nullptr);
  EXPECT_EQ(c.Get(2, 0), nullptr);
  EXPECT_EQ(c.Stats().Entries, 0);
}

TEST(BlockCache, EvictFileDropsOnlyThatFile) {
  BlockCache c(1 << 20);
  for (uint64_t off = 0; off < 64 * 4093; off += 4093) {
    c.Put(1, off, block(8));
    c.Put(2, off, block(8));
  }
  ASSERT_EQ(c.Stats().Entries, 128);
  c.EvictFile(1);
  for (uint64_t off = 0; off < 64 * 4093; off += 4093) {
    EXPECT_EQ(c.Get(1, off), nullptr);
    EXPECT_NE(c.Get(2, off), nullptr);
  }
  EXPECT_EQ(c.Stats().Entries, 64);
  EXPECT_EQ(c.Stats().Bytes, 64 * 8);
  // Still a working cache afterwards.
  c.Put(1, 0, block(8));
  EXPECT_NE(c.Get(1, 0), nullptr);
}

TEST(BlockCache, HeldBlockOutlivesEviction) {
  BlockCache c(16);
  c.Put(5, 0, block(3, 'q'));
  BlockPtr held = c.Get(5, 0);
  c.EvictFile(5);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->Data, "qqq");
}

TEST(Block, OffsetsArePublishedOnce) {
  Block b("data");
  EXPECT_EQ(b.Offsets(), nullptr);
  auto offs = std::make_shared<const std::vector<int32_t>>(std::vector<int32_t>{0, 7, 19});
  b.SetOffsets(offs);
  EXPECT_EQ(b.Offsets(), offs);  // shared, not copied
  b.SetOffsets(std::make_shared<const std::vector<int32_t>>(std::vector<int32_t>{0, 7, 19}));
  EXPECT_EQ(b.Offsets(), offs);  // the first publication stays
}

TEST(BlockCache, ConcurrentUse) {
  BlockCache c(16 * 256);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const uint64_t file = i % 5, off = (i * 7 + t) % 64 * 4093;
        if (BlockPtr b = c.Get(file, off)) {
          if (b->Data.size() != 16 || b->Data[0] != static_cast<char>('a' + file)) ++bad;
          // Another thread may be publishing at this moment: its offsets show
          // once it is done, so null is a valid answer here, wrong ones are not.
          if (b->Offsets() == nullptr) {
            b->SetOffsets(std::make_shared<const std::vector<int32_t>>(std::vector<int32_t>{0, 16}));
          }
          const auto offs = b->Offsets();
          if (offs != nullptr && (offs->size() != 2 || (*offs)[1] != 16)) ++bad;
        } else {
          c.Put(file, off, block(16, static_cast<char>('a' + file)));
        }
        if (i % 500 == 499) c.EvictFile(t);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  const BlockCacheStats st = c.Stats();
  EXPECT_EQ(st.Hits + st.Misses, 8000u);
  EXPECT_LE(st.Bytes, 16 * 256);
}

TEST(BlockCache, BlockCachedUnderAnotherKeyIsCopied) {
  BlockCache c(1 << 20);
  BlockPtr b = block(12, 'k');
  c.Put(1, 0, b);
  c.Put(2, 64, b);
  EXPECT_EQ(c.Get(1, 0), b);
  BlockPtr other = c.Get(2, 64);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, b);
  EXPECT_EQ(other->Data, b->Data);
  // Evicting one key leaves the other.
  c.EvictFile(1);
  EXPECT_EQ(c.Get(1, 0), nullptr);
  EXPECT_EQ(c.Get(2, 64), other);
}

TEST(BlockCache, EvictedBlocksAreFreedOnceNoLookupRuns) {
  BlockCache c(16 * 64);  // 64 bytes per shard
  std::vector<std::weak_ptr<const Block>> gone;
  for (uint64_t off = 0; off < 2000; ++off) {
    BlockPtr b = block(16);
    gone.push_back(b);
    c.Put(3, off * 4096, std::move(b));
    (void)c.Get(3, off * 4096);
  }
  // Evictions beyond the budget free what no lookup holds, in batches.
  EXPECT_LE(c.Stats().Bytes, 16 * 64);
  EXPECT_LT(c.RetiredForTest(), 16u * 33);
  c.EvictFile(3);
  EXPECT_EQ(c.RetiredForTest(), 0u);
  for (const auto& w : gone) EXPECT_TRUE(w.expired());
}

// A lookup stalled where it names the block it found (its thread
// descheduled there) keeps that block from being freed, and only that one:
// every other eviction is freed in its batch meanwhile.
TEST(BlockCache, StalledLookupHoldsBackOnlyItsBlock) {
  BlockCache c(16 * 64);  // 64 bytes per shard
  BlockPtr named = block(16, 'n');
  const std::weak_ptr<const Block> namedGone = named;
  c.Put(9, 0, std::move(named));
  std::shared_ptr<const void> stalled = c.StallLookupForTest(9, 0);
  ASSERT_NE(stalled, nullptr);
  std::vector<std::weak_ptr<const Block>> gone;
  for (uint64_t off = 0; off < 2000; ++off) {
    BlockPtr b = block(16);
    gone.push_back(b);
    c.Put(3, off * 4096, std::move(b));
  }
  c.EvictFile(9);
  // Evicted, yet kept for the stalled lookup (asked from another thread:
  // this one's slot names the block).
  std::thread([&] { EXPECT_EQ(c.Get(9, 0), nullptr); }).join();
  EXPECT_FALSE(namedGone.expired());
  EXPECT_LT(c.RetiredForTest(), 16u * 33);
  stalled.reset();
  c.EvictFile(3);
  EXPECT_EQ(c.RetiredForTest(), 0u);
  EXPECT_TRUE(namedGone.expired());
  for (const auto& w : gone) EXPECT_TRUE(w.expired());
}

TEST(Block, KeyIndexBuiltWithTheBlock) {
  const std::string payload = "0123456789abc";  // 13 bytes: the index starts at 16
  const std::vector<uint64_t> prefixes = {5, 9, 0xFFFFFFFFFFFFFFFFull};
  const std::vector<int32_t> offsets = {0, 4, 11};
  BlockPtr b = Block::WithKeyIndex(payload, prefixes, offsets);
  EXPECT_EQ(b->Data, payload);
  const KeyIndex* ki = b->KeyIndexView();
  ASSERT_NE(ki, nullptr);
  ASSERT_EQ(ki->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ki->prefixes()[i], prefixes[i]);
    EXPECT_EQ(ki->offset(i), offsets[i]);
  }
  // A built-in index is never built again.
  EXPECT_FALSE(b->ClaimKeyIndex());
  EXPECT_EQ(b->KeyIndexView()->size(), 3u);
  // Without entries there is nothing to build: a plain block.
  BlockPtr plain = Block::WithKeyIndex("xy", {}, {});
  EXPECT_EQ(plain->Data, "xy");
  EXPECT_EQ(plain->KeyIndexView(), nullptr);
}

// A lazily indexed block: one claimant among racing threads lays the index
// out (in the room after the payload when it fits, else in words of its
// own); the others see no index or the whole published one.
TEST(Block, KeyIndexBuiltOnDemandExactlyOnce) {
  const std::string payload = "0123456789abc";
  const std::vector<uint64_t> prefixes = {5, 9, 0xFFFFFFFFFFFFFFFFull};
  const std::vector<int32_t> offsets = {0, 4, 11};
  for (size_t room : {size_t{0}, Block::KeyIndexRoom(13, 3), size_t{2000}}) {
    SCOPED_TRACE(room);
    BlockBuffer buf = Block::NewBuffer(13 + room);
    std::memcpy(buf.data(), payload.data(), payload.size());
    BlockPtr b = Block::Lazy(std::move(buf), payload.size());
    EXPECT_EQ(b->Data, payload);
    EXPECT_EQ(b->KeyIndexView(), nullptr);
    std::atomic<int> claims{0}, torn{0};
    std::atomic<bool> go{false};
    {
      std::vector<std::jthread> ts;
      for (int t = 0; t < 8; ++t) {
        ts.emplace_back([&] {
          while (!go.load()) {
          }
          if (b->ClaimKeyIndex()) {
            ++claims;
            b->PublishKeyIndex(prefixes, offsets);
          }
          for (int n = 0; n < 1000; ++n) {
            const KeyIndex* ki = b->KeyIndexView();
            if (ki == nullptr) continue;
            bool whole = ki->size() == 3;
            for (size_t i = 0; whole && i < 3; ++i) whole = ki->prefixes()[i] == prefixes[i] && ki->offset(i) == offsets[i];
            if (!whole) ++torn;
          }
        });
      }
      go.store(true);
    }
    EXPECT_EQ(claims.load(), 1);
    EXPECT_EQ(torn.load(), 0);
    ASSERT_NE(b->KeyIndexView(), nullptr);
    EXPECT_EQ(b->Data, payload);
    EXPECT_FALSE(b->ClaimKeyIndex());
  }
}

// A block made in place with its key index built at once, as the first
// lookup that finds a lazily indexed block cached builds it.
BlockPtr withIndex(BlockBuffer buf, size_t payloadLen, std::span<const uint64_t> prefixes,
                   std::span<const int32_t> offsets) {
  BlockPtr b = Block::Lazy(std::move(buf), payloadLen);
  if (!prefixes.empty() && b->ClaimKeyIndex()) b->PublishKeyIndex(prefixes, offsets);
  return b;
}

// A block made in place: its payload is not copied, its index follows it
// (in words of its own when it does not fit the room left).
TEST(Block, BufferMadeInPlaceKeepsPayloadAndIndex) {
  const std::vector<uint64_t> prefixes = {5, 9, 0xFFFFFFFFFFFFFFFFull};
  const std::vector<int32_t> offsets = {0, 4, 11};
  for (size_t room : {size_t{0}, size_t{3}, Block::KeyIndexRoom(13, 3), size_t{200}}) {
    SCOPED_TRACE(room);
    BlockBuffer buf = Block::NewBuffer(13 + room);
    std::memcpy(buf.data(), "0123456789abc", 13);
    const char* const at = buf.data();
    BlockPtr b = withIndex(std::move(buf), 13, prefixes, offsets);
    EXPECT_EQ(b->Data, "0123456789abc");
    if (room >= Block::KeyIndexRoom(13, 3) && 13 + room >= 16) {
      EXPECT_EQ(b->Data.data(), at);
    }
    const KeyIndex* ki = b->KeyIndexView();
    ASSERT_NE(ki, nullptr);
    ASSERT_EQ(ki->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(ki->prefixes()[i], prefixes[i]);
      EXPECT_EQ(ki->offset(i), offsets[i]);
    }
  }
  BlockPtr plain = withIndex(BlockBuffer("xyz and room"), 3, {}, {});
  EXPECT_EQ(plain->Data, "xyz");
  EXPECT_EQ(plain->KeyIndexView(), nullptr);
}

// A thread that makes blocks gets the buffers of its freed blocks back;
// another thread's blocks are not handed to it.
TEST(Block, FreedBuffersServeTheThreadsNextBlocks) {
  BlockBuffer first = Block::NewBuffer(4000);
  const char* const at = first.data();
  BlockPtr b = Block::Lazy(std::move(first), 4000);
  b.reset();
  BlockBuffer again = Block::NewBuffer(3000);
  EXPECT_EQ(again.data(), at);
  EXPECT_EQ(again.size(), 3000u);
  // Too small a spare is not used for a larger block.
  b = Block::Lazy(std::move(again), 3000);
  b.reset();
  BlockBuffer larger = Block::NewBuffer(8000);
  EXPECT_EQ(larger.size(), 8000u);
  // A block freed on another thread goes to that thread's spares.
  BlockPtr other = Block::Lazy(Block::NewBuffer(4000), 4000);
  const char* const otherAt = other->Data.data();
  const char* reused = nullptr;
  std::thread([&] {
    (void)Block::NewBuffer(1);
    other.reset();
    reused = Block::NewBuffer(4000).data();
  }).join();
  EXPECT_EQ(reused, otherAt);
}

// A block freed on another thread leaves that thread its record (block and
// reference counts, one allocation) as well as its buffer: the thread's
// next block lives where the freed one did.
TEST(Block, FreedRecordsServeTheThreadsNextBlocks) {
  BlockPtr made = Block::Lazy(Block::NewBuffer(2000), 2000);
  const Block* const record = made.get();
  const Block* next = nullptr;
  std::thread([&] {
    (void)Block::NewBuffer(1);  // a thread that makes blocks
    made.reset();
    BlockPtr b = Block::Lazy(Block::NewBuffer(2000), 2000);
    next = b.get();
  }).join();
  EXPECT_EQ(next, record);
}

// TryPut caches as Put does when the shard is free, and leaves the block out
// (a later lookup misses) when another thread holds the shard.
TEST(BlockCache, TryPutGivesUpOnABusyShard) {
  BlockCache c(1 << 20);
  EXPECT_TRUE(c.TryPut(1, 0, block(10, 'a')));
  ASSERT_NE(c.Get(1, 0), nullptr);
  EXPECT_EQ(c.Get(1, 0)->Data, std::string(10, 'a'));
  {
    std::unique_lock held = c.HoldShardForTest(1, 4096);
    bool cached = true;
    std::thread([&] { cached = c.TryPut(1, 4096, block(10, 'b')); }).join();
    EXPECT_FALSE(cached);
  }
  EXPECT_EQ(c.Get(1, 4096), nullptr);
  EXPECT_TRUE(c.TryPut(1, 4096, block(10, 'b')));
  ASSERT_NE(c.Get(1, 4096), nullptr);
  // A key cached already keeps its first block.
  EXPECT_TRUE(c.TryPut(1, 0, block(10, 'c')));
  EXPECT_EQ(c.Get(1, 0)->Data, std::string(10, 'a'));
  EXPECT_EQ(c.Stats().Entries, 2);
  // A disabled cache takes nothing.
  BlockCache off(0);
  EXPECT_FALSE(off.TryPut(1, 0, block(10)));
}

// Readers that miss make blocks (from their spares: buffers and records
// that other threads' evictions freed) and offer them with TryPut or Put,
// some all reading the same few blocks, others spread out, while the cache
// evicts on every insertion and whole files go: every block found is the
// one cached under its key, with its own key index, whole.
TEST(BlockCache, MissingReadersOfferBlocksWhileEvictionsRun) {
  constexpr int kThreads = 8, kRounds = 4000;
  BlockCache c(16 * 6 * 700);  // about six blocks per shard
  auto payload = [](uint64_t file, uint64_t off) {
    std::string s = std::to_string(file) + ":" + std::to_string(off) + ":";
    s.resize(600 + off % 97, static_cast<char>('a' + (file + off) % 26));
    return s;
  };
  auto make = [&](uint64_t file, uint64_t off) {
    const std::string p = payload(file, off);
    BlockBuffer buf = Block::NewBuffer(p.size() + Block::KeyIndexRoom(p.size(), 2));
    std::memcpy(buf.data(), p.data(), p.size());
    const std::vector<uint64_t> prefixes = {file, off};
    const std::vector<int32_t> offsets = {0, static_cast<int32_t>(off % 600)};
    return withIndex(std::move(buf), p.size(), prefixes, offsets);
  };
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint64_t x = static_cast<uint64_t>(t) * 0x9E3779B97F4A7C15ull + 1;
      for (int i = 0; i < kRounds; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Half the threads share eight blocks; the others read 2,048.
        const uint64_t file = t % 2 == 0 ? 1 : 1 + x % 4;
        const uint64_t off = (t % 2 == 0 ? (x >> 8) % 8 : (x >> 8) % 512) * 4096;
        BlockPtr b = c.Get(file, off);
        if (b == nullptr) {
          b = make(file, off);
          if (i % 3 == 0) {
            c.Put(file, off, b);
          } else {
            (void)c.TryPut(file, off, b);
          }
        }
        const KeyIndex* ki = b->KeyIndexView();
        if (b->Data != payload(file, off) || ki == nullptr || ki->size() != 2 || ki->prefixes()[0] != file ||
            ki->prefixes()[1] != off || ki->offset(1) != static_cast<int32_t>(off % 600)) {
          ++bad;
        }
        if (t == 1 && i % 500 == 499) c.EvictFile(1 + x % 4);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(c.Stats().Bytes, 16 * 6 * 700);
  c.EvictFile(1);
  c.EvictFile(2);
  c.EvictFile(3);
  c.EvictFile(4);
  EXPECT_EQ(c.RetiredForTest(), 0u);
  EXPECT_EQ(c.Stats().Entries, 0);
}

// Lookups without the lock race insertions, clock evictions, table growth
// and whole-file evictions: every block found is the one cached under the
// key asked for, whole. More threads than thread slots run at once, so
// lookups under the shard lock mix with lock-free ones.
TEST(BlockCache, LookupsRaceEvictionsAndTableGrowth) {
  constexpr int kThreads = kThreadSlots + 8;
  constexpr int kRounds = 300;
  BlockCache c(16 * 40 * 24);  // about 40 blocks of 24 bytes per shard
  auto content = [](uint64_t file, uint64_t off) {
    std::string s = std::to_string(file) + "/" + std::to_string(off) + "/";
    s.resize(24, '.');
    return s;
  };
  std::atomic<int> bad{0};
  std::barrier allAlive(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      allAlive.arrive_and_wait();  // every thread holds its slot (or none) now
      uint64_t x = static_cast<uint64_t>(t) * 0x9E3779B97F4A7C15ull + 1;
      for (int i = 0; i < kRounds; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const uint64_t file = x % 4, off = (x >> 8) % 256 * 4096;
        if (BlockPtr b = c.Get(file, off)) {
          if (b->Data != content(file, off)) ++bad;
        } else {
          c.Put(file, off, std::make_shared<const Block>(content(file, off)));
        }
        if (t % 16 == 0 && i % 100 == 99) c.EvictFile(x % 4);
      }
      allAlive.arrive_and_wait();  // no thread ends (and frees its slot) early
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  const BlockCacheStats st = c.Stats();
  EXPECT_EQ(st.Hits + st.Misses, uint64_t{kThreads} * kRounds);
  EXPECT_LE(st.Bytes, 16 * 40 * 24);
}

// Prefetches (a scan asking for the next block's bucket) name the shard's
// table as lookups do while other threads grow and replace the tables: no
// replaced table is read after it is freed (the sanitizers would show it),
// nothing is counted, and nothing stays named once they are done.
TEST(BlockCache, PrefetchesRaceTableGrowthAndHoldNothing) {
  constexpr int kPrefetchers = 4, kWriters = 2, kBlocks = 4000;
  BlockCache c(16 * 100 * 16);  // about 100 blocks of 16 bytes per shard
  // Named here before the tables grow: each of them is replaced later.
  c.Prefetch(5, 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kPrefetchers; ++t) {
    threads.emplace_back([&, t] {
      uint64_t off = static_cast<uint64_t>(t);
      while (!done.load(std::memory_order_relaxed)) {
        c.Prefetch(5, (off++ % kBlocks) * 4096);
        c.Prefetch(6, (off % kBlocks) * 4096);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t off = 0; off < kBlocks; ++off) c.Put(5 + w, off * 4096, block(16));
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[kPrefetchers + w].join();
  done.store(true);
  for (int t = 0; t < kPrefetchers; ++t) threads[t].join();
  const BlockCacheStats st = c.Stats();
  EXPECT_EQ(st.Hits + st.Misses, 0u);
  EXPECT_GT(st.Entries, 0);
  c.EvictFile(5);
  c.EvictFile(6);
  EXPECT_EQ(c.RetiredForTest(), 0u);
  EXPECT_EQ(c.Stats().Entries, 0);
}

// The same few blocks read over and over while another thread caches and
// evicts them again and again: a block is freed only after every lookup
// that could have found it has taken its reference (under the sanitizers a
// premature free shows as a use after free).
TEST(BlockCache, HotBlocksReadWhileEvicted) {
  constexpr int kReaders = 4, kLookups = 100000;
  BlockCache c(1 << 20);
  auto content = [](uint64_t off) { return std::string(32, static_cast<char>('a' + off % 26)); };
  std::atomic<int> readersLeft{kReaders};
  std::atomic<int> bad{0};
  std::thread writer([&] {
    while (readersLeft.load() > 0) {
      for (uint64_t off = 0; off < 4; ++off) c.Put(1, off, std::make_shared<const Block>(content(off)));
      c.EvictFile(1);
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < kLookups; ++i) {
        const uint64_t off = static_cast<uint64_t>(i + t) % 4;
        if (BlockPtr b = c.Get(1, off); b != nullptr && b->Data != content(off)) ++bad;
      }
      readersLeft.fetch_sub(1);
    });
  }
  for (auto& th : readers) th.join();
  writer.join();
  EXPECT_EQ(bad.load(), 0);
  // With no lookup running, an eviction frees everything retired.
  c.EvictFile(1);
  EXPECT_EQ(c.RetiredForTest(), 0u);
}

}  // namespace
}  // namespace orbelkv::cache
