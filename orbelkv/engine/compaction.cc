// Compaction's core: the merge heap, the merge of picked inputs into output
// tables, their install, the background passes over one family, and the
// database's side of draining and cancelling them. What to compact is
// picked in compaction_pick.cc.
#include "orbelkv/engine/compaction.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/flush.h"
#include "orbelkv/engine/levelset.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/sst/reader.h"
#include "orbelkv/internal/sst/writer.h"
#include "orbelkv/partitions.h"

namespace orbelkv {

namespace {

using namespace std::chrono_literals;

// Bounds only the wait for the compacting slot in drainCompactions; the passes that follow have no
// deadline. DBEngine::drainCompactionBacklog prints the same value in its error.
constexpr auto kDrainSlotWait = 30s;
constexpr auto kQuiesceBound = 10s;

// Deletes outputs that no installed table set refers to yet: those of an aborted merge, or of one
// whose outputs could not be opened. A failed delete is ignored, since the caller already has the
// error to report.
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
    // The error test comes before the validity test, so that an input that failed to position is
    // not taken for an empty one and its entries lost from the merge.
    if (it->Err()) return base::Err(publicReadError(it->Err()));
    if (it->Valid()) valid.push_back(it);
  }
  compactHeap h(std::move(valid), std::move(cmp));
  // Sifts from the last parent down to the root. With 5 iterators the loop visits index 1, then 0;
  // with none or one it does nothing.
  for (size_t i = h.iters_.size() / 2; i-- > 0;) h.siftDown(i);
  return h;
}

bool compactHeap::less(size_t i, size_t j) const {
  const int c = cmp_(iters_[i]->UserKey(), iters_[j]->UserKey());
  if (c != 0) return c < 0;
  // The drop rule in doCompaction relies on this order: a key's versions must arrive newest first,
  // so "a" at sequence 9 comes out before "a" at 5, whichever inputs hold them.
  return iters_[i]->Seq() > iters_[j]->Seq();
}

// Restores the heap below i, given that both subtrees of i are heaps already. The smaller of the
// node and its children moves up until the node is no larger than either child.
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
  // Must be tested before Valid(): treating a failed iterator as exhausted would drop the rest of
  // its table from the outputs while the install still removes that table.
  if (it->Err()) return publicReadError(it->Err());
  if (!it->Valid()) {
    // An exhausted iterator is replaced by the last one and the heap shrinks. When it was the only
    // one left, this assigns it to itself and the pop empties the heap, which top() reports as
    // null.
    iters_[0] = iters_.back();
    iters_.pop_back();
  }
  if (!iters_.empty()) siftDown(0);
  return {};
}

void ColumnFamilyEngine::SetCompactionFilter(CompactionFilterFn fn) {
  if (!fn) {
    compactionFilter_.store(nullptr);
    return;
  }
  // Published through an atomic shared pointer that doCompaction loads once. A running merge thus
  // keeps the filter it started with, and the old function lives until the last merge using it
  // lets go.
  compactionFilter_.store(std::make_shared<const CompactionFilterFn>(std::move(fn)));
}

// ---- The merge ----

base::Error ColumnFamilyEngine::doCompaction(std::span<const tableRef> inputs, size_t target, bool bottom) {
  // Input readers and their iterators; the iterators go first on every exit.
  struct inputReader {
    tableCache::lease lease;
    std::unique_ptr<sst::Iterator> it;
  };
  // Owns the iterators; the heap holds only raw pointers to them, so this vector must outlive the
  // heap's last use.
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

  // Versions above the floor are all kept; at or below it only the newest version of a key can
  // matter to a reader.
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
        // The inputs are handed over so that the versions being merged do not count as older
        // versions left elsewhere.
        for (const tableRef& t : inputs) in.push_back(t.get());
        olderBound = olderVersionBoundLocked(target, span->start, span->end, in);
      }
    }
  }
  // A merge that stays in level 0 without bottom treatment is never cut by size and yields at most
  // one table, so it cannot add to the number of level-0 tables.
  if (target == 0 && !bottom) sizeLimit = std::numeric_limits<int64_t>::max();
  const std::shared_ptr<const CompactionFilterFn> filter = compactionFilter_.load();
  const bool partitioned = bottom && !resolver.empty();
  // With rewrite set, values behind blob references are read and written anew through the outputs'
  // own blob writer; otherwise references are carried over and the blob files stay as they are.
  // Partitioned output, or a single input with an Object, sets it for the whole merge.
  bool rewrite = partitioned;
  int64_t entryTime = 0;
  for (const tableRef& t : inputs) {
    if (!t->meta().Object.empty()) rewrite = true;
    // Every output gets the maximum over all inputs, as entries from different inputs mix in each
    // output.
    entryTime = std::max(entryTime, t->meta().MaxEntryTime);
  }

  std::vector<sst::Iterator*> iters;
  iters.reserve(readers.size());
  for (inputReader& r : readers) iters.push_back(r.it.get());
  // Can return directly: no output exists yet, so there is nothing to abort.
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

  // Every failure from here until the install goes through this: the open writers are aborted and
  // the outputs already finished are deleted. It hands the error back so that callers can return
  // it in one statement.
  auto abortAll = [&](base::Error err) -> base::Error {
    if (w) (void)w->Abort();
    if (bw) (void)bw->Abort();
    removeOutputs(dir, done);
    return err;
  };
  // Closes the current output and records it in done; w must be set. On failure w is left in
  // place, so that abortAll still reaches it. The record takes curPartition and curMinSeq as they
  // stand, so both may change only after this call.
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
    // Polls at entry 0, then at 1024, 2048 and so on, counting dropped entries too. A cancel
    // already pending stops the merge before it writes anything.
    if (entries % kCompactCancelPoll == 0) {
      if (seams_.compactionPoll) seams_.compactionPoll(entries);
      if (db_->compactCancel_.load(std::memory_order_acquire)) return abortAll(ErrBusy);
      if (retiring_.load(std::memory_order_acquire)) return abortAll(ErrClosed);
    }
    const std::string_view key = e->UserKey();
    const bool newKey = !hasPrev || cmp_(key, prevKey) != 0;
    if (newKey) {
      // Copied, because the key is a view into the iterator, which heap.advance() moves on.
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
    // With floor 10 and versions 15, 12, 8 and 3 of one key: 15 and 12 are above the floor and
    // kept, 8 is what the oldest snapshot sees and is kept, 3 is shadowed and dropped. If 8 is a
    // tombstone and the last version, it goes as well, and 3 still goes because seenFloor was set.
    if (seenFloor) {
      drop = true;
    } else {
      drop = tomb && lastVersion && !above;
      seenFloor = !above;
    }
    if (!drop) {
      const sst::BlobRefInfo ref = e->BlobRef();
      const int64_t ttl = e->TTL();
      // A TTL of 0 means none. Expiry only keeps the filter from being asked; the entry itself is
      // still written on with its TTL.
      const bool expired = ttl != 0 && db_->wallNanos() >= ttl;
      const bool consultFilter = filter && *filter && !tomb && !above && !expired;
      std::string_view value;
      bool hasValue = false;
      // The value is fetched only when it will be written or shown to the filter, so a carried
      // blob reference costs no blob read.
      if (!ref.IsBlob || rewrite || consultFilter) {
        base::Result<std::string_view> v = e->Value();
        if (!v) return abortAll(publicReadError(v.error()));
        value = *v;
        hasValue = true;
      }
      bool asTombstone = false;
      if (consultFilter && (*filter)(key, value) == FilterRemove) {
        // A removed entry may vanish only when no older version is left outside the merge.
        // Otherwise a tombstone takes its place at the same sequence, or the older version would
        // become visible again.
        if (lastVersion) drop = true;
        else asTombstone = true;
      }
      if (!drop) {
        const bool carryRef = ref.IsBlob && !rewrite && !asTombstone;
        if (partitioned) {
          const std::string pname = resolver.nameOf(key);
          // Names are checked only when they change. routedAny forces the first check, as
          // curPartition starts empty and an empty first name would otherwise pass as unchanged.
          if (resolver.scheme && (!routedAny || pname != curPartition)) {
            if (base::Error err = validatePartitionName("derived partition name", pname)) {
              return abortAll(base::Errorf("compacting cf %s: %w", name, err));
            }
          }
          const std::string_view bnd = resolver.boundary(key);
          // A new boundary or partition closes the table even below its size limit, so that no
          // table spans two of them.
          if (hasPrevBoundary && (bnd != prevBoundary || pname != curPartition) && w) {
            if (base::Error err = finishOutput()) return abortAll(err);
          }
          prevBoundary.assign(bnd);
          hasPrevBoundary = true;
          routedAny = true;
          // Set only with no table open: an open one has this same name already, or was finished
          // just above under its old name.
          if (!w) curPartition = pname;
        }
        // cutDue alone is not enough: without newKey the versions of one key could be split over
        // two tables of a level.
        if (cutDue && newKey && w) {
          if (base::Error err = finishOutput()) return abortAll(err);
        }
        // Opened only once there is an entry to write, so a merge that drops everything creates no
        // file and installs an empty set of outputs.
        if (!w) {
          curID = db_->nextID();
          sst::WriterOptions wo = writerOptions(static_cast<int64_t>(target), 65536);
          wo.HugeWrites = true;
          if (rewrite) {
            DBEngine* db = db_;
            // Blob files draw their IDs from the same database-wide counter as tables.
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
          // Counts the length of the referenced value although its bytes are not copied, so tables
          // are cut at the same points whether values are carried or rewritten.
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
        // A 16-byte key with a 100-byte value counts as 140. With a limit of 1000 the eighth such
        // entry brings 1120 and makes the cut due; the table may still grow by further versions of
        // that key.
        if (outBytes >= sizeLimit) cutDue = true;
      }
    }
    if (base::Error err = heap.advance()) return abortAll(err);
    ++entries;
  }
  if (w) {
    if (base::Error err = finishOutput()) return abortAll(err);
  }
  // The input iterators and leases are given up before the install; the heap's pointers dangle
  // from here on and must not be used.
  readers.clear();
  return installCompactionOutputs(inputs, std::move(done), target);
}

// ---- Install ----

base::Error ColumnFamilyEngine::installCompactionOutputs(std::span<const tableRef> inputs,
                                                   std::vector<compactOutput> outs, size_t target) {
  const std::string dir = cfDir();
  // All outputs are opened before anything is registered or edited, so a table that cannot be read
  // back fails the compaction while the inputs are still in place.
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
      // Registered before applyEdit, so that the blob files are known by the time the tables
      // referring to them are visible.
      blobs_->registerBlob(b.ID, b.Size);
      blobIDs.push_back(b.ID);
    }
    bytes += static_cast<uint64_t>(meta.KlogSize + meta.VlogSize);
    e.mirror.push_back(mirrorUpload{klogPath(meta.ID), std::move(blobIDs), meta});
    tableRef th = newTableHandle(tables_, meta, std::move(readers[i]));
    th->setMinSeq(outs[i].minSeq);
    e.added.push_back(std::move(th));
  }
  // Inputs leave in the same edit that adds the outputs, so a reader sees either the old tables or
  // the new ones. With no outputs the edit only removes.
  for (const tableRef& t : inputs) {
    e.remove(t.get());
    e.mirrorDeletes.push_back(t->meta());
  }
  e.what = "compaction";
  // The callers that loop pick again by themselves, so this edit need not offer another
  // compaction.
  e.offerCompaction = false;
  e.compactionRound = true;
  RETURN_IF_ERROR(applyEdit(std::move(e)));
  // Counted only after the edit went through; a failed install leaves both statistics alone.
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
  // Closing or retiring wins over a cancel: ErrBusy tells the caller it may try again later,
  // ErrClosed that it may not.
  if (!db_->isClosing() && !retiring_.load(std::memory_order_acquire) &&
      db_->compactCancel_.load(std::memory_order_acquire)) {
    return ErrBusy;
  }
  return ErrClosed;
}

void ColumnFamilyEngine::maybeCompact() {
  // Returns at once when another pass holds the slot. The slot is then kept through all rounds and
  // the blob collection, so the two never overlap in one family.
  if (retiring_.load(std::memory_order_acquire) || !tryTakeSlot(compacting_)) return;
  slotRelease rel{compacting_};
  // A tripped latch refuses writes; compaction writes manifests too.
  while (!compactionStopped() && !db_->poison_.Check()) {
    auto [did, busy] = runOneCompaction();
    if (busy) {
      std::this_thread::sleep_for(kCompactRetryPause);
      continue;
    }
    // Also ends the loop after a failed compaction, which runOneCompaction reports as neither done
    // nor busy; with no errOut passed, the error goes no further and the pass does not spin on it.
    if (!did) break;
  }
  if (!compactionStopped() && !db_->poison_.Check()) maybeBlobGC();
}

// Runs one round and returns {did, busy}. Busy means the range lock was held by someone else and
// the caller should pause and retry; {false, false} means nothing to do or, when errOut is set, a
// failure. The caller must hold the compacting slot.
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
  // A merge within level 0 never gets bottom treatment, so its tombstones are kept for the older
  // versions that may lie outside it.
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

// Returns whether the slot was obtained, not whether the backlog is gone: a cancel, a tripped
// latch or a failed round also ends in true. Unlike maybeCompact it does not test isClosing(), so
// it can do its work while the database closes.
bool ColumnFamilyEngine::drainCompactions() {
  const auto deadline = std::chrono::steady_clock::now() + kDrainSlotWait;
  while (!tryTakeSlot(compacting_)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kCompactRetryPause);
  }
  slotRelease rel{compacting_};
  while (!db_->compactCancel_.load(std::memory_order_acquire) && !retiring_.load(std::memory_order_acquire)) {
    if (db_->poison_.Check()) break;
    auto [did, busy] = runOneCompaction();
    if (busy) {
      std::this_thread::sleep_for(kCompactRetryPause);
      continue;
    }
    if (!did) break;
  }
  return true;
}

void ColumnFamilyEngine::quiesce() {
  retiring_.store(true);  // ordered before the loads below, as flushImm orders its side
  {
    // Taking the lock before notifying closes the gap between a waiter's check of its condition
    // and its sleep, in which a notification would be missed.
    base::UniqueLock lk(mu_);
    flushCond_.notify_all();
  }
  // Returns at the deadline even if a flag is still set. A merge notices retiring_ at its next
  // poll, which usually ends the wait much sooner.
  const auto deadline = std::chrono::steady_clock::now() + kQuiesceBound;
  while ((compacting_.load(std::memory_order_acquire) || flushing_.load(std::memory_order_acquire) != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kCompactRetryPause);
  }
}

// ---- Database side ----

base::Error DBEngine::drainCompactionBacklog() {
  // Errors are collected rather than returned at once, so a family whose slot stays taken does not
  // keep the others from draining.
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

base::Error DBEngine::CancelBackgroundWork() {
  // The flag must stay up until every family has given its slot back. Cleared earlier, a pass
  // between two rounds would miss it and carry on.
  compactCancel_.store(true, std::memory_order_release);
  const std::vector<std::shared_ptr<ColumnFamilyEngine>> cfs = liveColumnFamilies();
  for (const auto& cf : cfs) {
    while (cf->compacting_.load(std::memory_order_acquire)) std::this_thread::sleep_for(kCompactRetryPause);
  }
  compactCancel_.store(false, std::memory_order_release);
  for (const auto& cf : cfs) {
    const int64_t hard = cf->hardPacingBytes_.load(std::memory_order_relaxed);
    // Cancelled passes left their debt behind. A family whose debt exceeds its hard limit is
    // offered again, since its writers may be held back until compaction catches up: limit 100
    // with debt 101 is offered, debt 100 is not, and a limit of 0 never is.
    if (hard > 0 && hard < cf->compactionDebt_.load(std::memory_order_relaxed)) offerCompaction(cf);
  }
  wakeWriters(cfs);
  return {};
}

}  // namespace orbelkv
