#include "orbelkv/internal/memtable/arena.h"

#include <algorithm>

namespace orbelkv::memtable {

char* Arena::newBlock(size_t n) {
  // operator new[] of char aligns to __STDCPP_DEFAULT_NEW_ALIGNMENT__ (16).
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(n));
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
