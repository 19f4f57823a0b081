// Picking a compaction: the level queries it rests on (sizes, targets,
// overlaps, mounted tables in the way) and the choice of inputs and target
// level, with the key-range projection that range costs use.
#include "orbelkv/engine/compaction.h"

#include <algorithm>
#include <limits>

#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/unified.h"

namespace orbelkv {

// ---- Helpers ----

namespace {

// Packs the first eight bytes with the earliest byte highest, so integer order follows bytewise
// order. A shorter key is padded with zero bytes: "a" gives 0x6100000000000000. Keys that differ
// only after the eighth byte give the same number.
uint64_t leadingUint(std::string_view k) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    v <<= 8;
    if (i < k.size()) v |= static_cast<unsigned char>(k[i]);
  }
  return v;
}

}  // namespace

// Places k between lo and hi by bytewise order, without the family's comparator, so the result is
// an estimate. The two guards also keep the unsigned subtractions from wrapping. From "a" to "c",
// the key "b" gives 0.5; when lo and hi share their first eight bytes the result is 0.
double keyToFraction(std::string_view lo, std::string_view hi, std::string_view k) {
  const uint64_t l = leadingUint(lo), h = leadingUint(hi), x = leadingUint(k);
  if (h <= l || x <= l) return 0;
  if (x >= h) return 1;
  return static_cast<double>(x - l) / static_cast<double>(h - l);
}

// A missing bound reaches to that end of the table. For a table from "a" to "e", the bounds "b"
// and "d" give 0.75 - 0.25 = 0.5. The clamp turns reversed bounds into 0.
double overlapFraction(std::string_view min, std::string_view max, keyBound lower, keyBound upper) {
  const double a = lower ? keyToFraction(min, max, *lower) : 0;
  const double b = upper ? keyToFraction(min, max, *upper) : 1;
  return std::clamp(b - a, 0.0, 1.0);
}

// ---- Level queries ----

bool ColumnFamilyEngine::foreignMountLocked(const tableHandle* t) const {
  return isForeignMount(t->meta(), db_->instanceNonce_);
}

// The pointers are borrowed, so a caller must take references before it lets go of mu_. A level
// beyond the last one yields an empty list, which lets pickCompaction ask about a target level
// that does not exist yet.
std::vector<tableHandle*> ColumnFamilyEngine::compactableLevelLocked(size_t level) const {
  std::vector<tableHandle*> out;
  if (level >= levels_.size()) return out;
  out.reserve(levels_[level].size());
  for (const tableRef& t : levels_[level]) {
    if (!foreignMountLocked(t.get())) out.push_back(t.get());
  }
  return out;
}

// Unlike the other queries this one does not check the level, so the caller must pass an existing
// index. Foreign mounts are left out, as they are from the tables a compaction may take.
int64_t ColumnFamilyEngine::levelBytes(size_t level) const {
  int64_t n = 0;
  for (const tableRef& t : levels_[level]) {
    if (!foreignMountLocked(t.get())) n += t->meta().KlogSize + t->meta().VlogSize;
  }
  return n;
}

// Levels 0 and 1 both get L1BaseBytes, and each deeper level multiplies by the ratio: with a base
// of 64 MiB and a ratio of 10, level 3 gets 6400 MiB.
int64_t ColumnFamilyEngine::levelCapacity(size_t level) const {
  int64_t c = opts_.L1BaseBytes;
  for (size_t i = 1; i < level; ++i) {
    // Saturate: a deep level's target exceeds any real size.
    if (c > std::numeric_limits<int64_t>::max() / std::max<int64_t>(opts_.LevelSizeRatio, 1)) {
      return std::numeric_limits<int64_t>::max();
    }
    c *= opts_.LevelSizeRatio;
  }
  return c;
}

// Takes n neighbouring tables counted from the back of l0, where the oldest stand, after skipping
// the s oldest. Of five tables, n=4 and s=0 take indexes 1 to 4. Out-of-range counts are pulled
// into range, but l0 must not be empty, since out[0] is read.
std::vector<tableHandle*> ColumnFamilyEngine::pickL0Sweep(const std::vector<tableHandle*>& l0, int64_t n, int64_t s,
                                                    keySpan* span) const {
  const int64_t len = static_cast<int64_t>(l0.size());
  if (n <= 0) n = 1;
  if (n > len) n = len;
  if (s < 0) s = 0;
  if (s > len - n) s = len - n;
  std::vector<tableHandle*> out(l0.begin() + (len - s - n), l0.begin() + (len - s));
  std::string_view lo = out[0]->meta().MinKey, hi = out[0]->meta().MaxKey;
  for (const tableHandle* t : out) {
    if (cmp_(t->meta().MinKey, lo) < 0) lo = t->meta().MinKey;
    if (cmp_(t->meta().MaxKey, hi) > 0) hi = t->meta().MaxKey;
  }
  // lo and hi are views into the tables' metadata; the span gets its own copies and so does not
  // depend on the tables.
  span->start.assign(lo);
  span->end.assign(hi);
  return out;
}

// Both ranges include their ends, so tables that merely share a boundary key overlap and must be
// merged together.
bool ColumnFamilyEngine::rangeOverlaps(std::string_view start, std::string_view end,
                                 const manifest::SSTMeta& t) const {
  return cmp_(start, t.MaxKey) <= 0 && cmp_(t.MinKey, end) <= 0;
}

bool ColumnFamilyEngine::inRange(const manifest::SSTMeta& t, keyBound lower, keyBound upper) const {
  if (lower && cmp_(t.MaxKey, *lower) < 0) return false;
  if (upper && cmp_(t.MinKey, *upper) > 0) return false;
  return true;
}

bool ColumnFamilyEngine::mountBlocksTargetLocked(size_t level, std::string_view start, std::string_view end) const {
  if (level >= levels_.size()) return false;
  for (const tableRef& t : levels_[level]) {
    if (foreignMountLocked(t.get()) && rangeOverlaps(start, end, t->meta())) return true;
  }
  return false;
}

// Looks from level 0 down to the given level itself; bottomTreatmentLocked covers the deeper ones
// by requiring them to be empty.
bool ColumnFamilyEngine::mountShadowsSpanLocked(size_t level, std::string_view start, std::string_view end) const {
  for (size_t i = 0; i <= level && i < levels_.size(); ++i) {
    if (mountBlocksTargetLocked(i, start, end)) return true;
  }
  return false;
}

// Any table in a deeper level rules this out, even one outside the span. A mounted table over the
// span does too: it takes no part in merges and may still hold versions that a deletion hides.
bool ColumnFamilyEngine::bottomTreatmentLocked(size_t level, std::string_view start, std::string_view end) const {
  for (size_t i = level + 1; i < levels_.size(); ++i) {
    if (!levels_[i].empty()) return false;
  }
  return !mountShadowsSpanLocked(level, start, end);
}

// Gives a lower bound on the sequences held outside the inputs, or UINT64_MAX when there are none.
// Memtables and ingestions count whatever their keys, which can only make the bound lower and the
// caller more cautious. Levels below through are not examined, so the caller must know they are
// empty.
uint64_t ColumnFamilyEngine::olderVersionBoundLocked(size_t through, std::string_view start, std::string_view end,
                                                     std::span<const tableHandle* const> inputs) const {
  uint64_t bound = UINT64_MAX;
  if (mem_) bound = std::min(bound, mem_->MinSeq());
  for (const auto& imm : imm_) bound = std::min(bound, imm->mem->MinSeq());
  for (uint64_t s : openIngestions_) bound = std::min(bound, s);
  // The shared memtables of the unified layout hold the family's unflushed
  // versions (taken as a whole: cheaper than finding the family's slice).
  if (unifiedStore* u = db_->unified()) bound = std::min(bound, u->minSeq());
  for (size_t i = 0; i <= through && i < levels_.size(); ++i) {
    for (const tableRef& t : levels_[i]) {
      // Versions inside the inputs meet the deletion in the same merge, so they do not hold it
      // back.
      if (std::find(inputs.begin(), inputs.end(), t.get()) != inputs.end()) continue;
      if (rangeOverlaps(start, end, t->meta())) bound = std::min(bound, t->minSeq());
    }
  }
  return bound;
}

// Picks the first table that starts after the end of the previous pick, and wraps to the first
// table when there is none; this relies on the level being sorted by key. The cursor moves even if
// the caller then turns the table down, so a blocked table does not hold up the rest of the level.
tableHandle* ColumnFamilyEngine::pickBySweepCursor(size_t level) {
  const std::vector<tableHandle*> c = compactableLevelLocked(level);
  if (c.empty()) return nullptr;
  auto cursors = compactCursor_.lock();
  tableHandle* pick = c[0];
  if (auto it = cursors->find(level); it != cursors->end()) {
    for (tableHandle* t : c) {
      if (cmp_(t->meta().MinKey, it->second) > 0) {
        pick = t;
        break;
      }
    }
  }
  (*cursors)[level] = pick->meta().MaxKey;
  return pick;
}

// Takes mu_ exclusively, so it must not be called with mu_ held. Levels are added but not removed
// here.
void ColumnFamilyEngine::ensureLevel(size_t level) {
  base::UniqueLock lk(mu_);
  if (levels_.size() > level) return;
  levels_.resize(level + 1);
  rebuildViewLocked();
}

std::optional<keySpan> ColumnFamilyEngine::spanOf(std::span<const tableRef> tables) const {
  std::optional<std::pair<std::string_view, std::string_view>> s = spanOfTables(cmp_, tables);
  if (!s) return std::nullopt;
  return keySpan{std::string(s->first), std::string(s->second)};
}

// Tries three triggers in order: the level 0 table count, a level over its capacity, and a table's
// share of tombstones. Empty inputs mean there is nothing to do. The inputs are shared references
// taken under the lock, so they outlive it.
ColumnFamilyEngine::compactionPick ColumnFamilyEngine::pickCompaction() {
  base::SharedLock lk(mu_);
  compactionPick p;
  // The inputs: the given tables, then every compactable table of the
  // next level overlapping their span.
  auto withNextLevel = [&](const std::vector<tableHandle*>& first, size_t next, const keySpan& span) {
    mu_.AssertReaderHeld();
    for (tableHandle* t : first) p.inputs.push_back(tableRef::share(t));
    for (tableHandle* t : compactableLevelLocked(next)) {
      if (rangeOverlaps(span.start, span.end, t->meta())) p.inputs.push_back(tableRef::share(t));
    }
    p.target = next;
  };

  const std::vector<tableHandle*> l0 = compactableLevelLocked(0);
  const int64_t trigger = opts_.L1FileCountTrigger;
  if (!l0.empty() && static_cast<int64_t>(l0.size()) >= trigger) {
    // With five tables and a trigger of 4, the four oldest go down and the newest stays. A trigger
    // of 0 or less still takes one table.
    const int64_t k = std::clamp<int64_t>(trigger, 1, static_cast<int64_t>(l0.size()));
    keySpan span;
    std::vector<tableHandle*> sweep = pickL0Sweep(l0, k, 0, &span);
    if (!mountBlocksTargetLocked(1, span.start, span.end)) {
      withNextLevel(sweep, 1, span);
      return p;
    }
    // When a mount in level 1 blocks the oldest k tables, the newer ones are merged within level 0
    // instead. With six tables and a trigger of 4 that is the two newest. Fewer than two would not
    // reduce the count, so the later triggers get their turn.
    const int64_t restN = static_cast<int64_t>(l0.size()) - k;
    if (restN >= 2) {
      keySpan restSpan;
      for (tableHandle* t : pickL0Sweep(l0, restN, k, &restSpan)) p.inputs.push_back(tableRef::share(t));
      p.target = 0;
      p.intraL0 = true;
      return p;
    }
  }

  for (size_t i = 1; i < levels_.size(); ++i) {
    if (compactableLevelLocked(i).empty() || levelBytes(i) <= levelCapacity(i)) continue;
    tableHandle* t = pickBySweepCursor(i);
    if (t == nullptr) continue;
    const keySpan span{t->meta().MinKey, t->meta().MaxKey};
    if (mountBlocksTargetLocked(i + 1, span.start, span.end)) continue;
    withNextLevel({t}, i + 1, span);
    return p;
  }

  const double threshold = opts_.TombstoneCompactionThreshold;
  if (threshold > 0) {
    const uint64_t floor = db_->snaps_.oldestSnapshot();
    for (size_t j = 1; j < levels_.size(); ++j) {
      // Emptiness is judged on whole levels, mounted tables included, not on the span of the table
      // under test.
      bool deepest = true;
      for (size_t d = j + 1; d < levels_.size() && deepest; ++d) deepest = levels_[d].empty();
      for (tableHandle* t : compactableLevelLocked(j)) {
        const manifest::SSTMeta& m = t->meta();
        // Without this an empty table would be picked, because 0 < 0 * threshold is false.
        if (m.NumEntries == 0) continue;
        // In the deepest level a rewrite drops only tombstones at or below
        // the oldest snapshot and below any older version held elsewhere; a
        // table holding others would move down a level on every pass
        // without end.
        if (deepest && m.MaxSeq > floor) continue;
        const tableHandle* self[] = {t};
        if (deepest && m.MaxSeq >= olderVersionBoundLocked(j, m.MinKey, m.MaxKey, self)) continue;
        if (static_cast<double>(m.NumTombstones) < static_cast<double>(m.NumEntries) * threshold) continue;
        if (mountBlocksTargetLocked(j + 1, m.MinKey, m.MaxKey)) continue;
        withNextLevel({t}, j + 1, keySpan{m.MinKey, m.MaxKey});
        return p;
      }
    }
  }
  return p;
}

}  // namespace orbelkv
