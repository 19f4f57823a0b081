// serve: one process answering SearchService over gRPC until it is
// signalled, either straight from one segment's checkpoint in a filesystem
// object store (the checkpoint mode) or over a pinned catalog generation
// with the disk cache and the storage policy (the catalog mode, which also
// answers CatalogService).
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <thread>

#include "base/event.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/thread.h"
#include "internal/analysis/analyzer.h"
#include "internal/catalog/service.h"
#include "internal/command/commands.h"
#include "internal/command/object_store_flags.h"
#include "internal/command/plumbing.h"
#include "internal/command/serving_flags.h"
#include "internal/execution/executor.h"
#include "internal/metrics/metrics.h"
#include "internal/rpc/listener.h"
#include "internal/rpc/server.h"
#include "internal/search/open.h"
#include "internal/search/service.h"
#include "internal/segment/read/open_published.h"
#include "internal/segment/read/reader.h"
#include "internal/serving/open.h"
#include "internal/storage/counting.h"
#include "internal/storagepolicy/policy.h"
#include "orbelkv/objstore/fs.h"
#include "quorvantis/v1/common.pb.h"

namespace quorvantis::command {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kServeRole = "query-worker";

bool namesCheckpoint(std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a == "-checkpoint" || a == "--checkpoint" || a.starts_with("-checkpoint=") || a.starts_with("--checkpoint=")) {
      return true;
    }
  }
  return false;
}

base::Result<segment::StorageMode> parseStorageMode(std::string_view mode) {
  if (mode == "HYDRATE_FULL" || mode == "REMOTE_BLOCKS") return segment::StorageMode(mode);
  if (mode == "AUTO") return base::Err(base::NewError("serve: AUTO storage mode is forbidden in Milestone 1"));
  return base::Err(base::Errorf("serve: unsupported storage mode %q", mode));
}

// Serves server on listener on a task of its own, writes the start-up line,
// and waits for the context (then drains for at most grace) or for the
// server to end by itself.
base::Error serveUntilDone(const base::Context& ctx, rpc::Server& server, rpc::HealthServer& health,
                           const rpc::Listener& listener, base::Duration grace, base::Writer& out,
                           const std::string& startLine) {
  base::Event served;
  base::Error serveErr;
  base::Result<std::jthread> task = base::StartThread("serve", [&] {
    serveErr = server.Serve(listener);
    served.Set();
  });
  if (!task) return base::Errorf("serve: %w", task.error());
  auto finish = [&]() -> base::Error {
    (void)served.Wait(base::Background());
    task->join();
    if (serveErr && serveErr != rpc::ErrServerStopped) return serveErr;
    return {};
  };
  if (auto n = out.Write(startLine); !n) {
    rpc::GracefulStop(server, health, grace);
    (void)finish();
    return n.error();
  }
  if (served.Wait(ctx)) {
    // The context ended first: drain, then stop.
    rpc::GracefulStop(server, health, grace);
  }
  return finish();
}

// The flags of each mode, in registration order; the values live in the set.
struct checkpointFlags {
  std::string* index;
  std::string* checkpoint;
  std::string* mode;
  std::string* listen;
  std::string* cacheDir;
  std::string* objectDir;
  base::Duration* grace;
  int* maxSend;
  int* maxReceive;
};

checkpointFlags bindCheckpointFlags(FlagSet& fs) {
  return {
      .index = fs.String("index", "", "configured index name"),
      .checkpoint = fs.String("checkpoint", "", "checkpoint key prefix"),
      .mode = fs.String("mode", "", "HYDRATE_FULL or REMOTE_BLOCKS"),
      .listen = fs.String("listen", "", "gRPC listen host:port"),
      .cacheDir = fs.String("cache-dir", "", "local segment metadata/cache directory"),
      .objectDir = fs.String("object-dir", "", "filesystem object-store directory"),
      .grace = fs.Duration("grace-period", rpc::kDefaultGracePeriod, "graceful shutdown period"),
      .maxSend = fs.Int("max-send-bytes", 4194304, "maximum gRPC response bytes"),
      .maxReceive = fs.Int("max-receive-bytes", 4194304, "maximum gRPC request bytes"),
  };
}

struct catalogFlags {
  std::string* index;
  std::string* generation;
  std::string* mode;
  std::string* listen;
  std::string* cacheDir;
  int64_t* fullBytes;
  int* fullEntries;
  int64_t* blockBytes;
  int* blockEntries;
  uint32_t* scanThreshold;
  uint32_t* hysteresisNumerator;
  uint32_t* hysteresisDenominator;
  base::Duration* remoteLatencyFloor;
  int64_t* remoteThroughputFloor;
  int64_t* hydrateThroughputFloor;
  base::Duration* grace;
  int* maxSend;
  int* maxReceive;
  objectStoreFlags storeFlags;
};

catalogFlags bindCatalogFlags(FlagSet& fs) {
  return {
      .index = fs.String("index", "", "index name"),
      .generation = fs.String("generation", "", "exact generation, or empty for the latest"),
      .mode = fs.String("mode", "AUTO", "HYDRATE_FULL, REMOTE_BLOCKS, or AUTO"),
      .listen = fs.String("listen", "", "gRPC listen host:port"),
      .cacheDir = fs.String("cache-dir", "", "disposable local cache directory"),
      .fullBytes = fs.Int64("cache-full-bytes", int64_t{8} << 30, "full-segment cache byte budget"),
      .fullEntries = fs.Int("cache-full-entries", 32, "full-segment cache entry budget"),
      .blockBytes = fs.Int64("cache-block-bytes", int64_t{2} << 30, "block cache byte budget"),
      .blockEntries = fs.Int("cache-block-entries", 1048576, "block cache entry budget"),
      // 32-bit values: a larger one fails like any invalid flag value.
      .scanThreshold = fs.Uint32("scan-threshold-permille", 200, "scan fraction above which AUTO hydrates"),
      .hysteresisNumerator = fs.Uint32("hysteresis-numerator", 5, "hysteresis numerator"),
      .hysteresisDenominator = fs.Uint32("hysteresis-denominator", 4, "hysteresis denominator"),
      .remoteLatencyFloor = fs.Duration("remote-latency-floor", 2ms, "lowest believable remote request latency"),
      .remoteThroughputFloor = fs.Int64("remote-throughput-floor", int64_t{64} << 20,
                                        "lowest believable remote throughput in bytes per second"),
      .hydrateThroughputFloor = fs.Int64("hydrate-throughput-floor", int64_t{128} << 20,
                                         "lowest believable hydration throughput in bytes per second"),
      .grace = fs.Duration("grace-period", rpc::kDefaultGracePeriod, "graceful shutdown period"),
      .maxSend = fs.Int("max-send-bytes", 4194304, "maximum gRPC response bytes"),
      .maxReceive = fs.Int("max-receive-bytes", 4194304, "maximum gRPC request bytes"),
      .storeFlags = bindObjectStoreFlags(fs),
  };
}

// What -h prints in either mode: the flags of both, since which mode runs
// depends on the arguments.
std::string serveHelp() {
  FlagSet catalog("serve", nullptr), checkpoint("serve", nullptr);
  (void)bindCatalogFlags(catalog);
  (void)bindCheckpointFlags(checkpoint);
  return catalog.Usage("Usage of serve (catalog mode: a pinned catalog generation; the default):") +
         checkpoint.Usage("Usage of serve --checkpoint (checkpoint mode: one segment's checkpoint; chosen by any "
                          "--checkpoint argument):");
}

base::Error runServeCheckpoint(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                               base::Writer& err) {
  FlagSet fs("serve", &err);
  fs.SetHelp(serveHelp());
  auto [index, checkpoint, mode, listen, cacheDir, objectDir, grace, maxSend, maxReceive] = bindCheckpointFlags(fs);
  ASSIGN_OR_RETURN(ParseOutcome outcome, parseCommandFlags(fs, args, "serve"));
  if (outcome == ParseOutcome::kHelp) return {};

  RETURN_IF_ERROR(missingFlags("serve", {{"--index", *index},
                                         {"--checkpoint", *checkpoint},
                                         {"--mode", *mode},
                                         {"--listen", *listen},
                                         {"--cache-dir", *cacheDir},
                                         {"--object-dir", *objectDir}}));
  ASSIGN_OR_RETURN(segment::StorageMode storageMode, parseStorageMode(*mode));
  RETURN_IF_ERROR(checkLimits("serve", *maxSend, *maxReceive, *grace));
  if (base::Error e = resolveListenAddress(*listen)) return base::Errorf("serve: invalid listen address: %w", e);
  auto st = base::StatPath(*objectDir);
  if (!st || !S_ISDIR(st->st_mode)) return base::NewError("serve: object directory must be an existing directory");
  auto fsStore = orbelkv::objstore::FS::NewFS(*objectDir);
  if (!fsStore) return base::Errorf("serve: open object directory: %w", fsStore.error());
  std::shared_ptr<storage::CountedObjectStore> store =
      execution::EnsureCountedStore(std::shared_ptr<orbelkv::ObjectStore>(std::move(*fsStore)));
  ASSIGN_OR_RETURN(metrics::Registry registry, metrics::New(kServeRole));
  auto listener = rpc::Listener::Listen(*listen);
  if (!listener) return base::Errorf("serve: listen: %w", listener.error());

  segment::OpenSegmentOptions o;
  o.Mode = storageMode;
  o.RequestedMode = storageMode;
  o.LocalPath = base::path::Join(*cacheDir, "segment");
  o.Store = store;
  o.CheckpointPrefix = *checkpoint;
  o.Metrics = &registry;
  ASSIGN_OR_RETURN(std::unique_ptr<segment::Reader> reader, segment::OpenSegment(ctx, std::move(o)));
  // Closed on every way out, before the listener.
  struct readerCloser {
    segment::Reader* r;
    ~readerCloser() { (void)r->Close(); }
  } closeReader{reader.get()};

  auto analyzer = analysis::NewUnicodeSimpleV1(1048576, 1048576);
  ASSIGN_OR_RETURN(std::shared_ptr<search::Service> service,
                   search::NewSingleSegmentService(*index, reader.get(), analyzer,
                                                   search::LimitConfig{0, 0, *maxSend}, &registry));
  service->LogFailures(std::make_shared<search::FailureLog>(&err));
  rpc::Services services;
  services.Search = service;
  auto [server, health] = rpc::NewServer(*maxReceive, *maxSend, *grace, services);
  return serveUntilDone(ctx, *server, *health, *listener, *grace, out,
                        base::Sprintf("listening=%s index=%s mode=%s\n", listener->Addr(), *index, storageMode));
}

base::Error runServeCatalog(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                            base::Writer& err) {
  FlagSet fs("serve", &err);
  fs.SetHelp(serveHelp());
  auto [index, generation, mode, listen, cacheDir, fullBytes, fullEntries, blockBytes, blockEntries, scanThreshold,
        hysteresisNumerator, hysteresisDenominator, remoteLatencyFloor, remoteThroughputFloor, hydrateThroughputFloor,
        grace, maxSend, maxReceive, storeFlags] = bindCatalogFlags(fs);
  ASSIGN_OR_RETURN(ParseOutcome outcome, parseCommandFlags(fs, args, "serve"));
  if (outcome == ParseOutcome::kHelp) return {};

  RETURN_IF_ERROR(missingFlags("serve", {{"--index", *index}, {"--listen", *listen}, {"--cache-dir", *cacheDir}}));
  auto storageMode = parseStorageModeValue(*mode);
  if (!storageMode) return base::Errorf("serve: %w", storageMode.error());
  RETURN_IF_ERROR(checkLimits("serve", *maxSend, *maxReceive, *grace));
  ASSIGN_OR_RETURN(storagepolicy::Config policy,
                   policyConfig("serve", *scanThreshold, *hysteresisNumerator, *hysteresisDenominator, *remoteLatencyFloor,
                                *remoteThroughputFloor, *hydrateThroughputFloor));
  if (base::Error e = resolveListenAddress(*listen)) return base::Errorf("serve: invalid listen address: %w", e);
  ASSIGN_OR_RETURN(std::shared_ptr<orbelkv::ObjectStore> store, storeFlags.open(missingBucket::kRefuse));
  ASSIGN_OR_RETURN(metrics::Registry registry, metrics::New(kServeRole));

  serving::OpenOptions o;
  o.Index = *index;
  o.Root = *storeFlags.root;
  o.Generation = *generation;
  o.Mode = *storageMode;
  o.Store = store;
  o.Metrics = &registry;
  o.CacheDir = *cacheDir;
  o.FullBytes = *fullBytes;
  o.FullEntries = *fullEntries;
  o.BlockBytes = *blockBytes;
  o.BlockEntries = *blockEntries;
  o.ScanThresholdPermille = policy.ScanThresholdPermille;
  o.HysteresisNumerator = policy.HysteresisNumerator;
  o.HysteresisDenominator = policy.HysteresisDenominator;
  o.RemoteLatencyFloor = policy.RemoteLatencyFloorNanoseconds;
  o.RemoteThroughputFloor = policy.RemoteThroughputFloorBytesPerSecond;
  o.HydrateThroughputFloor = policy.HydrateThroughputFloorBytesPerSecond;
  ASSIGN_OR_RETURN(search::Opened opened, search::Open(ctx, std::move(o), search::LimitConfig{0, 0, *maxSend}));

  auto listener = rpc::Listener::Listen(*listen);
  if (!listener) return base::Errorf("serve: listen: %w", listener.error());
  rpc::Services services;
  opened.Search->LogFailures(std::make_shared<search::FailureLog>(&err));
  services.Search = opened.Search;
  services.Catalog = opened.Catalog;
  auto [server, health] = rpc::NewServer(*maxReceive, *maxSend, *grace, services);
  return serveUntilDone(ctx, *server, *health, *listener, *grace, out,
                        base::Sprintf("listening=%s index=%s generation=%s mode=%s\n", listener->Addr(), *index,
                                      opened.Generation, v1::StorageMode_Name(*storageMode)));
}

}  // namespace

base::Error RunServe(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                     base::Writer& err) {
  if (namesCheckpoint(args)) return runServeCheckpoint(ctx, args, out, err);
  return runServeCatalog(ctx, args, out, err);
}

}  // namespace quorvantis::command
