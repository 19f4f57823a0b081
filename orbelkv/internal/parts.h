// What the database core needs of the part operations: the open-time refusal
// of a directory left by an unfinished part freeze, and the gate that lets
// compaction workers run the part mover at most once per interval. The part
// operations themselves (detach, attach, freeze, export, the mover's moves)
// belong to the object-store mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orbelkv {

// The marker a part freeze leaves in its target directory until it is done.
inline constexpr std::string_view kFreezeIncompleteMarker = ".freeze-incomplete";

// Refuses a directory that holds the marker (ErrInvalidArguments); a missing
// marker is success, any other status error is returned.
base::Error checkNoIncompleteFreeze(std::string_view dbPath);

// Part mover bookkeeping of the database record, reported by Stats.
struct partMoverState {
  std::atomic<int64_t> partMoverLast{0};  // Unix nanoseconds of the last pass
  std::atomic<uint64_t> partMoverPasses{0};
  std::atomic<uint64_t> partMoverMoved{0};   // added to by the mover, per part moved
  std::atomic<uint64_t> partMoverErrors{0};  // added to by the mover, per failed move
};

// Runs mover on the calling thread when the mover may run (interval above
// 0, and runnable: the database is writable, not closing, and compaction is
// not cancelled), at least interval has passed since the last pass, and
// this caller wins the compare-and-swap of partMoverLast to now. Counts the
// pass. Reports whether the mover ran.
bool maybeRunPartMover(partMoverState& st, base::Duration interval, bool runnable,
                       int64_t nowNanos, const std::function<void()>& mover);

}  // namespace orbelkv
