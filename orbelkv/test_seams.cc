/*
 * Each seam resolves the public handle to its engine and works on the engine's own state. Family
 * seams that look take mu_ shared and return copies; those that change state or wait on flushCond_
 * take it exclusively. The flush seams build on each other: flushNow rotates the memtable and then
 * relies on waitFlushed, which watches the frozen list, the flushing flag and the recorded error.
 */
#include "orbelkv/test_seams.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "orbelkv/columnfamily_engine.h"
#include "orbelkv/db_engine.h"

namespace orbelkv::seams {

namespace {
// Bounds the waits below, so a stuck flush makes a test fail instead of hang.
constexpr auto kFlushDeadline = std::chrono::seconds(60);
}  // namespace

Sequencer& sequencer(DB& db) { return engineOf(db).seqs_; }
SnapshotRegistry& snapshots(DB& db) { return engineOf(db).snaps_; }

std::vector<std::vector<tableRef>> levels(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  std::shared_lock lk(e.mu_);
  return e.levels_;
}

std::vector<tableRef> level(ColumnFamily& cf, size_t n) {
  ColumnFamilyEngine& e = engineOf(cf);
  std::shared_lock lk(e.mu_);
  return n < e.levels_.size() ? e.levels_[n] : std::vector<tableRef>{};
}

int64_t levelBytes(ColumnFamily& cf, size_t n) {
  ColumnFamilyEngine& e = engineOf(cf);
  std::shared_lock lk(e.mu_);
  return e.levelBytes(n);
}

bool bottomTreatment(ColumnFamily& cf, size_t level, std::string_view start, std::string_view end) {
  ColumnFamilyEngine& e = engineOf(cf);
  std::shared_lock lk(e.mu_);
  return e.bottomTreatmentLocked(level, start, end);
}

std::vector<uint64_t> level0OrderWith(ColumnFamily& cf, const std::vector<manifest::SSTMeta>& extra) {
  ColumnFamilyEngine& e = engineOf(cf);
  // Exclusive, because level 0 really holds the extra tables until the saved list is put back. The
  // read view is not rebuilt in between.
  std::unique_lock lk(e.mu_);
  const std::vector<tableRef> saved = e.levels_[0];
  for (const manifest::SSTMeta& m : extra) e.levels_[0].push_back(newTableHandle(e.tables_, m));
  e.sortLevel(0);
  std::vector<uint64_t> ids;
  for (const tableRef& t : e.levels_[0]) ids.push_back(t->meta().ID);
  e.levels_[0] = saved;
  return ids;
}

std::string dropOldestLevel0(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  std::unique_lock lk(e.mu_);
  // Level 0 is ordered newest first, so the oldest table is at the back. The level must not be
  // empty, and the path is taken before the reference goes.
  std::string path = e.levels_[0].back()->KlogPath();
  e.levels_[0].pop_back();
  e.rebuildViewLocked();
  return path;
}

logState logs(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  std::shared_lock lk(e.mu_);
  return logState{e.walGen_, e.pendingWALs_, e.wal_ != nullptr};
}

// Needs an open log. Afterwards logs reports open as false.
void breakLog(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  std::unique_lock lk(e.mu_);
  // The log is abandoned on purpose: its close error tells nothing here.
  (void)e.wal_->Close();
  e.wal_.reset();
}

int64_t memtableEntries(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  std::shared_lock lk(e.mu_);
  return e.mem_->NumEntries();
}

void holdFrozen(ColumnFamily& cf, int n) {
  ColumnFamilyEngine& e = engineOf(cf);
  std::unique_lock lk(e.mu_);
  // The memtables go straight into imm_ without a flush being requested.
  for (int i = 0; i < n; ++i) e.imm_.push_back(std::make_shared<immMemtable>(immMemtable{e.newMemtable(), {}}));
}

void dropFrozen(ColumnFamily& cf, int n) {
  ColumnFamilyEngine& e = engineOf(cf);
  std::unique_lock lk(e.mu_);
  // A negative n clears real frozen memtables as well as held ones.
  if (n < 0) {
    e.imm_.clear();
  } else {
    // Takes from the end where holdFrozen adds, and stops when the list is empty: n = 5 with two
    // present removes two.
    for (int i = 0; i < n && !e.imm_.empty(); ++i) e.imm_.pop_back();
  }
  e.flushCond_.notify_all();
}

bool waitFlushed(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  std::unique_lock lk(e.mu_);
  // A failure also ends the wait, so the state is tested again afterwards to tell success from an
  // error. An empty list alone is not enough, since the flush may still be finishing while
  // flushing_ is set.
  return e.flushCond_.wait_for(lk, kFlushDeadline,
                               [&] { return (e.imm_.empty() && !e.flushing_.load()) || e.flushErr_; }) &&
         e.imm_.empty() && !e.flushErr_;
}

// If a flush failure is still recorded when the wait starts, this returns false at once.
bool flushNow(ColumnFamily& cf) {
  engineOf(cf).rotateMemtable(true);
  return waitFlushed(cf);
}

// Returns true immediately when a failure is already recorded, so it does not prove that a new
// flush failed.
bool waitFlushFailure(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  std::unique_lock lk(e.mu_);
  return e.flushCond_.wait_for(lk, kFlushDeadline, [&] { return bool(e.flushErr_); });
}

base::Error flushFailure(ColumnFamily& cf) {
  ColumnFamilyEngine& e = engineOf(cf);
  std::shared_lock lk(e.mu_);
  return e.flushErr_;
}

}  // namespace orbelkv::seams
