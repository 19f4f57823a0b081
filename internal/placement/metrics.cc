/*
 * Binds each labelled placement series to a struct field once, so that counting later needs no
 * label lookup. Both constructors return null unless every family they need is present, and the
 * selector checks for null before it counts. The selector's arrays are indexed by lane and tier
 * numbers, so the label tables must keep the same order as those numbers.
 */
#include "internal/placement/metrics.h"

#include <string_view>

#include "internal/metrics/metrics.h"
#include "internal/metrics/policy.h"

namespace quorvantis::placement {

namespace {
// Indexed by metrics::LaneIndex; reordering would count lanes under the wrong label.
constexpr std::string_view kLanes[] = {"unspecified", "interactive", "streaming", "background"};
// In the order of selectionClass, whose value the selector casts to the index.
constexpr std::string_view kTiers[] = {"warm", "fill", "oblivious"};
}  // namespace

std::unique_ptr<viewObserver> newViewObserver(const metrics::Registry* r) {
  // Checked before any binding, so an observer is either fully bound or absent.
  if (r == nullptr || !r->Placement.Candidates || !r->Placement.Advertisements || !r->Placement.AdvertisementAge) {
    return nullptr;
  }
  auto o = std::make_unique<viewObserver>();
  o->warmCandidates = r->Placement.Candidates.WithLabelValues({"warm"});
  o->fillCandidates = r->Placement.Candidates.WithLabelValues({"fill"});
  o->registered = r->Placement.Advertisements.WithLabelValues({"registered"});
  o->superseded = r->Placement.Advertisements.WithLabelValues({"superseded"});
  o->rejected = r->Placement.Advertisements.WithLabelValues({"rejected"});
  o->expired = r->Placement.Advertisements.WithLabelValues({"expired"});
  o->age = r->Placement.AdvertisementAge;
  return o;
}

std::unique_ptr<selectorObserver> newSelectorObserver(const metrics::Registry* r) {
  if (r == nullptr || !r->Placement.Lookups || !r->Placement.Selections || !r->Placement.Advances) return nullptr;
  auto o = std::make_unique<selectorObserver>();
  o->lookupSuccess = r->Placement.Lookups.WithLabelValues({metrics::kOutcomeSuccess});
  o->lookupCanceled = r->Placement.Lookups.WithLabelValues({metrics::kOutcomeCanceled});
  o->lookupError = r->Placement.Lookups.WithLabelValues({metrics::kOutcomeError});
  for (int l = 0; l < 4; l++) {
    for (int t = 0; t < kSelectionTiers; t++) o->selections[l][t] = r->Placement.Selections.WithLabelValues({kLanes[l], kTiers[t]});
    // Column 0 is exhausted and 1 unreachable, as Assignment::Record picks them.
    o->advances[l][0] = r->Placement.Advances.WithLabelValues({kLanes[l], "exhausted"});
    o->advances[l][1] = r->Placement.Advances.WithLabelValues({kLanes[l], "unreachable"});
  }
  return o;
}

// The selector passes an empty error for an answered call. Each call raises exactly one counter.
void selectorObserver::lookup(const base::Error& err) const {
  const std::string_view outcome = metrics::Outcome(err);
  if (outcome == metrics::kOutcomeSuccess) {
    lookupSuccess.Inc();
  } else if (outcome == metrics::kOutcomeCanceled) {
    lookupCanceled.Inc();
  } else {
    lookupError.Inc();
  }
}

}  // namespace quorvantis::placement
