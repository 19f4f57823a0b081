/*
 * Builds the services a serving process answers with, over one segment or over a catalog
 * generation, and picks out the segments a worker serves. Both segment roads compare recorded
 * versions through ForeignSegment: WorkerSegments with the analyzer alone, NewCatalogSearch with
 * analyzer, scorer and bound. ServeCatalog resolves the generation first, then makes the search
 * service over its engine and the catalog service beside it. Errors return at the first failed
 * step, so no partly built Served reaches a caller.
 */
#include "internal/roles/serve.h"

#include "base/format.h"
#include "internal/analysis/analyzer.h"
#include "internal/catalog/service.h"
#include "internal/search/service.h"
#include "internal/wire/errors.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::roles {

namespace {

// An empty want accepts whatever was built. The reverse does not hold: a segment with no recorded
// version still fails a non-empty want.
bool demands(std::string_view want, const std::string& built) { return !want.empty() && built != want; }

}  // namespace

// The result points into the caller's segments, so it is good only as long as they are.
const serving::ActiveSegment* ForeignSegment(std::span<const serving::ActiveSegment> segments,
                                             const SegmentIdentity& want) {
  for (const serving::ActiveSegment& s : segments) {
    const v1::SegmentMetadata& m = s.Commit->segment();
    if (demands(want.Analyzer, m.analyzer_version()) || demands(want.Scorer, m.scorer_version()) ||
        demands(want.Bound, m.bound_version())) {
      return &s;
    }
  }
  return nullptr;
}

base::Result<std::vector<ServedSegment>> WorkerSegments(std::span<const serving::ActiveSegment> active,
                                                        std::string_view analyzer) {
  if (const serving::ActiveSegment* other = ForeignSegment(active, {.Analyzer = analyzer})) {
    return base::Err(base::Errorf("segment %q was built with analyzer %q, this worker scores with %q",
                                  other->CatalogID, other->Commit->segment().analyzer_version(), analyzer));
  }
  std::vector<ServedSegment> out;
  out.reserve(active.size());
  // Each commit is copied, so the returned segments do not depend on the engine's commits staying
  // in place.
  for (const serving::ActiveSegment& s : active) out.push_back(ServedSegment{s.CatalogID, *s.Commit, s.Executor});
  return out;
}

base::Result<std::shared_ptr<search::Service>> NewCatalogSearch(serving::EngineConfig config,
                                                                const search::LimitConfig& limits) {
  ASSIGN_OR_RETURN(std::shared_ptr<serving::CatalogEngine> engine, serving::NewCatalogEngine(config));
  const std::vector<serving::ActiveSegment> active = engine->ActiveSegments();
  const SegmentIdentity served{config.Analyzer->Version(), search::kDefaultScorerVersion,
                               search::kDefaultBoundVersion};
  if (const serving::ActiveSegment* other = ForeignSegment(active, served)) {
    return base::Err(base::Errorf("%w: segment %q analyzer/scorer/bound identity", wire::ErrIncompatibleConfiguration,
                                  other->CatalogID));
  }
  // Every segment has just passed the same check, so the first one's versions stand for all of
  // them.
  const v1::SegmentMetadata& first = active.front().Commit->segment();
  search::ServiceConfig c;
  c.Index = config.Index;
  c.Generation = engine->Generation();
  c.StorageMode = config.DefaultMode;
  c.ScorerVersion = first.scorer_version();
  c.BoundVersion = first.bound_version();
  c.AnalyzerVersion = first.analyzer_version();
  c.SegmentsTotal = active.size();
  c.Limits = limits;
  // Last use of engine: its generation was read above, before the pointer moves into the service's
  // config.
  c.Executor = std::move(engine);
  c.Metrics = config.Metrics;
  return search::NewService(std::move(c));
}

base::Result<Served> ServeSegment(std::string index, const segment::Reader* reader, int64_t maxSendBytes,
                                  const metrics::Registry* registry, base::Writer* failures) {
  auto analyzer = analysis::NewUnicodeSimpleV1(1048576, 1048576);
  ASSIGN_OR_RETURN(std::shared_ptr<search::Service> service,
                   search::NewSingleSegmentService(std::move(index), reader, analyzer,
                                                   search::LimitConfig{0, 0, maxSendBytes}, registry));
  if (failures != nullptr) service->LogFailures(std::make_shared<search::FailureLog>(failures));
  return Served{std::move(service), nullptr, ""};
}

base::Result<Served> ServeCatalog(const base::Context& ctx, serving::OpenOptions options, int64_t maxSendBytes,
                                  base::Writer* failures) {
  ASSIGN_OR_RETURN(serving::Resolved r, serving::Resolve(ctx, options));
  // r.Config is passed as a copy, since r is still needed below for the namespace, the generation
  // ID and the cache.
  ASSIGN_OR_RETURN(std::shared_ptr<search::Service> searchService,
                   NewCatalogSearch(r.Config, search::LimitConfig{0, 0, maxSendBytes}));
  ASSIGN_OR_RETURN(std::shared_ptr<catalog::Service> catalogService,
                   catalog::Service::NewService(options.Store, options.Metrics, {{options.Index, r.Namespace}}));
  if (failures != nullptr) searchService->LogFailures(std::make_shared<search::FailureLog>(failures));
  return Served{std::move(searchService), std::move(catalogService), r.Generation->generation_id(), r.Cache};
}

}  // namespace quorvantis::roles
