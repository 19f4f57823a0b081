// Where the openings of one run go after a failure: the part of a run's
// opener that remembers, for the one search, which targets failed the run.
//
// A target that failed the run (it could not be reached, ended its stream
// early, or gave no frame within the attempt's bound) is not tried again
// for that run: the retry goes to another target, or there is none. A
// target that refused the run because its lane was full did not fail it
// and may be tried again, but only after a pause that grows with each such
// refusal, so that the retry meets a freed slot rather than the same full
// lane. Workers refuse a full lane at once and queue nothing, so the wait
// for a slot is the caller's.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/merge/run_cursor.h"

namespace quorvantis::merge {

// The first pause after a lane refusal (a unit holds its slot for a few
// milliseconds), doubling with each refusal up to the most any pause may
// be; a pause is also never more than an eighth of the time the run has
// left.
inline constexpr base::Duration kLanePause = std::chrono::milliseconds(2);
inline constexpr base::Duration kMaxLanePause = std::chrono::milliseconds(320);
// The refusals of a full lane one run waits out beyond its retry budget;
// further ones are retries like any other.
inline constexpr int kMaxLaneWaits = 8;

// One run's targets, by an identity of the opener's choosing (the address
// of its endpoint). Driven by the run cursor's thread only.
class RunTargets {
 public:
  // The target of the opening being made.
  void Opening(const void* target) { last_ = target; }
  // The last opening failed with err: after a refusal of a full lane the
  // run waits for a slot (up to kMaxLaneWaits times); any other failure
  // leaves the target out of the run's later openings. isLeft says
  // whether a target is left; without one the run has none.
  Reopen Failed(const base::Error& err, const std::function<bool()>& isLeft);
  bool Excluded(const void* target) const;
  // How long to wait before an opening on target, given ctx's time left.
  base::Duration PauseBefore(const void* target, const base::Context& ctx) const;

  // The first of n rotation slots from start on (start, start + 1, ...
  // mod n) whose target (of slot i) is not excluded; none when all are.
  std::optional<size_t> Rotate(size_t start, size_t n, const std::function<const void*(size_t)>& target) const;

 private:
  struct refusal {
    const void* target;
    int count;
  };
  const void* last_ = nullptr;
  std::vector<const void*> failed_;
  std::vector<refusal> refused_;
  int waits_ = 0;
};

// Whether err is a refusal of a full lane (status RESOURCE_EXHAUSTED): the
// target ran nothing and may have a slot shortly.
bool laneRefusal(const base::Error& err);

}  // namespace quorvantis::merge
