#include "orbelkv/engine/compaction.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/unified.h"
#include "orbelkv/engine/flush.h"
#include "orbelkv/engine/levelset.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/sst/reader.h"
#include "orbelkv/internal/sst/writer.h"
#include "orbelkv/partitions.h"
#include "orbelkv/internal/tiers.h"

namespace orbelkv {

namespace {

using namespace std::chrono_literals;

constexpr auto kDrainSlotWait = 30s;
constexpr auto kQuiesceBound = 10s;
constexpr auto kRetryPause = 1ms;

// Takes the family's compacting slot without waiting.
bool tryTakeSlot(std::atomic<bool>& slot) {
  bool expected = false;
  return slot.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

// Gives the slot back on every exit.
struct slotRelease {
  std::atomic<bool>& slot;
  ~slotRelease() { slot.store(false, std::memory_order_release); }
};

void removeOutputs(const std::string& dir, const std::vector<compactOutput>& outs) {
  for (const compactOutput& o : outs) {
    (void)base::RemoveFile(filename::TableFilePath(dir, o.meta.ID));
    for (const sst::BlobFileMeta& b : o.blobs) (void)base::RemoveFile(sst::BlobPath(dir, b.ID));
  }
}

}  // namespace

// ---- The merge heap ----

base::Result<compactHeap> compactHeap::New(std::vector<sst::Iterator*> iters, sst::Comparator cmp) {
  std::vector<sst::Iterator*> valid;
  valid.reserve(iters.size());
  for (sst::Iterator* it : iters) {
    if (it->Err()) return base::Err(publicReadError(it->Err()));
    if (it->Valid()) valid.push_back(it);
  }
  compactHeap h(std::move(valid), std::move(cmp));
  for (size_t i = h.iters_.size() / 2; i-- > 0;) h.siftDown(i);
  return h;
}

bool compactHeap::less(size_t i, size_t j) const {
  const int c = cmp_(iters_[i]->UserKey(), iters_[j]->UserKey());
  if (c != 0) return c < 0;
  return iters_[i]->Seq() > iters_[j]->Seq();
}

void compactHeap::siftDown(size_t i) {
  const size_t n = iters_.size();
  for (;;) {
    size_t s = i;
    const size_t l = 2 * i + 1, r = 2 * i + 2;
    if (l < n && less(l, s)) s = l;
    if (r < n && less(r, s)) s = r;
    if (s == i) return;
    std::swap(iters_[i], iters_[s]);
    i = s;
  }
}

base::Error compactHeap::advance() {
  sst::Iterator* it = iters_[0];
  it->Next();
  if (it->Err()) return publicReadError(it->Err());
  if (!it->Valid()) {
    iters_[0] = iters_.back();
    iters_.pop_back();
  }
  if (!iters_.empty()) siftDown(0);
  return {};
}

// ---- Helpers ----

namespace {

uint64_t leadingUint(std::string_view k) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    v <<= 8;
    if (i < k.size()) v |= static_cast<unsigned char>(k[i]);
  }
  return v;
}

}  // namespace

double keyToFraction(std::string_view lo, std::string_view hi, std::string_view k) {
  const uint64_t l = leadingUint(lo), h = leadingUint(hi), x = leadingUint(k);
  if (h <= l || x <= l) return 0;
  if (x >= h) return 1;
  return static_cast<double>(x - l) / static_cast<double>(h - l);
}

double overlapFraction(std::string_view min, std::string_view max, keyBound lower, keyBound upper) {
  const double a = lower ? keyToFraction(min, max, *lower) : 0;
  const double b = upper ? keyToFraction(min, max, *upper) : 1;
  return std::clamp(b - a, 0.0, 1.0);
}

// ---- Level queries ----

bool ColumnFamilyEngine::foreignMountLocked(const tableHandle* t) const {
  return isForeignMount(t->meta(), db_->instanceNonce_);
}

std::vector<tableHandle*> ColumnFamilyEngine::compactableLevelLocked(size_t level) const {
  std::vector<tableHandle*> out;
  if (level >= levels_.size()) return out;
  out.reserve(levels_[level].size());
  for (const tableRef& t : levels_[level]) {
    if (!foreignMountLocked(t.get())) out.push_back(t.get());
  }
  return out;
}

int64_t ColumnFamilyEngine::levelBytes(size_t level) const {
  int64_t n = 0;
  for (const tableRef& t : levels_[level]) {
    if (!foreignMountLocked(t.get())) n += t->meta().KlogSize + t->meta().VlogSize;
  }
  return n;
}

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
  span->start.assign(lo);
  span->end.assign(hi);
  return out;
}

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

bool ColumnFamilyEngine::mountShadowsSpanLocked(size_t level, std::string_view start, std::string_view end) const {
  for (size_t i = 0; i <= level && i < levels_.size(); ++i) {
    if (mountBlocksTargetLocked(i, start, end)) return true;
  }
  return false;
}

bool ColumnFamilyEngine::bottomTreatmentLocked(size_t level, std::string_view start, std::string_view end) const {
  for (size_t i = level + 1; i < levels_.size(); ++i) {
    if (!levels_[i].empty()) return false;
  }
  return !mountShadowsSpanLocked(level, start, end);
}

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
      if (std::find(inputs.begin(), inputs.end(), t.get()) != inputs.end()) continue;
      if (rangeOverlaps(start, end, t->meta())) bound = std::min(bound, t->minSeq());
    }
  }
  return bound;
}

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
    const int64_t k = std::clamp<int64_t>(trigger, 1, static_cast<int64_t>(l0.size()));
    keySpan span;
    std::vector<tableHandle*> sweep = pickL0Sweep(l0, k, 0, &span);
    if (!mountBlocksTargetLocked(1, span.start, span.end)) {
      withNextLevel(sweep, 1, span);
      return p;
    }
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
      bool deepest = true;
      for (size_t d = j + 1; d < levels_.size() && deepest; ++d) deepest = levels_[d].empty();
      for (tableHandle* t : compactableLevelLocked(j)) {
        const manifest::SSTMeta& m = t->meta();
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

void ColumnFamilyEngine::SetCompactionFilter(CompactionFilterFn fn) {
  if (!fn) {
    compactionFilter_.store(nullptr);
    return;
  }
  compactionFilter_.store(std::make_shared<const CompactionFilterFn>(std::move(fn)));
}

// ---- The merge ----

base::Error ColumnFamilyEngine::doCompaction(std::span<const tableRef> inputs, size_t target, bool bottom) {
  // Input readers and their iterators; the iterators go first on every exit.
  struct inputReader {
    tableCache::lease lease;
    std::unique_ptr<sst::Iterator> it;
  };
  std::vector<inputReader> readers;
  readers.reserve(inputs.size());
  for (const tableRef& t : inputs) {
    base::Result<tableCache::lease> l = t->reader(db_->objectCtx_);
    if (!l) return l.error();
    // Read front to back: its blocks are of no use to the cache.
    std::unique_ptr<sst::Iterator> it = (*l)->NewIteratorContext(base::Background(), false, true);
    it->SeekToFirst();
    readers.push_back(inputReader{std::move(*l), std::move(it)});
  }

  const uint64_t floor = db_->snaps_.oldestSnapshot();
  int64_t sizeLimit;
  partitionResolver resolver;
  // Read after the floor: every version at or below it is applied by then,
  // in a memtable or a table that this sees.
  uint64_t olderBound = UINT64_MAX;
  {
    base::SharedLock lk(mu_);
    sizeLimit = opts_.TargetFileSize;
    resolver = partitionResolverOf(opts_);
    if (bottom) {
      if (std::optional<keySpan> span = spanOf(inputs)) {
        std::vector<const tableHandle*> in;
        in.reserve(inputs.size());
        for (const tableRef& t : inputs) in.push_back(t.get());
        olderBound = olderVersionBoundLocked(target, span->start, span->end, in);
      }
    }
  }
  if (target == 0 && !bottom) sizeLimit = std::numeric_limits<int64_t>::max();
  const std::shared_ptr<const CompactionFilterFn> filter = compactionFilter_.load();
  const bool partitioned = bottom && !resolver.empty();
  bool rewrite = partitioned;
  int64_t entryTime = 0;
  for (const tableRef& t : inputs) {
    if (!t->meta().Object.empty()) rewrite = true;
    entryTime = std::max(entryTime, t->meta().MaxEntryTime);
  }

  std::vector<sst::Iterator*> iters;
  iters.reserve(readers.size());
  for (inputReader& r : readers) iters.push_back(r.it.get());
  ASSIGN_OR_RETURN(compactHeap heap, compactHeap::New(std::move(iters), cmp_));

  const std::string dir = cfDir();
  const std::string name = cfName();
  std::vector<compactOutput> done;
  std::unique_ptr<sst::Writer> w;
  std::unique_ptr<sst::BlobWriter> bw;
  uint64_t curID = 0;
  uint64_t curMinSeq = UINT64_MAX;
  std::string curPartition;
  int64_t outBytes = 0;
  std::string prevBoundary;
  bool hasPrevBoundary = false;
  bool routedAny = false;
  // The output reached its size: it is finished before the next user key,
  // so that all versions of a key stay in one table.
  bool cutDue = false;

  auto abortAll = [&](base::Error err) -> base::Error {
    if (w) (void)w->Abort();
    if (bw) (void)bw->Abort();
    removeOutputs(dir, done);
    return err;
  };
  auto finishOutput = [&]() -> base::Error {
    base::Result<sst::FileMeta> fm = w->Finish();
    if (!fm) return fm.error();
    std::vector<sst::BlobFileMeta> blobs;
    if (bw) {
      base::Result<std::vector<sst::BlobFileMeta>> b = bw->Finish();
      if (!b) {
        // The table is finished: Abort of its writer deletes it.
        return b.error();
      }
      blobs = std::move(*b);
      bw.reset();
    }
    manifest::SSTMeta meta = level0Meta(curID, std::move(*fm));
    meta.Level = static_cast<int64_t>(target);
    meta.Partition = curPartition;
    meta.MaxEntryTime = entryTime;
    w.reset();
    done.push_back(compactOutput{std::move(meta), std::move(blobs), curMinSeq});
    cutDue = false;
    return {};
  };

  std::string prevKey;
  bool hasPrev = false;
  bool seenFloor = false;
  uint64_t entries = 0;
  while (sst::Iterator* e = heap.top()) {
    if (entries % kCompactCancelPoll == 0) {
      if (seams_.compactionPoll) seams_.compactionPoll(entries);
      if (db_->compactCancel_.load(std::memory_order_acquire)) return abortAll(ErrBusy);
      if (retiring_.load(std::memory_order_acquire)) return abortAll(ErrClosed);
    }
    const std::string_view key = e->UserKey();
    const bool newKey = !hasPrev || cmp_(key, prevKey) != 0;
    if (newKey) {
      prevKey.assign(key);
      hasPrev = true;
      seenFloor = false;
    }
    const uint64_t seq = e->Seq();
    const bool above = seq > floor;
    const bool tomb = e->IsTombstone() || e->IsSingleDelete();
    // Nothing older of this key is left anywhere once this version goes.
    const bool lastVersion = bottom && seq < olderBound;
    bool drop;
    if (seenFloor) {
      drop = true;
    } else {
      drop = tomb && lastVersion && !above;
      seenFloor = !above;
    }
    if (!drop) {
      const sst::BlobRefInfo ref = e->BlobRef();
      const int64_t ttl = e->TTL();
      const bool expired = ttl != 0 && db_->wallNanos() >= ttl;
      const bool consultFilter = filter && *filter && !tomb && !above && !expired;
      std::string_view value;
      bool hasValue = false;
      if (!ref.IsBlob || rewrite || consultFilter) {
        base::Result<std::string_view> v = e->Value();
        if (!v) return abortAll(publicReadError(v.error()));
        value = *v;
        hasValue = true;
      }
      bool asTombstone = false;
      if (consultFilter && (*filter)(key, value) == FilterRemove) {
        if (lastVersion) drop = true;
        else asTombstone = true;
      }
      if (!drop) {
        const bool carryRef = ref.IsBlob && !rewrite && !asTombstone;
        if (partitioned) {
          const std::string pname = resolver.nameOf(key);
          if (resolver.scheme && (!routedAny || pname != curPartition)) {
            if (base::Error err = validatePartitionName("derived partition name", pname)) {
              return abortAll(base::Errorf("compacting cf %s: %w", name, err));
            }
          }
          const std::string_view bnd = resolver.boundary(key);
          if (hasPrevBoundary && (bnd != prevBoundary || pname != curPartition) && w) {
            if (base::Error err = finishOutput()) return abortAll(err);
          }
          prevBoundary.assign(bnd);
          hasPrevBoundary = true;
          routedAny = true;
          if (!w) curPartition = pname;
        }
        if (cutDue && newKey && w) {
          if (base::Error err = finishOutput()) return abortAll(err);
        }
        if (!w) {
          curID = db_->nextID();
          sst::WriterOptions wo = writerOptions(static_cast<int64_t>(target), 65536);
          wo.HugeWrites = true;
          if (rewrite) {
            DBEngine* db = db_;
            bw = sst::NewBlobWriter(
                dir, [db] { return db->nextID(); }, kCompactBlobFileSize);
            wo.Blobs = bw.get();
          }
          base::Result<std::unique_ptr<sst::Writer>> opened = sst::NewWriter(klogPath(curID), std::move(wo));
          if (!opened) return abortAll(opened.error());
          w = std::move(*opened);
          if (!partitioned) curPartition.clear();
          outBytes = 0;
          curMinSeq = UINT64_MAX;
        }
        base::Error err;
        if (carryRef) {
          err = w->AddBlobRef(key, ref.ID, ref.Offset, ref.ValLen, seq, ttl, e->IsSingleDelete());
          outBytes += static_cast<int64_t>(ref.ValLen + key.size()) + 24;
        } else if (asTombstone) {
          err = w->Add(key, {}, seq, ttl, true, false);
          outBytes += static_cast<int64_t>(key.size()) + 24;
        } else {
          if (!hasValue) value = {};
          err = w->Add(key, value, seq, ttl, e->IsTombstone(), e->IsSingleDelete());
          outBytes += static_cast<int64_t>(key.size() + value.size()) + 24;
        }
        if (err) return abortAll(err);
        curMinSeq = std::min(curMinSeq, seq);
        if (outBytes >= sizeLimit) cutDue = true;
      }
    }
    if (base::Error err = heap.advance()) return abortAll(err);
    ++entries;
  }
  if (w) {
    if (base::Error err = finishOutput()) return abortAll(err);
  }
  readers.clear();
  return installCompactionOutputs(inputs, std::move(done), target);
}

// ---- Install ----

base::Error ColumnFamilyEngine::installCompactionOutputs(std::span<const tableRef> inputs,
                                                   std::vector<compactOutput> outs, size_t target) {
  const std::string dir = cfDir();
  std::vector<std::unique_ptr<sst::Reader>> readers;
  readers.reserve(outs.size());
  for (const compactOutput& o : outs) {
    base::Result<std::unique_ptr<sst::Reader>> r =
        sst::OpenReader(klogPath(o.meta.ID), db_->fc_.get(), db_->bc_.get(), o.meta.ID, cmp_);
    if (!r) {
      readers.clear();
      removeOutputs(dir, outs);
      return r.error();
    }
    readers.push_back(std::move(*r));
  }
  tableEdit e;
  uint64_t bytes = 0;
  for (size_t i = 0; i < outs.size(); ++i) {
    manifest::SSTMeta& meta = outs[i].meta;
    meta.Level = static_cast<int64_t>(target);
    std::vector<uint64_t> blobIDs;
    for (const sst::BlobFileMeta& b : outs[i].blobs) {
      blobs_->registerBlob(b.ID, b.Size);
      blobIDs.push_back(b.ID);
    }
    bytes += static_cast<uint64_t>(meta.KlogSize + meta.VlogSize);
    e.mirror.push_back(mirrorUpload{klogPath(meta.ID), std::move(blobIDs), meta});
    tableRef th = newTableHandle(tables_, meta, std::move(readers[i]));
    th->setMinSeq(outs[i].minSeq);
    e.added.push_back(std::move(th));
  }
  for (const tableRef& t : inputs) {
    e.remove(t.get());
    e.mirrorDeletes.push_back(t->meta());
  }
  e.what = "compaction";
  e.offerCompaction = false;
  e.compactionRound = true;
  RETURN_IF_ERROR(applyEdit(std::move(e)));
  compactionCount_.fetch_add(1, std::memory_order_relaxed);
  compactionBytes_.fetch_add(bytes, std::memory_order_relaxed);
  return {};
}

// ---- Background passes ----

bool ColumnFamilyEngine::compactionStopped() const {
  return db_->isClosing() || db_->compactCancel_.load(std::memory_order_acquire) ||
         retiring_.load(std::memory_order_acquire);
}

base::Error ColumnFamilyEngine::stoppedError() const {
  if (!db_->isClosing() && !retiring_.load(std::memory_order_acquire) &&
      db_->compactCancel_.load(std::memory_order_acquire)) {
    return ErrBusy;
  }
  return ErrClosed;
}

void ColumnFamilyEngine::maybeCompact() {
  if (retiring_.load(std::memory_order_acquire) || !tryTakeSlot(compacting_)) return;
  slotRelease rel{compacting_};
  // A tripped latch refuses writes; compaction writes manifests too.
  while (!compactionStopped() && !db_->poison_.Check()) {
    auto [did, busy] = runOneCompaction();
    if (busy) {
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (!did) break;
  }
  if (!compactionStopped() && !db_->poison_.Check()) maybeBlobGC();
}

std::pair<bool, bool> ColumnFamilyEngine::runOneCompaction(base::Error* errOut) {
  if (opts_.CompactionStyle == CompactionFIFO) return {runFIFO(), false};
  compactionPick p = pickCompaction();
  if (p.inputs.empty()) return {false, false};
  std::optional<keySpan> span = spanOf(p.inputs);
  if (!span) return {false, false};
  std::optional<spanGrant> g = ranges_.tryAcquireFor("background compaction", span->start, span->end);
  if (!g) return {false, true};
  ensureLevel(p.target);
  bool bottom = false;
  if (!p.intraL0) {
    base::SharedLock lk(mu_);
    bottom = bottomTreatmentLocked(p.target, span->start, span->end);
  }
  base::Error err = doCompaction(p.inputs, p.target, bottom);
  g->release();
  p.inputs.clear();
  if (err) {
    if (errOut != nullptr) *errOut = err;
    return {false, false};
  }
  return {true, false};
}

bool ColumnFamilyEngine::drainCompactions() {
  const auto deadline = std::chrono::steady_clock::now() + kDrainSlotWait;
  while (!tryTakeSlot(compacting_)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
  slotRelease rel{compacting_};
  while (!db_->compactCancel_.load(std::memory_order_acquire) && !retiring_.load(std::memory_order_acquire)) {
    if (db_->poison_.Check()) break;
    auto [did, busy] = runOneCompaction();
    if (busy) {
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (!did) break;
  }
  return true;
}

void ColumnFamilyEngine::quiesce() {
  retiring_.store(true);  // ordered before the loads below, as flushImm orders its side
  {
    base::UniqueLock lk(mu_);
    flushCond_.notify_all();
  }
  const auto deadline = std::chrono::steady_clock::now() + kQuiesceBound;
  while ((compacting_.load(std::memory_order_acquire) || flushing_.load(std::memory_order_acquire) != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kRetryPause);
  }
}

// ---- Manual compaction ----

namespace {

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
    std::this_thread::sleep_for(kRetryPause);
  }
  slotRelease rel{compacting_};
  for (;;) {
    if (compactionStopped()) return stoppedError();
    RETURN_IF_ERROR(db_->poison_.Check());
    base::Error err;
    auto [did, busy] = runOneCompaction(&err);
    if (err) return err;
    if (busy) {
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (!did) break;
  }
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
      skipped.resize(levels_.size(), false);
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
      skipped[*level] = true;
    } else if (r == levelDown::stop) {
      if (err) return err;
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
  ensureLevel(level + 1);
  std::vector<tableRef> inputs;
  bool bottom = false;
  {
    base::SharedLock lk(mu_);
    std::vector<tableHandle*> ts = compactableLevelLocked(level);
    for (tableHandle* t : compactableLevelLocked(level + 1)) ts.push_back(t);
    if (std::optional<keySpan> span = spanOfHandles(cmp_, ts)) {
      if (mountBlocksTargetLocked(level + 1, span->start, span->end)) return levelDown::blocked;
      bottom = bottomTreatmentLocked(level + 1, span->start, span->end);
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
  if (level == 0) {
    std::vector<tableRef> run;
    for (tableHandle* t : compactableLevelLocked(0)) run.push_back(tableRef::share(t));
    if (!run.empty()) runs.push_back(std::move(run));
    return runs;
  }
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
      const bool bottom = span ? bottomTreatmentLocked(level, span->start, span->end) : true;
      runs.emplace_back(std::move(run), bottom);
    }
  }
  for (const auto& [run, bottom] : runs) {
    if (compactionStopped()) return stoppedError();
    RETURN_IF_ERROR(doCompaction(run, level, bottom));
  }
  return {};
}

// ---- Range compaction ----

ColumnFamilyEngine::compactionPick ColumnFamilyEngine::pickRangeCompaction(keyBound lower, keyBound upper) {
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
      target = i;
    }
  }
  if (sel.size() < 2) return p;
  // Tables of the levels down to the target that overlap the merged span
  // join until it stops growing: otherwise the target level could end up
  // with overlapping tables, or an older version above it could outlive the
  // tombstone that shadowed it.
  std::optional<keySpan> span = spanOfHandles(cmp_, sel);
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i <= target; ++i) {
      for (size_t j = 0; j < levels_[i].size(); ++j) {
        tableHandle* t = levels_[i][j].get();
        if (chosen[i][j] || !rangeOverlaps(span->start, span->end, t->meta())) continue;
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
    std::this_thread::sleep_for(kRetryPause);
  }
  slotRelease rel{compacting_};
  ASSIGN_OR_RETURN(spanGrant g, ranges_.acquireBlockingFor(base::Background(), "compact range", std::nullopt,
                                                           std::nullopt));
  compactionPick p = pickRangeCompaction(lower, upper);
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
    if (bottom && mountShadowsSpanLocked(p.target, span->start, span->end)) bottom = false;
  }
  return doCompaction(p.inputs, p.target, bottom);
}

// ---- FIFO eviction ----

bool ColumnFamilyEngine::runFIFO() {
  base::Result<spanGrant> g =
      ranges_.acquireBlockingFor(base::Background(), "fifo eviction", std::nullopt, std::nullopt);
  if (!g) return false;
  std::vector<tableRef> victims = takeFifoVictims(opts_.FifoMaxBytes, opts_.FifoTTL);
  if (victims.empty()) return false;
  tableEdit e;
  for (const tableRef& t : victims) {
    e.remove(t.get());
    e.mirrorDeletes.push_back(t->meta());
  }
  e.what = "fifo eviction";
  e.offerCompaction = false;
  e.compactionRound = true;
  if (applyEdit(std::move(e))) return false;
  compactionCount_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::vector<tableRef> ColumnFamilyEngine::takeFifoVictims(uint64_t budget, base::Duration ttl) {
  std::vector<tableRef> out;
  base::SharedLock lk(mu_);
  if (levels_.empty() || levels_[0].empty()) return out;
  std::vector<tableHandle*> cands = compactableLevelLocked(0);
  if (cands.empty()) return out;
  std::sort(cands.begin(), cands.end(), [](const tableHandle* a, const tableHandle* b) {
    if (a->meta().MaxSeq != b->meta().MaxSeq) return a->meta().MaxSeq < b->meta().MaxSeq;
    return a->meta().ID < b->meta().ID;
  });
  std::unordered_set<const tableHandle*> victims;
  if (ttl > base::Duration::zero()) {
    const int64_t cutoff = db_->wallNanos() - ttl.count();
    const std::string dir = cfDir(), name = cfName();
    for (tableHandle* t : cands) {
      const tierLocation loc = tierLocationFor(*db_->tiers_, dir, name, t->meta());
      if (loc.Store) continue;
      base::Result<struct stat> st = base::StatPath(loc.Path);
      if (!st) continue;
      const int64_t mtime = static_cast<int64_t>(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec;
      if (mtime < cutoff) victims.insert(t);
    }
  }
  if (budget != 0) {
    int64_t total = 0;
    for (const tableHandle* t : cands) total += t->meta().KlogSize + t->meta().VlogSize;
    for (const tableHandle* t : cands) {
      if (total <= static_cast<int64_t>(budget)) break;
      victims.insert(t);
      total -= t->meta().KlogSize + t->meta().VlogSize;
    }
  }
  for (const tableRef& t : levels_[0]) {
    if (victims.contains(t.get())) out.push_back(t);
  }
  return out;
}

// ---- Blob garbage collection ----

std::optional<uint64_t> pickBlobVictim(const std::unordered_map<uint64_t, int64_t>& sizes,
                                       const std::unordered_map<uint64_t, uint64_t>& live, double staleness) {
  std::optional<uint64_t> victim;
  double best = 0;
  for (const auto& [id, size] : sizes) {
    if (size < kBlobGCMinFileSize) continue;
    auto l = live.find(id);
    if (l == live.end() || l->second == 0) continue;
    const double ratio = static_cast<double>(l->second) / static_cast<double>(size);
    if (ratio >= staleness) continue;
    if (!victim || ratio < best) {
      victim = id;
      best = ratio;
    }
  }
  return victim;
}

void ColumnFamilyEngine::maybeBlobGC() {
  double staleness;
  {
    base::SharedLock lk(mu_);
    staleness = opts_.BlobGCStaleness;
  }
  if (!(staleness > 0 && staleness < 1)) return;
  const std::unordered_map<uint64_t, int64_t> sizes = blobs_->snapshotSizes();
  if (sizes.empty()) return;
  uint64_t victim;
  std::vector<tableRef> tables;
  bool partitioned;
  {
    base::SharedLock lk(mu_);
    std::unordered_map<uint64_t, uint64_t> live;
    for (const auto& level : levels_) {
      for (const tableRef& t : level) {
        if (!t->meta().Object.empty()) continue;
        for (const auto& [id, bytes] : t->meta().BlobBytes) live[id] += bytes;
      }
    }
    std::optional<uint64_t> v = pickBlobVictim(sizes, live, staleness);
    if (!v) return;
    victim = *v;
    for (const auto& level : levels_) {
      for (const tableRef& t : level) {
        if (t->meta().Object.empty() && t->meta().BlobBytes.contains(victim)) tables.push_back(t);
      }
    }
    partitioned = !partitionResolverOf(opts_).empty();
  }
  for (const tableRef& t : tables) {
    if (compactionStopped()) break;
    base::Result<spanGrant> g =
        ranges_.acquireBlockingFor(base::Background(), "blob gc rewrite", t->meta().MinKey, t->meta().MaxKey);
    if (!g) break;
    // Errors end the pass; the victim stays tracked and a later pass retries.
    if (rewriteTableRelocatingBlob(t, victim, partitioned)) break;
  }
}

base::Error ColumnFamilyEngine::rewriteTableRelocatingBlob(const tableRef& old, uint64_t victim, bool partitioned) {
  const manifest::SSTMeta& om = old->meta();
  const uint64_t id = db_->nextID();
  const std::string dir = cfDir();
  const std::string path = klogPath(id);
  sst::WriterOptions wo = writerOptions(om.Level, static_cast<int64_t>(om.NumEntries));
  DBEngine* db = db_;
  std::unique_ptr<sst::BlobWriter> bw = sst::NewBlobWriter(
      dir, [db] { return db->nextID(); }, kCompactBlobFileSize);
  wo.Blobs = bw.get();
  base::Result<std::unique_ptr<sst::Writer>> opened = sst::NewWriter(path, std::move(wo));
  if (!opened) {
    (void)bw->Abort();
    return opened.error();
  }
  std::unique_ptr<sst::Writer> w = std::move(*opened);
  auto abortBoth = [&](base::Error err) {
    (void)w->Abort();
    (void)bw->Abort();
    return err;
  };
  base::Result<tableCache::lease> lease = old->reader(db_->objectCtx_);
  if (!lease) return abortBoth(lease.error());
  {
    std::unique_ptr<sst::Iterator> it = (*lease)->NewIteratorContext(base::Background(), false, true);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const sst::BlobRefInfo ref = it->BlobRef();
      base::Error err;
      if (ref.IsBlob && ref.ID != victim && !partitioned) {
        err = w->AddBlobRef(it->UserKey(), ref.ID, ref.Offset, ref.ValLen, it->Seq(), it->TTL(),
                            it->IsSingleDelete());
      } else {
        base::Result<std::string_view> v = it->Value();
        if (!v) return abortBoth(publicReadError(v.error()));
        err = w->Add(it->UserKey(), *v, it->Seq(), it->TTL(), it->IsTombstone(), it->IsSingleDelete());
      }
      if (err) return abortBoth(err);
    }
    if (it->Err()) return abortBoth(publicReadError(it->Err()));
  }
  base::Result<sst::FileMeta> fm = w->Finish();
  if (!fm) return abortBoth(fm.error());
  base::Result<std::vector<sst::BlobFileMeta>> blobs = bw->Finish();
  if (!blobs) return abortBoth(blobs.error());
  manifest::SSTMeta meta = level0Meta(id, std::move(*fm));
  meta.Level = om.Level;
  meta.Partition = om.Partition;
  meta.MaxEntryTime = om.MaxEntryTime;
  base::Result<std::unique_ptr<sst::Reader>> reader =
      sst::OpenReader(path, db_->fc_.get(), db_->bc_.get(), id, cmp_);
  if (!reader) return abortBoth(reader.error());
  std::vector<uint64_t> blobIDs;
  for (const sst::BlobFileMeta& b : *blobs) {
    blobs_->registerBlob(b.ID, b.Size);
    blobIDs.push_back(b.ID);
  }
  tableRef fresh = newTableHandle(tables_, meta, std::move(*reader));
  fresh->setMinSeq(old->minSeq());  // the same entries
  bool present = false;
  {
    base::SharedLock lk(mu_);
    for (const auto& level : levels_) {
      present = present || std::any_of(level.begin(), level.end(), [&](const tableRef& t) { return t == old; });
    }
  }
  // Replaced meanwhile: the rewrite is dropped (its last reference deletes
  // its files and gives back its blob references).
  if (!present) return {};
  const int64_t klogSize = meta.KlogSize;
  tableEdit e;
  e.mirror.push_back(mirrorUpload{path, std::move(blobIDs), meta});
  e.added.push_back(std::move(fresh));
  e.remove(old.get());
  e.mirrorDeletes.push_back(om);
  e.what = "blob gc rewrite";
  e.offerCompaction = false;
  e.compactionRound = true;
  RETURN_IF_ERROR(applyEdit(std::move(e)));
  compactionCount_.fetch_add(1, std::memory_order_relaxed);
  compactionBytes_.fetch_add(static_cast<uint64_t>(klogSize), std::memory_order_relaxed);
  return {};
}

// ---- Database side ----

base::Error DBEngine::drainCompactionBacklog() {
  std::vector<base::Error> errs;
  for (const std::shared_ptr<ColumnFamilyEngine>& cf : liveColumnFamilies()) {
    if (!cf->drainCompactions()) {
      errs.push_back(base::Errorf(
          "orbelkv: close abandoned the compaction backlog for column family %q: another compaction held the "
          "slot for %v: %w",
          cf->cfName(), base::Duration(kDrainSlotWait), ErrBusy));
    }
  }
  return base::Join(std::span<const base::Error>(errs));
}

base::Error DBEngine::Compact(ColumnFamily* face) {
  ColumnFamilyEngine* cf = engineOf(face);
  if (readOnly()) return ErrReadOnly;
  if (cf == nullptr) return base::Errorf("%w: nil column family", ErrInvalidArguments);
  return cf->runManualCompaction();
}

base::Error DBEngine::CompactRange(ColumnFamily* face, keyBound lower, keyBound upper) {
  if (readOnly()) return ErrReadOnly;
  if (face == nullptr) return base::Errorf("%w: nil column family", ErrInvalidArguments);
  return engineOf(face)->compactRange(lower, upper);
}

base::Error DBEngine::CancelBackgroundWork() {
  compactCancel_.store(true, std::memory_order_release);
  const std::vector<std::shared_ptr<ColumnFamilyEngine>> cfs = liveColumnFamilies();
  for (const auto& cf : cfs) {
    while (cf->compacting_.load(std::memory_order_acquire)) std::this_thread::sleep_for(kRetryPause);
  }
  compactCancel_.store(false, std::memory_order_release);
  for (const auto& cf : cfs) {
    const int64_t hard = cf->hardPacingBytes_.load(std::memory_order_relaxed);
    if (hard > 0 && hard < cf->compactionDebt_.load(std::memory_order_relaxed)) offerCompaction(cf);
  }
  wakeWriters(cfs);
  return {};
}

}  // namespace orbelkv
