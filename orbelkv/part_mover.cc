/*
 * Carries out the file copies that move a part to another tier, into an object store or local
 * directories, and undoes them when a step fails. carryOut notes each destination before writing
 * it; syncDirs works from the directories carryOut gathered, so it must come second. Both run
 * cleanup before returning an error.
 */
#include "orbelkv/part_mover.h"

#include <fcntl.h>

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/path.h"
#include "orbelkv/objmirror.h"
#include "orbelkv/objstore/object_store.h"
#include "orbelkv/part_messages.h"

namespace orbelkv {
namespace {

// Copies src over dst (write-only, create, truncate; 0644), fsyncs and
// closes it.
base::Error copyFileTruncate(const std::string& src, const std::string& dst) {
  ASSIGN_OR_RETURN(base::File in, base::File::Open(src, O_RDONLY));
  ASSIGN_OR_RETURN(base::File out, base::File::Open(dst, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  base::Error err;
  {
    base::FileReader r(std::move(in));
    base::FileWriter w(&out);
    base::Result<int64_t> n = base::CopyContext(base::Background(), w, r);
    if (!n) err = n.error();
  }
  if (!err) err = out.Sync();
  // Close runs even after a failed copy or sync, and its own error is returned only if nothing
  // failed earlier.
  base::Error closeErr = out.Close();
  return err ? err : closeErr;
}

}  // namespace

bool partMoveDue(const TierRule* rule, std::string_view partTier, int64_t maxEntryTime, int64_t nowNanos) {
  // A time of 0 means unknown. Without this test such a part would seem as old as the clock itself
  // and be due under almost any MinAge.
  if (rule == nullptr || rule->Tier == partTier || maxEntryTime == 0) return false;
  // Strictly older: with a MinAge of 100 and a newest write at 1000, the part is not due at 1100
  // but is at 1101.
  return nowNanos - maxEntryTime > rule->MinAge.count();
}

base::Error movePlanRun::carryOut(const std::vector<fileCopy>& plan) {
  for (const fileCopy& fc : plan) {
    if (fc.dst.Store) {
      // Noted before the upload, so that cleanup also tries to delete what a failed upload may
      // have left.
      uploaded_.push_back({fc.dst.Store, fc.dst.Path});
      if (base::Error err = uploadFile(ctx_, *fc.dst.Store, fc.dst.Path, fc.src)) {
        cleanup();
        return base::Errorf(movemsg::kUpload, part_, tier_, fc.src, err);
      }
      continue;
    }
    std::string dir = base::path::Dir(fc.dst.Path);
    // Listed once per directory, so syncDirs syncs it once however many files it receives.
    if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) {
      if (base::Error err = base::MkdirAll(dir, 0755)) {
        cleanup();
        return base::Errorf(movemsg::kDir, part_, tier_, err);
      }
      dirs_.push_back(dir);
    }
    // Noted first here too, since a copy that fails midway has already created or truncated the
    // file.
    copied_.push_back(fc.dst.Path);
    if (base::Error err = copyFileTruncate(fc.src, fc.dst.Path)) {
      cleanup();
      return base::Errorf(movemsg::kCopy, part_, tier_, fc.src, err);
    }
  }
  return {};
}

base::Error movePlanRun::syncDirs() {
  for (const std::string& dir : dirs_) {
    if (base::Error err = base::SyncDir(dir)) {
      cleanup();
      return base::Errorf(movemsg::kSync, part_, tier_, dir, err);
    }
  }
  return {};
}

void movePlanRun::cleanup() {
  // Best effort: removal errors are dropped so that the caller sees the failure that led here.
  // Created directories stay.
  for (const std::string& p : copied_) (void)base::RemoveFile(p);
  for (const storeObject& o : uploaded_) (void)o.store->Delete(ctx_, o.key);
  copied_.clear();
  uploaded_.clear();
}

}  // namespace orbelkv
