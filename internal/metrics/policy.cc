/*
 * Decides what may appear in metric names and labels, and maps errors, lanes and outcomes onto
 * small fixed sets of values. ValidateFamilies checks the help, type and suffix of each gathered
 * family with the system's prefix, then hands its label names to ValidateDescriptor. Both stop at
 * the first violation, so the order of the checks decides which message a caller sees. Nothing
 * here keeps state.
 */
#include "internal/metrics/policy.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/status.h"

namespace quorvantis::metrics {

// The length is tested first, so reading role[0] is valid; 64 characters pass and 65 do not.
bool ValidRole(std::string_view role) {
  if (role.empty() || role.size() > 64) return false;
  if (role[0] < 'a' || role[0] > 'z') return false;
  return std::all_of(role.begin() + 1, role.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string_view Outcome(const base::Error& err) {
  if (!err) return kOutcomeSuccess;
  // The sentinel errors are looked for before the status code, so a cancellation wrapped in other
  // errors still counts as canceled.
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return kOutcomeCanceled;
  switch (base::CodeOf(err)) {
    case base::StatusCode::kCanceled:
    case base::StatusCode::kDeadlineExceeded:
      return kOutcomeCanceled;
    case base::StatusCode::kInvalidArgument:
    case base::StatusCode::kNotFound:
    case base::StatusCode::kPermissionDenied:
    case base::StatusCode::kResourceExhausted:
    case base::StatusCode::kFailedPrecondition:
    case base::StatusCode::kOutOfRange:
    case base::StatusCode::kUnimplemented:
    case base::StatusCode::kUnauthenticated:
      return kOutcomeRejected;
    // Codes that do not blame the request end here, such as kInternal, kUnavailable and
    // kAlreadyExists, as does an error made without a code.
    default:
      return kOutcomeError;
  }
}

// Folding unknown lanes into 0 keeps the index within four pre-bound series: -1 and 4 both give 0.
int LaneIndex(int32_t lane) { return lane >= 0 && lane <= 3 ? lane : 0; }

int OutcomeIndex(std::string_view outcome) {
  if (outcome == kOutcomeSuccess) return 0;
  if (outcome == kOutcomeCanceled) return 1;
  if (outcome == kOutcomeError) return 2;
  return 3;
}

base::Error ValidateDescriptor(std::string_view name, std::span<const std::string> labelNames) {
  if (!name.starts_with(kNamePrefix)) {
    return base::Errorf("metrics: application metric %q must start with quorvantis_", name);
  }
  for (const std::string& label : labelNames) {
    std::string lower = label;
    // The forbidden substrings are lower case, so the label is folded before the search; tolower
    // takes an unsigned char because a negative value would be undefined.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view bad : kForbiddenLabelSubstrings) {
      if (lower.find(bad) != std::string::npos) {
        return base::Errorf("metrics: label %q contains forbidden substring %q", label, bad);
      }
    }
    // The allowed list is compared with the label as written, so "Role" fails although "role"
    // passes. An entry added to that list is still refused if it contains a forbidden substring.
    if (std::find(kAllowedLabels.begin(), kAllowedLabels.end(), label) == kAllowedLabels.end()) {
      return base::Errorf("metrics: label %q is not in the bounded policy", label);
    }
  }
  return {};
}

base::Error ValidateFamilies(std::span<const MetricFamily> families) {
  for (const MetricFamily& f : families) {
    const std::string& name = f.Name;
    if (!name.starts_with(kNamePrefix)) continue;
    if (f.Help.empty()) return base::Errorf("metrics: %s has empty help", name);
    switch (f.Type) {
      case MetricType::kCounter:
        if (!name.ends_with("_total")) return base::Errorf("metrics: counter %s must end in _total", name);
        break;
      case MetricType::kGauge:
      case MetricType::kSummary:
        break;
      case MetricType::kHistogram:
        if (!name.ends_with("_seconds") && !name.ends_with("_bytes")) {
          return base::Errorf("metrics: histogram %s must end in _seconds or _bytes", name);
        }
        break;
      default:
        return base::Errorf("metrics: %s has unsupported type %s", name, MetricTypeName(f.Type));
    }
    // Collects the label names of all series in the family once each and in sorted order, so the
    // label reported first does not depend on the order of the series.
    std::set<std::string> names;
    for (const Metric& m : f.Metrics) {
      for (const LabelPair& p : m.Labels) names.insert(p.Name);
    }
    std::vector<std::string> list(names.begin(), names.end());
    RETURN_IF_ERROR(ValidateDescriptor(name, list));
  }
  return {};
}

}  // namespace quorvantis::metrics
