/*
 * Bounds the work units of each lane by counting the slots held. Acquire raises the lane's count
 * under that pool's mutex and returns a Slot, whose Release or destructor comes back through
 * Admission::release to lower it. Both signal the change mailbox after the mutex is free again. A
 * full lane is answered with an error that carries a gRPC status, so the caller learns at once
 * that no slot is free.
 */
#include "internal/worker/admission.h"

#include <span>

#include "base/format.h"
#include "base/status.h"
#include "google/rpc/status.pb.h"
#include "internal/worker/errors.h"

namespace quorvantis::worker {

std::string_view laneLabel(v1::QueryLane lane) {
  switch (lane) {
    case v1::INTERACTIVE:
      return "interactive";
    case v1::STREAMING:
      return "streaming";
    case v1::BACKGROUND:
      return "background";
    default:
      return "unspecified";
  }
}

Slot& Slot::operator=(Slot&& o) noexcept {
  // Without this test, assigning a slot to itself would give it back. Otherwise the slot held so
  // far is released first, and o is emptied so that only one object returns the new one.
  if (this != &o) {
    Release();
    owner_ = o.owner_;
    lane_ = o.lane_;
    o.owner_ = nullptr;
  }
  return *this;
}

void Slot::Release() {
  if (owner_ == nullptr) return;
  Admission* owner = owner_;
  // Cleared before the call, so a further Release, or the destructor, finds nothing to give back.
  owner_ = nullptr;
  owner->release(lane_);
}

base::Result<std::unique_ptr<Admission>> Admission::NewAdmission(int interactive, int streaming) {
  if (interactive <= 0 || streaming <= 0) {
    return base::Err(base::Errorf("%w: lane capacity interactive=%d streaming=%d must both be positive",
                                  ErrIncompatibleConfiguration, interactive, streaming));
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<Admission>(new Admission(interactive, streaming));
}

Admission::Admission(int interactive, int streaming) {
  // Entries not set here stay null, and that is what marks a lane as unserved.
  pools_[v1::INTERACTIVE] = std::make_unique<lanePool>(interactive);
  pools_[v1::STREAMING] = std::make_unique<lanePool>(streaming);
}

Admission::lanePool* Admission::pool(v1::QueryLane lane) const {
  const int i = static_cast<int>(lane);
  // An enum field of a message can hold a number that has no name, so the range is checked before
  // indexing.
  if (i < 0 || i >= static_cast<int>(pools_.size())) return nullptr;
  return pools_[static_cast<size_t>(i)].get();
}

void Admission::noteTransition() { changed_.Offer(std::monostate{}); }

namespace {

// An error that carries its own status: its text and identity are the
// reason's, and the status is found by base::As<base::StatusError>.
class laneRejection final : public base::ErrorNode {
 public:
  laneRejection(base::Error reason, base::Error status) : causes_{std::move(reason), std::move(status)} {}
  // The reason must stay first in causes_, as its text becomes the text of the whole error.
  std::string Message() const override { return causes_[0].Message(); }
  std::span<const base::Error> Causes() const override { return causes_; }

 private:
  base::Error causes_[2];  // the reason, then the status
};

}  // namespace

base::Error laneExhausted(v1::QueryLane lane) {
  base::Error reason = base::Errorf("%w: lane %s", ErrLaneSlotsExhausted, laneLabel(lane));
  google::rpc::Status status;
  status.set_code(static_cast<int32_t>(base::StatusCode::kResourceExhausted));
  status.set_message(reason.Message());
  v1::LaneSlots detail;
  detail.set_lane(lane);
  // A fixed 0, not read through Free: Acquire calls this with the lane's mutex held, and Free
  // would lock it again.
  detail.set_free_slots(0);
  std::string details;
  if (!status.add_details()->PackFrom(detail) || !status.SerializeToString(&details)) return reason;
  // Uses the reason's text, so it has to come before the reason is moved away below.
  base::Error carried = base::StatusErr(base::StatusCode::kResourceExhausted, reason.Message(), std::move(details));
  return base::Error(std::make_shared<laneRejection>(std::move(reason), std::move(carried)));
}

base::Result<Slot> Admission::Acquire(v1::QueryLane lane) {
  lanePool* p = pool(lane);
  if (p == nullptr) return base::Err(base::Errorf("%w: %s", ErrUnsupportedQueryLane, laneLabel(lane)));
  {
    std::lock_guard lock(p->mu);
    if (p->held >= p->capacity) return base::Err(laneExhausted(lane));
    p->held++;
  }
  // The count has changed by now and the mutex is free, so a reader woken by the signal sees the
  // new count.
  noteTransition();
  return Slot(this, lane);
}

void Admission::release(v1::QueryLane lane) {
  // Not null: only Acquire makes slots with an owner, after finding the pool, and pools are not
  // replaced later.
  lanePool* p = pool(lane);
  {
    std::lock_guard lock(p->mu);
    p->held--;
  }
  noteTransition();
}

bool Admission::Serves(v1::QueryLane lane) const { return pool(lane) != nullptr; }

int Admission::Free(v1::QueryLane lane) const {
  lanePool* p = pool(lane);
  if (p == nullptr) return 0;
  std::lock_guard lock(p->mu);
  return p->capacity - p->held;
}

std::vector<v1::LaneSlots> Admission::LaneSlots() const {
  std::vector<v1::LaneSlots> out;
  for (v1::QueryLane lane : kLanes) {
    v1::LaneSlots s;
    s.set_lane(lane);
    // The cast loses nothing, as held never exceeds capacity.
    s.set_free_slots(static_cast<uint32_t>(Free(lane)));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quorvantis::worker
