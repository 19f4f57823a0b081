#include "orbelkv/internal/cache/block_memory.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <exception>
#include <new>
#include <thread>

#include "base/tsan.h"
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

// kPaused: stopped for a fork (under ThreadSanitizer only, see pauseForFork).
enum class workerState { kNone, kStarting, kRunning, kPaused };

struct region {
  std::atomic<char*> base{nullptr};  // set once; null when the kernel refused the region
  std::mutex mu;                     // guards carved, ready, limit, free and the worker's fields
  size_t carved = 0;
  // carved, for Free to tell the region's buffers without the lock: what
  // lies past it in the region's range may not be the region's (a page
  // lost in a failed move).
  std::atomic<size_t> carvedEnd{0};
  // Bytes from base whose pages are settled: each 2 MiB page past it is
  // still untouched, and is settled (given a warm block, or faulted in)
  // before anything is carved there.
  size_t ready = 0;
  size_t limit = kRegionBytes;  // what may be carved; lower only if a page was lost
  void* free[kClasses] = {};  // each freed buffer's first word links to the next

  // The worker settles the page at ready while busy, outside mu: nobody
  // else settles or carves that page meanwhile, and an allocation that
  // needs it waits for settled.
  workerState worker = workerState::kNone;
  bool busy = false;
  // ready when a start of the worker failed: the next try waits for the
  // carving to settle another page itself.
  size_t failedAt = SIZE_MAX;
  bool stop = false;                // asks the worker to end (see pauseForFork)
  std::thread* thread = nullptr;    // the worker, kept joinable under ThreadSanitizer only
  std::condition_variable wake;     // the worker waits here for work
  std::condition_variable settled;  // allocations wait here while busy
  // Held by the worker from its claim of a page to the publication of the
  // result, and by fork's prepare handler: a child never inherits a page
  // half settled by a thread it does not have.
  std::mutex workMu;
};

// Never destroyed: blocks may be freed during exit, and the worker runs
// until the process ends.
region& theRegion() {
  static region* r = new region();
  return *r;
}

// Under ThreadSanitizer the worker does not live across a fork: its runtime
// keeps the parent's live threads registered in the child, where glibc hands
// their stacks to the child's first new threads, and one of those would get
// a registered id ("dup thread with used id"). The worker ends before the
// fork; the next allocation that wants a page settled ahead starts another.
void pauseForFork(region& r) {
  std::unique_lock lock(r.mu);
  while (r.worker == workerState::kStarting) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  std::thread* t = r.thread;
  if (t != nullptr) {
    r.stop = true;
    lock.unlock();
    r.wake.notify_all();
    t->join();
    delete t;
    lock.lock();
    r.thread = nullptr;
    r.stop = false;
  }
  r.worker = workerState::kPaused;  // none starts until the fork is done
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
    // A child forked while another thread held a lock would wait forever.
    // Fork's prepare handlers run in the reverse order of their
    // registration, and take the locks in the order the threads do:
    // workMu, then mu, then the warm keep's.
    warmblocks::RegisterForFork();
    (void)::pthread_atfork([] { theRegion().mu.lock(); },
                           [] {
                             region& p = theRegion();
                             if (p.worker == workerState::kPaused) p.worker = workerState::kNone;
                             p.mu.unlock();
                           },
                           [] {
                             region& c = theRegion();
                             // The child has none of the parent's other
                             // threads: no worker (a new one starts when
                             // needed), and nobody waiting.
                             c.worker = workerState::kNone;
                             c.busy = false;
                             c.stop = false;
                             c.thread = nullptr;
                             c.failedAt = SIZE_MAX;
                             new (&c.wake) std::condition_variable();
                             new (&c.settled) std::condition_variable();
                             c.mu.unlock();
                           });
    (void)::pthread_atfork(
        [] {
          if constexpr (base::kUnderTsan) pauseForFork(theRegion());
          theRegion().workMu.lock();
        },
        [] { theRegion().workMu.unlock(); }, [] { theRegion().workMu.unlock(); });
    r.base.store(reinterpret_cast<char*>(aligned), std::memory_order_release);
  });
}

static_assert(warmblocks::kBlockBytes == kHugePage);

// Gives the untouched page at base + off a warm block (a retired memtable's,
// already faulted in) when one is kept: the block cache fills once and then
// keeps its memory, so a block spent here saves the fault of a fresh page on
// every read that fills it, at the cost of one fresh block for the next
// memtable, whose writer maps it in ahead of its puts. Nothing may be carved
// from the page yet: the move replaces it. Returns whether a block was
// moved; false with *lost when the page could not be mapped again.
bool takeWarmBlock(char* page, bool* lost) {
  *lost = false;
  switch (warmblocks::MoveTo(page)) {
    case warmblocks::Moved::kYes:
      return true;
    case warmblocks::Moved::kNone:
      return false;
    case warmblocks::Moved::kFailed:
      break;
  }
  // The kernel may have unmapped the page before it gave up. Map it afresh,
  // to fault in as usual, but only into a hole: another thread may have
  // mapped something there since. When the page is taken (by that, or still
  // by the region: the two cannot be told apart), the carving stops short of
  // it, and later buffers come from operator new.
  void* m = ::mmap(page, kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (m != page) {
    if (m != MAP_FAILED) (void)::munmap(m, kHugePage);  // a kernel that took the address as a hint
    *lost = true;
    return false;
  }
  (void)::madvise(page, kHugePage, MADV_HUGEPAGE);
  return false;
}

// Under r.mu: the page at ready is settled, or, lost, ends the carving.
void settledNext(region& r, bool lost) {
  if (lost) {
    r.limit = r.ready;
  } else {
    r.ready += kHugePage;
  }
}

// Faults in the fresh page at page, on the worker: the kernel zeroes it
// here rather than in the reader that first writes a buffer carved from it.
void faultIn(char* page) {
  static std::atomic<bool> noPopulate{false};
#ifdef MADV_POPULATE_WRITE
  if (!noPopulate.load(std::memory_order_relaxed)) {
    if (::madvise(page, kHugePage, MADV_POPULATE_WRITE) == 0 || errno != EINVAL) return;
    noPopulate.store(true, std::memory_order_relaxed);  // a kernel without it
  }
#endif
  // One byte per 4 KiB page: nothing is carved from the page yet, so its
  // bytes are nobody's.
  volatile char* p = page;
  for (size_t i = 0; i < kHugePage; i += 4096) p[i] = 0;
}

// Whether the worker has a page to settle: the carving has reached the last
// page settled. One page ahead, no more: a settled page is resident memory
// the cache may never need.
bool aheadWanted(const region& r) {
  return !r.busy && r.ready < r.limit && r.ready - r.carved < kHugePage;
}

void work(region& r, char* base) {
  for (;;) {
    {
      std::unique_lock lock(r.mu);
      r.wake.wait(lock, [&r] { return r.stop || aheadWanted(r); });
      if (r.stop) return;
    }
    std::lock_guard working(r.workMu);
    char* page;
    {
      std::lock_guard lock(r.mu);
      if (r.stop) return;
      if (!aheadWanted(r)) continue;
      page = base + r.ready;
      r.busy = true;
    }
    // The page's start is past everything carved, and stays so while busy:
    // it is safe to replace or write.
    bool lost = false;
    if (!takeWarmBlock(page, &lost) && !lost) faultIn(page);
    {
      std::lock_guard lock(r.mu);
      r.busy = false;
      settledNext(r, lost);
    }
    r.settled.notify_all();
  }
}

// Starts the worker (the caller set kStarting). A start the system refuses
// leaves the settling to the allocations, as without a worker, until the
// carving has settled a page itself.
void startWorker(region& r, char* base) {
  std::thread* t = nullptr;
  try {
    t = new std::thread([&r, base] { work(r, base); });
    (void)::pthread_setname_np(t->native_handle(), kWorkerThreadName);
    if constexpr (!base::kUnderTsan) {
      t->detach();
      delete t;
      t = nullptr;
    }
  } catch (const std::exception&) {  // system_error, or bad_alloc for the thread's object
    delete t;
    t = nullptr;
    std::lock_guard lock(r.mu);
    r.worker = workerState::kNone;
    r.failedAt = r.ready;
    return;
  }
  std::lock_guard lock(r.mu);
  r.thread = t;
  r.worker = workerState::kRunning;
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
      void* p = nullptr;
      bool wake = false;
      bool start = false;
      {
        std::unique_lock lock(r.mu);
        for (;;) {
          if (void* f = r.free[c]) {
            QV_UNPOISON(f, c * kStep);
            r.free[c] = *static_cast<void**>(f);
            return f;
          }
          const size_t end = r.carved + c * kStep;
          if (end > r.limit) break;
          if (end <= r.ready) {
            p = base + r.carved;
            r.carved = end;
            r.carvedEnd.store(end, std::memory_order_release);
            break;
          }
          // The next page is not settled yet. When the worker is settling
          // it, waiting for the rest costs less than a fault here; else this
          // thread settles it: it takes a warm block, or faults in on its
          // first write.
          if (r.busy) {
            r.settled.wait(lock);
            continue;
          }
          bool lost;
          (void)takeWarmBlock(base + r.ready, &lost);
          settledNext(r, lost);
        }
        if (p != nullptr && aheadWanted(r)) {
          if (r.worker == workerState::kRunning) {
            wake = true;
          } else if (r.worker == workerState::kNone && r.ready != r.failedAt) {
            r.worker = workerState::kStarting;
            start = true;
          }
        }
      }
      if (start) startWorker(r, base);
      if (wake) r.wake.notify_one();
      if (p != nullptr) return p;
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

size_t SettledBytes() {
  region& r = theRegion();
  std::lock_guard lock(r.mu);
  return r.ready;
}

}  // namespace orbelkv::cache::blockmem
