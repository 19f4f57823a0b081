#include "orbelkv/internal/cache/block_memory.h"

#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orbelkv/internal/cache/block_cache.h"

namespace orbelkv::cache {
namespace {

TEST(BlockMemory, BuffersUpToTheLimitComeFromTheRegion) {
  struct sizeCase {
    size_t n;
    bool pooled;
  };
  for (const sizeCase& c : {sizeCase{1, true}, sizeCase{blockmem::kStep, true}, sizeCase{5000, true},
                            sizeCase{blockmem::kMaxPooled, true}, sizeCase{blockmem::kMaxPooled + 1, false},
                            sizeCase{1 << 20, false}}) {
    void* p = blockmem::Allocate(c.n);
    EXPECT_EQ(blockmem::Pooled(p), c.pooled) << c.n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << c.n;
    std::memset(p, 0x5a, c.n);  // all of it is writable
    blockmem::Free(p, c.n);
  }
}

TEST(BlockMemory, AFreedBufferServesTheNextOfItsSize) {
  void* a = blockmem::Allocate(4500);
  blockmem::Free(a, 4500);
  // Of the same steps: the freed buffer, nothing carved.
  const size_t carved = blockmem::CarvedBytes();
  void* b = blockmem::Allocate(4100);
  EXPECT_EQ(b, a);
  EXPECT_EQ(blockmem::CarvedBytes(), carved);
  // Of other steps: another buffer.
  void* c = blockmem::Allocate(9000);
  EXPECT_NE(c, a);
  blockmem::Free(b, 4100);
  blockmem::Free(c, 9000);
}

// The buffers of blocks are pooled, and a block buffer freed by one thread
// serves another thread's next one once it leaves that thread's spares.
TEST(BlockMemory, BlockBuffersComeFromTheRegion) {
  BlockBuffer buf = Block::NewBuffer(4000);
  EXPECT_TRUE(blockmem::Pooled(buf.data()));
  EXPECT_GE(buf.capacity(), 4000u);
  BlockPtr b = Block::Lazy(std::move(buf), 4000);
  EXPECT_TRUE(blockmem::Pooled(b->Data.data()));
}

// Threads allocate and free buffers of many sizes at once, each freeing
// some of another's: no two live buffers overlap, and each keeps its bytes.
TEST(BlockMemory, ThreadsNeverShareALiveBuffer) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  struct held {
    char* p;
    size_t n;
    char fill;
  };
  std::vector<std::vector<held>> handoff(kThreads);
  std::vector<std::mutex> mus(kThreads);
  std::atomic<int> bad{0};
  auto check = [&](const held& h) {
    for (size_t i = 0; i < h.n; ++i) {
      if (h.p[i] != h.fill) {
        bad.fetch_add(1);
        return;
      }
    }
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<held> mine;
      for (int r = 0; r < kRounds; ++r) {
        const size_t n = 1 + rng() % (blockmem::kMaxPooled + 4096);
        const char fill = static_cast<char>(t * 31 + r);
        auto* p = static_cast<char*>(blockmem::Allocate(n));
        std::memset(p, fill, n);
        mine.push_back({p, n, fill});
        if (mine.size() > 16) {
          // Pass the oldest to the next thread, which frees it.
          const held h = mine.front();
          mine.erase(mine.begin());
          std::lock_guard lock(mus[(t + 1) % kThreads]);
          handoff[(t + 1) % kThreads].push_back(h);
        }
        std::vector<held> given;
        {
          std::lock_guard lock(mus[t]);
          given.swap(handoff[t]);
        }
        for (const held& h : given) {
          check(h);
          blockmem::Free(h.p, h.n);
        }
      }
      for (const held& h : mine) {
        check(h);
        blockmem::Free(h.p, h.n);
      }
    });
  }
  for (std::thread& t : ts) t.join();
  for (int t = 0; t < kThreads; ++t) {
    for (const held& h : handoff[t]) {
      check(h);
      blockmem::Free(h.p, h.n);
    }
  }
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace orbelkv::cache
