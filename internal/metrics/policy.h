// The metric policy of the system: the name prefix, the suffix rules, the
// closed set of label names and the substrings no label name may contain;
// and the helpers that turn errors, lanes and outcomes into label values and
// indexes of pre-bound series.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/metrics/model.h"

namespace quorvantis::metrics {

inline constexpr std::string_view kNamespace = "quorvantis";
inline constexpr std::string_view kNamePrefix = "quorvantis_";

inline constexpr std::array<std::string_view, 21> kAllowedLabels = {
    "role",          "lane",          "service",  "method",           "code",           "outcome",
    "cache_tier",    "object_operation", "exactness", "storage_mode",  "segment_format", "strategy",
    "publication_operation", "catalog_operation", "gc_reason", "cache_state", "requested_mode",
    "policy_reason", "phase",         "reason",   "tier",
};

inline constexpr std::array<std::string_view, 15> kForbiddenLabelSubstrings = {
    "query", "document", "segment_id", "tenant", "generation", "object_key", "error_message", "url",
    "node",  "address",  "endpoint",   "peer",   "worker",     "aggregator", "unit",
};

// The outcome label values.
inline constexpr std::string_view kOutcomeSuccess = "success";
inline constexpr std::string_view kOutcomeCanceled = "canceled";
inline constexpr std::string_view kOutcomeRejected = "rejected";
inline constexpr std::string_view kOutcomeError = "error";

// Whether role matches ^[a-z][a-z0-9-]{0,63}$.
bool ValidRole(std::string_view role);

// "success" for no error; "canceled" for a cancelled or expired context or
// the gRPC codes Canceled and DeadlineExceeded; "rejected" for the codes
// that blame the request; "error" for everything else.
std::string_view Outcome(const base::Error& err);

// An index 0..3 into per-lane series: the lane's number when it is 0..3
// (unspecified, interactive, streaming, background), else 0.
int LaneIndex(int32_t lane);
// An index 0..3 into per-outcome series: success 0, canceled 1, error 2,
// anything else (rejected included) 3.
int OutcomeIndex(std::string_view outcome);

// Checks a full metric name and its label names against the policy.
base::Error ValidateDescriptor(std::string_view name, std::span<const std::string> labelNames);
// Checks every gathered family whose name has the system's prefix.
base::Error ValidateFamilies(std::span<const MetricFamily> families);

}  // namespace quorvantis::metrics
