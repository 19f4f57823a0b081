#include "orbelkv/internal/cache/block_memory.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orbelkv/internal/cache/block_cache.h"
#include "orbelkv/internal/warmblocks/warm_blocks.h"
#include "test/testing.h"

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

constexpr size_t kPage = warmblocks::kBlockBytes;


// Whether the page after the one being carved is settled: the worker has
// nothing left to do until the carving reaches it.
bool settledAhead() { return blockmem::SettledBytes() >= blockmem::CarvedBytes() + kPage; }

void dropKeptBlocks() {
  while (char* p = warmblocks::Take()) ::munmap(p, kPage);
}

// A block as a retired memtable leaves it: aligned, faulted in, its bytes
// all fill.
char* warmBlock(char fill) {
  void* m = ::mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(m);
  char* block = reinterpret_cast<char*>((start + kPage - 1) & ~(kPage - 1));
  if (block > m) ::munmap(m, static_cast<size_t>(block - static_cast<char*>(m)));
  ::munmap(block + kPage, start + 2 * kPage - reinterpret_cast<uintptr_t>(block + kPage));
  std::memset(block, fill, kPage);
  return block;
}

// Buffers a test holds, freed at its end.
struct heldBuffers {
  std::vector<std::pair<char*, size_t>> bufs;
  heldBuffers() = default;
  heldBuffers(const heldBuffers&) = delete;
  heldBuffers& operator=(const heldBuffers&) = delete;
  ~heldBuffers() {
    for (const auto& [p, n] : bufs) blockmem::Free(p, n);
  }
};

// A buffer of n bytes newly carved from the region, and where (SIZE_MAX
// when the region is full). Buffers that free lists serve first are held
// too, as is the buffer itself.
std::pair<char*, size_t> carve(size_t n, heldBuffers& held) {
  const size_t bytes = (n + blockmem::kStep - 1) / blockmem::kStep * blockmem::kStep;
  for (;;) {
    const size_t before = blockmem::CarvedBytes();
    auto* p = static_cast<char*>(blockmem::Allocate(n));
    held.bufs.emplace_back(p, n);
    if (!blockmem::Pooled(p)) return {p, SIZE_MAX};
    if (blockmem::CarvedBytes() == before + bytes) return {p, before};
  }
}

// Whether all of the page at p is resident.
bool resident(const char* p) {
  std::vector<unsigned char> v(kPage / 4096);
  if (::mincore(const_cast<char*>(p), kPage, v.data()) != 0) return false;
  for (unsigned char b : v) {
    if ((b & 1) == 0) return false;
  }
  return true;
}

// The carving reaches a page only after that page was settled, and the
// region's worker settles the page after the one being carved, ahead of any
// allocation: faulted in (here, no warm block is kept), so that a reader
// never waits for the kernel to zero a fresh page.
TEST(BlockMemory, TheWorkerSettlesThePageAfterTheOneBeingCarved) {
  dropKeptBlocks();
  heldBuffers held;
  auto [first, at] = carve(blockmem::kStep, held);
  ASSERT_NE(at, SIZE_MAX);
  char* const base = first - at;
  EXPECT_EQ(qvtest::ProcessThreads(blockmem::kWorkerThreadName), 1u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(qvtest::Eventually(settledAhead)) << blockmem::SettledBytes() << " settled, " << blockmem::CarvedBytes()
                                          << " carved";
    // One page ahead, no more.
    const size_t settled = blockmem::SettledBytes();
    const size_t carved = blockmem::CarvedBytes();
    EXPECT_LT(settled, carved + 2 * kPage);
    EXPECT_EQ(settled % kPage, 0u);
    const size_t ahead = settled - kPage;
    EXPECT_TRUE(resident(base + ahead));
    // Into the page ahead: the worker settles the next one.
    while (blockmem::CarvedBytes() <= ahead) {
      auto [p, off] = carve(blockmem::kMaxPooled, held);
      ASSERT_NE(off, SIZE_MAX);
      EXPECT_LE(off + blockmem::kMaxPooled, settled);
      std::memset(p, 'c', blockmem::kMaxPooled);
    }
  }
}

// A 2 MiB page of the region that the carving reaches for the first time
// takes a kept warm block: the buffers carved there hold the block's bytes
// (never zeroed), are readable and writable, and the block's old address is
// gone.
TEST(BlockMemory, ANewPageOfTheRegionTakesAKeptBlock) {
  char* block = warmBlock('w');
  ASSERT_NE(block, nullptr);
  dropKeptBlocks();
  heldBuffers held;
  // The page ahead may be settled already: the block goes to the one after.
  (void)carve(blockmem::kStep, held);
  ASSERT_TRUE(qvtest::Eventually(settledAhead));
  const size_t next = blockmem::SettledBytes();
  warmblocks::Give(block);

  // Carve 1 KiB buffers until one lies in that page: carving at 1 KiB steps
  // meets the page's start.
  char* inNew = nullptr;
  while (inNew == nullptr) {
    auto [p, at] = carve(blockmem::kStep, held);
    ASSERT_NE(at, SIZE_MAX);
    if (at == next) inNew = p;
    ASSERT_LE(blockmem::CarvedBytes(), next + blockmem::kStep);
  }
  EXPECT_EQ(warmblocks::Count(), 0u);
  for (size_t i = 0; i < blockmem::kStep; ++i) ASSERT_EQ(inNew[i], 'w') << i;
  std::memset(inNew, 'x', blockmem::kStep);
  EXPECT_EQ(inNew[blockmem::kStep - 1], 'x');
  unsigned char v;
  EXPECT_EQ(::mincore(block, 4096, &v), -1);
  EXPECT_EQ(errno, ENOMEM);
}

// With no block kept, a new page is fresh: zeroed.
TEST(BlockMemory, ANewPageWithNoKeptBlockIsFresh) {
  dropKeptBlocks();
  heldBuffers held;
  (void)carve(blockmem::kStep, held);
  ASSERT_TRUE(qvtest::Eventually(settledAhead));
  const size_t next = blockmem::SettledBytes();
  char* inNew = nullptr;
  while (inNew == nullptr) {
    auto [p, at] = carve(blockmem::kStep, held);
    ASSERT_NE(at, SIZE_MAX);
    if (at == next) inNew = p;
    ASSERT_LE(blockmem::CarvedBytes(), next + blockmem::kStep);
  }
  for (size_t i = 0; i < blockmem::kStep; ++i) ASSERT_EQ(inNew[i], 0) << i;
  std::memset(inNew, 'y', blockmem::kStep);
}

// Buffers carved over several new pages while the worker settles the pages
// ahead, moving kept blocks there or faulting them in: every buffer keeps
// the bytes written to it, and the kept blocks reach the carving.
TEST(BlockMemory, BuffersKeepTheirBytesAcrossPagesSettledAhead) {
  struct sizeCase {
    size_t n;
    int kept;  // warm blocks kept before the carving starts
  };
  for (const sizeCase& c : {sizeCase{blockmem::kStep, 0}, sizeCase{3000, 0}, sizeCase{5000, 2},
                            sizeCase{blockmem::kMaxPooled - 1, 0}, sizeCase{blockmem::kMaxPooled, 2},
                            sizeCase{48 * 1024 + 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.n << " bytes, " << c.kept << " kept");
    dropKeptBlocks();
    for (int i = 0; i < c.kept; ++i) {
      char* b = warmBlock('w');
      ASSERT_NE(b, nullptr);
      warmblocks::Give(b);
    }
    struct filled {
      char* p;
      char fill;
    };
    heldBuffers held;
    std::vector<filled> bufs;
    size_t warm = 0;  // buffers that started with a kept block's bytes
    const size_t until = blockmem::CarvedBytes() + 3 * kPage;
    while (blockmem::CarvedBytes() < until) {
      auto [p, at] = carve(c.n, held);
      ASSERT_NE(at, SIZE_MAX);
      if (p[0] == 'w' && p[c.n - 1] == 'w') ++warm;
      const auto fill = static_cast<char>('a' + bufs.size() % 23);
      std::memset(p, fill, c.n);
      bufs.push_back({p, fill});
    }
    EXPECT_EQ(warmblocks::Count(), 0u);
    if (c.kept > 0) {
      EXPECT_GT(warm, 0u);
    }
    ASSERT_TRUE(qvtest::Eventually(settledAhead));
    int bad = 0;
    for (const filled& f : bufs) {
      for (size_t i = 0; i < c.n; ++i) {
        if (f.p[i] != f.fill) {
          ++bad;
          break;
        }
      }
    }
    EXPECT_EQ(bad, 0);
  }
}

// Children forked while the worker runs, some while it settles a page,
// allocate and free as before: a worker of their own settles their pages
// ahead, and none waits for the parent's.
TEST(BlockMemory, AForkedChildAllocatesAndFrees) {
  dropKeptBlocks();
  {
    heldBuffers held;
    (void)carve(blockmem::kStep, held);
  }
  ASSERT_TRUE(qvtest::Eventually(settledAhead));
  ASSERT_EQ(qvtest::ProcessThreads(blockmem::kWorkerThreadName), 1u);

  // Carves new pages meanwhile, keeping the worker at work. Between its
  // start and its end it calls nothing else: the sanitizers' allocator is
  // not fork-safe, and a child could inherit it locked by a thread it does
  // not have.
  constexpr int kCarved = 32 * 32;
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  std::vector<void*> carved(kCarved, nullptr);
  // Under ThreadSanitizer, where the worker ends before each fork and a
  // child cannot start threads while the parent has others, there is none.
  std::jthread carver;
  if (qvtest::kThreadSanitizer) {
    running.store(true);
  } else {
    carver = std::jthread([&] {
      running.store(true);
      for (int i = 0; i < kCarved && !stop.load(); ++i) carved[i] = blockmem::Allocate(blockmem::kMaxPooled);
      while (!stop.load()) std::this_thread::yield();
    });
  }
  struct stopper {
    std::atomic<bool>& stop;
    std::jthread& t;
    ~stopper() {
      stop.store(true);
      if (t.joinable()) t.join();
    }
  } stopAtEnd{stop, carver};
  ASSERT_TRUE(qvtest::Eventually([&] { return running.load(); }));
  constexpr int kChildren = 4;
  for (int k = 0; k < kChildren; ++k) {
    SCOPED_TRACE(k);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Over three pages, and a freed buffer served again.
      std::vector<std::pair<char*, char>> bufs;
      const size_t until = blockmem::CarvedBytes() + 3 * kPage;
      while (blockmem::CarvedBytes() < until) {
        auto* p = static_cast<char*>(blockmem::Allocate(blockmem::kMaxPooled));
        if (!blockmem::Pooled(p)) std::_Exit(2);
        const auto fill = static_cast<char>('a' + bufs.size() % 23);
        std::memset(p, fill, blockmem::kMaxPooled);
        bufs.emplace_back(p, fill);
      }
      for (const auto& [p, fill] : bufs) {
        for (size_t i = 0; i < blockmem::kMaxPooled; ++i) {
          if (p[i] != fill) std::_Exit(3);
        }
      }
      blockmem::Free(bufs.back().first, blockmem::kMaxPooled);
      if (blockmem::Allocate(blockmem::kMaxPooled) != bufs.back().first) std::_Exit(4);
      if (!qvtest::Eventually(settledAhead)) std::_Exit(5);
      if (qvtest::ProcessThreads(blockmem::kWorkerThreadName) != 1) std::_Exit(6);
      for (const auto& [p, fill] : bufs) blockmem::Free(p, blockmem::kMaxPooled);
      std::_Exit(qvtest::SanitizerReports() == 0 ? 0 : 7);
    }
    int status = 0;
    pid_t done = 0;
    const bool ended = qvtest::Eventually([&] {
      done = ::waitpid(pid, &status, WNOHANG);
      return done != 0;
    });
    if (!ended) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child hangs";
    ASSERT_EQ(done, pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  stop.store(true);
  if (carver.joinable()) carver.join();
  for (void* p : carved) {
    if (p != nullptr) blockmem::Free(p, blockmem::kMaxPooled);
  }
  EXPECT_TRUE(qvtest::Eventually(settledAhead));
}

}  // namespace
}  // namespace orbelkv::cache
