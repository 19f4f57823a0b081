// Local checkpoint and backup: an openable copy of the whole store in a
// directory, and the two file transfers they and clone use.
//
// A checkpoint's files are hard links to the live store's files: opening one
// of them for writing would write into a live table. So no transfer ever
// opens an existing entry for writing; a destination that exists fails the
// operation. Every copied file, each new directory and the directories that
// hold new links are synced before the MANIFEST is saved, so a copy with a
// MANIFEST is complete on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/internal/deletions.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/maintenance.h"
#include "orbelkv/engine/unified.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/tiers.h"

namespace orbelkv {

namespace {

}  // namespace

base::Error linkOrCopy(const std::string& src, const std::string& dst) {
  int rc;
  do {
    rc = ::link(src.c_str(), dst.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  const int err = errno;
  // The name may be a link to a live file of the store: never written
  // through.
  if (err == EEXIST) return base::NewSysError2("link", src, dst, err);
  return copyFile(src, dst);
}

base::Error copyFile(const std::string& src, const std::string& dst) {
  ASSIGN_OR_RETURN(base::File in, base::File::Open(src, O_RDONLY | O_CLOEXEC));
  // Exclusive: an existing name (or a symbolic link) is refused, never
  // truncated.
  ASSIGN_OR_RETURN(base::File out, base::File::Open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  auto fail = [&](base::Error err) -> base::Error {
    (void)out.Close();
    (void)base::RemoveFile(dst);
    return err;
  };
  std::array<char, 128 << 10> buf;
  for (;;) {
    base::Result<size_t> n = in.Read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (base::Error err = out.WriteAll(std::string_view(buf.data(), *n))) return fail(err);
  }
  if (base::Error err = out.Sync()) return fail(err);
  if (base::Error err = out.Close()) return fail(err);
  return in.Close();
}

base::Error DBEngine::Checkpoint(const std::string& dir) { return copyStore(dir, false); }

base::Error DBEngine::Backup(const std::string& dir) { return copyStore(dir, true); }

base::Error DBEngine::copyStore(const std::string& dir, bool backup) {
  if (dir.empty()) return base::Errorf("%w: checkpoint directory is required", ErrInvalidArguments);
  // A MANIFEST there means a finished copy, or a store (this one, even):
  // nothing of it is replaced.
  const std::string manifestPath = manifest::Path(dir);
  if (base::Result<struct stat> st = base::LstatPath(manifestPath); st) {
    return base::Errorf("%w: %s exists", ErrAlreadyExists, manifestPath);
  } else if (!base::Is(st.error(), base::ErrNotExist)) {
    return st.error();
  }
  RETURN_IF_ERROR(base::MkdirAllDurable(dir));

  std::vector<std::shared_ptr<ColumnFamilyEngine>> cfs = liveColumnFamilies();
  for (const auto& cf : cfs) RETURN_IF_ERROR(refuseTieredFamily(*cf));
  if (!readOnly()) {
    for (const auto& cf : cfs) RETURN_IF_ERROR(FlushMemtable(cf.get()));
  }

  // Released after the lock: every file listed below stays until it is
  // transferred.
  deletionPause pause = dels_->pauseDeletions();
  base::SharedLock lk(mu_);
  const bool copyLogs = backup && readOnly();
  auto transfer = [backup](const std::string& from, const std::string& to) {
    return backup ? copyFile(from, to) : linkOrCopy(from, to);
  };

  manifest::Manifest m;
  m.NextFileID = nextFileID_.load(std::memory_order_acquire);
  m.GlobalSeq = seqs_.visibleSeqForManifest();
  m.WALLayoutUnified = layoutUnified_.load(std::memory_order_acquire);
  // No instance nonce: the copy is another store.
  m.InstanceNonce = 0;
  m.HasInstanceNonce = false;
  std::sort(cfs.begin(), cfs.end(), [](const auto& a, const auto& b) { return a->cfName() < b->cfName(); });
  for (const auto& cf : cfs) {
    const std::string name = cf->cfName();
    auto it = cfs_.find(name);
    if (it == cfs_.end() || it->second != cf) continue;  // dropped or replaced meanwhile
    const std::string target = filename::FamilyDirPath(dir, name);
    RETURN_IF_ERROR(base::MkdirAllDurable(target));
    {
      base::SharedLock cl(cf->mu_);
      const std::string cfDir = cf->cfDir();
      for (const auto& level : cf->levels_) {
        for (const tableRef& t : level) {
          // A table moved to a tier since the first check.
          if (!t->meta().Tier.empty()) {
            cl.unlock();
            return refuseTieredFamily(*cf);
          }
          RETURN_IF_ERROR(transfer(tierPathFor(*tiers_, cfDir, name, t->meta()),
                                   filename::TableFilePath(target, t->meta().ID)));
        }
      }
      std::vector<uint64_t> blobs;
      for (const auto& [id, size] : cf->blobs_->snapshotSizes()) blobs.push_back(id);
      std::sort(blobs.begin(), blobs.end());
      for (uint64_t id : blobs) RETURN_IF_ERROR(transfer(sst::BlobPath(cfDir, id), sst::BlobPath(target, id)));
      if (copyLogs) {
        // A read-only store cannot flush: its unflushed writes live only in
        // the logs.
        ASSIGN_OR_RETURN(std::vector<uint64_t> gens, cf->existingWALGens());
        for (uint64_t g : gens) {
          RETURN_IF_ERROR(copyFile(cf->walPath(g), filename::FamilyLogFilePath(target, g)));
        }
      }
      auto [entry, v3] = cf->snapshotManifestLocked();
      m.CFs.push_back(std::move(entry));
      if (v3) m.ForceV3 = true;
    }
    RETURN_IF_ERROR(base::SyncDir(target));
  }
  if (copyLogs && m.WALLayoutUnified) {
    ASSIGN_OR_RETURN(std::vector<uint64_t> gens, unifiedWALGens(dir_));
    for (uint64_t g : gens) {
      const std::string file = filename::UnifiedLogFileName(g);
      RETURN_IF_ERROR(copyFile(base::path::Join(dir_, file), base::path::Join(dir, file)));
    }
  }
  RETURN_IF_ERROR(base::SyncDir(dir));
  return manifest::Save(m, manifestPath);
}

}  // namespace orbelkv
