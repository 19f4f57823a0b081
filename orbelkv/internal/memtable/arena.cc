#include "orbelkv/internal/memtable/arena.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace orbelkv::memtable {

namespace {

// Full-size blocks of retired arenas, kept for the next memtable: a store
// that rotates memtables reuses memory already faulted in instead of having
// the kernel map and zero fresh pages for every new one. At most one default
// memtable's worth (64 MiB) is kept; the rest is freed.
class blockPool {
 public:
  static constexpr size_t kMaxBlocks = 32;

  void* take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return nullptr;
    void* p = free_.back();
    free_.pop_back();
    return p;
  }
  bool give(void* p) {
    std::lock_guard lock(mu_);
    if (free_.size() >= kMaxBlocks) return false;
    free_.push_back(p);
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<void*> free_;
};

// Never destroyed: arenas may be freed during exit.
blockPool& pool() {
  static blockPool* p = new blockPool();
  return *p;
}

}  // namespace

void Arena::freeDeleter::operator()(char* p) const {
  // Full-size blocks are the aligned ones with room for one: any block that
  // passes holds at least kMaxBlock bytes, whichever request made it.
  if (reinterpret_cast<uintptr_t>(p) % kMaxBlock == 0 && ::malloc_usable_size(p) >= kMaxBlock &&
      pool().give(p)) {
    return;
  }
  std::free(p);
}

char* Arena::newBlock(size_t n, bool* fresh) {
  *fresh = false;
  void* p;
  if (n == kMaxBlock) {
    p = pool().take();
    if (p == nullptr) {
      p = std::aligned_alloc(kMaxBlock, n);
      // A hint only: where transparent huge pages are off it does nothing.
      if (p != nullptr) (void)::madvise(p, n, MADV_HUGEPAGE);
      *fresh = true;
    }
  } else {
    p = std::malloc(n);
    *fresh = true;
  }
  if (p == nullptr) throw std::bad_alloc();
  blocks_.emplace_back(static_cast<char*>(p));
  usage_ += n;
  return blocks_.back().get();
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
