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
// one per shard, nor one per stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace orbelkv::memtable {

class Arena {
 public:
  // Allocations of one stream lie together, apart from other streams'
  // (a memtable keeps the nodes a descent steps on apart from the values
  // it never touches). Each stream cuts its allocations from chunks of its
  // own, and all streams cut their chunks from the same blocks: the arena
  // grows through the small block sizes once and leaves at most one partly
  // used block, plus a partly used chunk per stream (at most kMaxChunk).
  static constexpr int kStreams = 3;

  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // n bytes aligned to align (8, or 1 for bytes that are only ever
  // copied), from the given stream; all allocations of a stream use the same
  // alignment. Safe for concurrent callers.
  char* Allocate(size_t n, int stream = 0, size_t align = 8);

  // Bytes of all blocks obtained so far.
  size_t MemoryUsage() const { return usage_.load(std::memory_order_relaxed); }
  // Where the stream's next small allocation will most likely start (null
  // before its first chunk); a hint for prefetching only.
  char* Next(int stream = 0) const;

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
  // A stream's chunks start at kMinChunk bytes and double up to this size
  // (and to a quarter of the block they are cut from).
  static constexpr size_t kMaxChunk = 64 << 10;

 private:
  // Blocks start small, so that a memtable holding a handful of entries
  // (a transaction's own writes) stays small, and double up to kMaxBlock.
  static constexpr size_t kMinBlock = 4 << 10;
  static constexpr size_t kMinChunk = 512;

  // Blocks of at least this size are mapped in ahead of the chunks cut from
  // them, at least kPopulateAhead bytes at a time: one system call instead
  // of a page fault per page, without making resident much more than the
  // arena uses.
  static constexpr size_t kMinPopulated = 64 << 10;
  static constexpr size_t kPopulateAhead = 64 << 10;

  // A stream's current chunk. Allocations claim their bytes with one atomic
  // add on used; one that overshoots the end leaves the chunk to the slow
  // path, which installs the next one. Its pages are mapped in already.
  // The record lies in the block, just before the chunk's bytes: it lives as
  // long as the arena (cur_ may still be read), and a memtable's thousand
  // chunks take nothing from malloc.
  struct chunk {
    char* base;
    size_t size;
    std::atomic<size_t> used;
    chunk(char* b, size_t n, size_t u) : base(b), size(n), used(u) {}
  };
  static constexpr size_t kChunkRecord = (sizeof(chunk) + 7) & ~size_t{7};
  static_assert(std::is_trivially_destructible_v<chunk>);

  char* allocateSlow(size_t n, int stream);
  // n bytes cut from the current block (or a new one), under mu_; n is a
  // multiple of 8, so that the block's next bytes stay aligned.
  char* carveLocked(size_t n);
  // A new block of n bytes, under mu_; *fresh tells whether its pages may
  // still be unmapped (not a block reused from a retired arena).
  char* newBlockLocked(size_t n, bool* fresh);
  // Maps in the current block's pages up to at least offset end.
  void populateLocked(size_t end);

  std::atomic<chunk*> cur_[kStreams] = {};
  std::atomic<size_t> usage_{0};
  std::mutex mu_;  // guards everything below, and the change of cur_
  size_t nextBlock_ = kMinBlock;
  size_t nextChunk_[kStreams] = {kMinChunk, kMinChunk, kMinChunk};
  // The block chunks are cut from: its bytes handed out and mapped in.
  char* block_ = nullptr;
  size_t blockSize_ = 0;
  size_t blockUsed_ = 0;
  size_t blockPopulated_ = 0;
  std::vector<char*> blocks_;                      // from malloc
  std::vector<std::pair<char*, size_t>> mapped_;  // mapped (or reused from the pool)
};

inline char* Arena::Allocate(size_t n, int stream, size_t align) {
  n = (n + align - 1) & ~(align - 1);
  chunk* c = cur_[stream].load(std::memory_order_acquire);
  // Large allocations take the slow path before claiming anything: the
  // current chunk keeps serving small ones.
  if (c != nullptr && n <= c->size / 4) [[likely]] {
    const size_t off = c->used.fetch_add(n, std::memory_order_relaxed);
    if (off + n <= c->size) [[likely]] return c->base + off;
  }
  return allocateSlow(n, stream);
}

}  // namespace orbelkv::memtable
