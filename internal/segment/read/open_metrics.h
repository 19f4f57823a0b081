// What a published open records into the process's metrics: its duration by
// storage mode and outcome, and a hydrated open's restore duration.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quorvantis::metrics {
struct Registry;
}  // namespace quorvantis::metrics

namespace quorvantis::segment {

// "success" without an error, "canceled" for an ended context, else "error".
std::string_view openOutcome(const base::Error& err);

// Both record nothing when r is null. mode is "HYDRATE_FULL" or
// "REMOTE_BLOCKS".
void recordOpenDuration(const metrics::Registry* r, std::string_view mode, base::Duration elapsed,
                        const base::Error& err);
void recordRestoreDuration(const metrics::Registry* r, base::Duration elapsed, const base::Error& err);

}  // namespace quorvantis::segment
