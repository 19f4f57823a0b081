#include "orbelkv/internal/warmblocks/warm_blocks.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orbelkv::warmblocks {
namespace {

// A block as the keep takes them: a private anonymous mapping of its own,
// aligned to its size.
char* mapBlock() {
  void* m = ::mmap(nullptr, 2 * kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = (start + kBlockBytes - 1) & ~(kBlockBytes - 1);
  if (aligned > start) ::munmap(m, aligned - start);
  const uintptr_t tail = start + 2 * kBlockBytes - (aligned + kBlockBytes);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + kBlockBytes), tail);
  return reinterpret_cast<char*>(aligned);
}

// Address space for n blocks to be moved into, untouched, as the block
// buffers' region holds it.
char* reserve(size_t n) {
  void* m = ::mmap(nullptr, (n + 1) * kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(m);
  return reinterpret_cast<char*>((start + kBlockBytes - 1) & ~(kBlockBytes - 1));
}

bool mapped(const char* p) {
  unsigned char v;
  return ::mincore(const_cast<char*>(p), 4096, &v) == 0 || errno != ENOMEM;
}

void fill(char* p, char c) {
  for (size_t i = 0; i < kBlockBytes; i += 4096) std::memset(p + i, c, 64);
}
bool holds(const char* p, char c) {
  for (size_t i = 0; i < kBlockBytes; i += 4096) {
    for (size_t j = 0; j < 64; ++j) {
      if (p[i + j] != c) return false;
    }
  }
  return true;
}

void drain() {
  while (char* p = Take()) ::munmap(p, kBlockBytes);
}

TEST(WarmBlocks, AGivenBlockIsTakenOnce) {
  drain();
  char* a = mapBlock();
  char* b = mapBlock();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Give(a);
  Give(b);
  EXPECT_EQ(Count(), 2u);
  char* x = Take();
  char* y = Take();
  EXPECT_EQ(Take(), nullptr);
  EXPECT_EQ(Count(), 0u);
  EXPECT_TRUE((x == a && y == b) || (x == b && y == a));
  ::munmap(a, kBlockBytes);
  ::munmap(b, kBlockBytes);
}

// A moved block is readable and writable at its new place with the bytes it
// had, and its old address is gone: whoever gave it can never reach it again.
// So with a block of small pages (as where transparent huge pages are off)
// and with one only partly faulted in.
TEST(WarmBlocks, AMovedBlockKeepsItsBytesAtItsNewPlaceOnly) {
  struct blockCase {
    const char* name;
    int advice;
    bool whole;  // every page written before the move
  };
  for (const blockCase& c : {blockCase{"huge", MADV_HUGEPAGE, true}, blockCase{"small", MADV_NOHUGEPAGE, true},
                             blockCase{"partly faulted", MADV_NOHUGEPAGE, false}}) {
    SCOPED_TRACE(c.name);
    drain();
    char* dst = reserve(2);
    ASSERT_NE(dst, nullptr);
    fill(dst + kBlockBytes, 'n');  // the neighbour stays as it is
    EXPECT_EQ(MoveTo(dst), Moved::kNone);
    char* b = mapBlock();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(::madvise(b, kBlockBytes, c.advice), 0);
    if (c.whole) {
      fill(b, 'w');
    } else {
      std::memset(b, 'w', kBlockBytes / 2);
    }
    Give(b);
    ASSERT_EQ(MoveTo(dst), Moved::kYes);
    EXPECT_EQ(Count(), 0u);
    if (c.whole) {
      EXPECT_TRUE(holds(dst, 'w'));
    } else {
      EXPECT_EQ(dst[0], 'w');
      EXPECT_EQ(dst[kBlockBytes / 2 - 1], 'w');
      EXPECT_EQ(dst[kBlockBytes / 2], 0);  // never faulted in: a fresh page
    }
    EXPECT_FALSE(mapped(b));
    fill(dst, 'z');
    EXPECT_TRUE(holds(dst, 'z'));
    EXPECT_TRUE(holds(dst + kBlockBytes, 'n'));
    ::munmap(dst, 2 * kBlockBytes);
  }
}

// A move the kernel refuses (here: onto the block itself) drops the block.
TEST(WarmBlocks, ARefusedMoveDropsTheBlock) {
  drain();
  char* b = mapBlock();
  ASSERT_NE(b, nullptr);
  fill(b, 'r');
  Give(b);
  EXPECT_EQ(MoveTo(b), Moved::kFailed);
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(Take(), nullptr);
  EXPECT_FALSE(mapped(b));
}

// Threads give and take blocks (as memtables retire and start) while others
// move them into their own ranges (as block buffers' regions fill): every
// block goes to one of them only, with the bytes its last owner wrote.
TEST(WarmBlocks, GiversTakersAndMoversNeverShareABlock) {
  drain();
  constexpr int kArenas = 3;
  constexpr int kMovers = 3;
  constexpr int kRounds = 60;
  constexpr size_t kPerMover = 20;
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kArenas; ++t) {
    ts.emplace_back([&, t] {
      std::vector<char*> mine;
      for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < 2; ++i) {
          char* p = Take();
          if (p == nullptr) p = mapBlock();
          if (p == nullptr) continue;
          const char c = static_cast<char>('a' + t * kRounds % 20 + i);
          fill(p, c);
          mine.push_back(p);
        }
        for (char* p : mine) {
          if (!holds(p, p[0])) bad.fetch_add(1);
          fill(p, 'g');
          Give(p);
        }
        mine.clear();
      }
    });
  }
  for (int t = 0; t < kMovers; ++t) {
    ts.emplace_back([&] {
      char* range = reserve(kPerMover);
      if (range == nullptr) {
        bad.fetch_add(1);
        return;
      }
      size_t moved = 0;
      for (size_t i = 0; i < kPerMover; ++i) {
        char* page = range + i * kBlockBytes;
        const Moved m = MoveTo(page);
        if (m == Moved::kFailed) bad.fetch_add(1);
        if (m != Moved::kYes) continue;
        // Given blocks hold 'g' throughout; written, it stays this mover's.
        if (!holds(page, 'g')) bad.fetch_add(1);
        fill(page, 'm');
        ++moved;
      }
      for (size_t i = 0; i < kPerMover; ++i) {
        char* page = range + i * kBlockBytes;
        if (page[0] == 'm' && !holds(page, 'm')) bad.fetch_add(1);
      }
      ::munmap(range, (kPerMover + 1) * kBlockBytes);
      (void)moved;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  drain();
}

// A child forked while another thread holds the keep's lock can still use
// the keep.
TEST(WarmBlocks, AForkedChildCanUseTheKeep) {
  drain();
  char* b = mapBlock();
  ASSERT_NE(b, nullptr);
  Give(b);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (char* p = Take()) Give(p);
    }
  });
  for (int i = 0; i < 40; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      char* p = Take();
      if (p != nullptr) Give(p);
      const char done = Count() <= 1 ? 'y' : 'n';
      (void)!::write(fds[1], &done, 1);
      ::_exit(0);
    }
    ::close(fds[1]);
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 20'000);
    char done = 0;
    if (ready == 1) (void)!::read(fds[0], &done, 1);
    if (ready != 1) ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    EXPECT_EQ(done, 'y') << "fork " << i;
    if (done != 'y') break;
  }
  stop.store(true);
  busy.join();
  drain();
}

}  // namespace
}  // namespace orbelkv::warmblocks
