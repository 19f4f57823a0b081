#include "orbelkv/internal/sst/page_vector.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace orbelkv::sst::internal {

namespace {

size_t pageRound(size_t n) {
  static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) & ~(page - 1);
}

bool mapped(size_t n) { return n >= kMappedBytes; }

[[noreturn]] void outOfMemory() { base::Panic("orbelkv: out of memory for a table buffer"); }

// Resizes a mapping of old bytes to n (both page-rounded), keeping its
// pages: it grows in place when the address space after it is free, else
// the pages themselves move; shrinking gives the tail back.
void* remap(void* p, size_t old, size_t n) {
  if (old == n) return p;
  void* q = ::mremap(p, old, n, MREMAP_MAYMOVE);
  if (q == MAP_FAILED) outOfMemory();
  return q;
}

// A thread's freed mappings, kept for its next buffers up to a few
// megabytes: a flush or compaction thread writes one table after another
// with buffers of about the same sizes, and memory already faulted in
// costs nothing to reuse, while fresh pages cost a fault each (and, in a
// virtual machine that returns freed memory to its host, a host fault
// too). Unlike malloc's heaps, the cache holds nothing else, so it never
// grows past its cap; the thread's exit unmaps it.
//
// The state is trivially destructible, so buffers freed during the thread's
// exit after the cache closed (a table reader held by a static, say) find
// it usable: a closed cache keeps nothing and they are unmapped.
struct mappingCache {
  static constexpr size_t kCapBytes = size_t{8} << 20;
  static constexpr int kSlots = 4;

  // A mapping of n bytes (page-rounded) made of cached pages as far as
  // possible: the smallest cached mapping that holds n, or else the largest
  // one, resized; null when nothing is cached.
  void* take(size_t n) {
    int best = -1;
    for (int i = 0; i < kSlots; ++i) {
      const size_t have = slots[i].n;
      if (slots[i].p == nullptr) continue;
      if (best < 0) {
        best = i;
        continue;
      }
      const size_t b = slots[best].n;
      const bool fits = have >= n, bestFits = b >= n;
      if ((fits && (!bestFits || have < b)) || (!fits && !bestFits && have > b)) best = i;
    }
    if (best < 0) return nullptr;
    auto [p, have] = slots[best];
    slots[best] = {};
    bytes -= have;
    return remap(p, have, n);
  }

  // Keeps a mapping of n bytes (page-rounded) if it fits under the cap;
  // false when the caller should unmap it.
  bool give(void* p, size_t n) {
    if (closed || bytes + n > kCapBytes) return false;
    for (auto& slot : slots) {
      if (slot.p == nullptr) {
        slot = {p, n};
        bytes += n;
        return true;
      }
    }
    return false;
  }

  void close() {
    for (auto& slot : slots) {
      if (slot.p != nullptr) (void)::munmap(slot.p, slot.n);
      slot = {};
    }
    bytes = 0;
    closed = true;
  }

  struct mapping {
    void* p = nullptr;
    size_t n = 0;
  };
  std::array<mapping, kSlots> slots{};
  size_t bytes = 0;
  bool closed = false;
};
static_assert(std::is_trivially_destructible_v<mappingCache>);

thread_local mappingCache tCache;

// Closes the thread's cache when the thread ends.
struct cacheCloser {
  ~cacheCloser() { tCache.close(); }
};
thread_local cacheCloser tCloser;

mappingCache& cache() {
  // Naming the closer registers its destructor for this thread.
  (void)&tCloser;
  return tCache;
}

}  // namespace

void* pageAlloc(size_t n) {
  if (!mapped(n)) {
    void* p = std::malloc(n);
    if (p == nullptr) outOfMemory();
    return p;
  }
  if (void* p = cache().take(pageRound(n))) return p;
  void* p = ::mmap(nullptr, pageRound(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) outOfMemory();
  return p;
}

void* pageRealloc(void* p, size_t old, size_t n) {
  if (!mapped(old) && !mapped(n)) {
    void* q = std::realloc(p, n);
    if (q == nullptr) outOfMemory();
    return q;
  }
  if (mapped(old) && mapped(n)) return remap(p, pageRound(old), pageRound(n));
  void* q = pageAlloc(n);
  std::memcpy(q, p, std::min(old, n));
  pageFree(p, old);
  return q;
}

void pageFree(void* p, size_t n) {
  if (!mapped(n)) {
    std::free(p);
    return;
  }
  if (!cache().give(p, pageRound(n))) (void)::munmap(p, pageRound(n));
}

void pagePopulate(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  // Best effort: a kernel without it refuses, and the pages then fault in
  // one by one.
  (void)::madvise(p, pageRound(n), MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace orbelkv::sst::internal
