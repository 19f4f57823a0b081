#include "orbelkv/internal/viewslots.h"

#include "orbelkv/internal/cache/block_cache.h"
#include "orbelkv/internal/readview.h"

namespace orbelkv {

static_assert(kViewSlots == cache::kThreadSlots);

int viewSlotIndex() { return cache::ThreadSlot(); }

void viewSlots::scrape() {
  for (int i = 0; i < kViewSlots; ++i) {
    // An exchange, not a load first: it sees the slot's latest value.
    readView* v = slots_[i].view.exchange(nullptr, std::memory_order_acq_rel);
    if (v != nullptr && v != kViewInUse) v->release();
  }
}

}  // namespace orbelkv
