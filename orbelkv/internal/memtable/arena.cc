#include "orbelkv/internal/memtable/arena.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "orbelkv/internal/warmblocks/warm_blocks.h"

namespace orbelkv::memtable {

namespace {

size_t pageRound(size_t n) {
  static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) & ~(page - 1);
}

// A block of n bytes (page-rounded) mapped from the kernel; null when it
// refuses.
char* mapBytes(size_t n) {
  void* m = ::mmap(nullptr, pageRound(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return m == MAP_FAILED ? nullptr : static_cast<char*>(m);
}

void unmapBytes(char* p, size_t n) { (void)::munmap(p, pageRound(n)); }

// A full-size block aligned to a huge page; null when the kernel refuses.
char* mapBlock() {
  constexpr size_t kBlock = Arena::kMaxBlock;
  // Twice the size, to cut an aligned block out of it.
  void* m = ::mmap(nullptr, 2 * kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = (start + kBlock - 1) & ~(kBlock - 1);
  if (aligned > start) (void)::munmap(m, aligned - start);
  const uintptr_t tail = start + 2 * kBlock - (aligned + kBlock);
  if (tail > 0) (void)::munmap(reinterpret_cast<void*>(aligned + kBlock), tail);
  // A hint only: where transparent huge pages are off it does nothing.
  (void)::madvise(reinterpret_cast<void*>(aligned), kBlock, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(aligned);
}

class blockPool;
blockPool& pool();

// Mapped blocks of retired arenas (the growing sizes 64 KiB..1 MiB and the
// full 2 MiB size), kept for the next memtable: a store that rotates
// memtables reuses memory already faulted in instead of having the kernel
// map and zero fresh pages for every new one, and unmap (with a TLB flush on
// every core running the process) the old ones. A retired block is kept
// only while the pool and the mapped blocks of live arenas together stay
// within one budget; the rest goes back to the kernel.
//
// Full-size blocks wait in the process's warm keep (warmblocks), where the
// block cache's buffer region may take them too, as it fills: a block taken
// there is gone for good (moved to another address), and the next memtable
// maps a fresh one in its place. That trade is the better one: the cache
// fills once and then keeps its memory, so the block saves the faults of a
// fresh page on the reads that fill the cache, where every fault stalls a
// read, while a memtable maps its fresh blocks in ahead of the puts, 64 KiB
// per system call.
class blockPool {
 public:
  blockPool() {
    // The keep's lock is taken under mu_: its fork handlers register first.
    warmblocks::RegisterForFork();
    (void)::pthread_atfork([] { pool().mu_.lock(); }, [] { pool().mu_.unlock(); }, [] { pool().mu_.unlock(); });
  }

  // A block of n bytes; *fresh when newly mapped.
  char* take(size_t n, bool* fresh) {
    const int c = sizeClass(n);
    {
      std::lock_guard lock(mu_);
      live_ += n;
      if (c == kKept) {
        if (char* p = warmblocks::Take()) {
          *fresh = false;
          return p;
        }
      } else if (c >= 0 && !free_[c].empty()) {
        char* p = free_[c].back();
        free_[c].pop_back();
        pooled_ -= n;
        *fresh = false;
        return p;
      }
    }
    char* p = n == Arena::kMaxBlock ? mapBlock() : mapBytes(n);
    if (p == nullptr) {
      std::lock_guard lock(mu_);
      live_ -= n;
      throw std::bad_alloc();
    }
    *fresh = true;
    return p;
  }

  // A retired arena's mapped blocks, all at once: the budget counts the
  // live arenas without them.
  void give(std::span<const std::pair<char*, size_t>> blocks) {
    std::vector<std::pair<char*, size_t>> drop;
    {
      std::lock_guard lock(mu_);
      for (const auto& b : blocks) live_ -= b.second;
      // The keep only shrinks meanwhile (the buffer region takes, and takes
      // from this pool go through mu_).
      size_t kept = warmblocks::Count() * Arena::kMaxBlock;
      for (const auto& [p, n] : blocks) {
        const int c = sizeClass(n);
        if (c >= 0 && live_ + pooled_ + kept + n <= Arena::kBudgetBytes) {
          if (c == kKept) {
            warmblocks::Give(p);
            kept += n;
          } else {
            free_[c].push_back(p);
            pooled_ += n;
          }
        } else {
          drop.emplace_back(p, n);
        }
      }
    }
    for (const auto& [p, n] : drop) unmapBytes(p, n);
  }

  size_t pooledBytes() {
    std::lock_guard lock(mu_);
    return pooled_ + warmblocks::Count() * Arena::kMaxBlock;
  }
  size_t liveBytes() {
    std::lock_guard lock(mu_);
    return live_;
  }

 private:
  // The pooled sizes: kMinMapped, doubling up to kMaxBlock.
  static constexpr int kClasses = 6;
  static_assert((Arena::kMinMapped << (kClasses - 1)) == Arena::kMaxBlock);
  // The full size's class: its blocks wait in the warm keep.
  static constexpr int kKept = kClasses - 1;
  static_assert(warmblocks::kBlockBytes == Arena::kMaxBlock);
  static int sizeClass(size_t n) {
    for (int c = 0; c < kClasses; ++c) {
      if (n == (Arena::kMinMapped << c)) return c;
    }
    return -1;  // a large value's own block: not kept
  }

  std::mutex mu_;
  std::array<std::vector<char*>, kClasses> free_;  // but the kept class's
  size_t pooled_ = 0;  // bytes in free_
  size_t live_ = 0;    // bytes of mapped blocks held by arenas not yet destroyed
};

// Never destroyed: arenas may be freed during exit.
blockPool& pool() {
  static blockPool* p = new blockPool();
  return *p;
}

}  // namespace

Arena::~Arena() {
  for (char* p : blocks_) std::free(p);
  if (!mapped_.empty()) pool().give(mapped_);
}

size_t Arena::PooledBytes() { return pool().pooledBytes(); }
size_t Arena::LiveMappedBytes() { return pool().liveBytes(); }

char* Arena::Next() const {
  const block* b = cur_.load(std::memory_order_acquire);
  if (b == nullptr) return nullptr;
  const size_t used = b->used.load(std::memory_order_relaxed);
  return used < b->size ? b->base + used : nullptr;
}

char* Arena::newBlockLocked(size_t n, bool* fresh) {
  char* p;
  *fresh = true;
  if (n >= kMinMapped) {
    mapped_.reserve(mapped_.size() + 1);  // before the pool counts it
    p = pool().take(n, fresh);
    mapped_.emplace_back(p, n);
  } else {
    blocks_.reserve(blocks_.size() + 1);
    p = static_cast<char*>(std::malloc(n));
    if (p == nullptr) throw std::bad_alloc();
    blocks_.push_back(p);
  }
  usage_.fetch_add(n, std::memory_order_relaxed);
  return p;
}

char* Arena::allocateSlow(size_t n) {
  std::lock_guard lock(mu_);
  // The current block may have changed since, or may still hold n bytes
  // (the fast path leaves large allocations to this one).
  if (block* c = cur_.load(std::memory_order_relaxed); c != nullptr) {
    if (c->used.load(std::memory_order_relaxed) + n <= c->size) {
      const size_t off = c->used.fetch_add(n, std::memory_order_relaxed);
      if (off + n <= c->size) {
        if (off + n > c->populated.load(std::memory_order_relaxed)) populateAhead(c, off + n);
        return c->base + off;
      }
    }
  }
  bool fresh;
  if (n > nextBlock_ / 4) {
    // A large value gets a block of its own, and the current block keeps
    // serving small allocations.
    return newBlockLocked(n, &fresh);
  }
  const size_t size = nextBlock_;
  char* base = newBlockLocked(size, &fresh);
  // Small blocks, and blocks already mapped in, are left to fault as usual.
  current_.reserve(current_.size() + 1);
  auto b = std::make_unique<block>(base, size, fresh && size >= kMinPopulated ? 0 : size);
  b->used.store(n, std::memory_order_relaxed);
  if (n > b->populated.load(std::memory_order_relaxed)) populateAhead(b.get(), n);
  cur_.store(b.get(), std::memory_order_release);
  current_.push_back(std::move(b));
  nextBlock_ = std::min(nextBlock_ * 2, kMaxBlock);
  return base;
}

void Arena::populateAhead(block* b, size_t end) {
  static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Offsets are addresses modulo a page: mapped blocks start on one.
  // Whole pages only: the page at the block's end may hold other
  // allocations, which the first write maps in as usual.
  const size_t last = b->size & ~(page - 1);
  size_t pop = b->populated.load(std::memory_order_relaxed);
  while (end > pop) {
    const size_t start = (pop + page - 1) & ~(page - 1);
    size_t next = std::max(start + kPopulateAhead, (end + page - 1) & ~(page - 1));
    [[maybe_unused]] size_t madviseEnd = next;
    if (next >= last) {
      madviseEnd = last;
      next = b->size;  // the tail is never populated ahead again
    }
    // Concurrent allocations race to move the mark; the winner maps the
    // pages in. A page written before that faults in as usual, and mapping
    // in a present page leaves it as it is.
    if (b->populated.compare_exchange_weak(pop, next, std::memory_order_relaxed)) {
#ifdef MADV_POPULATE_WRITE
      // Best effort: a kernel without it refuses, and the pages then fault
      // in one by one.
      if (madviseEnd > start) (void)::madvise(b->base + start, madviseEnd - start, MADV_POPULATE_WRITE);
#endif
      return;
    }
  }
}

}  // namespace orbelkv::memtable
