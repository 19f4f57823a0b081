// Dry-run garbage collection: marks what the latest generation and its
// retained ancestors can still reach, proposes the remaining objects of the
// namespace that are old enough, and stores the result as one sealed,
// content-addressed record under gc/runs. Deletes nothing.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/result.h"
#include "internal/publication/namespace.h"
#include "orbelkv/objstore/object_store.h"
#include "quorvantis/v1/catalog.pb.h"

namespace quorvantis::metrics {
struct Registry;
}

namespace quorvantis::catalog {

struct GCRetention {
  // Ancestors of the latest generation kept whatever their age; not negative.
  int RetainedGenerations = 0;
  // How long a query stream may still read a generation after it stopped
  // being latest.
  base::Duration MaximumStreamLifetime{};
  // Margin added to every other horizon.
  base::Duration Grace{};
  // Age below which an object may still be an upload in progress.
  base::Duration MinimumUploadAge{};
};

// Runs a dry collection of ns as seen at observed and returns the stored
// record. registry may be null (nothing is counted).
base::Result<v1::GCDryRun> DryRun(const base::Context& ctx, orbelkv::ObjectStore* store, const GCRetention& retention,
                                  const metrics::Registry* registry, const publication::Namespace& ns,
                                  base::WallTime observed);

// The keys the latest generation and its retained ancestors reach.
base::Result<std::set<std::string>> markReachable(const base::Context& ctx, orbelkv::ObjectStore* store,
                                                  const v1::CatalogGeneration& latest,
                                                  const publication::Namespace& ns, const GCRetention& retention,
                                                  const std::vector<std::string>& listed, base::WallTime observed);

// The unmarked listed keys old enough to be proposed, sorted by key. An
// object whose modification time the store cannot tell is never old enough.
base::Result<std::vector<v1::GCOrphan>> proposeOrphans(const base::Context& ctx,
                                                       orbelkv::contract::ConditionalObjectStore* store,
                                                       const std::vector<std::string>& listed,
                                                       const std::set<std::string>& marked,
                                                       const publication::Namespace& ns,
                                                       const GCRetention& retention, base::WallTime observed);

}  // namespace quorvantis::catalog
