/*
 * Resolves a public handle to its engine and works on the engine's private fields for a test.
 * State guarded by an engine's mu_ is read under a shared lock and changed under an exclusive one,
 * while atomics and members with their own synchronization are reached without it. Values copied
 * out under a lock describe one moment and may be outdated as soon as the call returns; seams that
 * return a reference give the live object instead. The flush seams wait on the family's
 * flushCond_, so the seam that drops frozen memtables has to notify it.
 */
#include "orbelkv/engine/test_seams.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/levelset.h"
#include "orbelkv/engine/txn_engine.h"
#include "orbelkv/ingest.h"
#include "orbelkv/internal/cache/block_cache.h"

namespace orbelkv {

namespace {
// Bounds both flush waits, so a flush that never ends makes the test fail instead of hanging it.
constexpr auto kFlushDeadline = std::chrono::seconds(60);
}  // namespace

Sequencer& seams::sequencer(DB& db) { return engineOf(db).seqs_; }

uint64_t seams::manifestSnapshots(DB& db) {
  DBEngine& e = engineOf(db);
  base::SharedLock lk(e.mu_);
  return e.manifestGen_;
}

// Release order lets a thread that loads the flag with acquire also see what this thread wrote
// before setting it.
void seams::setRetiring(ColumnFamily& cf, bool on) { engineOf(cf).retiring_.store(on, std::memory_order_release); }
SnapshotRegistry& seams::snapshots(DB& db) { return engineOf(db).snaps_; }

std::vector<std::vector<tableRef>> seams::levels(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::SharedLock lk(e.mu_);
  return e.levels_;
}

std::vector<tableRef> seams::level(ColumnFamily& cf, size_t n) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::SharedLock lk(e.mu_);
  // The size check and the copy share one lock, so the level count cannot change between them.
  // With three levels, n = 3 gives an empty vector.
  return n < e.levels_.size() ? e.levels_[n] : std::vector<tableRef>{};
}

int64_t seams::levelBytes(ColumnFamily& cf, size_t n) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::SharedLock lk(e.mu_);
  return e.levelBytes(n);
}

bool seams::bottomTreatment(ColumnFamily& cf, size_t level, std::string_view start, std::string_view end) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::SharedLock lk(e.mu_);
  return e.bottomTreatmentLocked(level, start, end);
}

// Puts handles for the extra records into level 0, sorts it, notes the ids and puts the saved list
// back. The lock is exclusive for the whole run, because other threads must not see the made-up
// tables, and the read view is not rebuilt for them.
std::vector<uint64_t> seams::level0OrderWith(ColumnFamily& cf, const std::vector<manifest::SSTMeta>& extra) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::UniqueLock lk(e.mu_);
  const std::vector<tableRef> saved = e.levels_[0];
  for (const manifest::SSTMeta& m : extra) e.levels_[0].push_back(newTableHandle(e.tables_, m));
  e.sortLevel(0);
  std::vector<uint64_t> ids;
  for (const tableRef& t : e.levels_[0]) ids.push_back(t->meta().ID);
  e.levels_[0] = saved;
  return ids;
}

std::string seams::dropOldestLevel0(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::UniqueLock lk(e.mu_);
  // Level 0 must not be empty. The path is read before the pop, which may release the last
  // reference to the table.
  std::string path = e.levels_[0].back()->KlogPath();
  e.levels_[0].pop_back();
  e.rebuildViewLocked();
  return path;
}

seams::logState seams::logs(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::SharedLock lk(e.mu_);
  // Taken under one lock, the three values belong to the same moment.
  return logState{e.walGen_, e.pendingWALs_, e.wal_ != nullptr};
}

void seams::breakLog(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::UniqueLock lk(e.mu_);
  // The log is abandoned on purpose: its close error tells nothing here.
  (void)e.wal_->Close();
  // From here logs() reports open as false. The list of pending logs is left alone, so the file's
  // path still shows there. The family must have an open log when this is called.
  e.wal_.reset();
}

int64_t seams::memtableEntries(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::SharedLock lk(e.mu_);
  return e.mem_->NumEntries();
}

std::vector<std::shared_ptr<immMemtable>> seams::frozen(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::SharedLock lk(e.mu_);
  return e.imm_;
}

void seams::holdFrozen(ColumnFamily& cf, int n) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::UniqueLock lk(e.mu_);
  // New entries go to the back, the newest end, which is where dropFrozen takes them from. No
  // wake-up is needed, since more frozen memtables cannot end a wait for none.
  for (int i = 0; i < n; ++i) e.imm_.push_back(std::make_shared<immMemtable>(immMemtable{e.newMemtable(), {}}));
}

void seams::dropFrozen(ColumnFamily& cf, int n) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::UniqueLock lk(e.mu_);
  if (n < 0) {
    e.imm_.clear();
  } else {
    // Stops early when the list runs out: with 2 frozen memtables and n = 5, two are popped and
    // the loop ends.
    for (int i = 0; i < n && !e.imm_.empty(); ++i) e.imm_.pop_back();
  }
  e.flushCond_.notify_all();
}

bool seams::writersHeld(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::SharedLock lk(e.mu_);
  // Held with no rotation under way (one waits for writers, or has a frozen
  // memtable or a log to close): held by maintenance.
  return e.rotating_ && e.activeWriters_ == 0 && e.imm_.empty() && e.closingWAL_ == nullptr;
}

bool seams::waitFlushed(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::UniqueLock lk(e.mu_);
  // The predicate also holds once flushErr_ is set, so a failure ends the wait at once instead of
  // at the deadline. The result of wait_for alone would then be true, which is why both fields are
  // checked again, still under the lock, to turn a failure into false.
  return e.flushCond_.wait_for(lk, kFlushDeadline,
                               [&] {
                                 // wait_for runs the predicate with lk locked; the assertion
                                 // states that inside the lambda, where the guarded fields are
                                 // read.
                                 e.mu_.AssertHeld();
                                 return (e.imm_.empty() && e.flushing_.load() == 0) || e.flushErr_;
                               }) &&
         e.imm_.empty() && !e.flushErr_;
}

// The rotation comes first, so the wait covers the memtable it froze. A flush error that is
// already recorded makes this return false as well.
bool seams::flushNow(ColumnFamily& cf) {
  engineOf(cf).rotateMemtable(true);
  return waitFlushed(cf);
}

bool seams::waitFlushFailure(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::UniqueLock lk(e.mu_);
  // Returns true immediately if a failure is already recorded, and false only when the deadline
  // passes without one.
  return e.flushCond_.wait_for(lk, kFlushDeadline, [&] {
    e.mu_.AssertHeld();
    return bool(e.flushErr_);
  });
}

base::Error seams::flushFailure(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::SharedLock lk(e.mu_);
  return e.flushErr_;
}

ColumnFamilyOptions seams::options(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::SharedLock lk(e.mu_);
  return e.opts_;
}

void seams::editOptions(ColumnFamily& cf, const std::function<void(ColumnFamilyOptions&)>& edit) {
  ColumnFamilyEngine& e = engineOf(cf);
  base::UniqueLock lk(e.mu_);
  // The callback runs with mu_ held, so it must not call a seam that locks the same family. Unlike
  // UpdateConfig, this neither validates the result, applies the pacing options nor wakes stalled
  // writers.
  edit(e.opts_);
}

int seams::compare(ColumnFamily& cf, std::string_view a, std::string_view b) { return engineOf(cf).cmp_(a, b); }

void seams::holdCompacting(ColumnFamily& cf, bool held) { engineOf(cf).compacting_.store(held); }

std::vector<rangeLock::heldSpan> seams::heldSpans(ColumnFamily& cf) { return engineOf(cf).ranges_.heldSpans(); }

bool seams::tryRange(ColumnFamily& cf, keyBound start, keyBound end) {
  // The grant lives in a temporary that is destroyed at the end of this statement, which is what
  // gives the span back.
  return engineOf(cf).ranges_.tryAcquireFor("test", start, end).has_value();
}

uint64_t seams::flushCount(ColumnFamily& cf) { return engineOf(cf).flushCount_.load(); }
uint64_t seams::compactionCount(ColumnFamily& cf) { return engineOf(cf).compactionCount_.load(); }
uint64_t seams::userBytes(ColumnFamily& cf) { return engineOf(cf).userBytes_.load(); }

blobTracker& seams::blobs(ColumnFamily& cf) { return *engineOf(cf).blobs_; }

tableRef seams::newTable(ColumnFamily& cf, const manifest::SSTMeta& meta) {
  return newTableHandle(engineOf(cf).tables_, meta);
}

void seams::removeTable(ColumnFamily& cf, tableEdit& e, uint64_t id) {
  ColumnFamilyEngine& en = engineOf(cf);
  base::SharedLock lk(en.mu_);
  for (const auto& level : en.levels_) {
    for (const tableRef& t : level) {
      if (t->meta().ID == id) return e.remove(t.get());
    }
  }
  // No level holds the id, so there is no handle to pass to remove() and just the number is
  // recorded.
  e.removed.push_back(id);
}

ColumnFamilyEngine::testSeams& seams::hooks(ColumnFamily& cf) { return engineOf(cf).seams_; }

uint64_t seams::nextFileID(DB& db) { return engineOf(db).nextFileID_.load(); }

bool seams::compactionCancelled(DB& db) { return engineOf(db).compactCancel_.load(); }

void seams::poison(DB& db, base::Error err) { engineOf(db).poison_.Set(std::move(err)); }

deletionState& seams::deletions(DB& db) { return *engineOf(db).dels_; }

objectMirror& seams::mirror(DB& db) { return *engineOf(db).mirror_; }

void seams::evictBlocks(DB& db, uint64_t fileID) {
  if (engineOf(db).bc_) engineOf(db).bc_->EvictFile(fileID);
}

void seams::countReadHits(DB& db, bool on) { engineOf(db).readProfiling_.store(on); }

seams::readHits seams::readHitCounts(DB& db) {
  DBEngine& e = engineOf(db);
  // The two counters are loaded one after the other, so while reads are running the pair may not
  // match a single moment.
  return readHits{e.profMemHits_.load(), e.profSSTHits_.load()};
}

uint64_t seams::txnReadSeq(Txn& t) { return engineOf(t).readSeq_; }

size_t seams::txnWriteFamilies(Txn& t) { return engineOf(t).writes_.size(); }

std::vector<uint8_t> seams::txnConflictStripes(Txn& t) { return engineOf(t).conflictStripes(); }

tableOpener& seams::tableOpenerOf(Ingestion& i) { return i.e_->openReader_; }

}  // namespace orbelkv

namespace orbelkv {

bool seams::replicaPollerRunning(DB& db) {
  DBEngine& e = engineOf(db);
  // The poller thread has a mutex of its own, apart from mu_. joinable() stays true after the
  // thread's function has returned, until someone joins it.
  base::UniqueLock lk(e.pollerMu_);
  return e.replicaPoller_.joinable();
}

}  // namespace orbelkv
