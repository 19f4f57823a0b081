#include "orbelkv/internal/cache/block_memory.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>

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
  std::mutex mu;                     // guards carved and free
  size_t carved = 0;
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
    (void)::pthread_atfork([] { theRegion().mu.lock(); }, [] { theRegion().mu.unlock(); },
                           [] { theRegion().mu.unlock(); });
    r.base.store(reinterpret_cast<char*>(aligned), std::memory_order_release);
  });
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
      if (r.carved + c * kStep <= kRegionBytes) {
        void* p = base + r.carved;
        r.carved += c * kStep;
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
  const char* base = theRegion().base.load(std::memory_order_acquire);
  const auto* q = static_cast<const char*>(p);
  return base != nullptr && q >= base && q < base + kRegionBytes;
}

size_t CarvedBytes() {
  region& r = theRegion();
  std::lock_guard lock(r.mu);
  return r.carved;
}

}  // namespace orbelkv::cache::blockmem
