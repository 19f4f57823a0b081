#include "orbelkv/internal/sst/page_vector.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not see pages that mremap moves or gives back:
  // their old addresses would keep the access history of the buffer's last
  // holder, and a later mapping there would be reported as racing with it.
  // A fresh mapping and a copy keep it informed (munmap clears the history).
  void* q = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (q == MAP_FAILED) outOfMemory();
  std::memcpy(q, p, std::min(old, n));
  (void)::munmap(p, old);
  return q;
#else
  void* q = ::mremap(p, old, n, MREMAP_MAYMOVE);
  if (q == MAP_FAILED) outOfMemory();
  return q;
#endif
}

// Freed mappings, kept for the next buffers within a cap: flush and
// compaction workers write one table after another with buffers of about
// the same sizes, and memory already faulted in costs nothing to reuse,
// while fresh pages cost a fault each (and, in a virtual machine that
// returns freed memory to its host, a host fault too). One keep serves
// every thread, so its cap bounds what the process holds however many
// workers it runs, and a buffer freed by one worker serves the next table
// of another. Unlike malloc's heaps, it holds nothing else. A mapping is
// kept only once freed, so it is never handed out while a holder still
// reads it.
class mappingKeep {
 public:
  static constexpr size_t kCapBytes = size_t{16} << 20;

  // A mapping of n bytes (page-rounded) made of kept pages as far as
  // possible: the smallest kept mapping that holds n, or else the largest
  // one, resized; null when nothing is kept.
  void* take(size_t n) {
    mapping m;
    {
      std::lock_guard lock(mu_);
      int best = -1;
      for (int i = 0; i < kSlots; ++i) {
        const size_t have = slots_[i].n;
        if (slots_[i].p == nullptr) continue;
        if (best < 0) {
          best = i;
          continue;
        }
        const size_t b = slots_[best].n;
        const bool fits = have >= n, bestFits = b >= n;
        if ((fits && (!bestFits || have < b)) || (!fits && !bestFits && have > b)) best = i;
      }
      if (best < 0) return nullptr;
      m = slots_[best];
      slots_[best] = {};
      bytes_ -= m.n;
    }
    return remap(m.p, m.n, n);
  }

  // Keeps a mapping of n bytes (page-rounded) if it fits under the cap,
  // else unmaps it.
  void give(void* p, size_t n) {
    {
      std::lock_guard lock(mu_);
      if (bytes_ + n <= kCapBytes) {
        for (auto& slot : slots_) {
          if (slot.p == nullptr) {
            slot = {p, n};
            bytes_ += n;
            return;
          }
        }
      }
    }
    (void)::munmap(p, n);
  }

 private:
  static constexpr int kSlots = 16;
  struct mapping {
    void* p = nullptr;
    size_t n = 0;
  };
  std::mutex mu_;
  std::array<mapping, kSlots> slots_{};
  size_t bytes_ = 0;
};

// Never destroyed: buffers may be freed by static objects at exit.
mappingKeep& keep() {
  static auto* k = new mappingKeep();
  return *k;
}

}  // namespace

void* pageAlloc(size_t n) {
  if (!mapped(n)) {
    void* p = std::malloc(n);
    if (p == nullptr) outOfMemory();
    return p;
  }
  if (void* p = keep().take(pageRound(n))) return p;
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
  keep().give(p, pageRound(n));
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
