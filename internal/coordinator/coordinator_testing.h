// Shared helpers of the coordinator's tests: a catalog that answers a fixed
// generation, requests, and the phase histogram's counts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "internal/coordinator/plan.h"
#include "internal/metrics/metrics.h"
#include "test/testing.h"

namespace quorvantis::coordinator::testing {

// Answers its generation (or its error) and counts the calls.
class fixedCatalog final : public Catalog {
 public:
  base::Result<v1::CatalogGeneration> Resolve(const base::Context&) const override {
    calls++;
    if (err) return base::Err(err);
    return generation;
  }
  bool ReadsLocally() const override { return local; }
  v1::CatalogGeneration generation;
  bool local = false;  // claims to read local storage only
  base::Error err;
  mutable std::atomic<int> calls{0};
};

// A generation of the given active segment IDs, in that order.
inline v1::CatalogGeneration Generation(const std::vector<std::string>& segments, uint32_t format = 1) {
  v1::CatalogGeneration g;
  g.set_index("docs");
  g.set_generation_id(std::string(64, 'e'));
  g.set_minimum_segment_format(format);
  for (const std::string& s : segments) g.add_segments()->set_segment_id(s);
  return g;
}

inline v1::SearchRequest Request(uint32_t topK) {
  v1::SearchRequest r;
  r.set_index("docs");
  r.set_top_k(topK);
  r.mutable_scoring()->set_lexical_weight(1);
  auto* t = r.mutable_query()->mutable_term();
  t->set_field("body");
  t->set_term("document");
  return r;
}

// Samples of the phase histogram under (phase, outcome).
inline uint64_t PhaseCount(const metrics::Registry& r, std::string_view phase, std::string_view outcome) {
  auto families = r.Gatherer->Gather();
  if (!families) return 0;
  for (const metrics::MetricFamily& f : *families) {
    if (!f.Name.ends_with("phase_duration_seconds")) continue;
    for (const metrics::Metric& m : f.Metrics) {
      int matched = 0;
      for (const metrics::LabelPair& l : m.Labels) {
        if ((l.Name == "phase" && l.Value == phase) || (l.Name == "outcome" && l.Value == outcome)) matched++;
      }
      if (matched == 2) return m.SampleCount;
    }
  }
  return 0;
}

}  // namespace quorvantis::coordinator::testing
