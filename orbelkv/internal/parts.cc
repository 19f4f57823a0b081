/*
 * Looks for the marker of an unfinished freeze in a database directory, and spaces out the passes
 * of the part mover. The gate keeps what it needs between calls in the caller's partMoverState, so
 * workers must share one to be held to one interval.
 */
#include "orbelkv/internal/parts.h"

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/part_messages.h"

namespace orbelkv {

base::Error checkNoIncompleteFreeze(std::string_view dbPath) {
  auto st = base::StatPath(base::path::Join(dbPath, kFreezeIncompleteMarker));
  if (st) {
    return base::Errorf(freezemsg::kIncompleteAtOpen, ErrInvalidArguments, dbPath, kFreezeIncompleteMarker);
  }
  if (base::Is(st.error(), base::ErrNotExist)) return {};
  return st.error();
}

bool maybeRunPartMover(partMoverState& st, base::Duration interval, bool runnable,
                       int64_t nowNanos, const std::function<void()>& mover) {
  if (interval.count() <= 0 || !runnable) return false;
  int64_t last = st.partMoverLast.load(std::memory_order_acquire);
  // partMoverLast starts at 0, so with Unix time the first call is due at once.
  if (nowNanos - last < interval.count()) return false;
  // One worker per interval: the others lose the swap and go back to work.
  if (!st.partMoverLast.compare_exchange_strong(last, nowNanos, std::memory_order_acq_rel)) {
    return false;
  }
  // The swap came before the pass, so the interval counts from a pass's start, not its end.
  st.partMoverPasses.fetch_add(1, std::memory_order_relaxed);
  if (mover) mover();
  return true;
}

}  // namespace orbelkv
