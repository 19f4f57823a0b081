// Write admission and memtable rotation, and the internal commit path.
#include "orbelkv/engine/write.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/format.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/unified.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/tablecache.h"

namespace orbelkv {

namespace {

constexpr int64_t kMaxPacingDelayNanos = 10'000'000;  // 10 ms

}  // namespace

// ---- Pacing ----

int64_t pacingDelay(int64_t debt, int64_t soft, int64_t hard) {
  if (soft <= 0 || debt <= soft) return 0;
  const int64_t excess = debt - soft;
  const int64_t span = hard > soft ? hard - soft : soft;
  if (excess >= span) return kMaxPacingDelayNanos;
  return static_cast<int64_t>(static_cast<double>(kMaxPacingDelayNanos) * static_cast<double>(excess) /
                              static_cast<double>(span));
}

int64_t ColumnFamilyEngine::computeCompactionDebtLocked() const {
  if (opts_.CompactionStyle == CompactionFIFO) return 0;
  int64_t debt = 0;
  // The level queries are the picker's (compaction_pick.cc).
  const int64_t trigger = std::max<int64_t>(opts_.L1FileCountTrigger, 1);
  const std::vector<tableHandle*> l0 = compactableLevelLocked(0);
  if (static_cast<int64_t>(l0.size()) >= trigger) {
    // The span of the next sweep: the trigger oldest tables.
    keySpan span;
    (void)pickL0Sweep(l0, trigger, 0, &span);
    if (!mountBlocksTargetLocked(1, span.start, span.end)) {
      const size_t n = l0.size();
      const size_t k = static_cast<size_t>(trigger);
      for (size_t i = k - 1; i < n; ++i) {
        const auto& m = l0[i]->meta();
        if (mountBlocksTargetLocked(1, m.MinKey, m.MaxKey)) continue;
        debt += m.KlogSize + m.VlogSize;
      }
    }
  }
  // levelCapacity saturates: a deep level's target cannot overflow.
  for (size_t i = 1; i < levels_.size(); ++i) {
    const int64_t over = levelBytes(i) - levelCapacity(i);
    if (over > 0) debt += over;
  }
  return debt;
}

void ColumnFamilyEngine::applyPacingOptsLocked() {
  softPacingBytes_.store(opts_.SoftPendingCompactionBytes, std::memory_order_relaxed);
  hardPacingBytes_.store(opts_.HardPendingCompactionBytes, std::memory_order_relaxed);
  refreshCompactionDebtLocked();
}

void ColumnFamilyEngine::refreshCompactionDebtLocked() {
  compactionDebt_.store(computeCompactionDebtLocked(), std::memory_order_relaxed);
}

void ColumnFamilyEngine::noteCompactionRoundLocked() {
  refreshCompactionDebtLocked();
  ++compactionEpoch_;
  flushCond_.notify_all();
}

base::Error ColumnFamilyEngine::waitForCompactionRound() {
  base::UniqueLock lk(mu_);
  const uint64_t epoch = compactionEpoch_;
  while (compactionEpoch_ == epoch) {
    if (base::Error err = db_->poison_.Check()) return err;
    if (db_->isClosing() || retiring_.load()) return {};
    const int64_t hard = hardPacingBytes_.load(std::memory_order_relaxed);
    if (hard <= 0 || compactionDebt_.load(std::memory_order_relaxed) <= hard) return {};
    flushCond_.wait(lk);
  }
  return {};
}

base::Error ColumnFamilyEngine::pace() {
  const int64_t soft = softPacingBytes_.load(std::memory_order_relaxed);
  const int64_t hard = hardPacingBytes_.load(std::memory_order_relaxed);
  if (soft <= 0 && hard <= 0) return {};
  if (hard > 0 && compactionDebt_.load(std::memory_order_relaxed) > hard) {
    RETURN_IF_ERROR(waitForCompactionRound());
  }
  const int64_t delay = pacingDelay(compactionDebt_.load(std::memory_order_relaxed), soft, hard);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(delay));
  return {};
}

// ---- Admission ----

void preparedCommit::releaseWriter() {
  if (released) return;
  released = true;
  base::UniqueLock lk(cf->mu_);
  // Only a rotation waits for the writer count; it waits for zero.
  if (--cf->activeWriters_ == 0 && cf->rotating_) cf->flushCond_.notify_all();
}

base::Result<preparedCommit> ColumnFamilyEngine::prepareCommit(std::span<const wal::Record> recs) {
  RETURN_IF_ERROR(db_->poison_.Check());
  preparedCommit pc;
  base::UniqueLock lk(mu_);
  while (rotating_ || (static_cast<int64_t>(imm_.size()) >= opts_.L0StallThreshold && !db_->isClosing())) {
    if (flushErr_) return base::Err(flushErr_);
    // A tripped latch means the flush this writer waits for may never
    // come; the write would be refused anyway.
    RETURN_IF_ERROR(db_->poison_.Check());
    if (seams_.admissionWait) seams_.admissionWait();
    flushCond_.wait(lk);
  }
  if (!wal_) return base::Err(base::Errorf("wal unavailable for column family %s", cfName()));
  pc.cf = this;
  pc.mem = mem_;
  pc.wal = wal_;
  pc.recs = recs;
  pc.released = false;
  ++activeWriters_;
  return pc;
}

bool ColumnFamilyEngine::installCommit(preparedCommit& pc) {
  pc.mem->PutBatch(pc.recs);
  uint64_t n = 0;
  for (const wal::Record& r : pc.recs) n += r.Key.size() + r.Value.size();
  walBytes_.fetch_add(n, std::memory_order_relaxed);
  userBytes_.fetch_add(n, std::memory_order_relaxed);
  const bool full = pc.mem->ApproxSize() >= opts_.WriteBufferSize;
  pc.releaseWriter();
  pc.mem.reset();
  pc.wal.reset();
  return full;
}

base::Result<uint64_t> DBEngine::commitRecords(std::span<commitPart> parts) {
  if (isClosing()) return base::Err(ErrClosed);
  if (readOnly()) return base::Err(ErrReadOnly);
  RETURN_IF_ERROR(poison_.Check());
  // One log append for the whole commit, whatever the number of families.
  if (unified_) return unified_->commit(parts);
  // Admission may wait (rotation, stall). Families are admitted in one
  // global order, so that two commits over the same families never hold a
  // slot each while waiting for the other's; and no sequence is held across
  // these waits, so a stalled commit never holds back the publication of
  // others.
  commitPart* one = parts.size() == 1 ? &parts[0] : nullptr;  // the common case, without a heap array
  std::vector<commitPart*> order;
  if (one == nullptr) {
    order.reserve(parts.size());
    for (commitPart& p : parts) order.push_back(&p);
    std::sort(order.begin(), order.end(),
              [](const commitPart* a, const commitPart* b) { return a->cf < b->cf; });
  }
  for (commitPart* p : one != nullptr ? std::span<commitPart*>(&one, 1) : std::span<commitPart*>(order)) {
    base::Result<preparedCommit> pc = p->cf->prepareCommit(p->recs);
    if (!pc) {
      for (commitPart& q : parts) q.prepared.releaseWriter();
      return base::Err(pc.error());
    }
    p->prepared = std::move(*pc);
  }

  const uint64_t seq = seqs_.reserveSeq();
  for (commitPart& p : parts) {
    for (wal::Record& r : p.recs) r.Seq = seq;
  }
  // Small commits: the memtable lines the insert will write load while the
  // log write runs.
  constexpr size_t kPrefetchRecords = 8;
  for (commitPart& p : parts) {
    if (p.recs.size() <= kPrefetchRecords) p.prepared.mem->PrefetchForInsert(p.recs);
  }
  for (commitPart& p : parts) {
    if (base::Error err = p.prepared.wal->AppendBatch(p.recs)) {
      // Families appended so far hold the batch in their logs only; the
      // sequence is abandoned.
      for (commitPart& q : parts) q.prepared.releaseWriter();
      seqs_.publishSeq(seq);
      return base::Err(err);
    }
  }
  bool rotate = false;
  for (commitPart& p : parts) {
    const bool full = p.cf->installCommit(p.prepared);
    rotate = rotate || full;
  }
  seqs_.publishSeq(seq);
  seqs_.raiseMaxApplied(seq);
  // Rotation waits for the family's writers: only once this commit holds
  // no slot anywhere.
  if (rotate) {
    for (commitPart& p : parts) {
      ColumnFamilyEngine* cf = p.cf;
      bool full;
      {
        base::SharedLock lk(cf->mu_);
        full = cf->mem_->ApproxSize() >= cf->opts_.WriteBufferSize;
      }
      if (full) cf->rotateMemtable(false);
    }
  }
  return seq;
}

void ColumnFamilyEngine::holdWriters() {
  base::UniqueLock lk(mu_);
  flushCond_.wait(lk, [&] {
    mu_.AssertHeld();
    return !rotating_;
  });
  rotating_ = true;
  flushCond_.wait(lk, [&] {
    mu_.AssertHeld();
    return activeWriters_ == 0;
  });
}

void ColumnFamilyEngine::releaseWriters() {
  base::UniqueLock lk(mu_);
  rotating_ = false;
  flushCond_.notify_all();
}

void ColumnFamilyEngine::rotateMemtable(bool force, bool writersHeld) {
  std::shared_ptr<immMemtable> frozen;
  std::shared_ptr<wal::WAL> old;
  {
    base::UniqueLock lk(mu_);
    if (!writersHeld) {
      flushCond_.wait(lk, [&] {
        mu_.AssertHeld();
        return !rotating_;
      });
    }
    if (mem_->Empty() || (!force && mem_->ApproxSize() < opts_.WriteBufferSize)) return;
    if (!writersHeld) {
      rotating_ = true;
      flushCond_.wait(lk, [&] {
        mu_.AssertHeld();
        return activeWriters_ == 0;
      });
    }
    frozen = std::make_shared<immMemtable>();
    frozen->mem = mem_;
    frozen->walPaths = pendingWALs_;
    imm_.push_back(frozen);
    mem_ = newMemtable();
    // The old log is closed below, outside the lock; its file stays until
    // the frozen memtable is flushed and that close is done.
    old = std::exchange(wal_, nullptr);
    if (old) {
      frozen->closing = std::make_shared<logClose>();
      closingWAL_ = old;
    }
    ++walGen_;
    pendingWALs_.clear();
    // A retiring family's directory may already belong to a new family of
    // its name: no log of it is opened there.
    if (!db_->readOnly() && !retiring_.load()) {
      base::Result<std::shared_ptr<wal::WAL>> w = openCFWAL(walGen_);
      if (!w) {
        db_->poison_.Set(w.error());
      } else {
        wal_ = std::move(*w);
        if (wal_) pendingWALs_.push_back(walPath(walGen_));
      }
    }
    // rotating_ stays set until the old log is closed: a write to the new
    // log must not reach the disk before the older writes of the old one
    // (after a crash the family is a prefix of its commits).
    rebuildViewLocked();
  }
  // The flush starts at the freeze, not after the old log's write-out and
  // fsync (tens of ms at a full memtable): the next memtable fills while
  // this one is flushed, and the sooner it goes the less memory both take.
  // The workers end at the stop: a push then fails at once (never waits on
  // a full queue nobody drains) and the memtable is flushed right here,
  // after the close, as it is while the database closes.
  const bool queued = !db_->isClosing() && !db_->flushCh_.Push(db_->stop_.ctx(), flushJob{self(), frozen});
  // A queued memtable belongs to its flush from here: holding it through the
  // close below would keep it alive past its table's splice.
  const std::shared_ptr<logClose> closing = frozen->closing;
  if (queued) frozen.reset();
  if (old) {
    if (seams_.beforeLogClose) seams_.beforeLogClose();
    // A close error is ignored, as it is for every log a rotation retires.
    (void)old->Close();
    closing->finish();
  }
  {
    base::UniqueLock lk(mu_);
    closingWAL_.reset();
    if (!writersHeld) rotating_ = false;
    flushCond_.notify_all();
  }
  if (!queued) (void)flushImm(frozen);
}

}  // namespace orbelkv
