#include "orbelkv/internal/memtable/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orbelkv/internal/cache/block_memory.h"
#include "orbelkv/internal/warmblocks/warm_blocks.h"

namespace orbelkv::memtable {
namespace {

// Retired arenas' full-size blocks are handed to new arenas on other
// threads: no two live arenas may ever share memory.
TEST(Arena, BlocksOfRetiredArenasAreReusedByOneArenaAtATime) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  constexpr size_t kChunk = 512;        // small enough to share a block (from the first, 4 KiB, on)
  constexpr size_t kChunks = 12800;     // 6.25 MiB: past the growing blocks into full-size ones
  const size_t liveBefore = Arena::LiveMappedBytes();
  std::vector<std::thread> threads;
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        Arena a;
        const char fill = static_cast<char>('a' + t * kRounds + round);
        std::vector<char*> chunks;
        for (size_t i = 0; i < kChunks; ++i) {
          char* p = a.Allocate(kChunk);
          std::memset(p, fill, kChunk);
          chunks.push_back(p);
          if (i % 512 == 0) std::this_thread::yield();
        }
        for (char* p : chunks) {
          for (size_t j = 0; j < kChunk; j += 127) {
            if (p[j] != fill) ++bad[t];
          }
        }
        EXPECT_GE(a.MemoryUsage(), kChunks * kChunk);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  // Every mapped block was counted back, and the pool stayed within its budget.
  EXPECT_EQ(Arena::LiveMappedBytes(), liveBefore);
  EXPECT_LE(Arena::PooledBytes(), Arena::kBudgetBytes);
}

// Blocks are mapped in ahead of the allocations: bytes written before a
// later allocation populated the pages after them stay as written, whatever
// the sizes (allocations of their own block, ones that cross the populated
// boundary, ones past it).
TEST(Arena, MemoryMappedInAheadKeepsWhatWasWritten) {
  Arena a;
  std::vector<std::pair<char*, size_t>> got;
  const size_t sizes[] = {8, 24, 200, 4000, 70 << 10, 130, 1 << 20, 16, 300 << 10, 56};
  for (int i = 0; i < 2000; ++i) {
    const size_t n = sizes[i % std::size(sizes)] + static_cast<size_t>(i % 7);
    char* p = a.Allocate(n);
    std::memset(p, static_cast<char>(i), n);
    got.emplace_back(p, n);
  }
  for (size_t i = 0; i < got.size(); ++i) {
    const auto [p, n] = got[i];
    for (size_t j = 0; j < n; j += n / 8 + 1) ASSERT_EQ(p[j], static_cast<char>(i)) << i << " at " << j;
    ASSERT_EQ(p[n - 1], static_cast<char>(i)) << i;
  }
}

// The shards of a memtable allocate from one arena at the same time: no two
// allocations overlap, and each keeps what its writer wrote, across small,
// growing and full-size blocks, the populated boundary, and values large
// enough for a block of their own.
TEST(Arena, ConcurrentAllocationsNeverOverlap) {
  constexpr int kThreads = 6;
  constexpr size_t kBytesPerThread = 3 << 20;  // 18 MiB in all: into full-size blocks
  const size_t sizes[] = {40, 176, 8, 1000, 3000, 176, 600 << 10, 176, 90 << 10, 24};
  const size_t liveBefore = Arena::LiveMappedBytes();
  {
    Arena a;
    std::vector<std::vector<std::pair<char*, size_t>>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        size_t total = 0;
        for (int i = 0; total < kBytesPerThread; ++i) {
          const size_t n = sizes[(i + t) % std::size(sizes)] + static_cast<size_t>(t);
          char* p = a.Allocate(n);
          std::memset(p, 'A' + t, n);
          got[t].emplace_back(p, n);
          total += n;
        }
      });
    }
    for (auto& th : threads) th.join();
    std::vector<std::pair<char*, size_t>> all;
    size_t total = 0;
    for (int t = 0; t < kThreads; ++t) {
      for (const auto& [p, n] : got[t]) {
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        for (size_t j = 0; j < n; j += n / 16 + 1) ASSERT_EQ(p[j], 'A' + t) << "thread " << t << " at " << j;
        ASSERT_EQ(p[n - 1], 'A' + t) << "thread " << t;
        all.emplace_back(p, n);
        total += n;
      }
    }
    std::sort(all.begin(), all.end());
    for (size_t i = 1; i < all.size(); ++i) {
      ASSERT_LE(all[i - 1].first + all[i - 1].second, all[i].first) << "allocations " << i - 1 << " and " << i;
    }
    EXPECT_GE(a.MemoryUsage(), total);
  }
  EXPECT_EQ(Arena::LiveMappedBytes(), liveBefore);
}

// A retired arena's mapped blocks are kept only up to one budget,
// counting the mapped blocks live arenas hold: the pool holds what the next
// memtable will take, and the rest goes back to the kernel.
TEST(Arena, PoolKeepsWhatTheNextArenaTakesWithinOneBudget) {
  constexpr size_t kBytes = 40 << 20;  // each arena: more than half a budget
  auto fill = [](Arena& a) {
    while (a.MemoryUsage() < kBytes) std::memset(a.Allocate(200), 1, 200);
  };
  const size_t liveBefore = Arena::LiveMappedBytes();
  {
    Arena active;
    fill(active);
    const size_t activeBytes = Arena::LiveMappedBytes() - liveBefore;
    ASSERT_GE(activeBytes, kBytes - (1 << 20));  // all but the first few small blocks
    {
      Arena retired;
      fill(retired);
      EXPECT_GE(Arena::LiveMappedBytes(), liveBefore + 2 * activeBytes - (1 << 20));
    }
    EXPECT_EQ(Arena::LiveMappedBytes(), liveBefore + activeBytes);
    EXPECT_GT(Arena::PooledBytes(), 0u);
    EXPECT_LE(Arena::PooledBytes() + Arena::LiveMappedBytes(), Arena::kBudgetBytes);
    // A new arena takes the pooled blocks first.
    const size_t pooled = Arena::PooledBytes();
    Arena next;
    fill(next);
    EXPECT_LT(Arena::PooledBytes(), pooled);
    EXPECT_LE(Arena::PooledBytes() + Arena::LiveMappedBytes(), Arena::kBudgetBytes + 2 * kBytes);
  }
  EXPECT_EQ(Arena::LiveMappedBytes(), liveBefore);
  EXPECT_LE(Arena::PooledBytes(), Arena::kBudgetBytes);
}

struct chunk {
  char* p;
  size_t n;
  char fill;
};

// Whether every chunk still holds its fill.
int damaged(const std::vector<chunk>& chunks) {
  int bad = 0;
  for (const chunk& c : chunks) {
    for (size_t j = 0; j < c.n; j += 97) bad += c.p[j] != c.fill;
    bad += c.p[c.n - 1] != c.fill;
  }
  return bad;
}

// Block buffers carved from new pages of their region take the retired
// arenas' full-size blocks; the next arena maps fresh ones and never
// touches the taken blocks.
TEST(Arena, BlocksTakenByTheBlockBuffersAreNeverReused) {
  constexpr size_t kChunk = 512;
  while (char* p = warmblocks::Take()) ::munmap(p, warmblocks::kBlockBytes);
  auto fillArena = [&](Arena& a, char fill, std::vector<chunk>* out) {
    while (a.MemoryUsage() < (12 << 20)) {
      char* p = a.Allocate(kChunk);
      std::memset(p, fill, kChunk);
      out->push_back({p, kChunk, fill});
    }
  };
  {
    Arena retired;
    std::vector<chunk> unused;
    fillArena(retired, 'r', &unused);
  }
  const size_t kept = warmblocks::Count();
  ASSERT_GE(kept, 4u);

  // Buffers over more new pages than there are kept blocks.
  std::vector<chunk> bufs;
  const size_t until = cache::blockmem::CarvedBytes() + (kept + 1) * warmblocks::kBlockBytes;
  while (cache::blockmem::CarvedBytes() < until) {
    constexpr size_t kBuf = 16 << 10;
    auto* p = static_cast<char*>(cache::blockmem::Allocate(kBuf));
    std::memset(p, 'b', kBuf);
    bufs.push_back({p, kBuf, 'b'});
  }
  EXPECT_EQ(warmblocks::Count(), 0u);

  Arena next;
  std::vector<chunk> chunks;
  fillArena(next, 'n', &chunks);
  EXPECT_EQ(damaged(chunks), 0);
  EXPECT_EQ(damaged(bufs), 0);
  for (const chunk& c : bufs) cache::blockmem::Free(c.p, c.n);
}

// Memtables retire and start on some threads while block buffers carve new
// pages on others: the keep's blocks change hands between them, and no two
// owners ever share memory.
TEST(Arena, ArenasAndBlockBuffersShareTheKeepSafely) {
  constexpr int kArenaThreads = 3;
  constexpr int kBufferThreads = 3;
  constexpr int kRounds = 4;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kArenaThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        Arena a;
        std::vector<chunk> chunks;
        const char fill = static_cast<char>('a' + t * kRounds + round);
        while (a.MemoryUsage() < (8 << 20)) {
          char* p = a.Allocate(1000);
          std::memset(p, fill, 1000);
          chunks.push_back({p, 1000, fill});
        }
        bad.fetch_add(damaged(chunks));
      }
    });
  }
  for (int t = 0; t < kBufferThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<chunk> bufs;
      const char fill = static_cast<char>('A' + t);
      size_t bytes = 0;
      for (int i = 0; bytes < (10 << 20); ++i) {
        const size_t n = 4096 + static_cast<size_t>(i % 16) * 3000;
        auto* p = static_cast<char*>(cache::blockmem::Allocate(n));
        std::memset(p, fill, n);
        bufs.push_back({p, n, fill});
        bytes += n;
        if (i % 64 == 0) std::this_thread::yield();
      }
      bad.fetch_add(damaged(bufs));
      for (const chunk& c : bufs) cache::blockmem::Free(c.p, c.n);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace orbelkv::memtable
