// Per-thread slots of one column family's point readers, so that a warm
// point read writes no cache line another reading thread writes.
//
// Each live thread of the process that reads gets a small index of its own
// (given back when the thread ends, so an index is never used by two live
// threads at once; threads beyond kSlots read without a slot). A family
// keeps one slot per index, on a cache line of its own, holding:
//   - a reference on the family's current read view, kept between reads of
//     that thread (taking it costs the family's view lock and a write to the
//     view's shared count; reusing it costs one exchange on the slot's own
//     line);
//   - the thread's share of the family's point-read counters.
// Installing a new view takes every cached reference back (scrape), so a
// slot never keeps a replaced view, its memtables or its tables alive past
// the install. A slot in use by its thread during the scrape is emptied;
// that thread then releases its view itself when the read ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace orbelkv {

struct readView;

// The calling thread's slot index in [0, kViewSlots), or -1 when that many
// threads already hold one: the process-wide thread index the block cache's
// readers use too (cache::ThreadSlot).
inline constexpr int kViewSlots = 64;
int viewSlotIndex();

// A slot's view value while its thread is reading with the view it took.
inline readView* const kViewInUse = reinterpret_cast<readView*>(uintptr_t{1});

class viewSlots {
 public:
  struct alignas(64) slot {
    // null, kViewInUse, or one reference on a view.
    std::atomic<readView*> view{nullptr};
    std::atomic<uint64_t> pointReads{0};
    std::atomic<uint64_t> sstProbes{0};
    std::atomic<uint64_t> bloomSkips{0};
  };

  viewSlots() : slots_(new slot[kViewSlots]) {}
  viewSlots(const viewSlots&) = delete;
  viewSlots& operator=(const viewSlots&) = delete;

  // The calling thread's slot, or null.
  slot* mine() {
    const int i = viewSlotIndex();
    return i < 0 ? nullptr : &slots_[i];
  }
  slot& at(int i) { return slots_[i]; }
  const slot& at(int i) const { return slots_[i]; }

  // Takes back every cached view reference and releases it; slots in use
  // are emptied so that their readers release their own.
  void scrape();

 private:
  std::unique_ptr<slot[]> slots_;
};

}  // namespace orbelkv
