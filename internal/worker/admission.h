// Lane admission: a fixed number of work units at once per query lane.
//
// One slot pool for INTERACTIVE and one for STREAMING. A full lane is refused
// at once, never queued, so a coordinator can move the unit elsewhere without
// waiting. Every acquisition and release sends one signal on a one-slot
// change mailbox (a signal into a full slot is dropped: the pending one
// stands for it); readers take fresh counts through Free or LaneSlots.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "quorvantis/v1/common.pb.h"
#include "quorvantis/v1/internal.pb.h"

namespace quorvantis::worker {

// "interactive", "streaming", "background"; "unspecified" for anything else.
std::string_view laneLabel(v1::QueryLane lane);

class Admission;

// One held slot of a lane, given back by Release or by destruction. Release
// may be called any number of times; only the first gives the slot back.
// The Admission must outlive its slots.
class Slot {
 public:
  Slot() = default;
  ~Slot() { Release(); }
  Slot(Slot&& o) noexcept : owner_(o.owner_), lane_(o.lane_) { o.owner_ = nullptr; }
  Slot& operator=(Slot&& o) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  void Release();

 private:
  friend class Admission;
  Slot(Admission* owner, v1::QueryLane lane) : owner_(owner), lane_(lane) {}
  Admission* owner_ = nullptr;  // null once released
  v1::QueryLane lane_ = v1::QUERY_LANE_UNSPECIFIED;
};

class Admission {
 public:
  // Both capacities must be positive.
  static base::Result<std::unique_ptr<Admission>> NewAdmission(int interactive, int streaming);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A slot of the lane, or at once: ErrUnsupportedQueryLane for a lane
  // without a pool, the lane-exhausted refusal (ErrLaneSlotsExhausted) for a
  // full one. A failure changes no count and sends no signal.
  base::Result<Slot> Acquire(v1::QueryLane lane);
  // Whether the lane has a pool (INTERACTIVE and STREAMING only).
  bool Serves(v1::QueryLane lane) const;
  // Capacity minus held slots; 0 for a lane without a pool.
  int Free(v1::QueryLane lane) const;
  // {INTERACTIVE, Free}, {STREAMING, Free}, each read under its own lock
  // (not one snapshot).
  std::vector<v1::LaneSlots> LaneSlots() const;
  // The change signal; one pending value stands for any number of
  // transitions.
  base::Mailbox<std::monostate>& Changed() { return changed_; }

 private:
  friend class Slot;
  struct lanePool {
    explicit lanePool(int c) : capacity(c) {}
    const int capacity;
    mutable std::mutex mu;  // leaf lock, held only around held's update
    int held = 0;           // guarded by mu; 0 <= held <= capacity
  };

  Admission(int interactive, int streaming);
  lanePool* pool(v1::QueryLane lane) const;
  void release(v1::QueryLane lane);
  void noteTransition();

  static constexpr std::array<v1::QueryLane, 2> kLanes = {v1::INTERACTIVE, v1::STREAMING};
  // Indexed by lane number; null for lanes without a pool.
  std::array<std::unique_ptr<lanePool>, 4> pools_;
  base::Mailbox<std::monostate> changed_;
};

// The refusal of a full lane: the reason ErrLaneSlotsExhausted wrapped as
// "%w: lane <label>", carrying its own status (base::As<base::StatusError>):
// RESOURCE_EXHAUSTED with the reason's text and one google.rpc.Status
// detail, LaneSlots {lane, 0}. Should the detail fail to encode, the bare
// reason.
base::Error laneExhausted(v1::QueryLane lane);

}  // namespace quorvantis::worker
