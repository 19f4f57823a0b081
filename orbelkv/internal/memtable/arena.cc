#include "orbelkv/internal/memtable/arena.h"

#include <malloc.h>
#include <sys/mman.h>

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

char* Arena::newBlock(size_t n) {
  void* p;
  if (n == kMaxBlock) {
    p = pool().take();
    if (p == nullptr) p = std::aligned_alloc(kMaxBlock, n);
    // A hint only: where transparent huge pages are off it does nothing.
    if (p != nullptr) (void)::madvise(p, n, MADV_HUGEPAGE);
  } else {
    p = std::malloc(n);
  }
  if (p == nullptr) throw std::bad_alloc();
  blocks_.emplace_back(static_cast<char*>(p));
  usage_ += n;
  return blocks_.back().get();
}

char* Arena::allocateSlow(size_t n) {
  if (n > nextBlock_ / 4) {
    // A large value gets a block of its own, and the current block keeps
    // serving small allocations.
    return newBlock(n);
  }
  ptr_ = newBlock(nextBlock_);
  left_ = nextBlock_;
  nextBlock_ = std::min(nextBlock_ * 2, kMaxBlock);
  char* p = ptr_;
  ptr_ += n;
  left_ -= n;
  return p;
}

}  // namespace orbelkv::memtable
