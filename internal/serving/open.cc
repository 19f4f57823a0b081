#include "internal/serving/open.h"

#include "base/format.h"
#include "internal/analysis/analyzer.h"
#include "internal/cache/manager.h"
#include "internal/catalog/resolve.h"
#include "internal/catalog/service.h"
#include "internal/metrics/metrics.h"
#include "internal/publication/namespace.h"
#include "internal/search/errors.h"

namespace quorvantis::serving {
namespace {

constexpr int64_t kAnalyzerTokenBytes = 1048576;
constexpr uint32_t kAnalyzerTokens = 1048576;

struct resolved {
  publication::Namespace ns;
  std::shared_ptr<cache::Manager> manager;
  std::shared_ptr<const v1::CatalogGeneration> generation;
  std::shared_ptr<const v1::CatalogLatest> latest;
  std::string version;
};

base::Result<resolved> openResolved(const base::Context& ctx, const OpenOptions& o) {
  resolved r;
  ASSIGN_OR_RETURN(r.ns, publication::NewNamespace(o.Root, o.Index));
  cache::ManagerOptions mo;
  mo.Root = o.CacheDir;
  mo.Full = {o.FullBytes, o.FullEntries};
  mo.Blocks = {o.BlockBytes, o.BlockEntries};
  mo.Metrics = o.Metrics != nullptr ? &o.Metrics->Cache : nullptr;
  auto manager = cache::OpenManager(mo);
  if (!manager) return base::Err(base::Errorf("serving: open cache: %w", manager.error()));
  r.manager = std::move(*manager);
  auto resolution = catalog::Resolve(ctx, o.Store.get(), o.Generation, r.ns);
  if (!resolution) return base::Err(base::Errorf("serving: resolve catalog: %w", resolution.error()));
  r.generation = std::make_shared<const v1::CatalogGeneration>(std::move(resolution->Generation));
  if (resolution->Latest) r.latest = std::make_shared<const v1::CatalogLatest>(std::move(*resolution->Latest));
  r.version = std::move(resolution->Version);
  return r;
}

EngineConfig engineConfig(const OpenOptions& o, const resolved& r) {
  EngineConfig c;
  c.Index = o.Index;
  c.Generation = r.generation.get();
  c.Latest = r.latest.get();
  c.LatestVersion = r.version;
  c.Store = o.Store;
  c.Cache = r.manager;
  c.DefaultMode = o.Mode;
  c.Policy = storagepolicy::Config{
      .RemoteLatencyFloorNanoseconds = o.RemoteLatencyFloor,
      .RemoteThroughputFloorBytesPerSecond = o.RemoteThroughputFloor,
      .HydrateThroughputFloorBytesPerSecond = o.HydrateThroughputFloor,
      .ScanThresholdPermille = o.ScanThresholdPermille,
      .HysteresisNumerator = o.HysteresisNumerator,
      .HysteresisDenominator = o.HysteresisDenominator,
  };
  c.Analyzer = analysis::NewUnicodeSimpleV1(kAnalyzerTokenBytes, kAnalyzerTokens);
  c.Limits = o.Limits;
  c.Metrics = o.Metrics;
  c.Scratch = o.CacheDir;
  return c;
}

}  // namespace

base::Result<std::shared_ptr<search::Service>> NewCatalogService(EngineConfig config) {
  ASSIGN_OR_RETURN(std::shared_ptr<CatalogEngine> engine, NewCatalogEngine(config));
  const std::string_view analyzerVersion = config.Analyzer->Version();
  for (const engineSegment& seg : engine->segments()) {
    const v1::SegmentMetadata& m = seg.commit.segment();
    if (m.analyzer_version() != analyzerVersion || m.scorer_version() != search::kDefaultScorerVersion ||
        m.bound_version() != search::kDefaultBoundVersion) {
      return base::Err(base::Errorf("%w: segment %q analyzer/scorer/bound identity",
                                    search::ErrIncompatibleConfiguration, seg.catalogID));
    }
  }
  const v1::SegmentMetadata& first = engine->segments().front().commit.segment();
  // The executors keep the engine alive for as long as the service lives.
  return search::NewMultiSegmentService(config.Index, engine->Generation(), config.DefaultMode,
                                        first.scorer_version(), first.bound_version(), first.analyzer_version(),
                                        config.Limits, config.Metrics, segmentExecutors(engine.get(), engine));
}

base::Result<OpenedEngine> OpenEngine(const base::Context& ctx, OpenOptions options) {
  ASSIGN_OR_RETURN(resolved r, openResolved(ctx, options));
  ASSIGN_OR_RETURN(std::shared_ptr<CatalogEngine> engine, NewCatalogEngine(engineConfig(options, r)));
  return OpenedEngine{std::move(engine), r.manager, r.generation, r.latest, r.version};
}

base::Result<Opened> Open(const base::Context& ctx, OpenOptions options) {
  ASSIGN_OR_RETURN(resolved r, openResolved(ctx, options));
  ASSIGN_OR_RETURN(std::shared_ptr<search::Service> searchService, NewCatalogService(engineConfig(options, r)));
  ASSIGN_OR_RETURN(std::shared_ptr<catalog::Service> catalogService,
                   catalog::Service::NewService(options.Store, options.Metrics, {{options.Index, r.ns}}));
  return Opened{std::move(searchService), std::move(catalogService), r.generation->generation_id()};
}

}  // namespace quorvantis::serving
