// Small operations on a running store: log sync, option changes and purge.
// (CancelBackgroundWork lives with compaction, compaction.cc.)
#include <algorithm>
#include <span>

#include "base/format.h"
#include "orbelkv/comparator.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/unified.h"
#include "orbelkv/errors.h"

namespace orbelkv {

// ---- Log sync ----

base::Error DBEngine::SyncWAL(ColumnFamily* face) {
  // The read-only check comes first, so a null family on a read-only database gives ErrReadOnly
  // rather than ErrInvalidArguments.
  if (readOnly()) return ErrReadOnly;
  if (face == nullptr) return base::Errorf("%w: nil column family", ErrInvalidArguments);
  // A family without an open log has nothing to sync.
  return engineOf(face)->syncLog();
}

base::Error DBEngine::SyncAllWALs() {
  if (readOnly()) return ErrReadOnly;
  // The unified layout keeps every family's writes in the one shared log:
  // one sync, one error, whatever the number of families.
  if (unifiedStore* u = unified()) return u->sync();
  // The list holds shared references, which keep the engines alive while their logs are synced.
  std::vector<std::shared_ptr<ColumnFamilyEngine>> cfs = liveColumnFamilies();
  // Sorting by name gives the joined message the same order from call to call.
  std::sort(cfs.begin(), cfs.end(), [](const auto& a, const auto& b) { return a->cfName() < b->cfName(); });
  std::vector<base::Error> errs;
  // A failing family does not stop the loop. If a and b fail and c succeeds, c is still synced and
  // the result joins two errors, each carrying its family's name.
  for (const auto& cf : cfs) {
    if (base::Error err = cf->syncLog()) {
      errs.push_back(base::Errorf("column family %q: %w", cf->cfName(), err));
    }
  }
  return base::Join(std::span<const base::Error>(errs));
}

// ---- Option changes ----

void ColumnFamilyEngine::copyTunables(ColumnFamilyOptions& dst, const ColumnFamilyOptions& src) {
  // This list decides what can change at runtime; a field missing here keeps the value in dst
  // without any error. A new tunable has to be added both here and to the merge in UpdateConfig.
  dst.WriteBufferSize = src.WriteBufferSize;
  dst.LevelSizeRatio = src.LevelSizeRatio;
  dst.TargetFileSize = src.TargetFileSize;
  dst.L1BaseBytes = src.L1BaseBytes;
  dst.L1FileCountTrigger = src.L1FileCountTrigger;
  dst.L0StallThreshold = src.L0StallThreshold;
  dst.SoftPendingCompactionBytes = src.SoftPendingCompactionBytes;
  dst.HardPendingCompactionBytes = src.HardPendingCompactionBytes;
  dst.BloomFPR = src.BloomFPR;
  dst.SyncInterval = src.SyncInterval;
  dst.Sync = src.Sync;
  dst.Compression = src.Compression;
}

// Merges the given options into a copy of the current ones and installs the copy once it has
// passed the checks, so a refused call changes nothing. With persist, the result is then written
// to the manifest.
base::Error ColumnFamilyEngine::UpdateConfig(const ColumnFamilyOptions& in, bool persist) {
  if (db_->readOnly()) return ErrReadOnly;
  RETURN_IF_ERROR(in.validate());
  {
    base::UniqueLock lk(mu_);
    ColumnFamilyOptions next = opts_;
    // A family without a comparator counts as using the memcmp one. Comparators are matched by
    // name, not by pointer, so another instance with the same name is accepted, and a null one in
    // the input means no change.
    const std::shared_ptr<const Comparator>& cur = opts_.Comparator ? opts_.Comparator : MemcmpComparator();
    if (in.Comparator && in.Comparator->Name() != cur->Name()) {
      return base::Errorf("%w: comparator cannot be changed at runtime", ErrInvalidArguments);
    }
    // 0 means not given. With 12 in force, 0 and 12 pass and 16 is refused.
    if (in.SkipListMaxLevel != 0 && in.SkipListMaxLevel != opts_.SkipListMaxLevel) {
      return base::Errorf("%w: skip-list parameters cannot be changed at runtime", ErrInvalidArguments);
    }
    if (in.KlogValueThreshold != 0 && in.KlogValueThreshold != opts_.KlogValueThreshold) {
      return base::Errorf("%w: klog value threshold cannot be changed at runtime", ErrInvalidArguments);
    }
    // Zero keeps the current value: with L0StallThreshold at 6, an input of 0 leaves 6 and an
    // input of 9 sets 9. It follows that none of these fields can be set to 0 here.
    if (in.WriteBufferSize > 0) next.WriteBufferSize = in.WriteBufferSize;
    if (in.LevelSizeRatio > 0) next.LevelSizeRatio = in.LevelSizeRatio;
    if (in.TargetFileSize > 0) next.TargetFileSize = in.TargetFileSize;
    if (in.L1BaseBytes > 0) next.L1BaseBytes = in.L1BaseBytes;
    if (in.L1FileCountTrigger > 0) next.L1FileCountTrigger = in.L1FileCountTrigger;
    if (in.L0StallThreshold > 0) next.L0StallThreshold = in.L0StallThreshold;
    if (in.SoftPendingCompactionBytes > 0) next.SoftPendingCompactionBytes = in.SoftPendingCompactionBytes;
    if (in.HardPendingCompactionBytes > 0) next.HardPendingCompactionBytes = in.HardPendingCompactionBytes;
    if (in.BloomFPR > 0) next.BloomFPR = in.BloomFPR;
    if (in.SyncInterval > base::Duration::zero()) next.SyncInterval = in.SyncInterval;
    // Always taken, 0 included: 0 is SyncNone and CompressionNone.
    next.Sync = in.Sync;
    next.Compression = in.Compression;
    // The input passed on its own, but its fields are now mixed with kept ones, so the combination
    // is validated too, before opts_ is touched.
    RETURN_IF_ERROR(next.validate());
    // Field by field: flushes and commits read the scalar settings without
    // the lock, and the lists (compression rules, partitions) stay where
    // they are.
    copyTunables(opts_, next);
    // Has to follow the copy, since it works from the options now in opts_, and needs mu_ held.
    applyPacingOptsLocked();
    // Stalled writers look at their limits again.
    flushCond_.notify_all();
  }
  if (!persist) return {};
  // The family's lock was released above so that the database's lock can be taken first and the
  // family's inside it. Taking them the other way round could deadlock with a thread using this
  // order.
  base::UniqueLock dl(db_->mu_);
  {
    base::UniqueLock lk(mu_);
    // Copies from opts_ as it is now, not from the input. A bloom target changed earlier without
    // persist is therefore recorded along with the next change that does persist.
    copyTunables(persistedTunables_, opts_);
  }
  return db_->persistManifestLocked();
}

// ---- Purge ----

base::Error DBEngine::PurgeColumnFamily(ColumnFamily* face) {
  if (readOnly()) return ErrReadOnly;
  if (face == nullptr) return base::Errorf("%w: nil column family", ErrInvalidArguments);
  // Compaction merges tables, so entries still in the memtable have to be flushed into one first.
  RETURN_IF_ERROR(FlushMemtable(face));
  // Two missing bounds select the whole key range.
  return engineOf(face)->compactRange(std::nullopt, std::nullopt);
}

base::Error DBEngine::Purge() {
  if (readOnly()) return ErrReadOnly;
  // Stops at the first family that fails, unlike SyncAllWALs; the families after it are not
  // purged.
  for (const auto& cf : liveColumnFamilies()) RETURN_IF_ERROR(PurgeColumnFamily(cf.get()));
  return {};
}

// ---- The public faces of the maintenance operations ----

base::Error DB::DropColumnFamily(std::string_view name) { return engineOf(*this).DropColumnFamily(name); }
base::Result<std::shared_ptr<ColumnFamily>> DB::ClearColumnFamily(ColumnFamily* cf) {
  return engineOf(*this).ClearColumnFamily(cf);
}
base::Result<std::shared_ptr<ColumnFamily>> DB::CloneColumnFamily(std::string_view src, std::string_view dst) {
  return engineOf(*this).CloneColumnFamily(src, dst);
}
base::Error DB::RenameColumnFamily(std::string_view oldName, std::string_view newName) {
  return engineOf(*this).RenameColumnFamily(oldName, newName);
}
base::Error DB::Checkpoint(const std::string& dir) { return engineOf(*this).Checkpoint(dir); }
base::Error DB::Backup(const std::string& dir) { return engineOf(*this).Backup(dir); }
// A null cf is allowed to reach the engine, which answers it with ErrInvalidArguments.
base::Error DB::SyncWAL(ColumnFamily* cf) { return engineOf(*this).SyncWAL(cf); }
base::Error DB::SyncAllWALs() { return engineOf(*this).SyncAllWALs(); }
base::Error DB::PurgeColumnFamily(ColumnFamily* cf) { return engineOf(*this).PurgeColumnFamily(cf); }
base::Error DB::Purge() { return engineOf(*this).Purge(); }
base::Error ColumnFamily::UpdateConfig(const ColumnFamilyOptions& opts, bool persist) {
  return engineOf(this)->UpdateConfig(opts, persist);
}

}  // namespace orbelkv
