/*
 * Unregisters a pinned sequence at most once, even when threads race to release it.
 */
#include "orbelkv/snapshot.h"

#include "orbelkv/internal/sequencer.h"

namespace orbelkv {

void SnapshotHandle::Release() {
  bool expected = false;
  if (released_.compare_exchange_strong(expected, true)) registry_->releaseSnapshot(seq_);
}

}  // namespace orbelkv
