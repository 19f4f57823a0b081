#include "orbelkv/internal/memtable/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace orbelkv::memtable {

void Arena::freeDeleter::operator()(char* p) const { std::free(p); }

char* Arena::newBlock(size_t n) {
  void* p;
  if (n == kMaxBlock) {
    p = std::aligned_alloc(kMaxBlock, n);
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
