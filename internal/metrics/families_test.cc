/*
 * Checks the family definitions against a literal table and checks that values recorded through
 * the groups can be read back. The table test builds a whole Registry with New, asks
 * familyCollectors for the collectors and compares them with the rows by index, so the order of
 * the two lists is part of what is tested. The other tests record through handles, then read
 * either the same family or the output of a gathering. Expected names and help texts are written
 * out in full rather than derived, so an unintended rename fails here.
 */
#include "internal/metrics/families.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "internal/metrics/metrics.h"
#include "internal/metrics/policy.h"
#include "test/testing.h"

namespace quorvantis::metrics {
namespace {

// One expected descriptor. name is the full name with namespace and subsystem, and labels holds
// only the variable labels in declaration order, without role. Counters and gauges have 0 for
// bounds and start; families made by singleGauge or singleHistogram have an empty label list.
struct FamilyCase {
  const char* name;
  MetricType type;
  std::vector<std::string> labels;
  int bounds;    // histograms only
  double start;  // histograms only
  const char* help;
};

// Short aliases that keep each table row on one line.
constexpr auto C = MetricType::kCounter;
constexpr auto G = MetricType::kGauge;
constexpr auto H = MetricType::kHistogram;

// Every family of the system, in registration order.
const FamilyCase kFamilies[] = {
    {"quorvantis_query_started_total", C, {"lane", "exactness"}, 0, 0, "Total search queries admitted for execution."},
    {"quorvantis_query_completed_total", C, {"lane", "exactness", "outcome"}, 0, 0, "Total search queries completed by outcome."},
    {"quorvantis_query_duration_seconds", H, {"lane", "exactness"}, 16, 0.001, "Search query execution duration in seconds."},
    {"quorvantis_query_streamed_ids_total", C, {"lane", "exactness"}, 0, 0, "Total result document IDs delivered to clients."},
    {"quorvantis_query_candidates_total", C, {"lane", "exactness", "strategy"}, 0, 0, "Total candidates scored by bounded execution strategy."},
    {"quorvantis_query_posting_frames_total", C, {"storage_mode", "outcome"}, 0, 0, "Total posting frames processed by storage mode and bounded outcome."},
    {"quorvantis_query_result_frames_total", C, {"lane", "exactness"}, 0, 0, "Total packed result frames delivered to clients."},
    {"quorvantis_query_result_bytes_total", C, {"lane", "exactness"}, 0, 0, "Total packed result payload bytes delivered to clients."},
    {"quorvantis_query_send_blocked_seconds", H, {"lane", "exactness"}, 20, 0.00001, "Time spent in synchronous result stream sends, including flow-control blocking."},
    {"quorvantis_storage_object_requests_total", C, {"object_operation", "outcome"}, 0, 0, "Total object-store operations by operation and outcome."},
    {"quorvantis_storage_object_bytes_total", C, {"object_operation", "outcome"}, 0, 0, "Total object-store bytes transferred by operation and outcome."},
    {"quorvantis_storage_cache_requests_total", C, {"cache_tier", "outcome"}, 0, 0, "Total cache lookups by bounded tier and outcome."},
    {"quorvantis_storage_open_duration_seconds", H, {"storage_mode", "outcome"}, 20, 0.001, "Segment open duration by explicit storage mode and outcome."},
    {"quorvantis_storage_restore_duration_seconds", H, {"outcome"}, 20, 0.01, "Hydrated checkpoint restore duration by outcome."},
    {"quorvantis_publication_operations_total", C, {"publication_operation", "outcome"}, 0, 0, "Segment publication phases by bounded operation and outcome."},
    {"quorvantis_publication_duration_seconds", H, {"publication_operation", "outcome"}, 18, 0.01, "Segment publication phase duration by bounded operation and outcome."},
    {"quorvantis_publication_object_bytes_total", C, {"publication_operation", "outcome"}, 0, 0, "Bytes published or verified by bounded operation and outcome."},
    {"quorvantis_catalog_operations_total", C, {"catalog_operation", "outcome"}, 0, 0, "Catalog operations by bounded operation and outcome."},
    {"quorvantis_catalog_duration_seconds", H, {"catalog_operation", "outcome"}, 18, 0.001, "Catalog operation duration by bounded operation and outcome."},
    {"quorvantis_catalog_gc_proposals_total", C, {"gc_reason"}, 0, 0, "Objects a dry run proposed, by bounded reason. A dry run never deletes."},
    {"quorvantis_catalog_lineage_repairs_total", C, {"reason"}, 0, 0, "Degraded lineage conditions a reconciliation observed, by bounded reason: a repaired sibling conflict, or a reconciliation that never converged and repaired nothing."},
    {"quorvantis_cache_operations_total", C, {"cache_tier", "outcome"}, 0, 0, "Cache operations by bounded tier and outcome."},
    {"quorvantis_cache_operation_bytes_total", C, {"cache_tier", "outcome"}, 0, 0, "Bytes moved by cache operations by bounded tier and outcome."},
    {"quorvantis_cache_restore_duration_seconds", H, {"outcome"}, 18, 0.01, "Full-segment hydration (restore) duration by outcome."},
    {"quorvantis_cache_bytes", G, {"cache_tier", "cache_state"}, 0, 0, "Cache occupancy in bytes by bounded tier and state."},
    {"quorvantis_cache_entries", G, {"cache_tier", "cache_state"}, 0, 0, "Cache occupancy in entries by bounded tier and state."},
    {"quorvantis_storage_decisions_total", C, {"requested_mode", "policy_reason"}, 0, 0, "Storage decisions by requested mode and bounded policy reason."},
    {"quorvantis_storage_fallbacks_total", C, {"outcome"}, 0, 0, "Remote reads answered by verified hydration instead, by outcome."},
    {"quorvantis_distributed_phase_duration_seconds", H, {"phase", "outcome"}, 20, 0.0001, "Distributed query phase duration by bounded phase and outcome."},
    {"quorvantis_distributed_work_units_total", C, {"lane", "outcome"}, 0, 0, "Work units a worker served, by lane and outcome."},
    {"quorvantis_distributed_work_unit_retries_total", C, {"reason"}, 0, 0, "Work streams reassigned to another target, by bounded reason."},
    {"quorvantis_distributed_work_unit_failures_total", C, {"reason"}, 0, 0, "Work streams that failed their query outright, by bounded reason."},
    {"quorvantis_merge_runs_total", C, {"outcome"}, 0, 0, "Merge runs this node served, by outcome."},
    {"quorvantis_merge_children_total", C, {"outcome"}, 0, 0, "Direct children merged, by whether the child's run was observed complete. Divided by runs_total this is the fan-in."},
    {"quorvantis_merge_buffered_frames", G, {}, 0, 0, "Decoded work pages this node holds at once across every live merge."},
    {"quorvantis_merge_bound_updates_total", C, {"outcome"}, 0, 0, "Upward frames stamped with a bound, by whether it tightened a held frame or closed the run."},
    {"quorvantis_merge_parent_send_blocked_seconds", H, {}, 20, 0.00001, "Time one upward frame spent in the parent's send, including flow-control blocking."},
    {"quorvantis_placement_lookups_total", C, {"outcome"}, 0, 0, "Aggregator lookups this node asked, by outcome."},
    {"quorvantis_placement_candidates_total", C, {"tier"}, 0, 0, "Candidates a lookup answered, by whether the node claimed the segment."},
    {"quorvantis_placement_selections_total", C, {"lane", "tier"}, 0, 0, "Dispatch targets chosen, by lane and the regime that produced the choice."},
    {"quorvantis_placement_advances_total", C, {"lane", "reason"}, 0, 0, "Dispatches a candidate refused, advancing to the next, by lane and bounded reason."},
    {"quorvantis_placement_advertisements_total", C, {"outcome"}, 0, 0, "Advertisement observations, by what became of one: published, dropped, folded in, or expired."},
    {"quorvantis_placement_advertisement_age_seconds", H, {}, 18, 0.001, "Age of an advertisement when an aggregator folded it in, measured against the worker's own observation stamp."},
    {"quorvantis_admin_frames_total", C, {"outcome"}, 0, 0, "Admin stats frames delivered to clients, and frames a slow client was skipped past."},
    {"quorvantis_admin_fleet_assemblies_total", C, {"outcome"}, 0, 0, "Fleet frames assembled, by whether every configured node contributed."},
    {"quorvantis_admin_fleet_nodes_total", C, {"outcome"}, 0, 0, "Per-node contributions summed over fleet assemblies, by the node's condition."},
};

// Adding a family means adding a field, a line in its group constructor, an entry in
// familyCollectors and a row at the same index of the table. With one of the last two left out,
// the size check fails; with the order changed, the name comparison does.
TEST(Families, TheFortySixFamiliesFollowThePolicy) {
  auto reg = New("query-worker");
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  auto collectors = familyCollectors(*reg);
  // Fatal, because the loop indexes kFamilies by the collector's position and would run past the
  // table if there were more collectors than rows.
  ASSERT_EQ(collectors.size(), std::size(kFamilies));
  for (size_t i = 0; i < collectors.size(); ++i) {
    const FamilyCase& want = kFamilies[i];
    // Puts the family name on each failure in this pass, as the index alone would say little.
    SCOPED_TRACE(want.name);
    // The collector interface does not give the descriptor, so the test goes down to the family
    // type. A collector of another kind yields null, and the fatal check stops before it is used.
    auto f = std::dynamic_pointer_cast<internal::Family>(collectors[i]);
    ASSERT_NE(f, nullptr);
    const Desc& d = f->desc();
    EXPECT_EQ(d.FQName, want.name);
    EXPECT_EQ(d.Type, want.type);
    EXPECT_EQ(d.Help, want.help);
    EXPECT_EQ(d.VariableLabels, want.labels);
    // Exactly one constant label is allowed, and the check is fatal because the next line reads
    // element 0.
    ASSERT_EQ(d.ConstLabels.size(), 1u);
    EXPECT_EQ(d.ConstLabels[0], (LabelPair{"role", "query-worker"}));
    // For counters and gauges this requires an empty bounds list, and the loop below does not run.
    // For histograms it makes the indexing below valid.
    ASSERT_EQ(f->bounds().size(), static_cast<size_t>(want.bounds));
    // Exact comparison of doubles works because multiplying by a power of two changes only the
    // exponent. For query duration, b = 15 gives 0.001 * 32768 = 32.768.
    for (int b = 0; b < want.bounds; ++b) EXPECT_EQ(f->bounds()[b], want.start * std::ldexp(1.0, b)) << b;

    // The policy: prefix, suffixes, label names.
    std::vector<std::string> all = d.VariableLabels;
    // The constant label is not among VariableLabels, so it is added by hand to have its name
    // checked along with the others.
    all.push_back("role");
    EXPECT_OK(ValidateDescriptor(d.FQName, all));
    // Counters must end in _total. Gauges have no suffix check here, which is why
    // quorvantis_cache_bytes passes.
    if (d.Type == MetricType::kCounter) {
      EXPECT_TRUE(d.FQName.ends_with("_total"));
    }
    // Ties histograms to durations in seconds; one that measures sizes would fail here.
    if (d.Type == MetricType::kHistogram) {
      EXPECT_TRUE(d.FQName.ends_with("_seconds"));
    }
  }
}

// Shows that a pre-bound handle and a later lookup with the same label values reach the same
// series. The groups are built without a registry, so recording does not depend on registration.
TEST(Families, PreBoundSeriesExistFromTheStart) {
  QueryMetrics q = newQueryMetrics("r");
  q.StartedInteractiveGlobal.Inc();
  // Reads 1 only if the lookup finds the series the bound handle incremented; a mismatch in the
  // values or their order would read a different series.
  EXPECT_EQ(q.Started.WithLabelValues({"interactive", "GLOBAL_EXACT"}).Value(), 1);

  StorageMetrics s = newStorageMetrics("r");
  // Adds 2 rather than 1, so the amount itself has to arrive and not just a single count.
  s.RemoteRangeSuccess.Add(2);
  EXPECT_EQ(s.ObjectRequests.WithLabelValues({"range_get", "success"}).Value(), 2);
}

// Goes through New instead of newCacheMetrics because the values are read back from a gathering,
// which needs the registered families.
TEST(Families, ObserveCacheOccupancySetsTwelveSeriesOfTheTier) {
  auto reg = New("cache-test");
  ASSERT_TRUE(reg.has_value());
  // Filled by position: six byte figures from total to evictable, then six entry figures in the
  // same order. Reordering the fields of CacheOccupancy would silently change what these numbers
  // mean.
  CacheOccupancy o{100, 90, 10, 5, 2, 70, 10, 9, 1, 1, 1, 7};
  reg->Cache.ObserveCacheOccupancy("full", o);
  auto fams = reg->Gatherer->Gather();
  ASSERT_TRUE(fams.has_value());
  std::map<std::string, std::map<std::string, double>> seen;  // family -> state -> value
  for (const auto& f : *fams) {
    // The gathering covers the whole registry, so everything but the two occupancy families is
    // skipped.
    if (f.Name != "quorvantis_cache_bytes" && f.Name != "quorvantis_cache_entries") continue;
    for (const auto& m : f.Metrics) {
      std::string tier, state;
      // Labels are looked up by name, so the test does not rely on their order in the gathered
      // metric, where role is present too.
      for (const auto& l : m.Labels) {
        if (l.Name == "cache_tier") tier = l.Value;
        if (l.Name == "cache_state") state = l.Value;
      }
      // This loop checks nothing if no series were gathered; the map comparisons below catch that
      // case.
      EXPECT_EQ(tier, "full");
      seen[f.Name][state] = m.Value;
    }
  }
  // Comparing whole maps fails on a missing state and on an extra one, not just on a wrong value.
  EXPECT_EQ(seen["quorvantis_cache_bytes"],
            (std::map<std::string, double>{{"total", 100}, {"used", 90}, {"pinned", 10}, {"partial", 5},
                                           {"quarantined", 2}, {"evictable", 70}}));
  // Three entry states share the value 1, so a mix-up among pinned, partial and quarantined shows
  // only in the byte figures above.
  EXPECT_EQ(seen["quorvantis_cache_entries"],
            (std::map<std::string, double>{{"total", 10}, {"used", 9}, {"pinned", 1}, {"partial", 1},
                                           {"quarantined", 1}, {"evictable", 7}}));

  // Without its gauge families the group records nothing (and does not crash).
  CacheMetrics bare;
  // Passes by returning: both gauge handles are empty, so the early exit is taken before any
  // series is looked up.
  bare.ObserveCacheOccupancy("full", o);
}

}  // namespace
}  // namespace quorvantis::metrics
