// FreezePart: links one part's files into a fresh directory beside a
// MANIFEST that lists exactly them, so that the directory opens as a store
// of its own. The source database is not changed.
#include <algorithm>
#include <map>
#include <shared_mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/internal/config.h"
#include "orbelkv/internal/deletions.h"
#include "orbelkv/internal/durablefile.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/parts_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/part_files.h"
#include "orbelkv/internal/part_messages.h"

namespace orbelkv {

// Works in three stages: refuse bad arguments and an occupied destination, link the part's files
// while gathering what the new manifest needs, then sync, clear the marker and write that
// manifest. The part's tables stay in the source family throughout. An error during linking or
// syncing returns with the files linked so far and the marker still in dest, as nothing here
// removes them.
base::Error partOps::FreezePart(DBEngine& db, ColumnFamily* face, std::string_view part, std::string_view destArg) {
  if (face == nullptr) return base::Errorf(partmsg::kNilFamily, ErrInvalidArguments);
  RETURN_IF_ERROR(db.poison_.Check());
  if (part.empty()) return base::Errorf(freezemsg::kDefaultPartition, ErrInvalidArguments);
  RETURN_IF_ERROR(validatePartitionName("partition", part));
  if (destArg.empty()) return base::Errorf(freezemsg::kNoDest, ErrInvalidArguments);
  ColumnFamilyEngine& cf = *engineOf(face);
  const std::string dest(destArg);
  const std::string manifestPath = manifest::Path(dest);
  // A successful stat is the refusal case. Only ErrNotExist lets the freeze go on, so a path that
  // cannot be examined is reported rather than taken for a free one.
  auto st = base::StatPath(manifestPath);
  if (st) return base::Errorf(freezemsg::kHasManifest, ErrAlreadyExists, dest);
  if (!base::Is(st.error(), base::ErrNotExist)) return st.error();

  // The pause ends after the references are dropped. The part's span is
  // held to the end, so that no rename (or drop, or clear), which takes the
  // family's whole key space, moves or removes the files being linked.
  deletionPause pause = db.dels_->pauseDeletions();
  ASSIGN_OR_RETURN(DBEngine::exclusivePart ex, db.collectPartExclusive(cf, part, "freeze"));
  const std::vector<tableRef>& tables = ex.tables;
  RETURN_IF_ERROR(db.refusePartOnTier(cf, tables, part));

  const std::string name = cf.cfName();
  const std::string srcDir = cf.cfDir();
  const std::string dstDir = filename::FamilyDirPath(dest, name);
  RETURN_IF_ERROR(base::MkdirAllDurable(dstDir, 0755));
  if (base::Error err = writeFreezeMarker(dest)) return base::Errorf(freezemsg::kMark, part, dest, err);

  manifest::CFManifest entry;
  entry.Name = name;
  uint64_t nextID = 0;
  uint64_t maxSeq = 0;
  std::map<uint64_t, int64_t> blobSizes;
  std::map<uint64_t, int64_t> liveBytes;
  for (const tableRef& t : tables) {
    const manifest::SSTMeta& m = t->meta();
    const std::string dst = filename::TableFilePath(dstDir, m.ID);
    if (base::Error err = linkOrCopyDurable(tierPathFor(*db.tiers_, srcDir, name, m), dst)) {
      return base::Errorf(freezemsg::kCarryTable, part, m.ID, err);
    }
    // The frozen copy lies in dstDir under its table ID, so its record must not carry a tier or
    // object that would send a reader elsewhere. Its other fields stay as they were.
    manifest::SSTMeta copy = m;
    copy.Tier.clear();
    copy.Object.clear();
    entry.SSTables.push_back(std::move(copy));
    // The new store's next file ID must lie above every table and blob ID carried over: tables 7
    // and 12 with blob 15 give 16.
    nextID = std::max(nextID, m.ID + 1);
    maxSeq = std::max(maxSeq, m.MaxSeq);
    for (uint64_t id : sortedBlobIDs(m.BlobBytes)) {
      // Tables can share a blob file, so its live bytes are summed before the duplicate check,
      // while the file is linked and sized once. Two tables using 100 and 40 bytes of blob 9 give
      // one link and 140 live bytes.
      liveBytes[id] += static_cast<int64_t>(m.BlobBytes.at(id));
      if (blobSizes.contains(id)) continue;
      const std::string bdst = sst::BlobPath(dstDir, id);
      if (base::Error err = linkOrCopyDurable(sst::BlobPath(srcDir, id), bdst)) {
        return base::Errorf(freezemsg::kCarryBlob, part, id, err);
      }
      auto bst = base::StatPath(bdst);
      if (!bst) return base::Errorf(freezemsg::kSizeBlob, part, id, bst.error());
      blobSizes[id] = bst->st_size;
      nextID = std::max(nextID, id + 1);
    }
  }
  if (hooks().freezeLinked) hooks().freezeLinked();
  // Both directories are synced while the marker still stands, so its absence implies that the
  // links were made durable first.
  for (const std::string& d : {dstDir, dest}) {
    if (base::Error err = syncDir(d)) return base::Errorf(freezemsg::kSync, part, d, err);
  }
  for (const auto& [id, size] : blobSizes) {
    entry.Blobs.push_back(manifest::BlobMeta{id, size, liveBytes[id]});
  }

  manifest::Manifest m;
  {
    // Config and ForceV3 are read in one hold of the family lock, so both describe the same state
    // of the options.
    base::SharedLock lk(cf.mu_);
    entry.Config = marshalCFConfig(cf.opts_);
    m.ForceV3 = cf.opts_.usesPartitioning() || !cf.opts_.TierRules.empty();
  }
  m.NextFileID = nextID;
  // The recorded sequence may not fall below any entry in the linked tables: a visible sequence of
  // 50 and a table maximum of 60 give 60.
  m.GlobalSeq = std::max(db.seqs_.visibleSeqForManifest(), maxSeq);
  m.WALLayoutUnified = db.layoutUnified_.load(std::memory_order_acquire);
  m.CFs.push_back(std::move(entry));

  if (base::Error err = removeFreezeMarker(dest)) return base::Errorf(freezemsg::kClearMarker, part, err);
  if (base::Error err = manifest::Save(m, manifestPath)) {
    return base::Errorf(freezemsg::kWriteManifest, part, manifestPath, err);
  }
  return {};
}

}  // namespace orbelkv
