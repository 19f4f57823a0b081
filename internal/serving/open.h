// Opening a serving process: the disk cache first, then the catalog resolved
// once, then the engine. Open gives the single-process server its search
// service over every active segment and a catalog service; OpenEngine gives
// a worker node the engine and its cache manager. Zero fields are passed on
// as they are; the commands supply the values from their flags.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "internal/search/service.h"
#include "internal/serving/engine.h"

namespace quorvantis::catalog {
class Service;
}

namespace quorvantis::serving {

struct OpenOptions {
  std::string Index;
  std::string Root;
  std::string Generation;  // empty: the latest
  v1::StorageMode Mode{};
  std::shared_ptr<orbelkv::ObjectStore> Store;
  const metrics::Registry* Metrics = nullptr;
  search::LimitConfig Limits;
  std::string CacheDir;
  int64_t FullBytes = 0;
  int FullEntries = 0;
  int64_t BlockBytes = 0;
  int BlockEntries = 0;
  uint32_t ScanThresholdPermille = 0;
  uint32_t HysteresisNumerator = 0;
  uint32_t HysteresisDenominator = 0;
  uint64_t RemoteLatencyFloor = 0;  // nanoseconds
  uint64_t RemoteThroughputFloor = 0;
  uint64_t HydrateThroughputFloor = 0;
};

struct Opened {
  std::shared_ptr<search::Service> Search;
  std::shared_ptr<catalog::Service> Catalog;
  std::string Generation;
};

base::Result<Opened> Open(const base::Context& ctx, OpenOptions options);

struct OpenedEngine {
  std::shared_ptr<CatalogEngine> Engine;
  std::shared_ptr<cache::Manager> Cache;
  // Owned here: the engine was built from them.
  std::shared_ptr<const v1::CatalogGeneration> Generation;
  std::shared_ptr<const v1::CatalogLatest> Latest;
  std::string LatestVersion;
};

base::Result<OpenedEngine> OpenEngine(const base::Context& ctx, OpenOptions options);

// The search service over the engine built from config, after checking that
// every segment was built for the analyzer, scorer and bound versions this
// process serves.
base::Result<std::shared_ptr<search::Service>> NewCatalogService(EngineConfig config);

}  // namespace quorvantis::serving
