#include "orbelkv/internal/cache/block_memory.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "orbelkv/internal/warmblocks/warm_blocks.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QV_POISON(p, n) ((void)(p), (void)(n))
#define QV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace orbelkv::cache::blockmem {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kClasses = kMaxPooled / kStep + 1;  // class c holds buffers of c steps

struct region {
  std::atomic<char*> base{nullptr};  // set once; null when the kernel refused the region
  std::mutex mu;                     // guards carved, ready, limit and free
  size_t carved = 0;
  // carved, for Free to tell the region's buffers without the lock: what
  // lies past it in the region's range may not be the region's (a page
  // lost in a failed move).
  std::atomic<size_t> carvedEnd{0};
  // Bytes from base whose pages are settled: each 2 MiB page past it is
  // still untouched, and gets a warm block before anything is carved there.
  size_t ready = 0;
  size_t limit = kRegionBytes;  // what may be carved; lower only if a page was lost
  void* free[kClasses] = {};  // each freed buffer's first word links to the next
};

// Never destroyed: blocks may be freed during exit.
region& theRegion() {
  static region* r = new region();
  return *r;
}

// Reserves the region: address space only, with no commitment until pages
// are touched.
void reserve(region& r) {
  static std::once_flag once;
  std::call_once(once, [&r] {
    void* m = ::mmap(nullptr, kRegionBytes + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return;
    const auto start = reinterpret_cast<uintptr_t>(m);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) (void)::munmap(m, aligned - start);
    const uintptr_t tail = start + kHugePage - aligned;
    if (tail > 0) (void)::munmap(reinterpret_cast<void*>(aligned + kRegionBytes), tail);
    // A hint only: where transparent huge pages are off it does nothing.
    (void)::madvise(reinterpret_cast<void*>(aligned), kRegionBytes, MADV_HUGEPAGE);
    // A child forked while another thread held the lock would wait forever.
    // The lock is held around calls into the warm keep: that registers
    // first, so that fork takes the two locks in the same order.
    warmblocks::RegisterForFork();
    (void)::pthread_atfork([] { theRegion().mu.lock(); }, [] { theRegion().mu.unlock(); },
                           [] { theRegion().mu.unlock(); });
    r.base.store(reinterpret_cast<char*>(aligned), std::memory_order_release);
  });
}

static_assert(warmblocks::kBlockBytes == kHugePage);

// Settles the region's pages up to end, under r.mu. A page the carving
// reaches for the first time takes a warm block (a retired memtable's,
// already faulted in) when one is kept: the block cache fills once and then
// keeps its memory, so a block spent here saves the fault of a fresh page on
// every read that fills it, at the cost of one fresh block for the next
// memtable, whose writer maps it in ahead of its puts.
void settle(region& r, char* base, size_t end) {
  while (r.ready < end && r.ready < r.limit) {
    char* page = base + r.ready;
    if (warmblocks::MoveTo(page) == warmblocks::Moved::kFailed) {
      // The kernel may have unmapped the page before it gave up. Map it
      // afresh, to fault in as usual, but only into a hole: another thread
      // may have mapped something there since. When the page is taken (by
      // that, or still by the region: the two cannot be told apart), the
      // carving stops short of it, and later buffers come from operator new.
      void* m = ::mmap(page, kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
      if (m != page) {
        if (m != MAP_FAILED) (void)::munmap(m, kHugePage);  // a kernel that took the address as a hint
        r.limit = r.ready;
        return;
      }
      (void)::madvise(page, kHugePage, MADV_HUGEPAGE);
    }
    r.ready += kHugePage;
  }
}

}  // namespace

void* Allocate(size_t n) {
  if (n == 0) n = 1;
  if (n <= kMaxPooled) {
    region& r = theRegion();
    char* base = r.base.load(std::memory_order_acquire);
    if (base == nullptr) {
      reserve(r);
      base = r.base.load(std::memory_order_acquire);
    }
    if (base != nullptr) {
      const size_t c = (n + kStep - 1) / kStep;
      std::lock_guard lock(r.mu);
      if (void* p = r.free[c]) {
        QV_UNPOISON(p, c * kStep);
        r.free[c] = *static_cast<void**>(p);
        return p;
      }
      if (r.carved + c * kStep <= r.limit) {
        settle(r, base, r.carved + c * kStep);
      }
      if (r.carved + c * kStep <= r.limit) {
        void* p = base + r.carved;
        r.carved += c * kStep;
        r.carvedEnd.store(r.carved, std::memory_order_release);
        return p;
      }
    }
  }
  return ::operator new(n);
}

void Free(void* p, size_t n) noexcept {
  if (!Pooled(p)) {
    ::operator delete(p);
    return;
  }
  if (n == 0) n = 1;
  const size_t c = (n + kStep - 1) / kStep;
  region& r = theRegion();
  std::lock_guard lock(r.mu);
  *static_cast<void**>(p) = r.free[c];
  r.free[c] = p;
  QV_POISON(p, c * kStep);
}

bool Pooled(const void* p) {
  const region& r = theRegion();
  const char* base = r.base.load(std::memory_order_acquire);
  const auto* q = static_cast<const char*>(p);
  return base != nullptr && q >= base && q < base + r.carvedEnd.load(std::memory_order_acquire);
}

size_t CarvedBytes() {
  region& r = theRegion();
  std::lock_guard lock(r.mu);
  return r.carved;
}

}  // namespace orbelkv::cache::blockmem
