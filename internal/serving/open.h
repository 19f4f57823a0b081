// Opening a serving process: the disk cache first, then the catalog resolved
// once, then the engine. Resolve gives what the engine is built from (the
// search service's Open builds it with its services); OpenEngine gives a
// worker node the engine and its cache manager. Zero fields are passed on as
// they are; the commands supply the values from their flags.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "internal/publication/namespace.h"
#include "internal/serving/engine.h"

namespace quorvantis::serving {

struct OpenOptions {
  std::string Index;
  std::string Root;
  std::string Generation;  // empty: the latest
  v1::StorageMode Mode{};
  std::shared_ptr<orbelkv::ObjectStore> Store;
  const metrics::Registry* Metrics = nullptr;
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
  // Where the disk cache reports what it did on its own; null: nowhere.
  base::Writer* Log = nullptr;
  // EngineConfig::OpenRemoteAtStart: the remote readers opened before the
  // engine is returned, not by the first query.
  bool OpenRemoteAtStart = false;
};

// What the engine is built from: its configuration, and what that points
// at and owns here (the cache manager, the pinned and latest generations).
struct Resolved {
  EngineConfig Config;
  publication::Namespace Namespace;
  std::shared_ptr<cache::Manager> Cache;
  std::shared_ptr<const v1::CatalogGeneration> Generation;
  std::shared_ptr<const v1::CatalogLatest> Latest;
  std::string LatestVersion;
};

// Opens the cache and resolves the catalog once.
base::Result<Resolved> Resolve(const base::Context& ctx, const OpenOptions& options);

struct OpenedEngine {
  std::shared_ptr<CatalogEngine> Engine;
  std::shared_ptr<cache::Manager> Cache;
  // Owned here: the engine was built from them.
  std::shared_ptr<const v1::CatalogGeneration> Generation;
  std::shared_ptr<const v1::CatalogLatest> Latest;
  std::string LatestVersion;
};

base::Result<OpenedEngine> OpenEngine(const base::Context& ctx, OpenOptions options);

}  // namespace quorvantis::serving
