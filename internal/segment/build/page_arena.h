// Memory of a build's resident partitions: one reservation of address space,
// mapped in huge pages or in small ones as the arena is made.
//
// The partitions hold tens to hundreds of megabytes in thousands of
// buffers, and every aggregate added touches three of them at scattered
// places. The arena hands out buffers from the reservation: a freed buffer
// is kept for the next request of exactly its size (the partitions ask for
// few distinct sizes), the rest comes from the unused end, and once the
// reservation is used up requests go to the ordinary allocator. Everything
// is returned at once when the arena goes. Not locked: the build's calling
// thread allocates and frees.
//
// Huge pages spare the adds most TLB misses (ten-fold WordNet refilling a
// 64 MiB budget added its aggregates about twice as fast in them), but a
// fresh huge page must come whole from the kernel's free memory, which a
// virtual machine's host may have taken back (free-page reporting hands it
// exactly the free blocks of huge-page size): the first touch of one then ran
// at about 100 MB/s against 1.5-3 GB/s for small pages, while at other times
// (free memory the host still backed) huge pages mapped as fast as small
// ones. Memory refilled many times over pays that once; memory filled once
// pays it for every page (ten-fold WordNet held in a 1 GiB budget: 400 MB,
// seconds of mapping, and the first build of a process up to twice as long
// as the next, which reused the pages the first freed). So an arena may map
// huge pages only while they come fast: its populating helper times each
// huge page it maps, and after a few slow ones the rest of the reservation
// goes to small pages. The builder chooses by its budget (arenaPageSize in
// adaptive_builder.h); the arena tells the kernel either way, so that a
// system whose huge pages are on by default behaves the same.
//
// Fresh pages must be zeroed by the kernel on first touch, which costs the
// thread that touches them tens of milliseconds per build; an arena made to
// populate ahead has a helper thread map in the pages past what is handed
// out, so the calling thread finds them ready. The lead grows with what the
// arena has handed out (an eighth of it, within 4 … 32 MiB): a fresh huge
// page can take the kernel milliseconds, and a lead of two pages left a
// build that fills hundreds of megabytes zeroing many of them on its calling
// thread, while a small build populates little it does not use. The helper
// maps 2 MiB per call, so that no call holds the address space's lock for
// long.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorvantis::segment {

// How an arena maps its reservation.
enum class pageSize {
  kSmall,
  kHuge,
  // Huge pages until the populating helper has found kSlowHugePages of them
  // slow to map (each slower than its slowHugePage), small ones for the
  // rest. An arena that does not populate ahead measures nothing and keeps
  // huge pages.
  kHugeWhileFast,
};

class pageArena {
 public:
  // Alignment of every buffer.
  static constexpr size_t kAlignment = 64;

  // How far past the handed-out end a populating arena maps pages in: an
  // eighth of what it handed out, within these bounds.
  static constexpr size_t kPopulateAhead = size_t{4} << 20;
  static constexpr size_t kMaxPopulateAhead = size_t{32} << 20;
  static size_t populateLead(size_t used);

  // A huge page mapped in slower than this (400 MB/s) is slow; this many slow
  // ones send the rest of a kHugeWhileFast reservation to small pages. A
  // fresh one the host must back took 10-100 ms, one it backs well under 1 ms.
  static constexpr std::chrono::nanoseconds kSlowHugePage = std::chrono::milliseconds(5);
  static constexpr int kSlowHugePages = 3;

  // Reserves at least bytes of address space, mapped as pages says; nothing
  // is resident until written (or populated ahead). Where the reservation
  // fails the arena only forwards to the ordinary allocator. slowHugePage:
  // tests only.
  explicit pageArena(size_t bytes, bool populateAhead = false, pageSize pages = pageSize::kSmall,
                     std::chrono::nanoseconds slowHugePage = kSlowHugePage);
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
  pageSize pages() const { return pages_; }
  // Whether the reservation past what was populated goes in huge pages.
  bool hugePages() const { return hugePages_.load(std::memory_order_relaxed); }

 private:
  void populate();
  // Asks the helper to populate up to populateLead(used) past used.
  void populateFor(size_t used);

  uintptr_t base_ = 0;
  size_t reserved_ = 0;
  pageSize pages_ = pageSize::kSmall;
  std::chrono::nanoseconds slowHugePage_;
  std::atomic<bool> hugePages_{false};  // cleared by the populating helper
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
