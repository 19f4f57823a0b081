// Memory of a build's resident partitions: one reservation of address space,
// mapped in small pages.
//
// The partitions hold tens to hundreds of megabytes in thousands of
// buffers. The arena hands out buffers from the reservation: a freed buffer
// is kept for the next request of exactly its size (the partitions ask for
// few distinct sizes), the rest comes from the unused end, and once the
// reservation is used up requests go to the ordinary allocator. Everything
// is returned at once when the arena goes. Not locked: the build's calling
// thread allocates and frees.
//
// Small pages, not huge ones: a huge page saves TLB misses, but a fresh one
// must come whole from the kernel's free memory, which a virtual machine's
// host may have taken back (free-page reporting hands it exactly the free
// blocks of huge-page size and above): its first touch then ran at about
// 100 MB/s against 1.5-3 GB/s for small pages, so that a build filling
// 400 MB spent seconds mapping its memory, and the first build of a process
// took up to twice as long as the next (which reused the pages the first
// freed). The arena opts out explicitly, so that a system whose huge pages
// are on by default behaves the same.
//
// Fresh pages must be zeroed by the kernel on first touch, which costs the
// thread that touches them a page fault per 4 KiB; an arena made to populate
// ahead has a helper thread map in the pages past what is handed out, so
// the calling thread finds them ready. The lead grows with what the arena
// has handed out (an eighth of it, within 4 … 32 MiB), so that a build that
// fills hundreds of megabytes does not outrun the helper while a small build
// populates little it does not use. The helper maps 2 MiB per call, so that
// no call holds the address space's lock for long.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorvantis::segment {

class pageArena {
 public:
  // Alignment of every buffer.
  static constexpr size_t kAlignment = 64;

  // How far past the handed-out end a populating arena maps pages in: an
  // eighth of what it handed out, within these bounds.
  static constexpr size_t kPopulateAhead = size_t{4} << 20;
  static constexpr size_t kMaxPopulateAhead = size_t{32} << 20;
  static size_t populateLead(size_t used);

  // Reserves at least bytes of address space; nothing is resident until
  // written (or populated ahead). Where the reservation fails the arena
  // only forwards to the ordinary allocator.
  explicit pageArena(size_t bytes, bool populateAhead = false);
  ~pageArena();
  pageArena(const pageArena&) = delete;
  pageArena& operator=(const pageArena&) = delete;

  // bytes > 0; never null (the ordinary allocator throws like new).
  void* allocate(size_t bytes);
  // p from allocate(bytes) of this arena.
  void deallocate(void* p, size_t bytes);

  bool owns(const void* p) const {
    const auto a = reinterpret_cast<uintptr_t>(p);
    return a >= base_ && a < base_ + reserved_;
  }
  // Bytes of the reservation handed out so far (free lists included).
  size_t usedBytes() const { return used_; }
  size_t reservedBytes() const { return reserved_; }

 private:
  void populate();
  // Asks the helper to populate up to populateLead(used) past used.
  void populateFor(size_t used);

  uintptr_t base_ = 0;
  size_t reserved_ = 0;
  size_t used_ = 0;
  std::unordered_map<size_t, std::vector<void*>> free_;  // by rounded size
  size_t asked_ = 0;      // the populate target last asked for
  size_t askAgainAt_ = 0;  // used_ past which populateFor asks for more
  std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_.
  size_t target_ = 0;
  bool stop_ = false;
  std::jthread populator_;  // last: started after the state above
};

}  // namespace quorvantis::segment
