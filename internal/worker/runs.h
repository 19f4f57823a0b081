// The frame stream of one unit's run (package-internal).
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace quorvantis::execution {
struct Execution;
}  // namespace quorvantis::execution
namespace quorvantis::v1 {
class WorkFrame;
}  // namespace quorvantis::v1

namespace quorvantis::worker {

struct unitPlan;

// Checks the run contract (nothing is sent on failure), applies the
// threshold and sends the kept candidates as frames of the plan's page
// size, scores included: each frame's bound is the next frame's first
// score, the last carries the final bound and complete; only the first
// carries counters. No kept candidate: one complete frame without results.
base::Error streamRun(const base::Context& ctx, uint64_t objectBytes,
                      const std::function<base::Error(v1::WorkFrame&&)>& send, const unitPlan& plan,
                      const execution::Execution& run);

}  // namespace quorvantis::worker
