/*
 * Builds the services of a single process over one resolved catalog generation. Open resolves the
 * options, hands the resulting configuration to NewCatalogService, and then makes the catalog
 * service for the same index. The first step that fails ends the opening with its error, so an
 * Opened always holds both services.
 */
#include "internal/search/open.h"

#include "base/format.h"
#include "internal/analysis/analyzer.h"
#include "internal/catalog/service.h"
#include "internal/search/errors.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::search {

base::Result<std::shared_ptr<Service>> NewCatalogService(serving::EngineConfig config, LimitConfig limits) {
  ASSIGN_OR_RETURN(std::shared_ptr<serving::CatalogEngine> engine, serving::NewCatalogEngine(config));
  const std::string_view analyzerVersion = config.Analyzer->Version();
  const std::vector<serving::ActiveSegment> active = engine->ActiveSegments();
  // One service reports a single set of versions for all its answers, so one segment that differs
  // is enough to refuse the whole generation.
  for (const serving::ActiveSegment& seg : active) {
    const v1::SegmentMetadata& m = seg.Commit->segment();
    if (m.analyzer_version() != analyzerVersion || m.scorer_version() != kDefaultScorerVersion ||
        m.bound_version() != kDefaultBoundVersion) {
      return base::Err(base::Errorf("%w: segment %q analyzer/scorer/bound identity", ErrIncompatibleConfiguration,
                                    seg.CatalogID));
    }
  }
  // After the loop all segments carry the same versions, so the first can speak for the rest.
  const v1::SegmentMetadata& first = active.front().Commit->segment();
  ServiceConfig c;
  c.Index = config.Index;
  c.Generation = engine->Generation();
  c.StorageMode = config.DefaultMode;
  c.ScorerVersion = first.scorer_version();
  c.BoundVersion = first.bound_version();
  c.AnalyzerVersion = first.analyzer_version();
  c.SegmentsTotal = active.size();
  c.Limits = limits;
  // The engine moves into the configuration here, so its generation has to be read before this
  // line.
  c.Executor = std::move(engine);
  c.Metrics = config.Metrics;
  return NewService(std::move(c));
}

base::Result<Opened> Open(const base::Context& ctx, serving::OpenOptions options, LimitConfig limits) {
  ASSIGN_OR_RETURN(serving::Resolved r, serving::Resolve(ctx, options));
  ASSIGN_OR_RETURN(std::shared_ptr<Service> searchService, NewCatalogService(r.Config, limits));
  ASSIGN_OR_RETURN(std::shared_ptr<catalog::Service> catalogService,
                   catalog::Service::NewService(options.Store, options.Metrics, {{options.Index, r.Namespace}}));
  return Opened{std::move(searchService), std::move(catalogService), r.Generation->generation_id()};
}

}  // namespace quorvantis::search
