// Compaction asked for by a caller: a whole family (every level pushed down,
// then the bottom rewritten) or one key range.
#include "orbelkv/engine/compaction.h"

#include <thread>

#include "base/format.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/errors.h"

namespace orbelkv {

// ---- Manual compaction ----

namespace {

// Takes the smallest MinKey and the largest MaxKey over all tables, as level-0 tables may overlap
// in any order: [b, f] and [a, c] give [a, f]. The views point into the tables' records and are
// copied only at the end.
std::optional<keySpan> spanOfHandles(const sst::Comparator& cmp, const std::vector<tableHandle*>& ts) {
  if (ts.empty()) return std::nullopt;
  std::string_view lo = ts[0]->meta().MinKey, hi = ts[0]->meta().MaxKey;
  for (const tableHandle* t : ts) {
    if (cmp(t->meta().MinKey, lo) < 0) lo = t->meta().MinKey;
    if (cmp(t->meta().MaxKey, hi) > 0) hi = t->meta().MaxKey;
  }
  return keySpan{std::string(lo), std::string(hi)};
}

}  // namespace

base::Error ColumnFamilyEngine::runManualCompaction() {
  // Waits for the slot: a caller asked for this compaction and must not be
  // told it ran when another pass held the family.
  while (!tryTakeSlot(compacting_)) {
    if (compactionStopped()) return stoppedError();
    std::this_thread::sleep_for(kCompactRetryPause);
  }
  // Held over all phases below: the ordinary picks, the push down level by level, the bottom
  // rewrite and the blob collection. No background pass can come in between.
  slotRelease rel{compacting_};
  for (;;) {
    if (compactionStopped()) return stoppedError();
    RETURN_IF_ERROR(db_->poison_.Check());
    base::Error err;
    auto [did, busy] = runOneCompaction(&err);
    // Tested first, because a failed round also returns neither did nor busy and would otherwise
    // look like a finished backlog.
    if (err) return err;
    if (busy) {
      std::this_thread::sleep_for(kCompactRetryPause);
      continue;
    }
    if (!did) break;
  }
  // FIFO families are not merged downwards, so the level sweep and the bottom rewrite are left
  // out.
  if (opts_.CompactionStyle == CompactionFIFO) {
    if (compactionStopped()) return stoppedError();
    maybeBlobGC();
    return {};
  }
  std::vector<bool> skipped;
  for (;;) {
    if (compactionStopped()) return stoppedError();
    std::optional<size_t> level;
    {
      base::SharedLock lk(mu_);
      // Levels can be added between rounds; the resize keeps the marks already set and starts new
      // levels as not skipped.
      skipped.resize(levels_.size(), false);
      // Each round starts again at the top and takes the first level with something to move. The
      // last level has none below it and is left to rewriteBottomLevel: with 4 levels, only 0, 1
      // and 2 are tried.
      for (size_t i = 0; i + 1 < levels_.size(); ++i) {
        if (!skipped[i] && !compactableLevelLocked(i).empty()) {
          level = i;
          break;
        }
      }
    }
    if (!level) break;
    base::Error err;
    const levelDown r = compactLevelDown(*level, &err);
    if (r == levelDown::blocked) {
      // Without this mark the next round would pick the same blocked level again and never end.
      skipped[*level] = true;
    } else if (r == levelDown::stop) {
      if (err) return err;
      // A stop without an error means there were no inputs; it ends the sweep only, and the bottom
      // rewrite still runs.
      break;
    }
  }
  if (compactionStopped()) return stoppedError();
  RETURN_IF_ERROR(rewriteBottomLevel());
  if (compactionStopped()) return stoppedError();
  maybeBlobGC();
  return {};
}

ColumnFamilyEngine::levelDown ColumnFamilyEngine::compactLevelDown(size_t level, base::Error* err) {
  base::Result<spanGrant> g =
      ranges_.acquireBlockingFor(base::Background(), "manual level sweep", std::nullopt, std::nullopt);
  if (!g) {
    *err = g.error();
    return levelDown::stop;
  }
  // Done before the shared lock is taken and before anything is looked up in the target level.
  ensureLevel(level + 1);
  std::vector<tableRef> inputs;
  bool bottom = false;
  {
    base::SharedLock lk(mu_);
    std::vector<tableHandle*> ts = compactableLevelLocked(level);
    // All compactable tables of the target level join, so that the outputs cannot overlap one left
    // behind.
    for (tableHandle* t : compactableLevelLocked(level + 1)) ts.push_back(t);
    if (std::optional<keySpan> span = spanOfHandles(cmp_, ts)) {
      if (mountBlocksTargetLocked(level + 1, span->start, span->end)) return levelDown::blocked;
      bottom = bottomTreatmentLocked(level + 1, span->start, span->end);
      // The shared references keep the inputs alive once the lock is dropped for the merge.
      for (tableHandle* t : ts) inputs.push_back(tableRef::share(t));
    }
  }
  if (inputs.empty()) return levelDown::stop;
  *err = doCompaction(inputs, level + 1, bottom);
  return *err ? levelDown::stop : levelDown::done;
}

std::vector<std::vector<tableRef>> ColumnFamilyEngine::mountFreeRunsLocked(size_t level) const {
  std::vector<std::vector<tableRef>> runs;
  if (level >= levels_.size()) return runs;
  // Level-0 tables may overlap, so they cannot be split into separate runs by position; the
  // compactable ones form a single run.
  if (level == 0) {
    std::vector<tableRef> run;
    for (tableHandle* t : compactableLevelLocked(0)) run.push_back(tableRef::share(t));
    if (!run.empty()) runs.push_back(std::move(run));
    return runs;
  }
  // Deeper levels are split at each foreign mount, which is itself left out: tables A, B, M, C
  // with M foreign give the runs {A, B} and {C}. Merged as one, the outputs could span M's keys
  // and overlap it.
  std::vector<tableRef> run;
  for (const tableRef& t : levels_[level]) {
    if (foreignMountLocked(t.get())) {
      if (!run.empty()) runs.push_back(std::move(run));
      run.clear();
      continue;
    }
    run.push_back(t);
  }
  if (!run.empty()) runs.push_back(std::move(run));
  return runs;
}

base::Error ColumnFamilyEngine::rewriteBottomLevel() {
  base::Result<spanGrant> g =
      ranges_.acquireBlockingFor(base::Background(), "manual bottom rewrite", std::nullopt, std::nullopt);
  if (!g) return g.error();
  size_t level = 0;
  std::vector<std::pair<std::vector<tableRef>, bool>> runs;
  {
    base::SharedLock lk(mu_);
    bool found = false;
    // Searches upwards from the deepest level for the first one that holds tables; empty levels
    // below it do not count.
    for (size_t i = levels_.size(); i-- > 0;) {
      if (!levels_[i].empty()) {
        level = i;
        found = true;
        break;
      }
    }
    if (!found) return {};
    for (std::vector<tableRef>& run : mountFreeRunsLocked(level)) {
      std::optional<keySpan> span = spanOf(run);
      // Decided for each run by its own span, as a mount may affect one run and not another.
      const bool bottom = span ? bottomTreatmentLocked(level, span->start, span->end) : true;
      runs.emplace_back(std::move(run), bottom);
    }
  }
  // The runs share no tables, so installing one leaves the inputs of the next in place. On a stop
  // or an error the runs already done stay installed.
  for (const auto& [run, bottom] : runs) {
    if (compactionStopped()) return stoppedError();
    RETURN_IF_ERROR(doCompaction(run, level, bottom));
  }
  return {};
}

// ---- Range compaction ----

ColumnFamilyEngine::compactionPick ColumnFamilyEngine::pickRangeCompaction(keyBound lower, keyBound upper) {
  // Stays empty until the selection is complete, so each early return means "nothing to compact",
  // never a partial pick.
  compactionPick p;
  base::SharedLock lk(mu_);
  std::vector<std::vector<bool>> chosen(levels_.size());
  std::vector<tableHandle*> sel;
  size_t target = 0;
  for (size_t i = 0; i < levels_.size(); ++i) {
    chosen[i].assign(levels_[i].size(), false);
    for (size_t j = 0; j < levels_[i].size(); ++j) {
      tableHandle* t = levels_[i][j].get();
      if (!inRange(t->meta(), lower, upper)) continue;
      if (foreignMountLocked(t)) return p;
      chosen[i][j] = true;
      sel.push_back(t);
      // Levels are visited from the top, so this ends as the deepest level holding a table in the
      // range.
      target = i;
    }
  }
  // A single table has nothing to merge with and is left alone.
  if (sel.size() < 2) return p;
  // Tables of the levels down to the target that overlap the merged span
  // join until it stops growing: otherwise the target level could end up
  // with overlapping tables, or an older version above it could outlive the
  // tombstone that shadowed it.
  std::optional<keySpan> span = spanOfHandles(cmp_, sel);
  // Repeats because a table found late can widen the span over one passed earlier. With [c, f] in
  // level 1 and [e, h] in level 2 chosen, the first pass adds [b, d] from level 2; only the second
  // finds that [a, b] in level 1 now overlaps, and the third adds nothing.
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i <= target; ++i) {
      for (size_t j = 0; j < levels_[i].size(); ++j) {
        tableHandle* t = levels_[i][j].get();
        if (chosen[i][j] || !rangeOverlaps(span->start, span->end, t->meta())) continue;
        // A foreign mount inside the grown span gives up the whole pick: leaving it out would
        // break the closure that the loop builds.
        if (foreignMountLocked(t)) return p;
        chosen[i][j] = true;
        sel.push_back(t);
        if (cmp_(t->meta().MinKey, span->start) < 0) span->start = t->meta().MinKey;
        if (cmp_(t->meta().MaxKey, span->end) > 0) span->end = t->meta().MaxKey;
        grew = true;
      }
    }
  }
  for (tableHandle* t : sel) p.inputs.push_back(tableRef::share(t));
  p.target = target;
  return p;
}

base::Error ColumnFamilyEngine::compactRange(keyBound lower, keyBound upper) {
  while (!tryTakeSlot(compacting_)) {
    if (db_->isClosing() || retiring_.load(std::memory_order_acquire)) return ErrClosed;
    std::this_thread::sleep_for(kCompactRetryPause);
  }
  slotRelease rel{compacting_};
  ASSIGN_OR_RETURN(spanGrant g, ranges_.acquireBlockingFor(base::Background(), "compact range", std::nullopt,
                                                           std::nullopt));
  compactionPick p = pickRangeCompaction(lower, upper);
  // Fewer than two tables or a mount in the way counts as success, not as an error.
  if (p.inputs.empty()) return {};
  ensureLevel(p.target);
  bool bottom = true;
  if (std::optional<keySpan> span = spanOf(p.inputs)) {
    base::SharedLock lk(mu_);
    // Bottom treatment only when nothing deeper holds keys of the span.
    for (size_t i = p.target + 1; i < levels_.size() && bottom; ++i) {
      for (const tableRef& t : levels_[i]) {
        if (rangeOverlaps(span->start, span->end, t->meta())) {
          bottom = false;
          break;
        }
      }
    }
    // Mounts are asked about separately, because the loop above looks only at the levels below the
    // target.
    if (bottom && mountShadowsSpanLocked(p.target, span->start, span->end)) bottom = false;
  }
  return doCompaction(p.inputs, p.target, bottom);
}

// ---- The database's entry points ----

base::Error DBEngine::Compact(ColumnFamily* face) {
  ColumnFamilyEngine* cf = engineOf(face);
  if (readOnly()) return ErrReadOnly;
  if (cf == nullptr) return base::Errorf("%w: nil column family", ErrInvalidArguments);
  return cf->runManualCompaction();
}

base::Error DBEngine::CompactRange(ColumnFamily* face, keyBound lower, keyBound upper) {
  // Tested before the family, so on a read-only database even a null family yields ErrReadOnly.
  if (readOnly()) return ErrReadOnly;
  if (face == nullptr) return base::Errorf("%w: nil column family", ErrInvalidArguments);
  return engineOf(face)->compactRange(lower, upper);
}

}  // namespace orbelkv
