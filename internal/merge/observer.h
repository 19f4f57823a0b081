// The metrics of merge runs and of the run cursors under them: retries and
// failures of work units, runs served, their direct children, pages held,
// upward frames and the time spent in the parent's send. One per process
// and role; shared by every run, so every series is thread-safe.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/metrics/series.h"

namespace quorvantis::metrics {
struct Registry;
}  // namespace quorvantis::metrics

namespace quorvantis::merge {

class RunCursor;

// The failure reasons a run cursor counts.
inline constexpr std::string_view kFailureLost = "lost";
inline constexpr std::string_view kFailureBudget = "budget";
inline constexpr std::string_view kFailureContract = "contract";
inline constexpr std::string_view kFailureCanceled = "canceled";

// Callers hold a possibly null pointer: no observer means no metrics.
// The methods are the package's own.
class Observer {
 public:
  // One retry: "truncated" for a stream that ended early, else "exhausted"
  // (RESOURCE_EXHAUSTED), "canceled" (CANCELLED) or "unavailable".
  void reassigned(const base::Error& err) const;
  // One failure; a reason other than lost, budget or canceled counts as
  // "contract".
  void failed(std::string_view reason) const;
  void pageHeld() const;
  void pageReleased() const;
  // One upward frame: "final" when it completes its run, else "tightened".
  void boundStamped(bool final) const;
  void sendBlocked(base::Duration d) const;
  // One run by the status code of err (success, canceled, rejected, error),
  // then its direct children by whether they completed.
  void runFinished(const base::Error& err, std::span<const RunCursor* const> children) const;

 private:
  friend std::shared_ptr<const Observer> NewObserver(const metrics::Registry* registry);
  Observer() = default;

  metrics::Counter retryUnavailable_, retryExhausted_, retryTruncated_, retryCanceled_;
  metrics::Counter failLost_, failBudget_, failContract_, failCanceled_;
  metrics::Counter runSuccess_, runCanceled_, runError_, runRejected_;
  metrics::Counter childrenCompleted_, childrenIncomplete_;
  metrics::Gauge buffered_;
  metrics::Counter boundTightened_, boundFinal_;
  metrics::Histogram sendBlocked_;
};

// Null without a registry, or when it lacks the work-unit retry or the
// merge run family; otherwise every series bound once.
std::shared_ptr<const Observer> NewObserver(const metrics::Registry* registry);

}  // namespace quorvantis::merge
