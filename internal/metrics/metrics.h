// The metrics registry of a process: the system's 46 families in ten groups
// plus the process collector, in one strict registry, checked against the
// metric policy when it is made. Metrics leave a process only through the
// administration service's statistics frames, built from Gatherer.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/metrics/families.h"
#include "internal/metrics/model.h"

namespace quorvantis::metrics {

class Handler;

struct Registry {
  std::shared_ptr<metrics::Gatherer> Gatherer;
  // Text exposition of the registry; no server of the system serves it.
  std::shared_ptr<metrics::Handler> Handler;
  QueryMetrics Query;
  StorageMetrics Storage;
  PublicationMetrics Publication;
  CatalogMetrics Catalog;
  CacheMetrics Cache;
  PolicyMetrics Policy;
  DistributedMetrics Distributed;
  MergeMetrics Merge;
  PlacementMetrics Placement;
  AdminMetrics Admin;
};

// Builds the registry of a process whose role label is role (pattern
// ^[a-z][a-z0-9-]{0,63}$): registers the process collector and every
// family, gathers once and validates what it gathered.
base::Result<Registry> New(std::string_view role);

// The system's own collectors of r, in registration order (the ten groups,
// each in field order).
std::vector<std::shared_ptr<Collector>> familyCollectors(const Registry& r);

}  // namespace quorvantis::metrics
