// Memory of a build's resident partitions: one reservation of address space
// that the kernel may back with huge pages.
//
// The partitions hold tens of megabytes in thousands of buffers, and every
// aggregate added touches three of them at scattered places. In small pages
// that costs a page fault per 4 KiB on first write and a TLB miss on most
// accesses (expensive in a virtual machine); in 2 MiB pages both nearly
// vanish. The arena hands out buffers from the reservation: a freed buffer
// is kept for the next request of exactly its size (the partitions ask for
// few distinct sizes), the rest comes from the unused end, and once the
// reservation is used up requests go to the ordinary allocator. Everything
// is returned at once when the arena goes. Not locked: the build's calling
// thread allocates and frees.
//
// Fresh pages must be zeroed by the kernel on first touch, which costs the
// thread that touches them tens of milliseconds per build; an arena made to
// populate ahead has a helper thread map in the pages past what is handed
// out, so the calling thread finds them ready. The lead grows with what the
// arena has handed out (an eighth of it, within 4 … 32 MiB): a fresh huge
// page can take the kernel milliseconds (in a virtual machine whose host
// took the memory back), and a lead of two pages left a build that fills
// hundreds of megabytes zeroing many of them on its calling thread, while
// a small build populates little it does not use. The helper maps one huge
// page per call, so that no call holds the address space's lock for long.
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
