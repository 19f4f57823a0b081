// A bump allocator for skip-list nodes and the key and value bytes copied
// into them. Memory is given back only when the arena is destroyed, all at
// once: nodes are never freed one by one, so a reader holding a node
// (replaced or not) can use it for as long as the memtable lives.
//
// One arena serves all shards of a memtable, each shard's writer allocating
// concurrently: so the memtable grows through the small block sizes once,
// not once per shard, and nearly all of it lies in full-size blocks, which
// are huge pages (a descent's every step is a cache miss; with small pages
// it is often a TLB miss too). It also leaves one partly used block, not
// one per shard.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orbelkv::memtable {

class Arena {
 public:
  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // n bytes aligned to 8. Safe for concurrent callers.
  char* Allocate(size_t n);

  // Bytes of all blocks obtained so far.
  size_t MemoryUsage() const { return usage_.load(std::memory_order_relaxed); }
  // Where the next small allocation will most likely start (null before the
  // first block); a hint for prefetching only.
  char* Next() const;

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

  // The block small allocations are cut from. Allocations claim their
  // bytes with one atomic add on used; one that overshoots the end leaves
  // the block to the slow path, which installs the next one.
  struct block {
    char* base;
    size_t size;
    std::atomic<size_t> used{0};
    // Bytes from base mapped in already; only grows.
    std::atomic<size_t> populated;
    block(char* b, size_t n, size_t pop) : base(b), size(n), populated(pop) {}
  };

  char* allocateSlow(size_t n);
  // A new block of n bytes, under mu_; *fresh tells whether its pages may
  // still be unmapped (not a block reused from a retired arena).
  char* newBlockLocked(size_t n, bool* fresh);
  static void populateAhead(block* b, size_t end);

  std::atomic<block*> cur_{nullptr};
  std::atomic<size_t> usage_{0};
  std::mutex mu_;  // guards everything below, and the change of cur_
  size_t nextBlock_ = kMinBlock;
  std::vector<std::unique_ptr<block>> current_;    // every block ever current: cur_ may still be read
  std::vector<char*> blocks_;                      // from malloc
  std::vector<std::pair<char*, size_t>> mapped_;  // mapped (or reused from the pool)
};

inline char* Arena::Allocate(size_t n) {
  n = (n + 7) & ~size_t{7};
  block* b = cur_.load(std::memory_order_acquire);
  // Large allocations take the slow path before claiming anything: the
  // current block keeps serving small ones.
  if (b != nullptr && n <= b->size / 4) [[likely]] {
    const size_t off = b->used.fetch_add(n, std::memory_order_relaxed);
    if (off + n <= b->size) [[likely]] {
      if (off + n > b->populated.load(std::memory_order_relaxed)) [[unlikely]]
        populateAhead(b, off + n);
      return b->base + off;
    }
  }
  return allocateSlow(n);
}

}  // namespace orbelkv::memtable
