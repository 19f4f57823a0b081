#include "orbelkv/engine/levelset.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/sst/blob.h"

namespace orbelkv {

namespace {

using levelList = std::vector<std::vector<tableRef>>;

// Every table of the levels with its level index.
std::vector<std::pair<const tableHandle*, size_t>> tablesOf(const levelList& levels) {
  std::vector<std::pair<const tableHandle*, size_t>> out;
  for (size_t level = 0; level < levels.size(); ++level) {
    for (const tableRef& t : levels[level]) out.emplace_back(t.get(), level);
  }
  return out;
}

// The safety net of the one door: a table that was in the levels before a
// change is in them after it, or is one the change may remove.
void assertOnlyAllowedLeft(const std::vector<std::pair<const tableHandle*, size_t>>& before, const levelList& after,
                           const std::unordered_set<const tableHandle*>& allowed, const std::string& what) {
  std::unordered_set<const tableHandle*> kept;
  for (const auto& level : after) {
    for (const tableRef& t : level) kept.insert(t.get());
  }
  for (const auto& [t, level] : before) {
    if (kept.contains(t) || allowed.contains(t)) continue;
    base::Panic(base::Sprintf(
        "orbelkv: %s dropped table %d (level %d), which was not one of its inputs — that is committed data "
        "becoming unreachable",
        what, t->meta().ID, static_cast<int64_t>(level)));
  }
}

}  // namespace

splicedEdit ColumnFamilyEngine::spliceLocked(tableEdit& e) {
  splicedEdit done;
  done.what = e.what;
  const auto before = e.removed.empty() ? std::vector<std::pair<const tableHandle*, size_t>>{} : tablesOf(levels_);
  std::set<size_t> touched;
  for (uint64_t id : e.removed) {
    bool found = false;
    for (size_t level = 0; level < levels_.size() && !found; ++level) {
      std::vector<tableRef>& l = levels_[level];
      auto it = std::find_if(l.begin(), l.end(), [id](const tableRef& t) { return t->meta().ID == id; });
      if (it == l.end()) continue;
      done.removed.emplace_back(level, std::move(*it));
      l.erase(it);
      found = true;
    }
    if (!found) base::Panic(base::Sprintf("orbelkv: table edit removes table %d, which cf %s does not hold", id, cfName()));
  }
  for (tableRef& t : e.added) {
    const size_t level = static_cast<size_t>(t->meta().Level);
    if (levels_.size() <= level) levels_.resize(level + 1);
    done.added.push_back(t.get());
    levels_[level].push_back(std::move(t));
    touched.insert(level);
  }
  e.added.clear();
  for (size_t level : touched) sortLevel(level);
  if (!e.removed.empty()) {
    const std::unordered_set<const tableHandle*> allowed(e.mayRemove.begin(), e.mayRemove.end());
    assertOnlyAllowedLeft(before, levels_, allowed, e.what + " install");
  }
  for (const std::shared_ptr<immMemtable>& imm : e.flushed) {
    auto pos = std::find(imm_.begin(), imm_.end(), imm);
    if (pos != imm_.end()) imm_.erase(pos);
  }
  done.flushed = !e.flushed.empty();
  done.compactionRound = e.compactionRound;
  if (done.compactionRound) {
    noteCompactionRoundLocked();
  } else {
    refreshCompactionDebtLocked();
  }
  rebuildViewLocked();
  flushCond_.notify_all();
  return done;
}

void ColumnFamilyEngine::rollbackLocked(splicedEdit& done) {
  std::set<size_t> touched;
  // A flushed memtable's table holds the only copy in memory of its entries.
  if (done.flushed) done.added.clear();
  const auto before = tablesOf(levels_);
  const std::unordered_set<const tableHandle*> own(done.added.begin(), done.added.end());
  for (tableHandle* h : done.added) {
    const size_t level = static_cast<size_t>(h->meta().Level);
    std::vector<tableRef>& l = levels_[level];
    auto it = std::find_if(l.begin(), l.end(), [h](const tableRef& t) { return t.get() == h; });
    if (it == l.end()) continue;
    // Kept until the family closes, so that its file stays: the manifest
    // on disk may list it after all.
    rolledBack_.push_back(std::move(*it));
    l.erase(it);
  }
  for (auto& [level, t] : done.removed) {
    levels_[level].push_back(std::move(t));
    touched.insert(level);
  }
  for (size_t level : touched) sortLevel(level);
  assertOnlyAllowedLeft(before, levels_, own, done.what + " rollback");
  if (done.compactionRound) {
    noteCompactionRoundLocked();
  } else {
    refreshCompactionDebtLocked();
  }
  rebuildViewLocked();
  flushCond_.notify_all();
}

void ColumnFamilyEngine::discardRefused(tableEdit& e) {
  std::vector<std::string> paths;
  for (const tableRef& t : e.added) {
    if (t->meta().Tier.empty() && t->meta().Object.empty()) paths.push_back(klogPath(t->meta().ID));
  }
  for (const mirrorUpload& u : e.mirror) {
    for (uint64_t id : u.blobIDs) paths.push_back(sst::BlobPath(cfDir(), id));
  }
  // The handles' last release deletes too unless the family's tables are
  // closed already; the files were never in any manifest either way.
  e.added.clear();
  for (const std::string& p : paths) (void)base::RemoveFile(p);
}

base::Error ColumnFamilyEngine::applyEdit(tableEdit e) {
  // Announced before the splice: from then on any manifest written (by
  // this thread or another) may name the new files, and its upload must
  // wait for theirs.
  objectMirror::inFlight uploads;
  if (!e.mirror.empty()) uploads = db_->mirror_->announceUploads();
  splicedEdit done;
  {
    // Close seals the manifest under the database lock: a splice made
    // before is in its last manifest, none is made after.
    base::SharedLock dl(db_->mu_);
    if (db_->manifestSealed_) {
      dl.unlock();
      discardRefused(e);
      return ErrClosed;
    }
    base::UniqueLock lk(mu_);
    done = spliceLocked(e);
  }
  // Outside the lock: the last reference may be this one, and unmapping a
  // memtable takes a while. A reader's view may still hold it.
  e.flushed.clear();
  if (e.maxSeq > 0) db_->seqs_.observeSeq(e.maxSeq);
  if (seams_.beforeManifest) seams_.beforeManifest();
  base::Error err;
  if (e.syncLogFirst) err = syncLog();
  if (!err) err = db_->persistManifest();
  if (err) {
    // A failed log or manifest write has tripped the latch; the view goes
    // back to what the durable state may be.
    db_->poison_.Set(err);
    base::UniqueLock lk(mu_);
    rollbackLocked(done);
    return err;
  }
  // Durable: the after-work. A log is deleted only after its close.
  for (const std::shared_ptr<logClose>& c : e.logCloses) c->wait();
  for (const std::string& p : e.logsToRemove) (void)base::RemoveFile(p);
  if (!e.mirror.empty() || !e.mirrorDeletes.empty()) {
    const std::string name = cfName();
    bool uploaded = true;
    for (const mirrorUpload& u : e.mirror) {
      if (db_->mirror_->objUploadSSTable(name, u.path, u.blobIDs, u.meta)) uploaded = false;
    }
    uploads.finish();
    // The removed tables' objects go once a mirrored manifest no longer
    // lists them (after this upload or, when it fails, a later one).
    for (const manifest::SSTMeta& m : e.mirrorDeletes) db_->mirror_->objReleaseSSTable(name, m.ID);
    // A manifest that lists a table the store lacks would be worse than an
    // older one: after a failed upload it waits for the next change.
    if (uploaded) (void)db_->mirror_->objUploadManifest();
  }
  if (e.offerCompaction && !db_->isClosing()) db_->offerCompaction(self());
  // The removed tables' references go here; the last release anywhere
  // deletes their files through deferred deletion.
  return {};
}

}  // namespace orbelkv
