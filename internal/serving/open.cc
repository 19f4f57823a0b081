/*
 * Turns a set of open options into a serving engine, in two stages. Resolve opens the cache, pins
 * one catalog generation and builds the engine's configuration from both; OpenEngine runs Resolve,
 * makes the engine and returns it with the objects it was built on. The first step to fail ends
 * the open with its error.
 */
#include "internal/serving/open.h"

#include "base/format.h"
#include "internal/analysis/analyzer.h"
#include "internal/cache/manager.h"
#include "internal/catalog/resolve.h"
#include "internal/metrics/metrics.h"

namespace quorvantis::serving {
namespace {

constexpr int64_t kAnalyzerTokenBytes = 1048576;
constexpr uint32_t kAnalyzerTokens = 1048576;

// Generation and Latest are borrowed as raw pointers, so they stay valid only while some copy of
// r's shared pointers lives; Store and Cache are shared.
EngineConfig engineConfig(const OpenOptions& o, const Resolved& r) {
  EngineConfig c;
  c.Index = o.Index;
  c.Generation = r.Generation.get();
  c.Latest = r.Latest.get();
  c.LatestVersion = r.LatestVersion;
  c.Store = o.Store;
  c.Cache = r.Cache;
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
  c.Metrics = o.Metrics;
  c.Scratch = o.CacheDir;
  c.OpenRemoteAtStart = o.OpenRemoteAtStart;
  c.Log = o.Log;
  return c;
}

}  // namespace

base::Result<Resolved> Resolve(const base::Context& ctx, const OpenOptions& o) {
  Resolved r;
  ASSIGN_OR_RETURN(r.Namespace, publication::NewNamespace(o.Root, o.Index));
  cache::ManagerOptions mo;
  mo.Root = o.CacheDir;
  mo.Full = {o.FullBytes, o.FullEntries};
  mo.Blocks = {o.BlockBytes, o.BlockEntries};
  // Tested first because the address is that of a member inside the caller's registry.
  mo.Metrics = o.Metrics != nullptr ? &o.Metrics->Cache : nullptr;
  mo.Log = o.Log;
  auto manager = cache::OpenManager(mo);
  if (!manager) return base::Err(base::Errorf("serving: open cache: %w", manager.error()));
  r.Cache = std::move(*manager);
  auto resolution = catalog::Resolve(ctx, o.Store.get(), o.Generation, r.Namespace);
  if (!resolution) return base::Err(base::Errorf("serving: resolve catalog: %w", resolution.error()));
  r.Generation = std::make_shared<const v1::CatalogGeneration>(std::move(resolution->Generation));
  // Left null when the resolution carries no latest record.
  if (resolution->Latest) r.Latest = std::make_shared<const v1::CatalogLatest>(std::move(*resolution->Latest));
  r.LatestVersion = std::move(resolution->Version);
  // Must come last: engineConfig copies the pointers out of r, and any field not yet set would
  // reach the engine null or empty.
  r.Config = engineConfig(o, r);
  return r;
}

base::Result<OpenedEngine> OpenEngine(const base::Context& ctx, OpenOptions options) {
  ASSIGN_OR_RETURN(Resolved r, Resolve(ctx, options));
  ASSIGN_OR_RETURN(std::shared_ptr<CatalogEngine> engine, NewCatalogEngine(r.Config));
  // r ends here, so the returned copies keep alive what the configuration only borrowed.
  return OpenedEngine{std::move(engine), r.Cache, r.Generation, r.Latest, r.LatestVersion};
}

}  // namespace quorvantis::serving
