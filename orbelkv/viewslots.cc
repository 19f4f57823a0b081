#include "orbelkv/viewslots.h"

#include <mutex>
#include <vector>

#include "orbelkv/columnfamily_engine.h"

namespace orbelkv {

namespace {

// The indexes not held by a live thread.
struct slotIndexes {
  std::mutex mu;
  std::vector<int> free;
  int next = 0;
};

slotIndexes& indexes() {
  static slotIndexes* s = new slotIndexes();  // never destroyed: threads may end after static destruction
  return *s;
}

// A thread's index, taken at its first read and given back when it ends.
struct threadSlot {
  int index = -1;
  threadSlot() {
    slotIndexes& s = indexes();
    std::lock_guard lk(s.mu);
    if (!s.free.empty()) {
      index = s.free.back();
      s.free.pop_back();
    } else if (s.next < kViewSlots) {
      index = s.next++;
    }
  }
  ~threadSlot() {
    if (index < 0) return;
    slotIndexes& s = indexes();
    std::lock_guard lk(s.mu);
    s.free.push_back(index);
  }
};

}  // namespace

int viewSlotIndex() {
  thread_local threadSlot t;
  return t.index;
}

void viewSlots::scrape() {
  for (int i = 0; i < kViewSlots; ++i) {
    // An exchange, not a load first: it sees the slot's latest value.
    readView* v = slots_[i].view.exchange(nullptr, std::memory_order_acq_rel);
    if (v != nullptr && v != kViewInUse) v->release();
  }
}

}  // namespace orbelkv
