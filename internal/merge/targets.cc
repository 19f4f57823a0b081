/*
 * Keeps the retry memory of one run: Opening notes the target, and Failed files the outcome under
 * it, either as an exclusion or as one more lane refusal. Rotate then reads the exclusions and
 * PauseBefore the refusal counts, so Opening has to come before the attempt whose failure is
 * reported.
 */
#include "internal/merge/targets.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "base/status.h"

namespace quorvantis::merge {

bool laneRefusal(const base::Error& err) { return base::CodeOf(err) == base::StatusCode::kResourceExhausted; }

Reopen RunTargets::Failed(const base::Error& err, const std::function<bool()>& isLeft) {
  if (last_ == nullptr) return Reopen::kRetry;
  if (!laneRefusal(err)) {
    // Recorded before isLeft is asked, since a callback built on Rotate must already see this
    // target as excluded.
    if (!Excluded(last_)) failed_.push_back(last_);
    return isLeft() ? Reopen::kRetry : Reopen::kNoTarget;
  }
  bool counted = false;
  for (refusal& r : refused_) {
    if (r.target == last_) {
      r.count++;
      counted = true;
    }
  }
  if (!counted) refused_.push_back({last_, 1});
  return waits_++ < kMaxLaneWaits ? Reopen::kWaitForSlot : Reopen::kRetry;
}

bool RunTargets::Excluded(const void* target) const {
  return std::find(failed_.begin(), failed_.end(), target) != failed_.end();
}

base::Duration RunTargets::PauseBefore(const void* target, const base::Context& ctx) const {
  int count = 0;
  for (const refusal& r : refused_) {
    if (r.target == target) count = r.count;
  }
  if (count == 0) return base::Duration::zero();
  // One refusal gives 2 ms, four give 16 ms; the shift stops at 8, where 512 ms is already over
  // the 320 ms cap, so a large count cannot overflow it.
  base::Duration pause = kLanePause * (1 << std::min(count - 1, 8));
  pause = std::min(pause, kMaxLanePause);
  if (std::optional<base::MonoTime> deadline = ctx.Deadline()) {
    pause = std::min(pause, std::max(base::Duration::zero(), (*deadline - std::chrono::steady_clock::now()) / 8));
  }
  // Spread over its upper half, so that the runs one full lane refused
  // together do not all come back at the same moment.
  thread_local std::minstd_rand spread(std::random_device{}());
  const auto half = pause.count() / 2;
  return base::Duration(half + static_cast<int64_t>(spread() % static_cast<uint64_t>(half + 1)));
}

std::optional<size_t> RunTargets::Rotate(size_t start, size_t n,
                                         const std::function<const void*(size_t)>& target) const {
  for (size_t k = 0; k < n; k++) {
    const size_t i = (start + k) % n;
    if (!Excluded(target(i))) return i;
  }
  return std::nullopt;
}

}  // namespace quorvantis::merge
