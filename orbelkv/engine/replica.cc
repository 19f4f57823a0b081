// Replica mode: a read-only store that follows a primary through the
// primary's mirror (objmirror.h). Open downloads the mirrored MANIFEST and
// the files it lacks; a poller repeats that every period and swaps each
// family's levels to the new manifest; promotion catches up one last time,
// stops the poller and only then turns the store writable, so that no
// resync ever touches a writable store's MANIFEST or levels.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/thread.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/objmirror.h"
#include "orbelkv/objstore/object_store.h"
#include "orbelkv/internal/tiers.h"

namespace orbelkv {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultReplicaSyncInterval = 5s;

// A present file is never fetched again: downloads land whole (temporary
// name, fsync, rename), so a present name is a finished download.
bool present(const std::string& path) { return base::StatPath(path).has_value(); }

base::Error fetchMissing(const base::Context& ctx, ObjectStore& store, std::string_view key,
                         const std::string& path) {
  if (present(path)) return {};
  if (base::Error err = downloadObject(ctx, store, key, path)) {
    return base::Errorf("replica: download %s: %w", path, err);
  }
  return {};
}

}  // namespace

base::Result<manifest::Manifest> syncReplicaFiles(const base::Context& ctx, const std::shared_ptr<ObjectStore>& store,
                                                  std::string_view dbPath) {
  const std::string dir(dbPath);
  const std::string manifestPath = manifest::Path(dir);
  if (base::Error err = downloadObject(ctx, *store, "MANIFEST", manifestPath)) {
    return base::Err(base::Errorf("replica: download manifest: %w", err));
  }
  ASSIGN_OR_RETURN(manifest::Manifest m, manifest::Load(manifestPath));
  // The names become local directories: all of them are checked before the
  // first table is fetched.
  for (const manifest::CFManifest& cf : m.CFs) {
    if (cf.Name.empty() || cf.Name.size() > kMaxCFNameLen) {
      return base::Err(base::Errorf("%w: invalid column family name %q in manifest", ErrInvalidArguments, cf.Name));
    }
    RETURN_IF_ERROR(validateCFNameComponent(cf.Name));
  }
  for (const manifest::CFManifest& cf : m.CFs) {
    const std::string cfDir = filename::FamilyDirPath(dir, cf.Name);
    for (const manifest::SSTMeta& t : cf.SSTables) {
      RETURN_IF_ERROR(fetchMissing(ctx, *store, filename::TableObjectKey(cf.Name, t.ID),
                                   filename::TableFilePath(cfDir, t.ID)));
      for (const auto& [blob, bytes] : t.BlobBytes) {
        RETURN_IF_ERROR(fetchMissing(ctx, *store, filename::BlobObjectKey(cf.Name, blob),
                                     filename::BlobFilePath(cfDir, blob)));
      }
    }
  }
  return m;
}

// ---- The family's side ----

base::Error ColumnFamilyEngine::rebuildLevels(const std::vector<manifest::SSTMeta>& tables,
                                              const std::vector<manifest::BlobMeta>& blobs) {
  // The handles the family holds now, one more reference each; those the
  // new manifest keeps go into the new levels.
  std::unordered_map<uint64_t, tableRef> current;
  {
    base::SharedLock lk(mu_);
    for (const auto& level : levels_) {
      for (const tableRef& t : level) current.emplace(t->meta().ID, t);
    }
  }
  // The manifest comes from elsewhere and the open's checks ran on an older
  // one: a table on an undeclared tier or with an unsafe object would stop
  // the process where its location is resolved.
  manifest::Manifest check;
  check.CFs.push_back(manifest::CFManifest{});
  check.CFs[0].Name = cfName();
  check.CFs[0].SSTables = tables;
  RETURN_IF_ERROR(validateManifestTiers(check, *db_->tiers_));

  // Readers of the new tables first, with no lock held and no handle made:
  // a handle dropped on failure would delete its table's file.
  std::vector<std::unique_ptr<sst::Reader>> readers(tables.size());
  size_t depth = 1;
  for (size_t i = 0; i < tables.size(); ++i) {
    const manifest::SSTMeta& t = tables[i];
    if (t.Level < 0) {
      return base::Errorf("%w: cf %s table %d has level %d", manifest::ErrManifestCorrupt, cfName(), t.ID, t.Level);
    }
    depth = std::max(depth, static_cast<size_t>(t.Level) + 1);
    if (current.contains(t.ID)) continue;
    base::Result<std::unique_ptr<sst::Reader>> r = tables_->openTableReader(db_->objectCtx_, t);
    if (!r) return base::Errorf("cf %s sstable %d: %w", cfName(), t.ID, publicReadError(r.error()));
    readers[i] = std::move(*r);
  }

  for (const manifest::BlobMeta& b : blobs) {
    if (!blobs_->known(b.ID)) blobs_->registerBlob(b.ID, b.Size);
  }
  std::vector<std::vector<tableRef>> next(depth);
  for (size_t i = 0; i < tables.size(); ++i) {
    const manifest::SSTMeta& t = tables[i];
    auto it = current.find(t.ID);
    // A kept handle keeps its own record.
    next[static_cast<size_t>(t.Level)].push_back(it != current.end() ? it->second
                                                                     : newTableHandle(tables_, t, std::move(readers[i])));
  }

  std::vector<std::vector<tableRef>> old;
  {
    base::UniqueLock lk(mu_);
    old.swap(levels_);
    levels_ = std::move(next);
    for (size_t l = 0; l < levels_.size(); ++l) sortLevel(l);
    refreshCompactionDebtLocked();
    rebuildViewLocked();
  }
  // After the swap: a table both manifests list never loses its last
  // reference in between. current and old go here, the last reference of a
  // table the new manifest dropped with them.
  return {};
}

// ---- The database's side ----

void DBEngine::raiseFileIDAbove(uint64_t id) {
  uint64_t cur = nextFileID_.load(std::memory_order_acquire);
  while (cur <= id && !nextFileID_.compare_exchange_weak(cur, id + 1, std::memory_order_acq_rel)) {
  }
}

base::Error DBEngine::replicaResync() {
  base::UniqueLock lk(replicaMu_);
  // Once writable, the store's MANIFEST and levels are its own.
  if (!readOnly() || !opts_.isReplicaOpen()) return {};
  base::Error err = [&]() -> base::Error {
    ASSIGN_OR_RETURN(manifest::Manifest m, syncReplicaFiles(objectCtx_, opts_.ObjectStore, dir_));
    seqs_.observeSeq(m.GlobalSeq);
    // A promoted replica writes new tables: their numbers must be fresh.
    if (m.NextFileID > 0) raiseFileIDAbove(m.NextFileID - 1);
    std::vector<base::Error> errs;
    for (const manifest::CFManifest& entry : m.CFs) {
      for (const manifest::SSTMeta& t : entry.SSTables) {
        raiseFileIDAbove(t.ID);
        seqs_.observeSeq(t.MaxSeq);
      }
      for (const manifest::BlobMeta& b : entry.Blobs) raiseFileIDAbove(b.ID);
      // Families created on the primary later appear at the next open.
      const std::shared_ptr<ColumnFamilyEngine> cf = familyEngine(entry.Name);
      if (!cf) continue;
      if (base::Error e = cf->rebuildLevels(entry.SSTables, entry.Blobs)) errs.push_back(e);
    }
    return base::Join(std::span<const base::Error>(errs));
  }();
  replicaPolls_.fetch_add(1, std::memory_order_acq_rel);
  if (err) replicaPollFailures_.fetch_add(1, std::memory_order_acq_rel);
  return err;
}

base::Error DBEngine::startReplicaPoller(base::Duration interval) {
  const base::Duration period = interval > base::Duration::zero() ? interval : kDefaultReplicaSyncInterval;
  base::UniqueLock lk(pollerMu_);
  // Close sets closing before it stops the poller: a start after that would
  // leave a thread Close never joins.
  if (isClosing()) return ErrClosed;
  if (replicaPoller_.joinable()) return {};
  auto [ctx, cancel] = base::WithCancel(stop_.ctx());
  base::Result<std::jthread> t = base::StartThread("replica poller", [this, period, ctx = ctx] {
    // Failures are ignored: the families keep their levels and the next
    // tick tries again.
    while (!clock_.Sleep(ctx, period)) (void)replicaResync();
  });
  if (!t) {
    cancel();
    return base::Errorf("starting the replica poller: %w", t.error());
  }
  replicaPoller_ = std::move(*t);
  replicaStop_ = std::move(cancel);
  return {};
}

void DBEngine::stopReplicaPoller() {
  std::jthread t;
  base::CancelFunc stop;
  {
    base::UniqueLock lk(pollerMu_);
    t = std::move(replicaPoller_);
    stop = std::move(replicaStop_);
  }
  if (stop) stop();
  // The resync in progress, if any, finishes first.
  if (t.joinable()) t.join();
}

}  // namespace orbelkv
