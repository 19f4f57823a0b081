// AttachPart: adopts the tables of a directory (typically a detached part)
// into a family under new table ids; their blob files keep their ids, which
// the entries carry.
#include <fcntl.h>

#include <algorithm>
#include <map>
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
#include "orbelkv/engine/parts_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/sst/iterator.h"
#include "orbelkv/internal/sst/reader.h"
#include "orbelkv/internal/part_files.h"
#include "orbelkv/internal/part_messages.h"
#include "orbelkv/internal/tiers.h"

namespace orbelkv {
namespace {

// The table files of dir (canonical names), ascending by id; other names are ignored.
base::Result<std::vector<std::string>> attachKlogFiles(const std::string& dir) {
  base::Result<std::vector<std::string>> names = base::ListDir(dir);
  if (!names) return base::Err(base::Errorf(attachmsg::kReadDir, ErrInvalidArguments, dir, names.error()));
  std::vector<std::pair<uint64_t, std::string>> found;
  // Counts files with the table extension whose names do not parse, so that the error can tell a
  // directory without tables from one whose tables were renamed. They are not reported when at
  // least one name is canonical.
  int odd = 0;
  for (const std::string& name : *names) {
    if (!filename::HasTableExt(name)) continue;
    const std::string path = base::path::Join(dir, name);
    auto st = base::StatPath(path);
    // A name whose stat fails is kept here; inspectAttachTable stats it again and reports the
    // failure with the path.
    if (st && S_ISDIR(st->st_mode)) continue;
    uint64_t id = 0;
    filename::FileKind kind;
    if (filename::ParseDataFileName(name, &id, &kind) && kind == filename::FileKind::kTable) {
      found.emplace_back(id, path);
    } else {
      ++odd;
    }
  }
  if (found.empty()) {
    if (odd == 0) return base::Err(base::Errorf(attachmsg::kNoKlogs, ErrInvalidArguments, dir));
    return base::Err(base::Errorf(attachmsg::kNoCanonicalKlogs, ErrInvalidArguments, dir, odd));
  }
  // Sorts by number, and new ids are drawn in this order later.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [id, path] : found) out.push_back(std::move(path));
  return out;
}

// Ids handed out later never equal id.
void raiseFileIDAbove(std::atomic<uint64_t>& next, uint64_t id) {
  uint64_t cur = next.load(std::memory_order_acquire);
  // A failed exchange reloads cur, so the loop ends once the counter is past id, whoever moved it.
  // With the counter at 5 and id 9 it becomes 10; at 12 it stays.
  while (cur <= id && !next.compare_exchange_weak(cur, id + 1, std::memory_order_acq_rel)) {
  }
}

}  // namespace

namespace {

// The table file at path, read whole under its new id: counts, keys, and
// the tombstones and blob bytes a scan finds.
base::Result<manifest::SSTMeta> inspectAttachTable(cache::FileCache* fc, cache::BlockCache* bc,
                                                   const sst::Comparator& cmp, const std::string& path,
                                                   uint64_t id) {
  auto st = base::StatPath(path);
  if (!st) return base::Err(base::Errorf(attachmsg::kInspect, ErrInvalidArguments, path, st.error()));
  base::Result<std::unique_ptr<sst::Reader>> rd = sst::OpenReader(path, fc, bc, id, cmp);
  if (!rd) return base::Err(base::Errorf(attachmsg::kNotSSTable, ErrInvalidArguments, path, rd.error()));
  manifest::SSTMeta m;
  m.ID = id;
  m.NumEntries = (*rd)->NumEntries();
  m.MaxSeq = (*rd)->MaxSeq();
  m.KlogSize = st->st_size;
  m.MinKey = (*rd)->MinKey();
  m.MaxKey = (*rd)->MaxKey();
  // Valid() turns false at the end of the table and on a read error alike. The error is fetched
  // while the iterator lives, and the inner scope destroys the iterator before its reader is
  // closed.
  base::Error scanErr;
  {
    std::unique_ptr<sst::Iterator> it = (*rd)->NewIteratorContext(base::Background(), false, true);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      if (it->IsTombstone()) {
        ++m.NumTombstones;
        continue;
      }
      const sst::BlobRefInfo ref = it->BlobRef();
      if (!ref.IsBlob) continue;
      // Sums value lengths per blob: entries of 100 and 50 bytes in blob 7 give BlobBytes[7] = 150
      // and add 150 to VlogSize.
      m.BlobBytes[ref.ID] += ref.ValLen;
      m.VlogSize += static_cast<int64_t>(ref.ValLen);
    }
    scanErr = it->Err();
  }
  (void)(*rd)->Close();
  // Without this check a scan cut short would pass as a complete table, with blob ids missing that
  // must be copied too.
  if (scanErr) return base::Err(base::Errorf(attachmsg::kScan, ErrInvalidArguments, path, scanErr));
  return m;
}

}  // namespace

// The caller holds cf.mu_, since levels_ is read here. Ranges are closed at both ends, so "a".."c"
// and "c".."e" overlap at "c" and do not fit into one level together.
bool partOps::attachFitsBottom(ColumnFamilyEngine& cf, size_t level, const std::vector<manifest::SSTMeta>& metas) {
  auto overlap = [&](const manifest::SSTMeta& a, const manifest::SSTMeta& b) {
    return cf.cmp_(a.MinKey, b.MaxKey) <= 0 && cf.cmp_(b.MinKey, a.MaxKey) <= 0;
  };
  for (size_t i = 0; i < metas.size(); ++i) {
    for (size_t j = i + 1; j < metas.size(); ++j) {
      if (overlap(metas[i], metas[j])) return false;
    }
  }
  if (level >= cf.levels_.size()) return true;
  for (const tableRef& t : cf.levels_[level]) {
    for (const manifest::SSTMeta& m : metas) {
      if (overlap(m, t->meta())) return false;
    }
  }
  return true;
}

// Works in three stages: checks that write nothing, copies that abandon() can undo, and one edit
// that installs the tables together. Each later stage relies on the span and the deletion pause
// taken before the tables are inspected.
base::Error partOps::AttachPart(DBEngine& db, ColumnFamily* face, std::string_view dirArg) {
  RETURN_IF_ERROR(db.checkPartMutation(face));
  if (dirArg.empty()) return base::Errorf(attachmsg::kNoDir, ErrInvalidArguments);
  ColumnFamilyEngine& cf = *engineOf(face);
  const std::string dir(dirArg);
  // Both paths are cleaned, so a trailing slash does not hide that the directory is the family's
  // own.
  if (base::path::Clean(dir) == base::path::Clean(cf.cfDir())) {
    return base::Errorf(attachmsg::kOwnDir, ErrInvalidArguments, dir, cf.cfName());
  }
  auto marker = base::StatPath(base::path::Join(dir, kDetachIncompleteMarker));
  if (marker) return base::Errorf(attachmsg::kIncomplete, ErrInvalidArguments, dir, kDetachIncompleteMarker);
  // Only a definite "does not exist" lets the attach go on; a marker that cannot be checked is
  // treated as a reason to refuse.
  if (!base::Is(marker.error(), base::ErrNotExist)) {
    return base::Errorf(attachmsg::kMarkerStat, ErrInvalidArguments, dir, marker.error());
  }
  ASSIGN_OR_RETURN(std::vector<std::string> klogs, attachKlogFiles(dir));

  // Range lock, then pause; they end in reverse.
  ASSIGN_OR_RETURN(spanGrant span, cf.ranges_.acquireBlockingFor(base::Background(), "attach", std::nullopt,
                                                                 std::nullopt));
  deletionPause pause = db.dels_->pauseDeletions();
  const uint64_t floor = db.seqs_.readFloor();
  // Read under the span: a rename holds the whole key space while it moves
  // the family's directory.
  const std::string cfName = cf.cfName();
  const std::string cfDir = cf.cfDir();

  std::vector<manifest::SSTMeta> metas;
  for (const std::string& path : klogs) {
    ASSIGN_OR_RETURN(manifest::SSTMeta m, inspectAttachTable(db.fc_.get(), db.bc_.get(), cf.cmp_, path, db.nextID()));
    // With a floor of 500, a table whose highest sequence is 500 is accepted and one with 501 is
    // refused.
    if (m.MaxSeq > floor) return base::Errorf(attachmsg::kAboveFloor, ErrInvalidArguments, path, m.MaxSeq, floor);
    for (uint64_t id : sortedBlobIDs(m.BlobBytes)) {
      // Blob ids are kept, so an id the family already knows would stand for two different files.
      if (cf.blobs_->known(id)) return base::Errorf(attachmsg::kBlobLive, ErrInvalidArguments, id, cfName);
    }
    metas.push_back(std::move(m));
  }
  // Waits until all tables have passed the checks, so a refused directory does not push the
  // counter up.
  for (const manifest::SSTMeta& m : metas) {
    for (const auto& [id, bytes] : m.BlobBytes) raiseFileIDAbove(db.nextFileID_, id);
  }

  // Copies. Until the install, a failure removes every file made here.
  std::vector<std::string> created;
  auto abandon = [&](base::Error err) {
    // Removal errors are ignored so that the caller sees the error that stopped the attach.
    for (const std::string& p : created) (void)base::RemoveFile(p);
    return err;
  };
  std::map<uint64_t, int64_t> blobSizes;
  // The blob files each table brings first: the mirror uploads each once,
  // with that table.
  std::vector<std::vector<uint64_t>> firstBlobs(metas.size());
  for (size_t i = 0; i < metas.size(); ++i) {
    const std::string dst = cf.klogPath(metas[i].ID);
    // Listed before the copy starts, because a failed copy can leave a partial file behind.
    created.push_back(dst);
    bool opened = false;  // the copy removes nothing itself: the clean-up knows dst
    if (base::Error err = copyFileFlags(klogs[i], dst, O_WRONLY | O_CREAT | O_TRUNC, &opened)) {
      return abandon(base::Errorf(attachmsg::kCopy, dir, klogs[i], err));
    }
    for (uint64_t id : sortedBlobIDs(metas[i].BlobBytes)) {
      // When the first two tables both use blob 7, the first copies it and the second skips it,
      // leaving firstBlobs as {7} and {}.
      if (blobSizes.contains(id)) continue;
      const std::string src = sst::BlobPath(dir, id);
      auto st = base::StatPath(src);
      if (!st) return abandon(base::Errorf(attachmsg::kBlobMissing, ErrInvalidArguments, klogs[i], id, dir, st.error()));
      const std::string bdst = sst::BlobPath(cfDir, id);
      if (base::Error err = copyFileDurableExcl(src, bdst)) {
        if (base::Is(err, base::ErrExist)) return abandon(base::Errorf(attachmsg::kBlobOccupied, ErrBusy, id, bdst));
        return abandon(base::Errorf(attachmsg::kCopyBlob, dir, id, err));
      }
      // Listed only after the exclusive copy succeeds. If the name was already taken, the file
      // belongs to someone else and the clean-up must not delete it.
      created.push_back(bdst);
      blobSizes[id] = st->st_size;
      firstBlobs[i].push_back(id);
    }
  }
  // Makes the new names durable before a manifest can refer to them.
  if (base::Error err = syncDir(cfDir)) return abandon(base::Errorf(attachmsg::kSync, dir, cfDir, err));
  if (hooks().attachCopied) hooks().attachCopied();

  // The install: all tables into the bottom level when they fit there,
  // else all into level 0.
  const partitionResolver resolver = cf.partitionResolverSnapshot();
  const int64_t now = db.nowNanos();
  // Level 1 is the choice when no level below 0 holds tables. The loop walks from the last level
  // down to 1, so with seven levels it looks at 6 first and never at level 0.
  size_t bottom = 1;
  bool fits = false;
  {
    base::SharedLock lk(cf.mu_);
    for (size_t l = cf.levels_.size(); l-- > 1;) {
      if (!cf.levels_[l].empty()) {
        bottom = l;
        break;
      }
    }
    fits = attachFitsBottom(cf, bottom, metas);
  }
  tableEdit e;
  for (size_t i = 0; i < metas.size(); ++i) {
    manifest::SSTMeta& m = metas[i];
    // The inspection does not set an entry time, so all attached tables get the same one, the
    // moment of attaching.
    m.MaxEntryTime = now;
    m.Level = fits ? static_cast<int64_t>(bottom) : 0;
    // Tables bound for level 0 stay unstamped, and so do those crossing a border. With "a" naming
    // "x" and "b" naming "y", "a1".."a9" is stamped "x" and "a5".."b2" is not.
    if (fits && !resolver.empty()) {
      std::string name = resolver.nameOf(m.MinKey);
      if (!name.empty() && partConfined(resolver, name, m.MinKey, m.MaxKey)) m.Partition = std::move(name);
    }
    // Registers the size of the blob file, not the bytes the table refers to, and does so before
    // the edit brings in tables that need it.
    for (uint64_t id : firstBlobs[i]) cf.blobs_->registerBlob(id, blobSizes[id]);
    e.maxSeq = std::max(e.maxSeq, m.MaxSeq);
    // Copies the record once its level, time and partition are final, so the mirror gets the same
    // values as the manifest.
    e.mirror.push_back(mirrorUpload{cf.klogPath(m.ID), firstBlobs[i], m});
    e.added.push_back(newTableHandle(cf.tables_, m, nullptr));
  }
  // A failed manifest write has tripped the latch; the copies stay for the
  // start-up sweeps of the next open.
  return cf.applyEdit(std::move(e));
}

}  // namespace orbelkv
