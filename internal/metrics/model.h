// The data model of gathered metrics and the collector contract.
//
// A gathering is a list of families sorted by name; each family holds its
// series sorted by label values, and each series its label pairs sorted by
// label name. Histogram buckets are cumulative and leave out the implicit
// +Inf bucket, whose count is SampleCount.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvantis::metrics {

enum class MetricType { kCounter, kGauge, kSummary, kUntyped, kHistogram, kGaugeHistogram };

// The data-model name: "COUNTER", "GAUGE", "SUMMARY", "UNTYPED", "HISTOGRAM",
// "GAUGE_HISTOGRAM".
std::string_view MetricTypeName(MetricType t);

struct LabelPair {
  std::string Name;
  std::string Value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

struct Bucket {
  uint64_t CumulativeCount = 0;
  double UpperBound = 0;
};

struct Metric {
  std::vector<LabelPair> Labels;
  // Counters, gauges and untyped series.
  double Value = 0;
  // Histograms and summaries.
  uint64_t SampleCount = 0;
  double SampleSum = 0;
  std::vector<Bucket> Buckets;  // histograms only
};

struct MetricFamily {
  std::string Name;
  std::string Help;
  MetricType Type = MetricType::kUntyped;
  std::vector<Metric> Metrics;
};

// The fixed description of one family: its full name, help, type, constant
// labels and the names of its variable labels (in binding order).
struct Desc {
  std::string FQName;
  std::string Help;
  MetricType Type = MetricType::kUntyped;
  std::vector<LabelPair> ConstLabels;
  std::vector<std::string> VariableLabels;
};

// "namespace_subsystem_name", leaving out empty parts.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// One series as a collector reports it, with every label (constant and
// variable) already in Metric::Labels.
struct Collected {
  const Desc* desc = nullptr;
  Metric metric;
};

// Something that describes a fixed set of families and reports their
// series. Describe's pointers stay valid as long as the collector lives.
class Collector {
 public:
  virtual ~Collector();
  virtual std::vector<const Desc*> Describe() const = 0;
  // Appends the current series; an error means the collector could not read
  // its source.
  virtual base::Error Collect(std::vector<Collected>& out) const = 0;
};

class Gatherer {
 public:
  virtual ~Gatherer();
  // Every family that has at least one series, sorted by name.
  virtual base::Result<std::vector<MetricFamily>> Gather() const = 0;
};

}  // namespace quorvantis::metrics
