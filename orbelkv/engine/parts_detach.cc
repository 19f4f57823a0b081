// DetachPart: a part's tables leave their family for a directory of their
// own ("<family dir>/detached/<part>"), from which AttachPart can adopt
// them again, here or in another database.
#include <unistd.h>

#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/internal/deletions.h"
#include "orbelkv/internal/durablefile.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/levelset.h"
#include "orbelkv/engine/partcollect.h"
#include "orbelkv/engine/parts_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/part_files.h"
#include "orbelkv/internal/part_messages.h"

namespace orbelkv {

partOps::testHooks& partOps::hooks() {
  static testHooks h;
  return h;
}

base::Result<DetachedPart> partOps::DetachPart(DBEngine& db, ColumnFamily* face, std::string_view part) {
  RETURN_IF_ERROR(db.checkPartMutation(face));
  if (part.empty()) return base::Err(base::Errorf(detachmsg::kDefaultPartition, ErrInvalidArguments));
  RETURN_IF_ERROR(validatePartitionName("partition", part));
  ColumnFamilyEngine& cf = *engineOf(face);

  // Counted from before the span is taken: another detach of the family
  // leaves "detached" alone meanwhile.
  struct running {
    ColumnFamilyEngine& cf;
    explicit running(ColumnFamilyEngine& c) : cf(c) {
      std::lock_guard lk(cf.detachDirMu_);
      ++cf.detachesRunning_;
    }
    ~running() {
      std::lock_guard lk(cf.detachDirMu_);
      --cf.detachesRunning_;
    }
  } self(cf);
  // Declared in the order of taking; they end in reverse: the references,
  // then the span (both in ex), then the pause.
  deletionPause pause = db.dels_->pauseDeletions();
  ASSIGN_OR_RETURN(DBEngine::exclusivePart ex, db.collectPartExclusive(cf, part, "detach"));
  RETURN_IF_ERROR(db.refusePartOnTier(cf, ex.tables, part));

  const std::string cfDir = cf.cfDir();
  const std::string dir = base::path::Join(cfDir, "detached", part);
  {
    std::lock_guard lk(cf.detachDirMu_);
    RETURN_IF_ERROR(prepareDetachDir(dir));
  }

  DetachedPart out;
  out.Partition = std::string(part);
  out.Dir = dir;
  // From here until the marker is gone a failure leaves no partial
  // directory behind, nor an empty "detached" (rmdir leaves one that holds
  // other parts; another detach running may be about to make its own
  // directory there).
  auto removeDir = [&] {
    (void)base::RemoveAll(dir);
    std::lock_guard lk(cf.detachDirMu_);
    if (cf.detachesRunning_ == 1) (void)::rmdir(base::path::Dir(dir).c_str());
  };
  auto abandon = [&](base::Error err) {
    removeDir();
    return base::Err(std::move(err));
  };
  std::set<uint64_t> linkedBlobs;
  for (const tableRef& t : ex.tables) {
    const manifest::SSTMeta& m = t->meta();
    out.TableIDs.push_back(m.ID);
    const std::string dst = filename::TableFilePath(dir, m.ID);
    if (base::Error err = linkOrCopyDurable(tierPathFor(*db.tiers_, cfDir, cf.cfName(), m), dst)) {
      return abandon(base::Errorf(detachmsg::kLinkTable, part, m.ID, err));
    }
    out.Files.push_back(dst);
    for (uint64_t id : sortedBlobIDs(m.BlobBytes)) {
      if (!linkedBlobs.insert(id).second) continue;
      const std::string bdst = sst::BlobPath(dir, id);
      if (base::Error err = linkOrCopyDurable(sst::BlobPath(cfDir, id), bdst)) {
        return abandon(base::Errorf(detachmsg::kLinkBlob, part, id, err));
      }
      out.Files.push_back(bdst);
    }
  }
  if (hooks().detachLinked) hooks().detachLinked();
  if (base::Error err = syncDir(dir)) return abandon(base::Errorf(detachmsg::kSync, part, dir, err));
  if (base::Error err = removeDetachMarker(dir)) return abandon(base::Errorf(detachmsg::kClearMarker, part, err));
  if (base::Error err = syncDir(dir)) return abandon(base::Errorf(detachmsg::kSync, part, dir, err));

  // The directory is complete. The tables leave the family; those a
  // concurrent family change took out already are not there to remove.
  tableEdit e;
  {
    base::SharedLock lk(cf.mu_);
    std::set<const tableHandle*> live;
    for (const std::vector<tableRef>& level : cf.levels_) {
      for (const tableRef& t : level) live.insert(t.get());
    }
    for (const tableRef& t : ex.tables) {
      if (!live.contains(t.get())) continue;
      e.remove(t.get());
      e.mirrorDeletes.push_back(t->meta());
    }
  }
  if (e.removed.empty()) {
    removeDir();
    return base::Err(errNoSuchPart(cf.cfName(), part));
  }
  e.what = "detach";
  e.offerCompaction = false;
  // The manifest write; a failure has tripped the latch and put the tables
  // back in the view, and leaves the directory as a stalled detach.
  RETURN_IF_ERROR(cf.applyEdit(std::move(e)));
  return out;
}

}  // namespace orbelkv

// The public face of the part operations.
namespace orbelkv {
base::Result<DetachedPart> DB::DetachPart(ColumnFamily* cf, std::string_view part) {
  return partOps::DetachPart(engineOf(*this), cf, part);
}
base::Error DB::AttachPart(ColumnFamily* cf, std::string_view dir) {
  return partOps::AttachPart(engineOf(*this), cf, dir);
}
base::Error DB::FreezePart(ColumnFamily* cf, std::string_view part, std::string_view dest) {
  return partOps::FreezePart(engineOf(*this), cf, part, dest);
}
base::Result<PartManifest> DB::ExportPart(ColumnFamily* cf, std::string_view part) {
  return partOps::ExportPart(engineOf(*this), cf, part);
}
base::Error DB::AttachPartByRef(ColumnFamily* cf, const PartManifest& m, std::string_view tier) {
  return partOps::AttachPartByRef(engineOf(*this), cf, m, tier);
}
base::Error DB::MovePartToTier(ColumnFamily* cf, std::string_view part, std::string_view tier) {
  return partOps::MovePartToTier(engineOf(*this), cf, part, tier);
}
std::pair<int, base::Error> DB::RunPartMover() { return partOps::RunPartMover(engineOf(*this)); }
}  // namespace orbelkv
