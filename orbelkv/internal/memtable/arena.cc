#include "orbelkv/internal/memtable/arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <span>
#include <vector>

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

// Full-size blocks of retired arenas, kept for the next memtable: a store
// that rotates memtables reuses memory already faulted in instead of having
// the kernel map and zero fresh pages for every new one. It keeps a retired
// block only while the pool and the mapped blocks of live arenas together
// stay within one budget; the rest goes back to the kernel.
class blockPool {
 public:
  // A block for a new full-size allocation; *fresh when newly mapped.
  char* take(bool* fresh) {
    {
      std::lock_guard lock(mu_);
      live_ += Arena::kMaxBlock;
      if (!free_.empty()) {
        char* p = free_.back();
        free_.pop_back();
        *fresh = false;
        return p;
      }
    }
    char* p = mapBlock();
    if (p == nullptr) {
      noteUnmapped(Arena::kMaxBlock);
      throw std::bad_alloc();
    }
    *fresh = true;
    return p;
  }

  // Counts mapped blocks below full size, which the pool does not keep.
  void noteMapped(size_t n) {
    std::lock_guard lock(mu_);
    live_ += n;
  }
  void noteUnmapped(size_t n) {
    std::lock_guard lock(mu_);
    live_ -= n;
  }

  // A retired arena's full-size blocks, all at once, after its other mapped
  // bytes were given back: the budget counts the live arenas without them.
  void give(std::span<char* const> blocks, size_t otherMapped) {
    size_t keep;
    {
      std::lock_guard lock(mu_);
      live_ -= blocks.size() * Arena::kMaxBlock + otherMapped;
      const size_t held = live_ + free_.size() * Arena::kMaxBlock;
      const size_t room = held >= Arena::kBudgetBytes ? 0 : (Arena::kBudgetBytes - held) / Arena::kMaxBlock;
      keep = std::min(blocks.size(), room);
      free_.insert(free_.end(), blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(keep));
    }
    for (size_t i = keep; i < blocks.size(); ++i) unmapBytes(blocks[i], Arena::kMaxBlock);
  }

  size_t pooledBytes() {
    std::lock_guard lock(mu_);
    return free_.size() * Arena::kMaxBlock;
  }
  size_t liveBytes() {
    std::lock_guard lock(mu_);
    return live_;
  }

 private:
  std::mutex mu_;
  std::vector<char*> free_;
  size_t live_ = 0;  // bytes of mapped blocks held by arenas not yet destroyed
};

// Never destroyed: arenas may be freed during exit.
blockPool& pool() {
  static blockPool* p = new blockPool();
  return *p;
}

}  // namespace

Arena::~Arena() {
  for (char* p : blocks_) std::free(p);
  size_t mapped = 0;
  for (const auto& [p, n] : mapped_) {
    unmapBytes(p, n);
    mapped += n;
  }
  if (!fullBlocks_.empty() || mapped > 0) pool().give(fullBlocks_, mapped);
}

size_t Arena::PooledBytes() { return pool().pooledBytes(); }
size_t Arena::LiveMappedBytes() { return pool().liveBytes(); }

char* Arena::newBlock(size_t n, bool* fresh) {
  char* p;
  *fresh = true;
  if (n == kMaxBlock) {
    fullBlocks_.reserve(fullBlocks_.size() + 1);  // before the pool counts it
    p = pool().take(fresh);
    fullBlocks_.push_back(p);
  } else if (n >= kMinMapped) {
    mapped_.reserve(mapped_.size() + 1);
    p = mapBytes(n);
    if (p == nullptr) throw std::bad_alloc();
    mapped_.emplace_back(p, n);
    pool().noteMapped(n);
  } else {
    blocks_.reserve(blocks_.size() + 1);
    p = static_cast<char*>(std::malloc(n));
    if (p == nullptr) throw std::bad_alloc();
    blocks_.push_back(p);
  }
  usage_ += n;
  return p;
}

char* Arena::allocateSlow(size_t n) {
  bool fresh;
  if (n > nextBlock_ / 4) {
    // A large value gets a block of its own, and the current block keeps
    // serving small allocations.
    return newBlock(n, &fresh);
  }
  ptr_ = newBlock(nextBlock_, &fresh);
  left_ = nextBlock_;
  blockEnd_ = ptr_ + nextBlock_;
  // Small blocks, and blocks already mapped in, are left to fault as usual.
  populated_ = fresh && nextBlock_ >= kMinPopulated ? ptr_ : blockEnd_;
  nextBlock_ = std::min(nextBlock_ * 2, kMaxBlock);
  char* p = ptr_;
  ptr_ += n;
  left_ -= n;
  if (ptr_ > populated_) populateAhead();
  return p;
}

void Arena::populateAhead() {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Whole pages only: the pages at the block's ends may hold other
  // allocations, which the first write maps in as usual.
  const auto start = (reinterpret_cast<uintptr_t>(populated_) + page - 1) & ~(page - 1);
  const auto last = reinterpret_cast<uintptr_t>(blockEnd_) & ~(page - 1);
  auto end = std::max(start + kPopulateAhead, (reinterpret_cast<uintptr_t>(ptr_) + page - 1) & ~(page - 1));
  if (end >= last) {
    end = last;
    populated_ = blockEnd_;  // the tail is never populated ahead again
  } else {
    populated_ = reinterpret_cast<char*>(end);
  }
#ifdef MADV_POPULATE_WRITE
  // Best effort: a kernel without it refuses, and the pages then fault in
  // one by one.
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#endif
}

}  // namespace orbelkv::memtable
