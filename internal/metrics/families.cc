/*
 * Builds the families of the ten metric groups and writes cache occupancy into two of them. Each
 * constructor makes a local GroupBuilder from a subsystem name and the role, fills a group struct
 * with the handles the builder returns, and hands the struct back by value. Nothing is registered
 * here: a new field also has to be listed in familyCollectors before a gathering can show it.
 * Names, label order, help texts and bucket layouts are repeated in the table of the families
 * test, so a change on one side needs the same change on the other.
 */
#include "internal/metrics/families.h"

#include "internal/metrics/policy.h"

namespace quorvantis::metrics {
namespace {

// Creates the families of one group: the namespace, the group's subsystem
// and the constant role label are shared by all of them.
class GroupBuilder {
 public:
  GroupBuilder(std::string_view subsystem, const std::string& role) : subsystem_(subsystem), role_(role) {}

  // Label order is part of the contract: WithLabelValues takes values by position, so a family
  // declared with {"lane", "exactness"} is addressed as {"interactive", "GLOBAL_EXACT"}.
  CounterVec counter(std::string name, std::vector<std::string> labels, std::string help) const {
    return NewCounterVec(opts(std::move(name), std::move(help)), std::move(labels));
  }
  GaugeVec gauge(std::string name, std::vector<std::string> labels, std::string help) const {
    return NewGaugeVec(opts(std::move(name), std::move(help)), std::move(labels));
  }
  // Takes no label list, so the result is a single series that is used directly, without
  // WithLabelValues.
  Gauge singleGauge(std::string name, std::string help) const { return NewGauge(opts(std::move(name), std::move(help))); }
  // count bounds from start, doubling.
  HistogramVec histogram(std::string name, std::vector<std::string> labels, int count, double start,
                         std::string help) const {
    // start is the first bound and start * 2^(count-1) the last: count 4 with start 0.01 gives
    // 0.01, 0.02, 0.04 and 0.08.
    return NewHistogramVec(opts(std::move(name), std::move(help)), std::move(labels),
                           ExponentialBuckets(start, 2, count));
  }
  Histogram singleHistogram(std::string name, int count, double start, std::string help) const {
    return NewHistogram(opts(std::move(name), std::move(help)), ExponentialBuckets(start, 2, count));
  }

 private:
  // Every factory method above goes through here, so none of them can create a family without the
  // namespace, the subsystem or the role label.
  Opts opts(std::string name, std::string help) const {
    return Opts{std::string(kNamespace), std::string(subsystem_), std::move(name), std::move(help),
                {LabelPair{"role", role_}}};
  }
  // A view, so the text must outlive the builder; the constructors below pass string literals.
  std::string_view subsystem_;
  // A reference, so the string must live as long as the builder. A temporary, as in
  // newQueryMetrics("r"), lives until the call ends, and by then the local builder is gone.
  const std::string& role_;
};

}  // namespace

QueryMetrics newQueryMetrics(const std::string& role) {
  GroupBuilder g("query", role);
  QueryMetrics m;
  m.Started = g.counter("started_total", {"lane", "exactness"}, "Total search queries admitted for execution.");
  m.Completed = g.counter("completed_total", {"lane", "exactness", "outcome"},
                          "Total search queries completed by outcome.");
  // Sixteen bounds from 1 ms, the last at 0.001 * 2^15 = 32.768 s; slower queries are not told
  // apart.
  m.Duration = g.histogram("duration_seconds", {"lane", "exactness"}, 16, 0.001,
                           "Search query execution duration in seconds.");
  m.StreamedIDs = g.counter("streamed_ids_total", {"lane", "exactness"},
                            "Total result document IDs delivered to clients.");
  m.Candidates = g.counter("candidates_total", {"lane", "exactness", "strategy"},
                           "Total candidates scored by bounded execution strategy.");
  m.PostingFrames = g.counter("posting_frames_total", {"storage_mode", "outcome"},
                              "Total posting frames processed by storage mode and bounded outcome.");
  m.ResultFrames = g.counter("result_frames_total", {"lane", "exactness"},
                             "Total packed result frames delivered to clients.");
  m.ResultBytes = g.counter("result_bytes_total", {"lane", "exactness"},
                            "Total packed result payload bytes delivered to clients.");
  // Starts at 10 microseconds, a hundred times finer than Duration, and ends at 0.00001 * 2^19,
  // about 5.24 s.
  m.SendBlocked = g.histogram("send_blocked_seconds", {"lane", "exactness"}, 20, 0.00001,
                              "Time spent in synchronous result stream sends, including flow-control blocking.");
  // Has to follow the assignment of m.Started, because the handle is taken from that family. The
  // values keep the declared order, lane before exactness; swapped, they would name a different
  // series.
  m.StartedInteractiveGlobal = m.Started.WithLabelValues({"interactive", "GLOBAL_EXACT"});
  return m;
}

StorageMetrics newStorageMetrics(const std::string& role) {
  GroupBuilder g("storage", role);
  StorageMetrics m;
  m.ObjectRequests = g.counter("object_requests_total", {"object_operation", "outcome"},
                               "Total object-store operations by operation and outcome.");
  m.ObjectBytes = g.counter("object_bytes_total", {"object_operation", "outcome"},
                            "Total object-store bytes transferred by operation and outcome.");
  m.CacheRequests = g.counter("cache_requests_total", {"cache_tier", "outcome"},
                              "Total cache lookups by bounded tier and outcome.");
  m.OpenDuration = g.histogram("open_duration_seconds", {"storage_mode", "outcome"}, 20, 0.001,
                               "Segment open duration by explicit storage mode and outcome.");
  // Bounds run from 10 ms to 0.01 * 2^19 = 5242.88 s. The cache group has a family with the same
  // short name but 18 bounds; only the subsystem keeps the full names apart.
  m.RestoreDuration = g.histogram("restore_duration_seconds", {"outcome"}, 20, 0.01,
                                  "Hydrated checkpoint restore duration by outcome.");
  // Taken from ObjectRequests, so that family must be assigned first; the values are in the order
  // object_operation, outcome.
  m.RemoteRangeSuccess = m.ObjectRequests.WithLabelValues({"range_get", "success"});
  return m;
}

PublicationMetrics newPublicationMetrics(const std::string& role) {
  GroupBuilder g("publication", role);
  PublicationMetrics m;
  m.Operations = g.counter("operations_total", {"publication_operation", "outcome"},
                           "Segment publication phases by bounded operation and outcome.");
  // Eighteen bounds from 10 ms, the last at 0.01 * 2^17 = 1310.72 s.
  m.Duration = g.histogram("duration_seconds", {"publication_operation", "outcome"}, 18, 0.01,
                           "Segment publication phase duration by bounded operation and outcome.");
  m.ObjectBytes = g.counter("object_bytes_total", {"publication_operation", "outcome"},
                            "Bytes published or verified by bounded operation and outcome.");
  return m;
}

CatalogMetrics newCatalogMetrics(const std::string& role) {
  GroupBuilder g("catalog", role);
  CatalogMetrics m;
  m.Operations = g.counter("operations_total", {"catalog_operation", "outcome"},
                           "Catalog operations by bounded operation and outcome.");
  // Same number of bounds as for publication but ten times finer: 1 ms up to 131.072 s.
  m.Duration = g.histogram("duration_seconds", {"catalog_operation", "outcome"}, 18, 0.001,
                           "Catalog operation duration by bounded operation and outcome.");
  m.GCProposals = g.counter("gc_proposals_total", {"gc_reason"},
                            "Objects a dry run proposed, by bounded reason. A dry run never deletes.");
  // The help text is two adjacent literals that form one string. The space that ends the first
  // keeps the words apart, and the test compares the joined text.
  m.LineageRepairs = g.counter(
      "lineage_repairs_total", {"reason"},
      "Degraded lineage conditions a reconciliation observed, by bounded reason: a repaired sibling conflict, "
      "or a reconciliation that never converged and repaired nothing.");
  return m;
}

CacheMetrics newCacheMetrics(const std::string& role) {
  GroupBuilder g("cache", role);
  CacheMetrics m;
  m.Operations = g.counter("operations_total", {"cache_tier", "outcome"},
                           "Cache operations by bounded tier and outcome.");
  m.OperationBytes = g.counter("operation_bytes_total", {"cache_tier", "outcome"},
                               "Bytes moved by cache operations by bounded tier and outcome.");
  m.RestoreDuration = g.histogram("restore_duration_seconds", {"outcome"}, 18, 0.01,
                                  "Full-segment hydration (restore) duration by outcome.");
  // Label order here must stay tier, then state, since ObserveCacheOccupancy passes its values in
  // that order.
  m.Bytes = g.gauge("bytes", {"cache_tier", "cache_state"}, "Cache occupancy in bytes by bounded tier and state.");
  m.Entries = g.gauge("entries", {"cache_tier", "cache_state"},
                      "Cache occupancy in entries by bounded tier and state.");
  return m;
}

// Arranges the snapshot as one row per state, then writes each gauge family from those rows. Set
// replaces the earlier value, so repeating a snapshot changes nothing, and the series of other
// tiers are left alone. Each new tier value adds six series to each family, so tiers should come
// from a small fixed set.
void CacheMetrics::ObserveCacheOccupancy(std::string_view tier, const CacheOccupancy& o) const {
  // A default-constructed group holds empty handles, which must not reach WithLabelValues. Both
  // are tested before any write, so one absent family also keeps the other from being written.
  if (!Bytes || !Entries) return;
  // Keeping bytes and entries in one row gives both families the same state names. The figures are
  // passed on as given; nothing checks that the states add up to the total.
  const struct {
    std::string_view state;
    int64_t bytes;
    int64_t entries;
  } states[] = {
      {"total", o.TotalBytes, o.TotalEntries},
      {"used", o.UsedBytes, o.UsedEntries},
      {"pinned", o.PinnedBytes, o.PinnedEntries},
      {"partial", o.PartialBytes, o.PartialEntries},
      {"quarantined", o.QuarantinedBytes, o.QuarantinedEntries},
      {"evictable", o.EvictableBytes, o.EvictableEntries},
  };
  // With tier "full" and UsedBytes 90, the series cache_tier="full", cache_state="used" becomes
  // 90. The cast to double is exact up to 2^53.
  for (const auto& s : states) Bytes.WithLabelValues({tier, s.state}).Set(static_cast<double>(s.bytes));
  for (const auto& s : states) Entries.WithLabelValues({tier, s.state}).Set(static_cast<double>(s.entries));
}

PolicyMetrics newPolicyMetrics(const std::string& role) {
  // Shares the subsystem of newStorageMetrics, so both groups produce names starting with
  // quorvantis_storage_. A name added to one group must not already be used in the other.
  GroupBuilder g("storage", role);
  PolicyMetrics m;
  m.Decisions = g.counter("decisions_total", {"requested_mode", "policy_reason"},
                          "Storage decisions by requested mode and bounded policy reason.");
  m.Fallbacks = g.counter("fallbacks_total", {"outcome"},
                          "Remote reads answered by verified hydration instead, by outcome.");
  return m;
}

DistributedMetrics newDistributedMetrics(const std::string& role) {
  GroupBuilder g("distributed", role);
  DistributedMetrics m;
  // Twenty bounds from 0.1 ms, the last at 0.0001 * 2^19 = 52.4288 s.
  m.PhaseDuration = g.histogram("phase_duration_seconds", {"phase", "outcome"}, 20, 0.0001,
                                "Distributed query phase duration by bounded phase and outcome.");
  m.WorkUnits = g.counter("work_units_total", {"lane", "outcome"}, "Work units a worker served, by lane and outcome.");
  m.WorkUnitRetries = g.counter("work_unit_retries_total", {"reason"},
                                "Work streams reassigned to another target, by bounded reason.");
  m.WorkUnitFailures = g.counter("work_unit_failures_total", {"reason"},
                                 "Work streams that failed their query outright, by bounded reason.");
  return m;
}

MergeMetrics newMergeMetrics(const std::string& role) {
  GroupBuilder g("merge", role);
  MergeMetrics m;
  m.Runs = g.counter("runs_total", {"outcome"}, "Merge runs this node served, by outcome.");
  // To get the fan-in, sum both families over outcome first, since here the label describes the
  // child and in runs_total the run. Twelve children over three runs give a mean of 4.
  m.Children = g.counter("children_total", {"outcome"},
                         "Direct children merged, by whether the child's run was observed complete. Divided by "
                         "runs_total this is the fan-in.");
  // One value covers all live merges of the node, so a merge has to contribute its change; setting
  // its own count would overwrite that of the others.
  m.BufferedFrames = g.singleGauge("buffered_frames", "Decoded work pages this node holds at once across every live merge.");
  m.BoundUpdates = g.counter("bound_updates_total", {"outcome"},
                             "Upward frames stamped with a bound, by whether it tightened a held frame or closed the run.");
  // Has the same bounds as SendBlocked in the query group, so the two distributions can be
  // compared bucket by bucket.
  m.ParentSendBlocked = g.singleHistogram(
      "parent_send_blocked_seconds", 20, 0.00001,
      "Time one upward frame spent in the parent's send, including flow-control blocking.");
  return m;
}

PlacementMetrics newPlacementMetrics(const std::string& role) {
  GroupBuilder g("placement", role);
  PlacementMetrics m;
  m.Lookups = g.counter("lookups_total", {"outcome"}, "Aggregator lookups this node asked, by outcome.");
  m.Candidates = g.counter("candidates_total", {"tier"},
                           "Candidates a lookup answered, by whether the node claimed the segment.");
  m.Selections = g.counter("selections_total", {"lane", "tier"},
                           "Dispatch targets chosen, by lane and the regime that produced the choice.");
  m.Advances = g.counter("advances_total", {"lane", "reason"},
                         "Dispatches a candidate refused, advancing to the next, by lane and bounded reason.");
  m.Advertisements = g.counter(
      "advertisements_total", {"outcome"},
      "Advertisement observations, by what became of one: published, dropped, folded in, or expired.");
  // Bounds run from 1 ms to 131.072 s. As the age is measured against a stamp from another node, a
  // clock difference between the two becomes part of the value.
  m.AdvertisementAge = g.singleHistogram(
      "advertisement_age_seconds", 18, 0.001,
      "Age of an advertisement when an aggregator folded it in, measured against the worker's own observation stamp.");
  return m;
}

AdminMetrics newAdminMetrics(const std::string& role) {
  GroupBuilder g("admin", role);
  AdminMetrics m;
  m.Frames = g.counter("frames_total", {"outcome"},
                       "Admin stats frames delivered to clients, and frames a slow client was skipped past.");
  m.FleetAssemblies = g.counter("fleet_assemblies_total", {"outcome"},
                                "Fleet frames assembled, by whether every configured node contributed.");
  // Counts nodes, not assemblies: two assemblies over three nodes add 6 here and 2 to
  // FleetAssemblies.
  m.FleetNodes = g.counter("fleet_nodes_total", {"outcome"},
                           "Per-node contributions summed over fleet assemblies, by the node's condition.");
  return m;
}

}  // namespace quorvantis::metrics
