/*
 * Picks the rule for a part, decides whether the part is due to move, and carries out a move's
 * list of copies and uploads. carryOut writes the files one after another and notes the local
 * directories it meets; syncDirs works on that list, so it belongs after a successful carryOut.
 * Both stop at the first error and undo the written files through cleanup before returning it.
 */
#include "orbelkv/internal/part_mover.h"

#include <fcntl.h>

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/path.h"
#include "orbelkv/internal/durablefile.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/objstore/object_store.h"
#include "orbelkv/internal/part_files.h"
#include "orbelkv/internal/part_messages.h"

namespace orbelkv {

const TierRule* matchTierRule(const std::vector<TierRule>& rules, std::string_view key) {
  const TierRule* best = nullptr;
  for (const TierRule& r : rules) {
    if (!key.starts_with(r.Prefix)) continue;
    // The strict comparison lets the earlier of two equally long prefixes stand.
    if (best == nullptr || r.Prefix.size() > best->Prefix.size()) best = &r;
  }
  // The alias is tested on the winner alone, so a longer prefix on the default tier shields its
  // keys from a shorter one: with "a" on cold and "ab" on the alias, key "abc" gets null.
  if (best == nullptr || best->Tier == kDefaultTierAlias) return nullptr;
  return best;
}

std::string sharedObjectStem(std::string_view family, uint64_t nonce, uint64_t tableID) {
  return filename::PartObjectStem(family, nonce, tableID);
}

bool partMoveDue(const TierRule* rule, std::string_view partTier, int64_t maxEntryTime, int64_t nowNanos) {
  // Time 0 has to be caught here, or the age below would come out as the whole of nowNanos and the
  // part would look very old.
  if (rule == nullptr || rule->Tier == partTier || maxEntryTime == 0) return false;
  return nowNanos - maxEntryTime > rule->MinAge.count();
}

base::Error movePlanRun::carryOut(const std::vector<fileCopy>& plan) {
  for (const fileCopy& fc : plan) {
    if (fc.dst.Store) {
      uploaded_.push_back({fc.dst.Store, fc.dst.Path});
      if (base::Error err = putObject(ctx_, *fc.dst.Store, fc.dst.Path, fc.src)) {
        cleanup();
        return base::Errorf(movemsg::kUpload, part_, tier_, fc.src, err);
      }
      continue;
    }
    std::string dir = base::path::Dir(fc.dst.Path);
    if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) {
      if (base::Error err = base::MkdirAllDurable(dir, 0755)) {
        cleanup();
        return base::Errorf(movemsg::kDir, part_, tier_, err);
      }
      // Listed only once it exists, so syncDirs is not handed a directory that could not be
      // created.
      dirs_.push_back(dir);
    }
    copied_.push_back(fc.dst.Path);
    bool opened = false;  // the copy removes nothing itself: the clean-up knows dst
    if (base::Error err = copyFileFlags(fc.src, fc.dst.Path, O_WRONLY | O_CREAT | O_TRUNC, &opened)) {
      cleanup();
      return base::Errorf(movemsg::kCopy, part_, tier_, fc.src, err);
    }
  }
  return {};
}

base::Error movePlanRun::syncDirs() {
  for (const std::string& dir : dirs_) {
    if (base::Error err = syncDir(dir)) {
      cleanup();
      return base::Errorf(movemsg::kSync, part_, tier_, dir, err);
    }
  }
  return {};
}

void movePlanRun::cleanup() {
  for (const std::string& p : copied_) (void)base::RemoveFile(p);
  for (const storeObject& o : uploaded_) (void)o.store->Delete(ctx_, o.key);
  // With the lists emptied, a second cleanup does nothing.
  copied_.clear();
  uploaded_.clear();
}

}  // namespace orbelkv
