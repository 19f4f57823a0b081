/*
 * Looks up the labelled counters once, at construction, so counting a finished unit needs only an
 * array lookup and an increment. Without a registry newObserver returns null, and unitServed
 * accepts that null and does nothing.
 */
#include "internal/worker/metrics.h"

#include <memory>

#include "internal/metrics/metrics.h"
#include "internal/metrics/policy.h"

namespace quorvantis::worker {

std::unique_ptr<observer> newObserver(const metrics::Registry* r) {
  if (r == nullptr) return nullptr;
  auto o = std::make_unique<observer>();
  constexpr std::string_view kLanes[] = {"unspecified", "interactive", "streaming", "background"};
  constexpr std::string_view kOutcomes[] = {metrics::kOutcomeSuccess, metrics::kOutcomeCanceled,
                                            metrics::kOutcomeError, metrics::kOutcomeRejected};
  for (int l = 0; l < 4; l++) {
    // Both label lists must keep the order of LaneIndex and OutcomeIndex: units[2][1] is streaming
    // and canceled, and a swapped label would send counts to the wrong series.
    for (int k = 0; k < 4; k++) o->units[l][k] = r->Distributed.WorkUnits.WithLabelValues({kLanes[l], kOutcomes[k]});
  }
  o->advSent = r->Placement.Advertisements.WithLabelValues({"sent"});
  o->advDropped = r->Placement.Advertisements.WithLabelValues({"dropped"});
  o->advUnsummarizable = r->Placement.Advertisements.WithLabelValues({"unsummarizable"});
  return o;
}

void unitServed(const observer* o, int32_t lane, const base::Error& mapped) {
  if (o == nullptr) return;
  o->units[metrics::LaneIndex(lane)][metrics::OutcomeIndex(metrics::Outcome(mapped))].Inc();
}

}  // namespace quorvantis::worker
