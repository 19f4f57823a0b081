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
#include "internal/command/commands.h"
#include "internal/command/object_store_flags.h"
#include "internal/command/plumbing.h"
#include "internal/command/serving_flags.h"
#include "internal/cache/manager.h"
#include "internal/execution/executor.h"
#include "internal/metrics/metrics.h"
#include "internal/roles/serve.h"
#include "internal/rpc/listener.h"
#include "internal/rpc/server.h"
#include "internal/segment/read/open_published.h"
#include "internal/segment/read/reader.h"
#include "internal/serving/open.h"
#include "internal/storage/counting.h"
#include "internal/storagepolicy/policy.h"
#include "orbelkv/objstore/fs.h"
#include "quorvantis/v1/common.pb.h"

namespace quorvantis::command {
namespace {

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
  // The texts are fixed; what follows them says what to give instead.
  if (mode == "AUTO") {
    return base::Err(base::NewError(
        "serve: AUTO storage mode is forbidden in Milestone 1 (serving one checkpoint takes --mode HYDRATE_FULL or "
        "REMOTE_BLOCKS; AUTO is served over a catalog generation, without --checkpoint)"));
  }
  return base::Err(base::Errorf("serve: unsupported storage mode %q (serving one checkpoint takes --mode HYDRATE_FULL "
                                "or REMOTE_BLOCKS, in capitals)",
                                mode));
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

// The checkpoint mode's flags; the catalog mode's are bindServingFlags'.
struct checkpointFlags {
  std::string* index;
  std::string* checkpoint;
  std::string* mode;
  std::string* cacheDir;
  std::string* objectDir;
  serverFlags server;
  readerBudgetFlags reader;
};

checkpointFlags bindCheckpointFlags(FlagSet& fs) {
  return {
      .index = fs.String("index", "", "configured index name"),
      .checkpoint = fs.String("checkpoint", "", "checkpoint key prefix"),
      .mode = fs.String("mode", "", "HYDRATE_FULL or REMOTE_BLOCKS"),
      .cacheDir = fs.String("cache-dir", "", "local segment metadata/cache directory"),
      .objectDir = fs.String("object-dir", "", "filesystem object-store directory"),
      .server = bindServerFlags(fs),
      .reader = bindReaderBudgetFlags(fs),
  };
}

// What -h prints in either mode: the flags of both, since which mode runs
// depends on the arguments.
std::string serveHelp() {
  FlagSet catalog("serve", nullptr), checkpoint("serve", nullptr);
  (void)bindServingFlags(catalog);
  (void)bindCheckpointFlags(checkpoint);
  return catalog.Usage("Usage of serve (catalog mode: a pinned catalog generation; the default):") +
         checkpoint.Usage("Usage of serve --checkpoint (checkpoint mode: one segment's checkpoint; chosen by any "
                          "--checkpoint argument):");
}

base::Error runServeCheckpoint(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                               base::Writer& err) {
  FlagSet fs("serve", &out);
  fs.SetHelp(serveHelp());
  auto [index, checkpoint, mode, cacheDir, objectDir, serverSet, readerBudgets] = bindCheckpointFlags(fs);
  auto [listen, grace, maxSend, maxReceive] = serverSet;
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
  RETURN_IF_ERROR(readerBudgets.apply("serve"));
  if (base::Error e = resolveListenAddress(*listen)) return base::Errorf("serve: invalid listen address: %w", e);
  if (base::Error e = checkObjectDirectory(*objectDir)) return base::Errorf("serve: %v", e);
  RETURN_IF_ERROR(checkCacheOutsideObjectDir("serve", *cacheDir, *objectDir));
  auto fsStore = orbelkv::objstore::FS::NewFS(*objectDir);
  if (!fsStore) return base::Errorf("serve: open object directory: %w", fsStore.error());
  std::shared_ptr<storage::CountedObjectStore> store =
      execution::EnsureCountedStore(std::shared_ptr<orbelkv::ObjectStore>(std::move(*fsStore)));
  ASSIGN_OR_RETURN(metrics::Registry registry, metrics::New(kServeRole));
  // The cache directory is this process's until it returns.
  ASSIGN_OR_RETURN(cache::DirLock cacheLock, lockCacheDir("serve", *cacheDir));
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

  ASSIGN_OR_RETURN(roles::Served served, roles::ServeSegment(*index, reader.get(), *maxSend, &registry, &err));
  rpc::Services services;
  services.Search = served.Search;
  auto [server, health] = rpc::NewServer(*maxReceive, *maxSend, *grace, services);
  return serveUntilDone(ctx, *server, *health, *listener, *grace, out,
                        base::Sprintf("listening=%s index=%s mode=%s\n", listener->Addr(), *index, storageMode));
}

base::Error runServeCatalog(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                            base::Writer& err) {
  FlagSet fs("serve", &out);
  fs.SetHelp(serveHelp());
  servingFlags f = bindServingFlags(fs);
  auto [listen, grace, maxSend, maxReceive] = f.server;
  ASSIGN_OR_RETURN(ParseOutcome outcome, parseCommandFlags(fs, args, "serve"));
  if (outcome == ParseOutcome::kHelp) return {};

  RETURN_IF_ERROR(missingFlags("serve", {{"--index", *f.index}, {"--listen", *listen}, {"--cache-dir", *f.cacheDir}}));
  auto storageMode = parseStorageModeValue(*f.mode);
  if (!storageMode) return base::Errorf("serve: %w", storageMode.error());
  RETURN_IF_ERROR(checkLimits("serve", *maxSend, *maxReceive, *grace));
  ASSIGN_OR_RETURN(storagepolicy::Config policy, f.policy("serve"));
  RETURN_IF_ERROR(f.reader.apply("serve"));
  if (base::Error e = resolveListenAddress(*listen)) return base::Errorf("serve: invalid listen address: %w", e);
  if (f.storeFlags.isFilesystem()) {
    RETURN_IF_ERROR(checkCacheOutsideObjectDir("serve", *f.cacheDir, *f.storeFlags.directory));
  }
  ASSIGN_OR_RETURN(std::shared_ptr<orbelkv::ObjectStore> store, f.storeFlags.open(missingBucket::kRefuse));
  ASSIGN_OR_RETURN(metrics::Registry registry, metrics::New(kServeRole));
  // The cache directory is this process's until it returns.
  ASSIGN_OR_RETURN(cache::DirLock cacheLock, lockCacheDir("serve", *f.cacheDir));

  serving::OpenOptions o = f.openOptions(*storageMode, policy);
  o.Store = store;
  o.Metrics = &registry;
  o.Log = &err;
  // A query served remotely reads only its blocks, from the first one on:
  // the readers are opened here, before the address is announced.
  o.OpenRemoteAtStart = true;
  auto catalogServed = roles::ServeCatalog(ctx, std::move(o), *maxSend, &err);
  if (!catalogServed) return explainUnpublished("serve", f, catalogServed.error());
  roles::Served& opened = *catalogServed;

  auto listener = rpc::Listener::Listen(*listen);
  if (!listener) return base::Errorf("serve: listen: %w", listener.error());
  rpc::Services services;
  services.Search = opened.Search;
  services.Catalog = opened.Catalog;
  auto [server, health] = rpc::NewServer(*maxReceive, *maxSend, *grace, services);
  base::Error served =
      serveUntilDone(ctx, *server, *health, *listener, *grace, out,
                     base::Sprintf("listening=%s index=%s generation=%s mode=%s\n", listener->Addr(), *f.index,
                                   opened.Generation, v1::StorageMode_Name(*storageMode)));
  // Blocks fetched but not yet in the disk cache get one more grace period.
  opened.Cache->StopBlockWriter(*grace);
  return served;
}

}  // namespace

base::Error RunServe(const base::Context& ctx, std::span<const std::string> args, base::Writer& out,
                     base::Writer& err) {
  if (namesCheckpoint(args)) return runServeCheckpoint(ctx, args, out, err);
  return runServeCatalog(ctx, args, out, err);
}

}  // namespace quorvantis::command
