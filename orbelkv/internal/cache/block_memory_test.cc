#include "orbelkv/internal/cache/block_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orbelkv/internal/cache/block_cache.h"
#include "orbelkv/internal/warmblocks/warm_blocks.h"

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

// A 2 MiB page of the region that the carving reaches for the first time
// takes a kept warm block: the buffers carved there hold the block's bytes
// (never zeroed), are readable and writable, and the block's old address is
// gone.
TEST(BlockMemory, ANewPageOfTheRegionTakesAKeptBlock) {
  constexpr size_t kPage = warmblocks::kBlockBytes;
  // A block as a retired memtable leaves it.
  void* m = ::mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  const auto start = reinterpret_cast<uintptr_t>(m);
  char* block = reinterpret_cast<char*>((start + kPage - 1) & ~(kPage - 1));
  if (block > m) ::munmap(m, static_cast<size_t>(block - static_cast<char*>(m)));
  ::munmap(block + kPage, start + 2 * kPage - reinterpret_cast<uintptr_t>(block + kPage));
  std::memset(block, 'w', kPage);
  while (char* p = warmblocks::Take()) ::munmap(p, kPage);
  warmblocks::Give(block);

  // Carve 1 KiB buffers until one lies in a page not carved before.
  std::vector<char*> held;
  const size_t firstNew = (blockmem::CarvedBytes() + kPage - 1) / kPage * kPage;
  char* inNew = nullptr;
  while (inNew == nullptr) {
    auto* p = static_cast<char*>(blockmem::Allocate(blockmem::kStep));
    ASSERT_TRUE(blockmem::Pooled(p));
    held.push_back(p);
    if (blockmem::CarvedBytes() > firstNew) inNew = p;
  }
  EXPECT_EQ(warmblocks::Count(), 0u);
  // The buffer is wholly in the new page: carving at 1 KiB steps meets the
  // page's start.
  for (size_t i = 0; i < blockmem::kStep; ++i) ASSERT_EQ(inNew[i], 'w') << i;
  std::memset(inNew, 'x', blockmem::kStep);
  EXPECT_EQ(inNew[blockmem::kStep - 1], 'x');
  unsigned char v;
  EXPECT_EQ(::mincore(block, 4096, &v), -1);
  EXPECT_EQ(errno, ENOMEM);
  for (char* p : held) blockmem::Free(p, blockmem::kStep);
}

// With no block kept, a new page faults in as before.
TEST(BlockMemory, ANewPageWithNoKeptBlockIsFresh) {
  constexpr size_t kPage = warmblocks::kBlockBytes;
  while (char* p = warmblocks::Take()) ::munmap(p, kPage);
  std::vector<char*> held;
  const size_t firstNew = (blockmem::CarvedBytes() + kPage - 1) / kPage * kPage;
  char* inNew = nullptr;
  while (inNew == nullptr) {
    auto* p = static_cast<char*>(blockmem::Allocate(blockmem::kStep));
    held.push_back(p);
    if (blockmem::CarvedBytes() > firstNew) inNew = p;
  }
  for (size_t i = 0; i < blockmem::kStep; ++i) ASSERT_EQ(inNew[i], 0) << i;
  std::memset(inNew, 'y', blockmem::kStep);
  for (char* p : held) blockmem::Free(p, blockmem::kStep);
}

}  // namespace
}  // namespace orbelkv::cache
