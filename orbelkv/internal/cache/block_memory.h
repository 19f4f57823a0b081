// Memory for the buffers of decoded blocks.
//
// A process that starts reading a large store fills its block cache with
// thousands of new block buffers at once. Taken from malloc, every 4 KiB page
// of them is a page fault of its own, and on a virtual machine a fault costs
// tens of microseconds: filling a 64 MiB cache cost a fresh process about as
// much as a hundred thousand point reads. These buffers come instead from one
// region advised for transparent huge pages, where a fault maps 2 MiB.
// Better still, a 2 MiB page of the region the carving reaches for the first
// time takes a block already faulted in that a retired memtable left behind
// (see warmblocks), when one is kept: moved into place, it costs no fault.
// So a buffer's bytes are whatever they were: never zeroed.
//
// Even one fault of a 2 MiB page is costly where it lands: the kernel zeroes
// the whole page, about 5 ms on a virtual machine, and the thread that first
// writes a buffer of a fresh page is a reader inside a query. A process that
// only reads (serving published segments) has no memtables, so no warm
// blocks either. A thread of the region's own (kWorkerThreadName) therefore
// settles the page after the one being carved ahead of time: it moves a
// warm block there, or else faults the page in. Readers then meet a fresh
// page only while the cache grows faster than that thread keeps up.
//
// Buffers of up to kMaxPooled bytes are carved from the region in steps of
// kStep bytes; a freed buffer waits on the list of its size for the next
// one. The region holds at most kRegionBytes: what does not fit, and larger
// buffers, come from operator new. Memory carved is kept for later buffers
// (like malloc's heap); it is what blocks held at the peak, which the block
// cache's capacity bounds.
#pragma once

#include <cstddef>
#include <new>
#include <string>

namespace orbelkv::cache {

namespace blockmem {

inline constexpr size_t kStep = 1024;
inline constexpr size_t kMaxPooled = 64 * 1024;
inline constexpr size_t kRegionBytes = size_t{1} << 30;

// n bytes, aligned for any word; from the region when they fit in it.
void* Allocate(size_t n);
// Frees p, of n bytes (as given to Allocate).
void Free(void* p, size_t n) noexcept;
// Whether p lies in the region (for tests).
bool Pooled(const void* p);
// The bytes carved from the region so far (for tests).
size_t CarvedBytes();
// The bytes from the region's start whose pages are settled, ready to carve
// (for tests).
size_t SettledBytes();

// The operating system's name of the thread that settles pages ahead
// (/proc/self/task/*/comm). It starts with the region's first use and runs
// for the rest of the process.
inline constexpr char kWorkerThreadName[] = "orbelkv blkmem";

}  // namespace blockmem

// Allocates through blockmem.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) {}  // NOLINT: rebinding converts implicitly
  T* allocate(size_t n) { return static_cast<T*>(blockmem::Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { blockmem::Free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BlockAllocator<U>&) const {
    return true;
  }
};

// The buffer of a block's bytes.
using BlockBuffer = std::basic_string<char, std::char_traits<char>, BlockAllocator<char>>;

}  // namespace orbelkv::cache
