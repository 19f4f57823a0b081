// The worker's counters, bound once from the process's registry: work units
// by lane and outcome, and the advertiser's advertisements.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "internal/metrics/series.h"

namespace quorvantis::metrics {
struct Registry;
}  // namespace quorvantis::metrics

namespace quorvantis::worker {

struct observer {
  // [lane index][outcome index], as metrics::LaneIndex and OutcomeIndex.
  std::array<std::array<metrics::Counter, 4>, 4> units;
  metrics::Counter advSent, advDropped, advUnsummarizable;
};

// Null without a registry.
std::unique_ptr<observer> newObserver(const metrics::Registry* registry);
// Counts one unit of lane (its wire value) ending with the mapped error.
void unitServed(const observer* o, int32_t lane, const base::Error& mapped);

}  // namespace quorvantis::worker
