// The placement counters, bound once from the process's registry: the
// aggregator view's answered candidates and advertisement outcomes, and the
// selector's lookups, selections and advances. Absent (null) without a
// registry or when it lacks a placement family.
#pragma once

#include <array>
#include <memory>

#include "base/error.h"
#include "internal/metrics/series.h"

namespace quorvantis::metrics {
struct Registry;
}  // namespace quorvantis::metrics

namespace quorvantis::placement {

struct viewObserver {
  metrics::Counter warmCandidates, fillCandidates;
  metrics::Counter registered, superseded, rejected, expired;
  metrics::Histogram age;
};

// The tiers of a selection, as the selector's selectionClass.
inline constexpr int kSelectionTiers = 3;

struct selectorObserver {
  metrics::Counter lookupSuccess, lookupCanceled, lookupError;
  // [lane index][tier]: warm, fill, oblivious.
  std::array<std::array<metrics::Counter, kSelectionTiers>, 4> selections;
  // [lane index][0 exhausted, 1 unreachable].
  std::array<std::array<metrics::Counter, 2>, 4> advances;

  // Counts one lookup call by its outcome: "success", "canceled", else "error".
  void lookup(const base::Error& err) const;
};

std::unique_ptr<viewObserver> newViewObserver(const metrics::Registry* registry);
std::unique_ptr<selectorObserver> newSelectorObserver(const metrics::Registry* registry);

}  // namespace quorvantis::placement
