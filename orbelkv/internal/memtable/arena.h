// A bump allocator for skip-list nodes and the key and value bytes copied
// into them. Memory is given back only when the arena is destroyed, all at
// once: nodes are never freed one by one, so a reader holding a node
// (replaced or not) can use it for as long as the memtable lives.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace orbelkv::memtable {

class Arena {
 public:
  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // n bytes aligned to 8. Not thread-safe: the owner serialises callers.
  char* Allocate(size_t n);

  // Bytes of all blocks obtained so far.
  size_t MemoryUsage() const { return usage_; }
  // Where the next small allocation will most likely start (null before the
  // first block).
  char* Next() const { return ptr_; }

  // Bytes of mapped blocks kept for reuse, and bytes of blocks mapped
  // from the kernel that live arenas hold, in this process (for tests and
  // diagnostics).
  static size_t PooledBytes();
  static size_t LiveMappedBytes();

  // Full-size blocks are one huge page, aligned to it: a busy memtable then
  // takes one page fault per 2 MiB instead of one per 4 KiB.
  static constexpr size_t kMaxBlock = 2 << 20;
  // Blocks from this size up are mapped from the kernel, not taken from
  // malloc: freed, they go back at once. (Malloc would keep them in its
  // heaps, or move its thresholds so that later buffers come from a heap
  // it rarely trims.)
  static constexpr size_t kMinMapped = 64 << 10;
  // Retired mapped blocks are kept for the next memtable only while the
  // pool and the mapped blocks of live arenas stay within this many bytes
  // (one default 64 MiB memtable): the pool holds what the next memtable
  // will take, not more.
  static constexpr size_t kBudgetBytes = size_t{64} << 20;

 private:
  // Blocks start small, so that a memtable holding a handful of entries
  // (a transaction's own writes) stays small, and double up to kMaxBlock.
  static constexpr size_t kMinBlock = 4 << 10;

  // Blocks of at least this size are mapped in ahead of the allocations,
  // kPopulateAhead bytes at a time: one system call instead of a page fault
  // per page, without making resident much more than the arena uses.
  static constexpr size_t kMinPopulated = 64 << 10;
  static constexpr size_t kPopulateAhead = 64 << 10;

  char* allocateSlow(size_t n);
  // A new block of n bytes; *fresh tells whether its pages may still be
  // unmapped (not a block reused from a retired arena).
  char* newBlock(size_t n, bool* fresh);
  void populateAhead();

  char* ptr_ = nullptr;
  size_t left_ = 0;
  char* populated_ = nullptr;  // the current block is mapped in up to here
  char* blockEnd_ = nullptr;
  size_t nextBlock_ = kMinBlock;
  size_t usage_ = 0;
  std::vector<char*> blocks_;                      // from malloc
  std::vector<std::pair<char*, size_t>> mapped_;  // mapped (or reused from the pool)
};

inline char* Arena::Allocate(size_t n) {
  n = (n + 7) & ~size_t{7};
  if (n <= left_) {
    char* p = ptr_;
    ptr_ += n;
    left_ -= n;
    if (ptr_ > populated_) [[unlikely]]
      populateAhead();
    return p;
  }
  return allocateSlow(n);
}

}  // namespace orbelkv::memtable
