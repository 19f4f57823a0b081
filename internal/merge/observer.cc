/*
 * Turns events of merge runs into metric updates. NewObserver looks up each labelled series once
 * and keeps the handles; the methods then pick a handle by error, reason or flag and update it
 * without another lookup. A family missing from the registry leaves an empty handle, and each
 * update tests its handle first, so that metric is skipped.
 */
#include "internal/merge/observer.h"

#include <chrono>

#include "base/status.h"
#include "internal/merge/run_cursor.h"
#include "internal/metrics/metrics.h"

namespace quorvantis::merge {

namespace {

// The series of one label value, or none when the family is absent.
template <typename Vec>
auto bind(const Vec& vec, std::string_view value) -> decltype(vec.WithLabelValues({value})) {
  if (!vec) return {};
  return vec.WithLabelValues({value});
}

void inc(const metrics::Counter& c) {
  if (c) c.Inc();
}

}  // namespace

std::shared_ptr<const Observer> NewObserver(const metrics::Registry* registry) {
  // Only these two families decide between an observer and null; the others may be absent one by
  // one. The null test comes first because the rest reads through the pointer.
  if (registry == nullptr || !registry->Distributed.WorkUnitRetries || !registry->Merge.Runs) return nullptr;
  // The constructor is private and open to this friend, but not to std::make_shared, hence the
  // plain new.
  std::shared_ptr<Observer> o(new Observer());
  const auto& d = registry->Distributed;
  const auto& m = registry->Merge;
  o->retryUnavailable_ = bind(d.WorkUnitRetries, "unavailable");
  o->retryExhausted_ = bind(d.WorkUnitRetries, "exhausted");
  o->retryTruncated_ = bind(d.WorkUnitRetries, "truncated");
  o->retryCanceled_ = bind(d.WorkUnitRetries, "canceled");
  o->failLost_ = bind(d.WorkUnitFailures, kFailureLost);
  o->failBudget_ = bind(d.WorkUnitFailures, kFailureBudget);
  o->failContract_ = bind(d.WorkUnitFailures, kFailureContract);
  o->failCanceled_ = bind(d.WorkUnitFailures, kFailureCanceled);
  o->runSuccess_ = bind(m.Runs, "success");
  o->runCanceled_ = bind(m.Runs, "canceled");
  o->runError_ = bind(m.Runs, "error");
  o->runRejected_ = bind(m.Runs, "rejected");
  o->childrenCompleted_ = bind(m.Children, "completed");
  o->childrenIncomplete_ = bind(m.Children, "incomplete");
  o->buffered_ = m.BufferedFrames;
  o->boundTightened_ = bind(m.BoundUpdates, "tightened");
  o->boundFinal_ = bind(m.BoundUpdates, "final");
  o->sendBlocked_ = m.ParentSendBlocked;
  return o;
}

void Observer::reassigned(const base::Error& err) const {
  using base::StatusCode;
  // Tested before the status code, so a stream that ended early counts as truncated whatever code
  // its error carries.
  if (base::Is(err, ErrWorkStreamEnded)) return inc(retryTruncated_);
  const StatusCode code = base::CodeOf(err);
  if (code == StatusCode::kResourceExhausted) return inc(retryExhausted_);
  if (code == StatusCode::kCanceled) return inc(retryCanceled_);
  inc(retryUnavailable_);
}

void Observer::failed(std::string_view reason) const {
  if (reason == kFailureLost) return inc(failLost_);
  if (reason == kFailureBudget) return inc(failBudget_);
  if (reason == kFailureCanceled) return inc(failCanceled_);
  inc(failContract_);
}

void Observer::pageHeld() const {
  if (buffered_) buffered_.Inc();
}

// Each call must match one pageHeld, or the gauge drifts from the number of pages held.
void Observer::pageReleased() const {
  if (buffered_) buffered_.Dec();
}

void Observer::boundStamped(bool final) const { inc(final ? boundFinal_ : boundTightened_); }

void Observer::sendBlocked(base::Duration d) const {
  // Observed in seconds as a fraction: 250 ms becomes 0.25.
  if (sendBlocked_) sendBlocked_.Observe(std::chrono::duration<double>(d).count());
}

void Observer::runFinished(const base::Error& err, std::span<const RunCursor* const> children) const {
  using base::StatusCode;
  if (!err) {
    inc(runSuccess_);
  } else {
    switch (base::CodeOf(err)) {
      case StatusCode::kCanceled:
      // A run that hits its deadline is counted with the cancelled ones, not as an error.
      case StatusCode::kDeadlineExceeded:
        inc(runCanceled_);
        break;
      case StatusCode::kInvalidArgument:
      case StatusCode::kFailedPrecondition:
      case StatusCode::kResourceExhausted:
      case StatusCode::kNotFound:
        inc(runRejected_);
        break;
      default:
        inc(runError_);
    }
  }
  int64_t completed = 0;
  for (const RunCursor* c : children) {
    if (c->Done()) completed++;
  }
  // Children are counted for failed runs too: with 5 children of which 3 are done, 3 go to
  // completed and 2 to incomplete.
  const int64_t incomplete = static_cast<int64_t>(children.size()) - completed;
  if (completed > 0 && childrenCompleted_) childrenCompleted_.Add(static_cast<double>(completed));
  if (incomplete > 0 && childrenIncomplete_) childrenIncomplete_.Add(static_cast<double>(incomplete));
}

}  // namespace quorvantis::merge
