// Moving a part onto another tier, explicitly (MovePartToTier) or by age
// (the part mover, run by the compaction workers): copy or upload the
// part's files, switch the family's tables to the new locations in one
// edit, then let the old files go.
#include <algorithm>
#include <shared_mutex>

#include "base/format.h"
#include "orbelkv/internal/deletions.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/levelset.h"
#include "orbelkv/engine/partcollect.h"
#include "orbelkv/engine/parts_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/part_files.h"
#include "orbelkv/internal/part_messages.h"
#include "orbelkv/internal/part_mover.h"

namespace orbelkv {

// Both ways in end in relocatePartObserved, which reads the part's tables, refuses what it cannot
// move, copies the files, syncs their directories and only then swaps the table handles in one
// edit. New files are durable before the edit names them, and old ones go only after it, so a stop
// at any step leaves a complete set of files in use. A grant over the part's key range is held
// from before the deciding read of its tables until the return. RunPartMover makes one pass over
// the families' parts, and maybeRunPartMover offers that pass to the interval scheduler.
base::Error partOps::MovePartToTier(DBEngine& db, ColumnFamily* cf, std::string_view part, std::string_view tier) {
  return relocatePartObserved(db, cf == nullptr ? nullptr : engineOf(cf), part, tier, nullptr);
}

// The observer is called with 0 after the copies, 1 after the directory syncs, 2 after the edit
// and 3 once the old files are let go. An error from 0 or 1 stops the move; from 2 or 3 it is
// ignored, because the switch has already been made.
base::Error partOps::relocatePartObserved(DBEngine& db, ColumnFamilyEngine* cfp, std::string_view part,
                                          std::string_view tier, const std::function<base::Error(int)>& observer) {
  RETURN_IF_ERROR(db.checkPartMutation(cfp));
  if (part.empty()) return base::Errorf(movemsg::kDefaultPartition, ErrInvalidArguments);
  ColumnFamilyEngine& cf = *cfp;
  const TierDef* target = db.tiers_->lookup(tier);
  if (target == nullptr) return base::Errorf(movemsg::kUnknownTier, ErrInvalidArguments, tier, kDefaultTierAlias);
  if (target->Shared && db.instanceNonce_ == 0) return base::Errorf(movemsg::kNoNonce, ErrInvalidArguments, tier);
  // Declared outside the block so that the grant lasts to the end of the function.
  spanGrant span;
  {
    // This first read only finds the key range to lock. The tables may change while the grant is
    // awaited, so they are read again below.
    std::vector<tableRef> first = cf.partTables(part);
    if (first.empty()) return errNoSuchPart(cf.cfName(), part);
    auto s = spanOfTables(cf.cmp_, first);
    const std::string start(s->first), end(s->second);
    ASSIGN_OR_RETURN(span, cf.ranges_.acquireBlockingFor(
                               base::Background(), "part move", start.empty() ? std::nullopt : keyBound(start),
                               end.empty() ? std::nullopt : keyBound(end)));
  }
  // Read under the span: a rename holds the whole key space while it moves
  // the family's directory.
  const std::string name = cf.cfName();
  const std::string dir = cf.cfDir();
  std::vector<tableRef> tables = cf.partTables(part);
  if (tables.empty()) return errNoSuchPart(name, part);

  std::vector<tableRef> toMove;
  int pinned = 0;
  std::string pinnedTier;
  // Tables already on the target are skipped, and those on a shared location or with an object
  // name stay pinned. With one table on the target, one pinned and one local, the move is refused,
  // naming 1 pinned and 1 movable.
  for (const tableRef& t : tables) {
    const manifest::SSTMeta& m = t->meta();
    if (m.Tier == tier) continue;
    if (isSharedLocation(tierLocationFor(*db.tiers_, dir, name, m)) || !m.Object.empty()) {
      if (pinned++ == 0) pinnedTier = m.Tier;
      continue;
    }
    toMove.push_back(t);
  }
  if (toMove.empty()) return {};
  if (pinned > 0) return base::Errorf(movemsg::kMixed, ErrInvalidArguments, part, pinned, pinnedTier, toMove.size());
  // Checked for the whole part before anything is copied. Past this loop no source lies in a
  // store, so the plan can give sources as plain paths.
  for (const tableRef& t : toMove) {
    const manifest::SSTMeta& m = t->meta();
    if (tierLocationFor(*db.tiers_, dir, name, m).Store) {
      return base::Errorf(movemsg::kOffStoreTier, ErrInvalidArguments, m.ID, part, m.Tier);
    }
    if (!m.BlobBytes.empty() && target->Store) {
      return base::Errorf(movemsg::kBlobsToStore, ErrInvalidArguments, m.ID, part, m.BlobBytes.size());
    }
  }
  RETURN_IF_ERROR(cf.checkBlobsExclusive(toMove));

  // The plan: each table file, then its blob files, to the target tier.
  std::vector<manifest::SSTMeta> moved;
  std::vector<fileCopy> plan;
  // Indexed like toMove and moved; the paths are kept here because toMove is cleared before they
  // are used.
  std::vector<std::vector<std::string>> oldBlobPaths(toMove.size());
  for (size_t i = 0; i < toMove.size(); ++i) {
    const tableRef& t = toMove[i];
    const manifest::SSTMeta& m = t->meta();
    manifest::SSTMeta nm = m;
    nm.Tier = std::string(tier);
    // The nonce is part of the name because table ids are drawn per store and can repeat under one
    // shared root.
    nm.Object = target->Shared ? sharedObjectStem(name, db.instanceNonce_, m.ID) : std::string();
    plan.push_back({tierPathFor(*db.tiers_, dir, name, m), tierLocationFor(*db.tiers_, dir, name, nm)});
    for (uint64_t id : sortedBlobIDs(m.BlobBytes)) {
      const std::string old = tierBlobLocationFor(*db.tiers_, dir, name, m.Tier, m.Object, id).Path;
      plan.push_back({old, tierBlobLocationFor(*db.tiers_, dir, name, nm.Tier, nm.Object, id)});
      oldBlobPaths[i].push_back(old);
    }
    moved.push_back(std::move(nm));
  }
  movePlanRun run(db.objectCtx_, std::string(part), std::string(tier));
  RETURN_IF_ERROR(run.carryOut(plan));
  if (observer) RETURN_IF_ERROR(observer(0));
  // Without this, a crash could keep the edit but lose the directory entries of the files it
  // names.
  RETURN_IF_ERROR(run.syncDirs());
  if (observer) RETURN_IF_ERROR(observer(1));

  // The switch: the same ids at the same levels, now on the target tier.
  tableEdit e;
  e.what = "part move";
  e.offerCompaction = false;
  std::vector<size_t> replaced;
  {
    base::SharedLock lk(cf.mu_);
    // Only handles still in the levels are switched, compared by pointer. If table 1 of 0, 1 and 2
    // has gone, replaced is {0, 2}.
    for (size_t i = 0; i < toMove.size(); ++i) {
      bool live = false;
      for (const std::vector<tableRef>& level : cf.levels_) {
        for (const tableRef& t : level) live = live || t.get() == toMove[i].get();
      }
      if (!live) continue;
      replaced.push_back(i);
      e.remove(toMove[i].get());
      e.added.push_back(newTableHandle(cf.tables_, moved[i], nullptr));
    }
  }
  if (e.removed.empty()) return {};
  RETURN_IF_ERROR(cf.applyEdit(std::move(e)));
  if (observer) (void)observer(2);
  // The old handles' readers go; their files go with their last reference,
  // and their blob files (now also on the target tier) here.
  for (size_t i : replaced) toMove[i]->evictReader();
  // Both vectors hold references to the old handles, which would otherwise keep the files until
  // the return.
  tables.clear();
  toMove.clear();
  for (size_t i : replaced) {
    for (const std::string& p : oldBlobPaths[i]) db.dels_->removeFileDeferred(p);
  }
  if (observer) (void)observer(3);
  return {};
}

std::pair<int, base::Error> partOps::RunPartMover(DBEngine& db) {
  if (db.readOnly()) return {0, {}};
  if (base::Error err = db.poison_.Check()) return {0, err};
  const std::vector<std::shared_ptr<ColumnFamilyEngine>> cfs = db.liveColumnFamilies();
  // Read once, so the whole pass judges age against the same instant.
  const int64_t now = db.wallNanos();
  int moved = 0;
  for (const std::shared_ptr<ColumnFamilyEngine>& cf : cfs) {
    std::vector<TierRule> rules;
    {
      // Copied so that the lock is not held during the moves, which take it themselves.
      base::SharedLock lk(cf->mu_);
      rules = cf->opts_.TierRules;
    }
    if (rules.empty()) continue;
    for (const partState& p : cf->aggregateParts()) {
      const TierRule* rule = matchTierRule(rules, p.minKey);
      // Age must exceed MinAge: with 1h, a part exactly 1h old stays and one a nanosecond older
      // goes. A part without a matching rule has to stop here, as rule is dereferenced below.
      if (!partMoveDue(rule, p.tier, p.maxEntryTime, now)) continue;
      if (db.isClosing() || db.compactCancel_.load(std::memory_order_acquire)) return {moved, {}};
      base::Error err = relocatePartObserved(db, cf.get(), p.name, rule->Tier, nullptr);
      if (!err) {
        db.partMover_.partMoverMoved.fetch_add(1, std::memory_order_relaxed);
        ++moved;
        continue;
      }
      // The part vanished after it was listed, which is no error. A refusal is counted and the
      // pass goes on; other failures end it.
      if (base::Is(err, ErrNotFound)) continue;
      db.partMover_.partMoverErrors.fetch_add(1, std::memory_order_relaxed);
      if (base::Is(err, ErrInvalidArguments)) continue;
      // The parts moved before the failure stay moved: say so.
      return {moved, err};
    }
  }
  return {moved, {}};
}

void partOps::maybeRunPartMover(DBEngine& db) {
  const bool runnable = !db.readOnly() && !db.isClosing() && !db.compactCancel_.load(std::memory_order_acquire);
  // The qualified name reaches the free function; unqualified, it would find this member. The
  // pass's result is dropped, but failed moves still show in partMoverErrors.
  orbelkv::maybeRunPartMover(db.partMover_, db.opts_.PartMoverInterval, runnable, db.wallNanos(),
                             [&db] { (void)RunPartMover(db); });
}

}  // namespace orbelkv
