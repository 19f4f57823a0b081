/*
 * Assembles the Registry for one role: it builds the ten groups, registers their families in a
 * strict collector registry, checks a first gathering and puts a request handler on top. The group
 * handles and the registered collectors refer to the same families, so what users record shows up
 * in later gatherings. Any failing step makes New return its error and no Registry.
 */
#include "internal/metrics/metrics.h"

#include "base/format.h"
#include "internal/metrics/exposition.h"
#include "internal/metrics/policy.h"
#include "internal/metrics/process.h"
#include "internal/metrics/registry.h"

namespace quorvantis::metrics {

// Keeps the order of the group constructors and of their fields, which the families test compares
// by index. A family left out here can still be recorded into but is never gathered.
std::vector<std::shared_ptr<Collector>> familyCollectors(const Registry& r) {
  const QueryMetrics& q = r.Query;
  const StorageMetrics& s = r.Storage;
  const PublicationMetrics& p = r.Publication;
  const CatalogMetrics& c = r.Catalog;
  const CacheMetrics& k = r.Cache;
  const PolicyMetrics& o = r.Policy;
  const DistributedMetrics& d = r.Distributed;
  const MergeMetrics& m = r.Merge;
  const PlacementMetrics& l = r.Placement;
  const AdminMetrics& a = r.Admin;
  return {
      q.Started.collector(), q.Completed.collector(), q.Duration.collector(), q.StreamedIDs.collector(),
      q.Candidates.collector(), q.PostingFrames.collector(), q.ResultFrames.collector(),
      q.ResultBytes.collector(), q.SendBlocked.collector(),
      s.ObjectRequests.collector(), s.ObjectBytes.collector(), s.CacheRequests.collector(),
      s.OpenDuration.collector(), s.RestoreDuration.collector(),
      p.Operations.collector(), p.Duration.collector(), p.ObjectBytes.collector(),
      c.Operations.collector(), c.Duration.collector(), c.GCProposals.collector(), c.LineageRepairs.collector(),
      k.Operations.collector(), k.OperationBytes.collector(), k.RestoreDuration.collector(), k.Bytes.collector(),
      k.Entries.collector(),
      o.Decisions.collector(), o.Fallbacks.collector(),
      d.PhaseDuration.collector(), d.WorkUnits.collector(), d.WorkUnitRetries.collector(),
      d.WorkUnitFailures.collector(),
      m.Runs.collector(), m.Children.collector(), m.BufferedFrames.collector(), m.BoundUpdates.collector(),
      m.ParentSendBlocked.collector(),
      l.Lookups.collector(), l.Candidates.collector(), l.Selections.collector(), l.Advances.collector(),
      l.Advertisements.collector(), l.AdvertisementAge.collector(),
      a.Frames.collector(), a.FleetAssemblies.collector(), a.FleetNodes.collector(),
  };
}

base::Result<Registry> New(std::string_view role) {
  if (!ValidRole(role)) return base::Err(base::Errorf("metrics: invalid role %q", role));
  auto reg = std::make_shared<CollectorRegistry>(/*strict=*/true);

  const std::string r(role);
  Registry out;
  out.Query = newQueryMetrics(r);
  out.Storage = newStorageMetrics(r);
  out.Publication = newPublicationMetrics(r);
  out.Catalog = newCatalogMetrics(r);
  out.Cache = newCacheMetrics(r);
  out.Policy = newPolicyMetrics(r);
  out.Distributed = newDistributedMetrics(r);
  out.Merge = newMergeMetrics(r);
  out.Placement = newPlacementMetrics(r);
  out.Admin = newAdminMetrics(r);

  // There is no runtime collector for this language: the process collector
  // is the only one besides the system's own families.
  RETURN_IF_ERROR(reg->Register(NewProcessCollector()));
  for (auto& c : familyCollectors(out)) RETURN_IF_ERROR(reg->Register(std::move(c)));

  // Runs the collectors once at startup, so a gathering error or a family that breaks the policy
  // fails New rather than a later request.
  ASSIGN_OR_RETURN(std::vector<MetricFamily> first, reg->Gather());
  RETURN_IF_ERROR(ValidateFamilies(first));

  // Comes after the validation because it registers the handler's own failure counter, which has
  // no role label. With a limit of 2, a third simultaneous request gets 503.
  ASSIGN_OR_RETURN(out.Handler, Handler::New(reg, *reg, 2));
  // Must be last: reg is empty after the move, and the steps above still use it.
  out.Gatherer = std::move(reg);
  return out;
}

}  // namespace quorvantis::metrics
