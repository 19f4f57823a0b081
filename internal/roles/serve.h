// The assembly of a serving process: serve's services (over one segment's
// checkpoint, or over a pinned catalog generation) and the segments a worker
// node serves from its engine. Every segment of a generation is held to the
// identity this process serves with by one check (ForeignSegment), on the
// serve road and on the node road alike, before anything listens.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "internal/roles/roles.h"
#include "internal/serving/open.h"

namespace quorvantis::segment {
class Reader;
}
namespace quorvantis::search {
class Service;
struct LimitConfig;
}  // namespace quorvantis::search
namespace quorvantis::rpc {
class CatalogServiceServer;
}

namespace quorvantis::roles {

// What a segment must have been built for: the analyzer its queries are
// compiled with and the scorer and bound versions it is scored with. An
// empty version is not demanded.
struct SegmentIdentity {
  std::string_view Analyzer;
  std::string_view Scorer;
  std::string_view Bound;
};

// The first of segments whose metadata differs from what want demands, or
// null when every one was built for it.
const serving::ActiveSegment* ForeignSegment(std::span<const serving::ActiveSegment> segments,
                                             const SegmentIdentity& want);

// The segments a worker serves, from its engine's active segments, each
// built with analyzer. Only the analyzer is demanded here: a unit names the
// scorer and bound it wants, which the worker checks per unit. The first
// other segment fails with "segment %q was built with analyzer %q, this
// worker scores with %q". A node asks (ServeFromEngine, open.h) before it
// listens, so such a worker never listens.
base::Result<std::vector<ServedSegment>> WorkerSegments(std::span<const serving::ActiveSegment> active,
                                                        std::string_view analyzer);

// The services serve answers with, made before it listens.
struct Served {
  std::shared_ptr<rpc::SearchServiceServer> Search;
  std::shared_ptr<rpc::CatalogServiceServer> Catalog;  // null over one segment's checkpoint
  std::string Generation;                              // the pinned generation; empty over a checkpoint
  std::shared_ptr<cache::Manager> Cache;               // the disk cache; null over a checkpoint
};

// Over one open segment (the checkpoint mode): the search service of index
// over reader, with a "unicode-simple-v1" analyzer of the default limits.
// reader and registry outlive the service. Failed searches are written to
// failures (null: nowhere).
base::Result<Served> ServeSegment(std::string index, const segment::Reader* reader, int64_t maxSendBytes,
                                  const metrics::Registry* registry, base::Writer* failures);

// Over a pinned catalog generation (the catalog mode): opens the disk cache,
// resolves the generation once, builds the engine and from it the search
// service (NewCatalogSearch), and the catalog service of the same index.
base::Result<Served> ServeCatalog(const base::Context& ctx, serving::OpenOptions options, int64_t maxSendBytes,
                                  base::Writer* failures);

// The search service over the engine built from config, after holding every
// segment to config's analyzer and the default scorer and bound: the first
// other one fails with "%w: segment %q analyzer/scorer/bound identity"
// (wire::ErrIncompatibleConfiguration). The service keeps the engine.
base::Result<std::shared_ptr<search::Service>> NewCatalogSearch(serving::EngineConfig config,
                                                                const search::LimitConfig& limits);

}  // namespace quorvantis::roles
