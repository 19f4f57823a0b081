// Family maintenance: drop, clear, clone and rename a column family.
//
// Each one changes a family's directory and the manifest separately, so the
// order of the two decides what a crash leaves. The rule kept throughout:
// files a manifest names exist whenever that manifest can be on disk, and a
// family directory no manifest names is dead (it is emptied before a new
// family, clone or rename uses its name: freshFamilyDir).
//
// Detached parts ("<family dir>/detached/<part>") may be the only copies of
// their data: drop and clear refuse a family that holds any, rename carries
// the whole subtree along, and a dead family directory that holds some is
// not emptied.
#include "orbelkv/engine/maintenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/internal/deletions.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/unified.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/sst/reader.h"
#include "orbelkv/internal/objmirror.h"
#include "orbelkv/internal/part_files.h"
#include "orbelkv/internal/tiers.h"

namespace orbelkv {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDetachedDir = "detached";
constexpr auto kSlotPause = 1ms;

base::Error invalidName() { return base::Errorf("%w: invalid column family name", ErrInvalidArguments); }

// A new family name: 1 to 128 bytes, one safe path component.
base::Error checkNewName(std::string_view name) {
  if (name.empty() || name.size() > kMaxCFNameLen) return invalidName();
  return validateCFNameComponent(name);
}

// Removes every entry of dir, keeping dir itself: a family the manifest
// names must keep its directory, or the next open fails to list it.
base::Error emptyDir(const std::string& dir) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, base::ListDir(dir));
  for (const std::string& n : names) RETURN_IF_ERROR(base::RemoveAll(base::path::Join(dir, n)));
  return base::SyncDir(dir);
}

// The detached parts in a family directory, by name, quoted and joined
// with ", "; empty when there are none. A directory still holding the
// detach's incomplete marker is left out: that detach never completed, so
// its part is still in the family (and attach refuses the directory).
base::Result<std::string> detachedParts(const std::string& cfDir) {
  const std::string detached = base::path::Join(cfDir, kDetachedDir);
  base::Result<std::vector<std::string>> names = base::ListDir(detached);
  if (!names) {
    if (base::Is(names.error(), base::ErrNotExist)) return std::string();
    return base::Err(names.error());
  }
  std::sort(names->begin(), names->end());
  std::string list;
  for (const std::string& n : *names) {
    // (A marker that cannot be looked at counts as absent: refusing is safe.)
    if (base::LstatPath(base::path::Join(detached, n, kDetachIncompleteMarker))) continue;
    if (!list.empty()) list += ", ";
    list += base::Sprintf("%q", n);
  }
  return list;
}

// ErrBusy when the family directory holds detached parts, which going with
// the directory would lose; op is the operation's name in the message.
base::Error refuseDetachedParts(const std::string& cfDir, std::string_view cfName, std::string_view op) {
  ASSIGN_OR_RETURN(std::string parts, detachedParts(cfDir));
  if (parts.empty()) return {};
  return base::Errorf(
      "%w: column family %q holds detached parts (%s) in %s, which may be their only copy; attach them back, "
      "or move them out of the family directory, before %s it",
      ErrBusy, cfName, parts, base::path::Join(cfDir, kDetachedDir), op);
}

// The family's writers held off (ColumnFamilyEngine::holdWriters) until
// release or the end of the scope.
class writersHold {
 public:
  explicit writersHold(ColumnFamilyEngine& cf) : cf_(cf) {}
  writersHold(const writersHold&) = delete;
  writersHold& operator=(const writersHold&) = delete;
  ~writersHold() { release(); }
  void hold() {
    cf_.holdWriters();
    held_ = true;
  }
  // Called without the family's lock.
  void release() {
    if (std::exchange(held_, false)) cf_.releaseWriters();
  }

 private:
  ColumnFamilyEngine& cf_;
  bool held_ = false;
};

}  // namespace

base::Error freshFamilyDir(const std::string& dir) {
  base::Result<struct stat> st = base::LstatPath(dir);
  if (st) {
    // A dead directory can hold detached parts only after a crash in a
    // rename, which moves them before its manifest names the new directory.
    ASSIGN_OR_RETURN(std::string parts, detachedParts(dir));
    if (!parts.empty()) {
      return base::Errorf(
          "%w: %s holds detached parts (%s) of a column family no longer of that name, which may be their "
          "only copy; attach them, or move them out of the directory, before the name is used again",
          ErrBusy, base::path::Join(dir, kDetachedDir), parts);
    }
    RETURN_IF_ERROR(base::RemoveAll(dir));
  } else if (!base::Is(st.error(), base::ErrNotExist)) {
    return st.error();
  }
  RETURN_IF_ERROR(base::MkdirAllDurable(dir));
  // MkdirAllDurable syncs only the parents of directories it made; the
  // removal above must reach the disk too.
  return base::SyncDirOf(dir);
}

// ---- Shared steps ----

base::Error DBEngine::refuseTieredFamily(ColumnFamilyEngine& cf) const {
  base::SharedLock lk(cf.mu_);
  for (const auto& level : cf.levels_) {
    for (const tableRef& t : level) {
      if (!t->meta().Tier.empty()) {
        return base::Errorf(
            "%w: column family %q has tables on storage tier %q; move them back to the default tier before "
            "checkpoint/backup/clone",
            ErrInvalidArguments, cf.cfName(), t->meta().Tier);
      }
    }
  }
  return {};
}

base::Error DBEngine::refuseTieredRename(ColumnFamilyEngine& cf) const {
  base::SharedLock lk(cf.mu_);
  for (const auto& level : cf.levels_) {
    for (const tableRef& t : level) {
      if (!t->meta().Tier.empty()) {
        return base::Errorf(
            "%w: column family %q has tables on storage tier %q, where their files lie under the family's "
            "name; rename does not move them, so a family with tiered tables cannot be renamed",
            ErrInvalidArguments, cf.cfName(), t->meta().Tier);
      }
    }
  }
  return {};
}

std::shared_ptr<ColumnFamilyEngine> DBEngine::blankFamily(const std::string& name, const std::string& dir,
                                                          const ColumnFamilyOptions& opts) {
  return std::make_shared<ColumnFamilyEngine>(this, name, dir, opts);
}

base::Error DBEngine::startBlankFamily(ColumnFamilyEngine& cf) {
  ASSIGN_OR_RETURN(std::shared_ptr<wal::WAL> w, cf.openCFWAL(0));
  base::UniqueLock lk(cf.mu_);
  cf.wal_ = std::move(w);
  cf.walGen_ = 0;
  cf.pendingWALs_.clear();
  if (cf.wal_) cf.pendingWALs_.push_back(cf.walPath(0));
  cf.applyPacingOptsLocked();
  cf.rebuildViewLocked();
  return {};
}

// ---- Drop ----

base::Error DBEngine::DropColumnFamily(std::string_view name) {
  if (readOnly()) return ErrReadOnly;
  std::shared_ptr<ColumnFamilyEngine> cf = familyEngine(name);
  if (!cf) return ErrNotFound;
  RETURN_IF_ERROR(refuseDetachedParts(cf->cfDir(), name, "dropping"));
  if (cf->seams_.beforeRetireLock) cf->seams_.beforeRetireLock();
  // The family's writers are held from here to the end: a memtable that
  // filled meanwhile would rotate into a flush the retiring family refuses.
  // The flushes already queued run first, for the same reason; their
  // failure tripped the latch by itself, and the family goes anyway.
  writersHold writers(*cf);
  writers.hold();
  (void)cf->waitForFlushes();
  // Every write of the family is in its own memtable and logs, which go
  // with it; in the unified layout, in the shared memtable and log under the
  // family's id, which a family created later under the same name would
  // read as its own: they are flushed into the family's tables first (its
  // commits are refused from the quiesce on).
  cf->quiesce();
  if (unified_) {
    if (base::Error err = unified_->flushAllAndWait()) {
      cf->retiring_.store(false, std::memory_order_release);
      return err;
    }
  }

  // Part operations in flight finish first (a detach may be making a
  // part's only copy inside the directory), and none starts until the
  // family is gone.
  ASSIGN_OR_RETURN(spanGrant span, cf->ranges_.acquireBlockingFor(base::Background(), "drop", std::nullopt,
                                                                  std::nullopt));
  const std::string dir = cf->cfDir();
  if (base::Error err = refuseDetachedParts(dir, name, "dropping")) {
    cf->retiring_.store(false, std::memory_order_release);
    return err;
  }
  base::Error removeErr;
  {
    base::UniqueLock lk(mu_);
    if (isClosing()) {
      // Still registered: Close flushes it as any other family.
      cf->retiring_.store(false, std::memory_order_release);
      return ErrClosed;
    }
    auto it = cfs_.find(std::string(name));
    // Cleared (replaced) or dropped meanwhile: nothing of this call's family
    // is left to remove, and the replacement is not ours to touch.
    if (it == cfs_.end() || it->second != cf) return ErrNotFound;
    cfs_.erase(it);
    cf->closeResources();
    // On failure (the latch trips) the manifest on disk still names the
    // family: its directory stays, and so does its entry, so that the
    // manifest Close writes names it too. Its log is closed and it stays
    // retired: nothing more is written to it, and its unflushed writes are
    // replayed from its logs at the next open.
    if (base::Error err = persistManifestLocked()) {
      cfs_[std::string(name)] = cf;
      return err;
    }
    // Removed under the lock: a family created under the same name right
    // after must not lose its new directory to this removal.
    removeErr = base::RemoveAll(dir);
  }
  // The mirror's objects of the family go only once a mirrored manifest no
  // longer names it.
  if (!mirror_->objUploadManifest()) mirror_->objDeleteCFPrefix(name);
  return removeErr;
}

// ---- Clear ----

base::Result<std::shared_ptr<ColumnFamily>> DBEngine::ClearColumnFamily(ColumnFamily* face) {
  if (readOnly()) return base::Err(ErrReadOnly);
  if (face == nullptr) return base::Err(base::Errorf("%w: nil column family", ErrInvalidArguments));
  std::shared_ptr<ColumnFamilyEngine> cf = engineOf(face)->self();
  if (layoutUnified_.load(std::memory_order_acquire)) {
    return base::Err(base::Errorf(
        "%w: ClearColumnFamily is not supported under Options.UnifiedMemtable: column family %q keeps its "
        "unflushed writes in the shared memtable under an id derived from its name, and there is no way to "
        "erase just those, so the family returned would not be empty; drop and recreate it instead",
        ErrInvalidArguments, cf->cfName()));
  }
  // The logs are deleted before the manifest that drops the tables is
  // written. Flushed first, with the writers held from the flush to the
  // end, they hold nothing the tables lack, so a crash between the two
  // still leaves the old contents, every acknowledged commit included.
  RETURN_IF_ERROR(refuseDetachedParts(cf->cfDir(), cf->cfName(), "clearing"));
  if (cf->seams_.beforeRetireLock) cf->seams_.beforeRetireLock();
  writersHold writers(*cf);
  writers.hold();
  cf->rotateMemtable(true, /*writersHeld=*/true);
  RETURN_IF_ERROR(cf->waitForFlushes());
  cf->quiesce();
  // As for drop: part operations in flight finish, and the check is made
  // again once none can run.
  ASSIGN_OR_RETURN(spanGrant span, cf->ranges_.acquireBlockingFor(base::Background(), "clear", std::nullopt,
                                                                  std::nullopt));
  if (base::Error err = refuseDetachedParts(cf->cfDir(), cf->cfName(), "clearing")) {
    cf->retiring_.store(false, std::memory_order_release);
    return base::Err(err);
  }

  base::UniqueLock lk(mu_);
  const std::string name = cf->cfName();
  auto it = cfs_.find(name);
  if (it == cfs_.end() || it->second != cf) return base::Err(ErrNotFound);
  if (isClosing()) {
    // Still registered: Close flushes it as any other family.
    cf->retiring_.store(false, std::memory_order_release);
    return base::Err(ErrClosed);
  }
  ColumnFamilyOptions opts;
  {
    base::SharedLock cl(cf->mu_);
    opts = cf->opts_;
  }
  cf->closeResources();
  const std::string dir = cf->cfDir();

  // 1. The logs go, durably: a manifest without the tables must never meet
  // them at the next open (they would be replayed into the empty family).
  ASSIGN_OR_RETURN(std::vector<uint64_t> gens, cf->existingWALGens());
  for (uint64_t g : gens) RETURN_IF_ERROR(base::RemoveFile(cf->walPath(g)));
  RETURN_IF_ERROR(base::SyncDir(dir));
  if (cf->seams_.clearManifest) cf->seams_.clearManifest();

  // 2. The empty family takes the name, and the manifest says so. On
  // failure the manifest on disk still names the old tables, which are all
  // still there; the new family has no log, so nothing is written to it.
  std::shared_ptr<ColumnFamilyEngine> fresh = blankFamily(name, dir, opts);
  it->second = fresh;
  {
    base::UniqueLock fl(fresh->mu_);
    fresh->applyPacingOptsLocked();
    fresh->rebuildViewLocked();
  }
  RETURN_IF_ERROR(persistManifestLocked());

  // 3. Only now the tables and blob files, which no manifest names any
  // more, and the family's first log.
  RETURN_IF_ERROR(emptyDir(dir));
  RETURN_IF_ERROR(startBlankFamily(*fresh));
  lk.unlock();

  if (!mirror_->objUploadManifest()) mirror_->objDeleteCFPrefix(name);
  return std::static_pointer_cast<ColumnFamily>(fresh);
}

// ---- Clone ----

base::Result<std::shared_ptr<ColumnFamily>> DBEngine::CloneColumnFamily(std::string_view srcName,
                                                                         std::string_view dstName) {
  if (readOnly()) return base::Err(ErrReadOnly);
  // The destination name becomes a directory.
  RETURN_IF_ERROR(checkNewName(dstName));
  std::shared_ptr<ColumnFamilyEngine> src = familyEngine(srcName);
  if (!src) return base::Err(ErrNotFound);
  RETURN_IF_ERROR(refuseTieredFamily(*src));
  RETURN_IF_ERROR(FlushMemtable(src.get()));

  // Released after the lock: files the source loses meanwhile stay until
  // they are linked.
  deletionPause pause = dels_->pauseDeletions();
  base::UniqueLock lk(mu_);
  if (isClosing()) return base::Err(ErrClosed);
  auto it = cfs_.find(std::string(srcName));
  if (it == cfs_.end()) return base::Err(ErrNotFound);
  src = it->second;
  const std::string dst(dstName);
  if (cfs_.contains(dst)) return base::Err(ErrAlreadyExists);
  RETURN_IF_ERROR(checkCFIDCollisionLocked(dst));
  RETURN_IF_ERROR(refuseTieredFamily(*src));

  const std::string dstDir = filename::FamilyDirPath(dir_, dst);
  RETURN_IF_ERROR(freshFamilyDir(dstDir));
  ColumnFamilyOptions opts;
  {
    base::SharedLock sl(src->mu_);
    opts = src->opts_;
  }
  std::shared_ptr<ColumnFamilyEngine> cl = blankFamily(dst, dstDir, opts);
  // A failed clone leaves nothing: its handles let go without deleting
  // (the table side is closed first), then the directory goes, so a retry
  // starts clean.
  auto abandonClone = [&](base::Error err) -> base::Error {
    cl->closeResources();
    cl.reset();
    (void)base::RemoveAll(dstDir);
    return err;
  };
  {
    base::SharedLock sl(src->mu_);
    if (base::Error err = cloneFilesLocked(*src, *cl)) return base::Err(abandonClone(err));
  }
  // The links and copies (copies are synced one by one) must be on disk
  // before a manifest names them.
  if (base::Error err = base::SyncDir(dstDir)) return base::Err(abandonClone(err));
  if (base::Error err = startBlankFamily(*cl)) return base::Err(abandonClone(err));
  cfs_[dst] = cl;
  RETURN_IF_ERROR(persistManifestLocked());
  return std::static_pointer_cast<ColumnFamily>(cl);
}

base::Error DBEngine::cloneFilesLocked(ColumnFamilyEngine& src, ColumnFamilyEngine& cl) {
  src.mu_.AssertReaderHeld();
  const std::string srcDir = src.cfDir(), srcName = src.cfName();
  const std::string dstDir = cl.cfDir();
  std::vector<std::pair<uint64_t, int64_t>> blobs;
  for (const auto& [id, size] : src.blobs_->snapshotSizes()) blobs.emplace_back(id, size);
  std::sort(blobs.begin(), blobs.end());
  // Blob files keep their ids: the copied table records name them.
  for (const auto& [id, size] : blobs) {
    RETURN_IF_ERROR(linkOrCopy(sst::BlobPath(srcDir, id), sst::BlobPath(dstDir, id)));
    cl.blobs_->registerBlob(id, size);
  }
  // cl is not shared yet, so its lock (taken against the order of one
  // family at a time) cannot be contended; it is taken for the rule that
  // levels_ is reached under it.
  base::UniqueLock cll(cl.mu_);
  cl.levels_.assign(src.levels_.size(), {});
  for (size_t level = 0; level < src.levels_.size(); ++level) {
    for (const tableRef& t : src.levels_[level]) {
      const uint64_t id = nextID();
      const std::string path = cl.klogPath(id);
      RETURN_IF_ERROR(linkOrCopy(tierPathFor(*tiers_, srcDir, srcName, t->meta()), path));
      manifest::SSTMeta meta = t->meta();
      meta.ID = id;
      ASSIGN_OR_RETURN(std::unique_ptr<sst::Reader> r, sst::OpenReader(path, fc_.get(), bc_.get(), id, cl.cmp_));
      cl.levels_[level].push_back(newTableHandle(cl.tables_, std::move(meta), std::move(r)));
    }
    cl.sortLevel(level);
  }
  return {};
}

// ---- Rename ----

base::Error DBEngine::RenameColumnFamily(std::string_view oldName, std::string_view newName) {
  if (readOnly()) return ErrReadOnly;
  if (newName.empty() || newName.size() > kMaxCFNameLen) return invalidName();
  if (oldName == newName) return {};
  RETURN_IF_ERROR(validateCFNameComponent(newName));
  if (layoutUnified_.load(std::memory_order_acquire)) {
    return base::Errorf(
        "%w: RenameColumnFamily is not supported under Options.UnifiedMemtable: a family's id is the hash of "
        "its name and prefixes every one of its keys in the shared memtable and WAL, so renaming %q would "
        "have to rewrite all of them; that rewrite is not implemented",
        ErrInvalidArguments, oldName);
  }
  std::shared_ptr<ColumnFamilyEngine> cf = familyEngine(oldName);
  if (!cf) return ErrNotFound;
  RETURN_IF_ERROR(refuseTieredRename(*cf));

  // The files are linked one by one into the new directory, so nothing may
  // make new ones in the old directory meanwhile: compactions are held off
  // by the family's slot (taken before any lock, as compactions take it),
  // flushes by waiting until none is queued or running.
  while (true) {
    bool expected = false;
    if (cf->compacting_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) break;
    if (isClosing() || cf->retiring_.load(std::memory_order_acquire)) return ErrClosed;
    std::this_thread::sleep_for(kSlotPause);
  }
  struct slotRelease {
    std::atomic<bool>& slot;
    ~slotRelease() { slot.store(false, std::memory_order_release); }
  } rel{cf->compacting_};
  // Nor may attach, mount, detach or a part move add or take files in the
  // old directory, or place tables on a tier: the family's whole key space
  // is held to the end.
  ASSIGN_OR_RETURN(spanGrant span, cf->ranges_.acquireBlockingFor(base::Background(), "rename", std::nullopt,
                                                                  std::nullopt));
  // As for clone: no file is removed between the listing and its link
  // (released after the lock, before the span).
  deletionPause pause = dels_->pauseDeletions();

  // Commits are held off while the log is closed and reopened, as a
  // rotation holds them, until the manifest naming the new directory is
  // durable: the writers of the family are waited for before the database
  // lock is taken, since one of them may itself wait for a flush whose
  // install needs that lock.
  writersHold writers(*cf);

  for (;;) {
    // Before the writers are held: the flush rotates the memtable.
    RETURN_IF_ERROR(FlushMemtable(cf.get()));
    writers.hold();
    base::UniqueLock lk(mu_);
    if (isClosing()) return ErrClosed;
    auto it = cfs_.find(std::string(oldName));
    if (it == cfs_.end() || it->second != cf) return ErrNotFound;
    const std::string dst(newName);
    if (cfs_.contains(dst)) return ErrAlreadyExists;
    RETURN_IF_ERROR(checkCFIDCollisionLocked(dst));
    RETURN_IF_ERROR(refuseTieredRename(*cf));
    bool again;
    {
      base::SharedLock cl(cf->mu_);
      // An ingestion writes its files into the directory it started in.
      if (!cf->openIngestions_.empty()) {
        return base::Errorf("%w: column family %q has an ingestion in progress", ErrBusy, oldName);
      }
      again = !cf->imm_.empty() || cf->flushing_.load(std::memory_order_acquire) != 0;
    }
    if (again) {
      // A memtable filled up since the flush: flush again, without the
      // lock (the flush's install needs it) and with writers let in.
      lk.unlock();
      writers.release();
      continue;
    }
    return renameLocked(lk, *cf, dst, [&] { writers.release(); });
  }
}

base::Error DBEngine::renameLocked(base::UniqueLock<base::SharedMutex>& lk, ColumnFamilyEngine& cf,
                                   const std::string& newName, const std::function<void()>& letWritersIn) {
  const std::string oldName = cf.cfName(), oldDir = cf.cfDir();
  const std::string newDir = filename::FamilyDirPath(dir_, newName);
  base::UniqueLock cl(cf.mu_);
  const uint64_t gen = cf.walGen_;
  if (cf.wal_) {
    (void)cf.wal_->Close();
    cf.wal_.reset();
  }
  for (const auto& level : cf.levels_) {
    for (const tableRef& t : level) t->evictReader();
  }
  const std::string oldDetached = base::path::Join(oldDir, kDetachedDir);
  const std::string newDetached = base::path::Join(newDir, kDetachedDir);
  bool detachedMoved = false;
  auto moveDetachedBack = [&] {
    if (std::exchange(detachedMoved, false)) (void)base::RenameFile(newDetached, oldDetached);
  };
  // Back to the old directory after a failure before the manifest: nothing
  // there changed, and the family goes on writing its log.
  auto undo = [&](base::Error err) -> base::Error {
    cf.mu_.AssertHeld();
    moveDetachedBack();
    (void)base::RemoveAll(newDir);
    base::Result<std::shared_ptr<wal::WAL>> w = cf.openCFWAL(gen);
    if (w) cf.wal_ = std::move(*w);
    return err;
  };

  // 1. Every file gets a second name in the new directory; the old
  // directory and the manifest stay as they were, so a crash here leaves
  // the old name (the new directory is dead and emptied before reuse).
  if (base::Error err = freshFamilyDir(newDir)) return undo(err);
  base::Result<std::vector<std::string>> names = base::ListDir(oldDir);
  if (!names) return undo(names.error());
  // A table or blob file the family no longer names is retired: its
  // deletion (queued while deletions are paused) aims at the old directory,
  // so a link of it would outlive it in the new one.
  std::set<std::string> retired;
  {
    std::set<std::string> live;
    for (const auto& level : cf.levels_) {
      for (const tableRef& t : level) live.insert(base::path::Base(t->KlogPath()));
    }
    for (const auto& [id, size] : cf.blobs_->snapshotSizes()) live.insert(base::path::Base(sst::BlobPath(oldDir, id)));
    for (const std::string& n : *names) {
      if ((filename::HasTableExt(n) || filename::HasBlobExt(n)) && !live.contains(n)) retired.insert(n);
    }
  }
  for (const std::string& n : *names) {
    if (n == kDetachedDir || retired.contains(n)) continue;
    if (base::Error err = linkOrCopy(base::path::Join(oldDir, n), base::path::Join(newDir, n))) return undo(err);
  }
  // The detached parts move as one subtree, once, before the manifest: they
  // are no manifest's, and follow the family's directory. (A crash before
  // the manifest leaves them in the new directory, which freshFamilyDir
  // then refuses to empty.)
  if (base::Result<struct stat> st = base::LstatPath(oldDetached); st) {
    if (base::Error err = base::RenameFile(oldDetached, newDetached)) return undo(err);
    detachedMoved = true;
    if (base::Error err = base::SyncDir(oldDir)) return undo(err);
  } else if (!base::Is(st.error(), base::ErrNotExist)) {
    return undo(st.error());
  }
  if (base::Error err = base::SyncDir(newDir)) return undo(err);

  // 2. The family answers to the new name and writes its log there.
  {
    base::UniqueLock nl(cf.nameMu_);
    cf.name_ = newName;
    cf.dir_ = newDir;
  }
  cf.tables_->setNames(newName, newDir);
  cf.unifiedIDCache_.store(0, std::memory_order_release);
  base::Result<std::shared_ptr<wal::WAL>> w = cf.openCFWAL(gen);
  if (!w) {
    {
      base::UniqueLock nl(cf.nameMu_);
      cf.name_ = oldName;
      cf.dir_ = oldDir;
    }
    cf.tables_->setNames(oldName, oldDir);
    return undo(w.error());
  }
  cf.wal_ = std::move(*w);
  for (std::string& p : cf.pendingWALs_) p = base::path::Join(newDir, base::path::Base(p));
  struct upload {
    manifest::SSTMeta meta;
    std::string path;
  };
  std::vector<upload> uploads;
  for (const auto& level : cf.levels_) {
    for (const tableRef& t : level) {
      if (t->meta().Tier.empty()) uploads.push_back(upload{t->meta(), t->KlogPath()});
    }
  }
  cl.unlock();

  // 3. The manifest names the new directory; on failure (the latch trips)
  // the old directory stays for the manifest on disk. The writers stay out
  // until it is durable: a commit or a rotation into the new directory's
  // logs before then would be lost to a crash, whose restart reads the old
  // manifest and the old directory's logs.
  cfs_.erase(oldName);
  cfs_[newName] = cf.self();
  if (cf.seams_.renameManifest) cf.seams_.renameManifest();
  base::Error persistErr = persistManifestLocked();
  letWritersIn();
  if (persistErr) {
    // The latch tripped; the manifest on disk may still name the old
    // directory, and the detached parts go back beside it.
    moveDetachedBack();
    return persistErr;
  }

  // 4. Only then the old names go, under the lock: a family created under
  // the old name right after must not lose its directory to this removal.
  base::Error removeErr = base::RemoveAll(oldDir);
  lk.unlock();

  if (opts_.ObjectStore) {
    for (const upload& u : uploads) (void)mirror_->objUploadSSTable(newName, u.path, {}, u.meta);
    for (const auto& [id, size] : cf.blobs_->snapshotSizes()) {
      (void)mirror_->objUpload(filename::BlobObjectKey(newName, id), sst::BlobPath(newDir, id));
    }
    if (!mirror_->objUploadManifest()) mirror_->objDeleteCFPrefix(oldName);
  }
  return removeErr;
}

}  // namespace orbelkv
