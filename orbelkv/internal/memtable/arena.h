// A bump allocator for skip-list nodes and the key and value bytes copied
// into them. Memory is given back only when the arena is destroyed, all at
// once: nodes are never freed one by one, so a reader holding a node
// (replaced or not) can use it for as long as the memtable lives.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace orbelkv::memtable {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // n bytes aligned to 8. Not thread-safe: the owner serialises callers.
  char* Allocate(size_t n);

  // Bytes of all blocks obtained so far.
  size_t MemoryUsage() const { return usage_; }

 private:
  // Blocks start small, so that a memtable holding a handful of entries
  // (a transaction's own writes) stays small, and double up to this size.
  static constexpr size_t kMinBlock = 4 << 10;
  // Full-size blocks are one huge page, aligned to it: a busy memtable then
  // takes one page fault per 2 MiB instead of one per 4 KiB.
  static constexpr size_t kMaxBlock = 2 << 20;

  struct freeDeleter {
    void operator()(char* p) const;
  };

  char* allocateSlow(size_t n);
  char* newBlock(size_t n);

  char* ptr_ = nullptr;
  size_t left_ = 0;
  size_t nextBlock_ = kMinBlock;
  size_t usage_ = 0;
  std::vector<std::unique_ptr<char[], freeDeleter>> blocks_;
};

inline char* Arena::Allocate(size_t n) {
  n = (n + 7) & ~size_t{7};
  if (n <= left_) {
    char* p = ptr_;
    ptr_ += n;
    left_ -= n;
    return p;
  }
  return allocateSlow(n);
}

}  // namespace orbelkv::memtable
