// Write admission and memtable rotation, and the internal commit path.
#include "orbelkv/write.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/format.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/errors.h"
#include "orbelkv/tablecache.h"

namespace orbelkv {

namespace {

constexpr int64_t kMaxPacingDelayNanos = 10'000'000;  // 10 ms

bool foreignMount(const ColumnFamily& cf, const tableHandle* h) {
  return isForeignMount(h->meta(), cf.db_->instanceNonce_);
}

// The tables of a level that compaction may rewrite (not foreign-mounted).
std::vector<const tableHandle*> compactableLevel(const ColumnFamily& cf, size_t level) {
  std::vector<const tableHandle*> out;
  // A level past the end of levels_ counts as empty, so asking for level 1 works while only level
  // 0 exists. The pointers returned are borrowed from levels_, in the level's order.
  if (level >= cf.levels_.size()) return out;
  for (const tableRef& h : cf.levels_[level]) {
    if (!foreignMount(cf, h.get())) out.push_back(h.get());
  }
  return out;
}

// Whether level holds a foreign-mounted table overlapping [start, end].
bool mountBlocksTarget(const ColumnFamily& cf, size_t level, std::string_view start, std::string_view end) {
  if (level >= cf.levels_.size()) return false;
  for (const tableRef& r : cf.levels_[level]) {
    const tableHandle* h = r.get();
    if (!foreignMount(cf, h)) continue;
    // Both ranges are closed: a table spanning d to h blocks a target spanning h to k.
    if (cf.cmp_(h->meta().MinKey, end) <= 0 && cf.cmp_(start, h->meta().MaxKey) <= 0) return true;
  }
  return false;
}

}  // namespace

// ---- Pacing ----

int64_t pacingDelay(int64_t debt, int64_t soft, int64_t hard) {
  // The delay rises linearly from soft. With soft 100 and hard 200, a debt of 150 gives 50/100 of
  // the cap, 5 ms. If hard is not above soft, the span is soft itself, so the cap is reached at
  // twice soft.
  if (soft <= 0 || debt <= soft) return 0;
  const int64_t excess = debt - soft;
  const int64_t span = hard > soft ? hard - soft : soft;
  if (excess >= span) return kMaxPacingDelayNanos;
  // Computed in double because an int64_t product would overflow once the excess passes about 922
  // GB.
  return static_cast<int64_t>(static_cast<double>(kMaxPacingDelayNanos) * static_cast<double>(excess) /
                              static_cast<double>(span));
}

int64_t ColumnFamily::computeCompactionDebtLocked() const {
  if (opts_.CompactionStyle == CompactionFIFO) return 0;
  int64_t debt = 0;
  // At least 1, since a trigger of 0 would make l0[n - k] read past the end.
  const int64_t trigger = std::max<int64_t>(opts_.L1FileCountTrigger, 1);
  const std::vector<const tableHandle*> l0 = compactableLevel(*this, 0);
  if (static_cast<int64_t>(l0.size()) >= trigger) {
    // The span of the next sweep: the trigger oldest tables (the list is
    // newest first).
    const size_t n = l0.size();
    const size_t k = static_cast<size_t>(trigger);
    std::string_view lo = l0[n - k]->meta().MinKey, hi = l0[n - k]->meta().MaxKey;
    for (size_t i = n - k + 1; i < n; ++i) {
      if (cmp_(l0[i]->meta().MinKey, lo) < 0) lo = l0[i]->meta().MinKey;
      if (cmp_(l0[i]->meta().MaxKey, hi) > 0) hi = l0[i]->meta().MaxKey;
    }
    // Level 0 adds no debt while a foreign mount in level 1 overlaps the sweep's span.
    if (!mountBlocksTarget(*this, 1, lo, hi)) {
      // Counts the tables whose removal leaves level 0 one short of the trigger. With n = 6 and k
      // = 4 these are indexes 3 to 5, and three tables remain.
      for (size_t i = k - 1; i < n; ++i) {
        const auto& m = l0[i]->meta();
        // Matters when the backlog exceeds one sweep: with n = 10 and k = 4 the span covers
        // indexes 6 to 9, so tables 3 to 5 may still meet a mount outside it.
        if (mountBlocksTarget(*this, 1, m.MinKey, m.MaxKey)) continue;
        debt += m.KlogSize + m.VlogSize;
      }
    }
  }
  int64_t capacity = opts_.L1BaseBytes;
  for (size_t i = 1; i < levels_.size(); ++i) {
    // Level 1 holds L1BaseBytes and each deeper level LevelSizeRatio times more: base 64 and ratio
    // 10 give 64, 640, 6400.
    if (i > 1) capacity *= opts_.LevelSizeRatio;
    int64_t bytes = 0;
    for (const tableRef& h : levels_[i]) {
      if (!foreignMount(*this, h.get())) bytes += h->meta().KlogSize + h->meta().VlogSize;
    }
    // Only the excess counts; spare room in one level does not offset another's.
    if (bytes - capacity > 0) debt += bytes - capacity;
  }
  return debt;
}

// Copies the limits into atomics so that pace() can read them without mu_.
void ColumnFamily::applyPacingOptsLocked() {
  softPacingBytes_.store(opts_.SoftPendingCompactionBytes, std::memory_order_relaxed);
  hardPacingBytes_.store(opts_.HardPendingCompactionBytes, std::memory_order_relaxed);
  refreshCompactionDebtLocked();
}

void ColumnFamily::refreshCompactionDebtLocked() {
  compactionDebt_.store(computeCompactionDebtLocked(), std::memory_order_relaxed);
}

// The new epoch frees the writers in waitForCompactionRound even if the debt is still above hard.
// The debt is refreshed first, so they compute their delay from the new value.
void ColumnFamily::noteCompactionRoundLocked() {
  refreshCompactionDebtLocked();
  ++compactionEpoch_;
  flushCond_.notify_all();
}

base::Error ColumnFamily::waitForCompactionRound() {
  std::unique_lock lk(mu_);
  const uint64_t epoch = compactionEpoch_;
  // flushCond_ is also notified by rotations and writer releases, so a wakeup alone does not prove
  // that a round ended; the epoch does.
  while (compactionEpoch_ == epoch) {
    if (base::Error err = db_->poison_.Check()) return err;
    if (db_->isClosing() || retiring_.load()) return {};
    const int64_t hard = hardPacingBytes_.load(std::memory_order_relaxed);
    // Checked again under mu_, because pace() compared the debt without the lock and it may have
    // dropped since.
    if (hard <= 0 || compactionDebt_.load(std::memory_order_relaxed) <= hard) return {};
    flushCond_.wait(lk);
  }
  return {};
}

base::Error ColumnFamily::pace() {
  const int64_t soft = softPacingBytes_.load(std::memory_order_relaxed);
  const int64_t hard = hardPacingBytes_.load(std::memory_order_relaxed);
  if (soft <= 0 && hard <= 0) return {};
  if (hard > 0 && compactionDebt_.load(std::memory_order_relaxed) > hard) {
    RETURN_IF_ERROR(waitForCompactionRound());
  }
  // The debt is read anew, as a round may have ended during the wait. With soft at 0 this delay is
  // 0 and only the hard limit applies.
  const int64_t delay = pacingDelay(compactionDebt_.load(std::memory_order_relaxed), soft, hard);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(delay));
  return {};
}

// ---- Admission ----

void preparedCommit::releaseWriter() {
  // Makes a repeated call harmless; a second decrement would take away another writer's count and
  // let a rotation start too early.
  if (released) return;
  released = true;
  std::unique_lock lk(cf->mu_);
  // Only a rotation waits for the writer count; it waits for zero.
  if (--cf->activeWriters_ == 0 && cf->rotating_) cf->flushCond_.notify_all();
}

// On success the caller owns one writer count and must give it back through releaseWriter(), as
// installCommit does. On failure after admission the count has already been returned.
base::Result<preparedCommit> ColumnFamily::prepareCommit(std::span<const wal::Record> recs) {
  RETURN_IF_ERROR(db_->poison_.Check());
  preparedCommit pc;
  std::shared_ptr<wal::WAL> w;
  {
    std::unique_lock lk(mu_);
    // Closing lifts the limit on unflushed memtables, but a running rotation is still waited for.
    while (rotating_ || (static_cast<int64_t>(imm_.size()) >= opts_.L0StallThreshold && !db_->isClosing())) {
      if (flushErr_) return base::Err(flushErr_);
      // A tripped latch means the flush this writer waits for may never
      // come; the write would be refused anyway.
      RETURN_IF_ERROR(db_->poison_.Check());
      flushCond_.wait(lk);
    }
    // Log, memtable and writer count are taken under one lock, so both belong to the same
    // generation. The count keeps rotateMemtable from closing this log or freezing this memtable
    // while the append runs outside mu_.
    w = wal_;
    pc.cf = this;
    pc.mem = mem_;
    pc.recs = recs;
    ++activeWriters_;
  }
  if (!w) {
    pc.releaseWriter();
    return base::Err(base::Errorf("wal unavailable for column family %s", cfName()));
  }
  if (base::Error err = w->AppendBatch(recs)) {
    pc.releaseWriter();
    return base::Err(err);
  }
  return pc;
}

void ColumnFamily::installCommit(preparedCommit& pc) {
  pc.mem->PutBatch(pc.recs);
  uint64_t n = 0;
  for (const wal::Record& r : pc.recs) n += r.Key.size() + r.Value.size();
  walBytes_.fetch_add(n, std::memory_order_relaxed);
  userBytes_.fetch_add(n, std::memory_order_relaxed);
  // Must follow PutBatch, so that a frozen memtable gets no more inserts, and precede
  // rotateMemtable, which would otherwise wait forever for this writer's own count.
  pc.releaseWriter();
  if (pc.mem->ApproxSize() >= opts_.WriteBufferSize) rotateMemtable(false);
}

void ColumnFamily::rotateMemtable(bool force) {
  std::shared_ptr<immMemtable> frozen;
  {
    std::unique_lock lk(mu_);
    flushCond_.wait(lk, [&] { return !rotating_; });
    // Tested again under the lock: when two writers cross the limit together, the second finds the
    // fresh memtable and returns. force skips the size test, but an empty memtable is never
    // rotated.
    if (mem_->Empty() || (!force && mem_->ApproxSize() < opts_.WriteBufferSize)) return;
    // Set before the wait below, so that prepareCommit admits no new writers and the count can
    // drain to zero.
    rotating_ = true;
    flushCond_.wait(lk, [&] { return activeWriters_ == 0; });
    frozen = std::make_shared<immMemtable>();
    frozen->mem = mem_;
    frozen->walPaths = pendingWALs_;
    imm_.push_back(frozen);
    mem_ = newMemtable();
    if (wal_) {
      // Its file stays until the frozen memtable is flushed.
      (void)wal_->Close();
      wal_.reset();
    }
    ++walGen_;
    pendingWALs_.clear();
    if (!db_->readOnly()) {
      base::Result<std::shared_ptr<wal::WAL>> w = openCFWAL(walGen_);
      if (!w) {
        // The rotation still completes, so waiting writers wake and meet the error instead of
        // hanging.
        db_->poison_.Set(w.error());
      } else {
        wal_ = std::move(*w);
        if (wal_) pendingWALs_.push_back(walPath(walGen_));
      }
    }
    rotating_ = false;
    rebuildViewLocked();
    flushCond_.notify_all();
  }
  if (db_->isClosing()) {
    (void)flushImm(frozen);
    return;
  }
  (void)db_->flushCh_.Push(base::Background(), flushJob{shared_from_this(), std::move(frozen)});
}

// ---- The commit path ----

void writeBatch::Put(ColumnFamily* cf, std::string_view key, std::string_view value, int64_t ttl) {
  add(cf, key, value, ttl, false, false);
}

void writeBatch::Delete(ColumnFamily* cf, std::string_view key) { add(cf, key, {}, 0, true, false); }

void writeBatch::SingleDelete(ColumnFamily* cf, std::string_view key) { add(cf, key, {}, 0, true, true); }

void writeBatch::Clear() {
  data_.clear();
  // Entries from used_ on are already clean, so only the used ones need a reset.
  for (size_t i = 0; i < used_; ++i) {
    families_[i].cf = nullptr;
    families_[i].ops.clear();
    families_[i].recs.clear();
  }
  used_ = 0;
  count_ = 0;
}

// The reference holds only until the next call that adds a family, since growing families_ may
// move its elements.
writeBatch::family& writeBatch::familyOf(ColumnFamily* cf) {
  for (size_t i = 0; i < used_; ++i) {
    if (families_[i].cf == cf) return families_[i];
  }
  if (used_ == families_.size()) families_.emplace_back();
  family& f = families_[used_++];
  f.cf = cf;
  return f;
}

void writeBatch::add(ColumnFamily* cf, std::string_view key, std::string_view value, int64_t ttl,
                     bool tombstone, bool singleDelete) {
  family& f = familyOf(cf);
  // Offsets, not pointers, because data_ may reallocate as it grows. With 5 bytes stored, key "ab"
  // and value "xyz" get offsets 5 and 7.
  op o{data_.size(), key.size(), data_.size() + key.size(), value.size(), ttl, tombstone, singleDelete};
  data_.append(key);
  data_.append(value);
  f.ops.push_back(o);
  ++count_;
}

// Runs after the last add: the records are views into data_, which a later append or Clear() would
// invalidate.
void writeBatch::buildRecords(uint64_t seq) {
  const std::string_view data = data_;
  for (size_t i = 0; i < used_; ++i) {
    family& f = families_[i];
    f.recs.clear();
    f.recs.reserve(f.ops.size());
    for (const op& o : f.ops) {
      wal::Record r;
      r.Key = data.substr(o.keyOff, o.keyLen);
      r.Value = data.substr(o.valOff, o.valLen);
      r.Seq = seq;
      r.TTL = o.ttl;
      r.Tombstone = o.tombstone;
      r.SingleDelete = o.singleDelete;
      f.recs.push_back(r);
    }
  }
}

base::Result<uint64_t> DB::applyBatch(writeBatch& b) {
  if (isClosing()) return base::Err(ErrClosed);
  if (readOnly()) return base::Err(ErrReadOnly);
  if (b.empty()) return 0;
  RETURN_IF_ERROR(poison_.Check());
  // Pacing comes before the sequence is reserved, so a delayed writer holds no unpublished number.
  for (size_t i = 0; i < b.used_; ++i) RETURN_IF_ERROR(b.families_[i].cf->pace());

  const uint64_t seq = seqs_.reserveSeq();
  b.buildRecords(seq);
  for (size_t i = 0; i < b.used_; ++i) {
    writeBatch::family& f = b.families_[i];
    base::Result<preparedCommit> pc = f.cf->prepareCommit(f.recs);
    if (!pc) {
      // Covers only the families before i; prepareCommit has already released the one that failed.
      for (size_t j = 0; j < i; ++j) b.families_[j].prepared.releaseWriter();
      for (size_t j = 0; j < i; ++j) b.families_[j].prepared = preparedCommit();
      seqs_.publishSeq(seq);
      return base::Err(pc.error());
    }
    f.prepared = std::move(*pc);
  }
  // Starts once every family is prepared, so a refused batch puts nothing in any memtable.
  for (size_t i = 0; i < b.used_; ++i) {
    writeBatch::family& f = b.families_[i];
    f.cf->installCommit(f.prepared);
    f.prepared = preparedCommit();  // drops the memtable reference
  }
  // Published after the last install, when the records of all families are in their memtables.
  seqs_.publishSeq(seq);
  seqs_.raiseMaxApplied(seq);
  return seq;
}

}  // namespace orbelkv
