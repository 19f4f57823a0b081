// The engine of a column family (the public face is orbelkv/columnfamily.h):
// the active memtable, the chain of log generations, frozen memtables waiting
// for flush, levels of tables and a reference-counted read view that readers
// pin without locks, and the package-internal operations on them.
//
// Locks (see db_engine.h for the whole order): DBEngine::mu_ before mu_; under mu_ only
// nameMu_, a table-cache shard mutex or the blob tracker's mutex. The range
// lock is never requested while mu_ is held. flushCond_ waits with the
// write side of mu_ held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/mutex.h"
#include "base/result.h"
#include "orbelkv/internal/blob.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/engine/compaction.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/memtable/memtable.h"
#include "orbelkv/internal/sst/writer.h"
#include "orbelkv/internal/wal/wal.h"
#include "orbelkv/options.h"
#include "orbelkv/internal/rangelock.h"
#include "orbelkv/internal/readview.h"
#include "orbelkv/stats.h"
#include "orbelkv/internal/tablecache.h"
#include "orbelkv/internal/viewslots.h"

namespace orbelkv {

class DBEngine;
class IngestionEngine;
class Iterator;
class TxnEngine;
class seams;
class partOps;
class tableFamily;
class unifiedStore;
class unifiedFlusher;
struct IteratorOptions;
struct keyOrder;
class tableRef;
struct tableEdit;
struct splicedEdit;
struct probeCounts;

// Longest family name, in bytes.
inline constexpr size_t kMaxCFNameLen = 128;

// The family name must be a single safe path component: it names the
// family's directory and is part of its object keys. Refuses "/", "\\",
// NUL, "." and ".." (ErrInvalidArguments). Length is checked separately.
base::Error validateCFNameComponent(std::string_view name);

// Makes dir an empty family directory (maintenance.cc): a directory of that
// name left by a family that no longer exists (a drop or rename cut short by
// a crash) is removed first, so that a new family never replays its logs or
// sees its files. The parent is fsynced. Only for names no registered family
// uses: creation, clone and rename.
base::Error freshFamilyDir(const std::string& dir);

// A view pinned for one point read through the reading thread's slot
// (viewslots.h): at the end its reference goes back to the slot, or is
// released when the slot was taken back meanwhile or the read had none.
class localView {
 public:
  localView() = default;
  localView(readView* v, viewSlots::slot* s) : v_(v), s_(s) {}
  ~localView() {
    if (v_ == nullptr) return;
    readView* inUse = kViewInUse;
    if (s_ != nullptr && s_->view.compare_exchange_strong(inUse, v_, std::memory_order_acq_rel)) return;
    v_->release();
  }
  localView(const localView&) = delete;
  localView& operator=(const localView&) = delete;

  readView* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }

 private:
  readView* v_ = nullptr;
  viewSlots::slot* s_ = nullptr;
};

class ColumnFamilyEngine;

// The family's point-read counters: reads, tables searched, tables their
// bloom filter ruled out.
struct readStats {
  std::atomic<uint64_t> pointReads{0};
  std::atomic<uint64_t> sstProbes{0};
  std::atomic<uint64_t> bloomSkips{0};
};

// One admitted commit of one family, between prepareCommit and
// installCommit: it holds one of the family's writer slots, which keeps a
// rotation from freezing the memtable under it.
struct preparedCommit {
  ColumnFamilyEngine* cf = nullptr;
  // The active memtable and log at admission: the records go there even if
  // the memtable is frozen meanwhile.
  std::shared_ptr<memtable::Memtable> mem;
  std::shared_ptr<wal::WAL> wal;
  std::span<const wal::Record> recs;
  bool released = true;

  preparedCommit() = default;
  preparedCommit(preparedCommit&& o) noexcept { *this = std::move(o); }
  preparedCommit& operator=(preparedCommit&& o) noexcept {
    if (this != &o) {
      releaseWriter();
      cf = o.cf;
      mem = std::move(o.mem);
      wal = std::move(o.wal);
      recs = o.recs;
      released = std::exchange(o.released, true);
    }
    return *this;
  }
  ~preparedCommit() { releaseWriter(); }

  // Gives the writer slot back; acts once.
  void releaseWriter();
};

class ColumnFamilyEngine final : public ColumnFamily {
 public:
  // The methods are grouped by the file of engine/ that defines them (the
  // one-line ones are defined here). In each group the public operations
  // come first, documented in columnfamily.h; then those internal to the
  // store package.

  // ---- columnfamily_engine.cc: the family record, its files, views and statistics. ----
  ~ColumnFamilyEngine() override;

  // The family's current name.
  std::string Name() const { return cfName(); }

  // Statistics. Stats describes one state of the levels and
  // memtables. ApproximateLen counts every table entry and memtable entry,
  // versions and tombstones included. RangeCost estimates the table entries
  // and bytes between the bounds (an absent bound is open; a present one
  // includes keys equal to it).
  CFStats Stats() const;
  uint64_t ApproximateLen() const;
  orbelkv::RangeCost RangeCost(keyBound lower, keyBound upper) const;
  bool IsFlushing() const { return flushing_.load(std::memory_order_acquire) != 0; }
  bool IsCompacting() const { return compacting_.load(std::memory_order_acquire); }

  ColumnFamilyEngine(DBEngine* db, std::string name, std::string dir, ColumnFamilyOptions opts);

  // This family as the engine, shared.
  std::shared_ptr<ColumnFamilyEngine> self() { return std::static_pointer_cast<ColumnFamilyEngine>(shared_from_this()); }

  std::string cfName() const;
  std::string cfDir() const;
  std::string walPath(uint64_t gen) const;
  std::string klogPath(uint64_t id) const;

  // Family ids (64-bit FNV-1a of the name).
  uint64_t unifiedID();

  // Log generations present in the family directory, ascending.
  base::Result<std::vector<uint64_t>> existingWALGens() const;
  // Opens the log of a generation with the family's sync settings; the
  // log's failures trip the database's latch.
  base::Result<std::shared_ptr<wal::WAL>> openCFWAL(uint64_t gen);

  // Writes out and fsyncs the active log (nothing to do in SyncFull, whose
  // appends are durable when acknowledged).
  base::Error syncLog();

  // Level 0 newest first (MaxSeq, then id, descending); deeper levels by
  // MinKey. Caller holds mu_ for writing or owns the family alone.
  void sortLevel(size_t level) REQUIRES(mu_);
  // Publishes a new view of mem_, imm_ and levels_; caller holds mu_ for
  // writing or owns the family alone.
  void rebuildViewLocked() REQUIRES(mu_);
  // The current view, pinned; null only while the family is torn down.
  viewRef currentView() const;
  // The current view for one point read on this thread: the reference its
  // slot keeps when that is still the current view, else a new one.
  localView pinLocalView() const;
  // Makes v (may be null) the current view and drops the family's
  // reference to the old one.
  void swapView(readView* v);

  // The family's manifest entry and whether it needs manifest version 3.
  std::pair<manifest::CFManifest, bool> snapshotManifest() const;
  std::pair<manifest::CFManifest, bool> snapshotManifestLocked() const REQUIRES_SHARED(mu_);

  // Closes the log and evicts the family's tables from the table cache.
  void closeResources();

  // A new empty memtable with the family's order and skip-list settings.
  std::shared_ptr<memtable::Memtable> newMemtable() const;

  // ---- txn_engine.cc: the commit hook. ----
  // Replaces the family's commit hook; an empty fn removes it.
  void SetCommitHook(CommitHookFunc fn);

  // ---- tuning.cc: options updates (copyTunables is private, below). ----
  // Changes the tunable options (contract in columnfamily.h).
  base::Error UpdateConfig(const ColumnFamilyOptions& opts, bool persist);

  // ---- get.cc: point reads. ----
  // Adds one point read's counts to the family's read counters.
  void countRead(const probeCounts& counts);
  // The point read (get.h): appends the newest value of key visible at
  // readSeq to *dst (left as it was on failure). ErrNotFound when absent,
  // deleted or expired; a damaged table's error matches ErrCorruption and
  // the table's own corruption error.
  base::Error getIntoContext(const base::Context& ctx, std::string_view key, uint64_t readSeq,
                             std::string* dst);
  // getIntoContext with a background context, into a fresh string.
  base::Result<std::string> getInternal(std::string_view key, uint64_t readSeq);

  // ---- levelset.cc: changes of the table set. ----
  // The one door for table-set changes (levelset.h): splices the edit in,
  // persists the manifest, then removes logs, mirrors and offers
  // compaction; a failed write rolls the splice back.
  base::Error applyEdit(tableEdit e);
  // Step 1 of applyEdit alone, for a family not yet shared (load): caller
  // holds mu_ for writing or owns the family alone.
  splicedEdit spliceLocked(tableEdit& e) REQUIRES(mu_);
  void rollbackLocked(splicedEdit& done) REQUIRES(mu_);
  // Removes the files of an edit refused after Close's last manifest.
  void discardRefused(tableEdit& e);

  // ---- write.cc: write admission and rotation. ----
  // Write admission and rotation. prepareCommit waits while the family
  // rotates or stalls and takes a writer slot; it writes nothing, so a
  // commit takes its sequence only after every family admitted it.
  // installCommit inserts the records into the admitted memtable and gives
  // the slot back; true when that memtable is full and should rotate.
  base::Error pace();
  base::Result<preparedCommit> prepareCommit(std::span<const wal::Record> recs);
  bool installCommit(preparedCommit& pc);
  // writersHeld: the caller holds the writers off (holdWriters), and the
  // rotation leaves them held.
  void rotateMemtable(bool force, bool writersHeld = false);
  // Holds the family's commits and rotations off, as a rotation does: waits
  // for a rotation under way, then for the admitted writers to finish.
  // releaseWriters lets them in again; neither is called with mu_ held.
  void holdWriters() EXCLUDES(mu_);
  void releaseWriters() EXCLUDES(mu_);
  void applyPacingOptsLocked() REQUIRES(mu_);
  void refreshCompactionDebtLocked() REQUIRES(mu_);
  void noteCompactionRoundLocked() REQUIRES(mu_);
  int64_t computeCompactionDebtLocked() const REQUIRES_SHARED(mu_);
  base::Error waitForCompactionRound();

  // ---- flush.cc: flushes. ----
  // Flush of one frozen memtable into a level-0 table.
  base::Error flushImm(std::shared_ptr<immMemtable> imm);
  // Waits until no frozen memtable is left and no flush runs; a failed
  // flush, the latch, closing or the family's retirement ends the wait with
  // an error.
  base::Error waitForFlushes();
  // The table writer's options for a level, without blob sink.
  sst::WriterOptions writerOptions(int64_t level, int64_t expected) const;

  // ---- compaction*.cc: compaction (compaction.h says which file holds what). ----
  // Installs the compaction filter (an empty fn removes it); compactions
  // that already started keep the one they loaded.
  void SetCompactionFilter(CompactionFilterFn fn);
  // The picked inputs (one extra reference each), the target level and
  // whether it is an intra-level-0 compaction; no inputs: nothing to do.
  struct compactionPick {
    std::vector<tableRef> inputs;
    size_t target = 0;
    bool intraL0 = false;
  };
  // Level queries; the Locked ones (and levelBytes, pickL0Sweep,
  // pickBySweepCursor) expect mu_ held.
  bool foreignMountLocked(const tableHandle* t) const REQUIRES_SHARED(mu_);
  std::vector<tableHandle*> compactableLevelLocked(size_t level) const REQUIRES_SHARED(mu_);
  int64_t levelBytes(size_t level) const REQUIRES_SHARED(mu_);
  int64_t levelCapacity(size_t level) const;
  std::vector<tableHandle*> pickL0Sweep(const std::vector<tableHandle*>& l0, int64_t n, int64_t s,
                                        keySpan* span) const;
  bool rangeOverlaps(std::string_view start, std::string_view end, const manifest::SSTMeta& t) const;
  bool inRange(const manifest::SSTMeta& t, keyBound lower, keyBound upper) const;
  bool mountBlocksTargetLocked(size_t level, std::string_view start, std::string_view end) const
      REQUIRES_SHARED(mu_);
  bool mountShadowsSpanLocked(size_t level, std::string_view start, std::string_view end) const
      REQUIRES_SHARED(mu_);
  bool bottomTreatmentLocked(size_t level, std::string_view start, std::string_view end) const
      REQUIRES_SHARED(mu_);
  // The lowest sequence that a version of a key in [start, end] may carry
  // outside the given inputs of a compaction into level `through`: in the
  // memtables (active and frozen), in the tables of levels 0 to `through`
  // that overlap the span and are not inputs, and in ingestions not yet
  // installed; UINT64_MAX when there is none. A deletion marker (or a
  // filtered entry) is dropped only below it: otherwise an older version of
  // its key there would come back. Ingestions are what put a table's
  // entries below versions held above it (their sequence is taken when they
  // start).
  uint64_t olderVersionBoundLocked(size_t through, std::string_view start, std::string_view end,
                                   std::span<const tableHandle* const> inputs) const REQUIRES_SHARED(mu_);
  tableHandle* pickBySweepCursor(size_t level) REQUIRES_SHARED(mu_);
  void ensureLevel(size_t level);
  compactionPick pickCompaction();
  std::optional<keySpan> spanOf(std::span<const tableRef> tables) const;

  // The merge of inputs into target (outputs cut by TargetFileSize), then
  // the install; bottom drops tombstones and filtered entries at or below
  // the oldest snapshot.
  base::Error doCompaction(std::span<const tableRef> inputs, size_t target, bool bottom);
  // Opens the outputs and swaps them for the inputs through applyEdit; on
  // any failure before the swap the outputs' files are removed.
  base::Error installCompactionOutputs(std::span<const tableRef> inputs, std::vector<compactOutput> outs,
                                       size_t target);
  // Background pass, one step ({did, busy}), close-time drain, retirement.
  void maybeCompact();
  std::pair<bool, bool> runOneCompaction(base::Error* err = nullptr);
  bool drainCompactions();
  void quiesce();
  // Manual compaction (Compact) and its steps, range compaction.
  base::Error runManualCompaction();
  enum class levelDown { done, blocked, stop };
  levelDown compactLevelDown(size_t level, base::Error* err);
  base::Error rewriteBottomLevel();
  std::vector<std::vector<tableRef>> mountFreeRunsLocked(size_t level) const REQUIRES_SHARED(mu_);
  compactionPick pickRangeCompaction(keyBound lower, keyBound upper);
  base::Error compactRange(keyBound lower, keyBound upper);
  // Whether the database closes, compaction is cancelled or the family
  // retires: every compaction loop stops then.
  bool compactionStopped() const;
  // The error a manual compaction stopped by compactionStopped returns.
  base::Error stoppedError() const;
  // FIFO eviction: one step; true when tables went.
  bool runFIFO();
  std::vector<tableRef> takeFifoVictims(uint64_t budget, base::Duration ttl);
  // Blob garbage collection: one pass, at most one blob file collected.
  void maybeBlobGC();
  base::Error rewriteTableRelocatingBlob(const tableRef& old, uint64_t victim, bool partitioned);

  // ---- replica.cc: replica mode. ----
  // Replaces the levels by a mirrored manifest's tables: handles of tables
  // the family holds are kept, readers of the others are opened with no
  // lock held, and the levels and read view are swapped under the write
  // lock; the old levels' references go after the swap. A table that cannot
  // be opened (or names an undeclared tier or an unsafe object) fails the
  // rebuild and leaves the levels as they were: a replica serves an older
  // view rather than one with holes. Blob files of the list that the family
  // does not track yet are registered.
  base::Error rebuildLevels(const std::vector<manifest::SSTMeta>& tables,
                            const std::vector<manifest::BlobMeta>& blobs);

  // ---- partcollect.cc: partitions and parts. ----
  // Whether the family's current options name a partitioning policy, under
  // the read lock.
  bool usesPartitioning() const;
  // The family's policy now, as a value: later rule changes leave it alone.
  partitionResolver partitionResolverSnapshot() const;
  // One entry per part whose tables all lie on one tier, by name.
  std::vector<partState> aggregateParts() const;
  // The tables stamped with name, level by level, one added reference each;
  // empty (and no lock taken) for the empty name.
  std::vector<tableRef> partTables(std::string_view name) const;
  // Fails (ErrInvalidArguments) when a blob file of the tables is also
  // referenced by a live table outside them.
  base::Error checkBlobsExclusive(std::span<const tableRef> tables) const;
  // Whether the inner span lies within the outer one (absent bounds are
  // open), in the family's order.
  bool spanContains(keyBound outerStart, keyBound outerEnd, keyBound innerStart,
                    keyBound innerEnd) const;
  // Rule changes: the new list replaces the old one whole under the write
  // lock (snapshots keep theirs); the manifest is the caller's.
  base::Error addPartitionRuleLocked(const PartitionRule& rule) REQUIRES(mu_);
  base::Error removePartitionRuleLocked(std::string_view prefix) REQUIRES(mu_);
  // Installs the rule list in the options (the next manifest write records
  // it).
  base::Error installPartitionRulesLocked(std::vector<PartitionRule> rules) REQUIRES(mu_);

  // ---- Test seams (engine/test_seams.h). ----
  // Test seams, set before the family is shared between threads; empty in
  // normal use. Tests reach them through test_seams.h.
  struct testSeams {
    // In currentView between loading the view and raising its count, with
    // viewMu_ held.
    std::function<void()> viewAcquire;
    // In a drop or clear after the family's first look-up, before the
    // database lock is taken.
    std::function<void()> beforeRetireLock;
    // At the start of every flush of a frozen memtable.
    std::function<void()> flushStart;
    // In a rotation before the old log's close, with mu_ released and the
    // frozen memtable's flush queued.
    std::function<void()> beforeLogClose;
    // Opens a flush's finished table in place of the table reader.
    std::function<base::Result<std::unique_ptr<sst::Reader>>(const std::string& path, uint64_t id)>
        flushOpenReader;
    // Before a commit waits in admission (rotation or stall), with mu_ held.
    std::function<void()> admissionWait;
    // In applyEdit after the splice, before the log sync and manifest write.
    std::function<void()> beforeManifest;
    // In a compaction's merge at every cancel poll, with the entries taken
    // so far.
    std::function<void(uint64_t)> compactionPoll;
    // In collectPartExclusive once the part's span is locked, before the
    // part is collected again under it (attempt counts from 1).
    std::function<void(int)> partSpanLocked;
    // In a rename before the manifest naming the new directory is written,
    // with the database lock held.
    std::function<void()> renameManifest;
    // In a clear after the family's logs are deleted, before the manifest
    // without its tables is written, with the database lock held.
    std::function<void()> clearManifest;
  };

 private:
  // The engine's own classes and functions that reach the family's state;
  // tests go through the seams of test_seams.h.
  friend class DBEngine;
  friend class IngestionEngine;
  friend class TxnEngine;
  friend struct preparedCommit;
  friend class unifiedStore;
  friend class unifiedFlusher;
  friend keyOrder orderOf(const ColumnFamilyEngine& cf);
  friend std::unique_ptr<Iterator> newIteratorOpts(ColumnFamily& cf, uint64_t readSeq,
                                                   std::shared_ptr<memtable::Memtable> overlay,
                                                   const IteratorOptions& opts);
  friend class seams;
  friend class partOps;

  DBEngine* const db_;

  mutable base::SharedMutex nameMu_ ACQUIRED_AFTER(mu_);  // innermost
  std::string name_ GUARDED_BY(nameMu_);
  std::string dir_ GUARDED_BY(nameMu_);

  ColumnFamilyOptions opts_;
  // The tunable options (those UpdateConfig changes) as the manifest records
  // them: as made or loaded, or as of the last UpdateConfig with persist. An
  // update without persist lasts until the database closes; every other
  // change of opts_ is recorded as it is.
  ColumnFamilyOptions persistedTunables_ GUARDED_BY(mu_);
  // Copies the fields UpdateConfig may change from src into dst (tuning.cc).
  static void copyTunables(ColumnFamilyOptions& dst, const ColumnFamilyOptions& src);
  // The comparator as a function (never empty), and the memtable's form of
  // it (empty for memcmp, which the memtable compares inline).
  sst::Comparator cmp_;
  memtable::Comparator memCmp_;

  std::shared_ptr<blobTracker> blobs_;
  // The table side shared with the family's table handles.
  std::shared_ptr<tableFamily> tables_;

  // Guards mem_, wal_, closingWAL_, walGen_, pendingWALs_, imm_,
  // openIngestions_, levels_, activeWriters_, rotating_, flushErr_,
  // compactionEpoch_.
  mutable base::SharedMutex mu_;
  // Broadcast whenever writers, rotation, flushes, compaction rounds or
  // closing change state.
  std::condition_variable_any flushCond_;
  std::shared_ptr<memtable::Memtable> mem_ GUARDED_BY(mu_);
  std::shared_ptr<wal::WAL> wal_ GUARDED_BY(mu_);
  // The log a rotation is closing outside mu_ (null when none): a sync of
  // the active log syncs it first, since it holds the older writes.
  std::shared_ptr<wal::WAL> closingWAL_ GUARDED_BY(mu_);
  uint64_t walGen_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> pendingWALs_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<immMemtable>> imm_ GUARDED_BY(mu_);  // oldest first
  // Sequences of the family's ingestions that are started but not yet
  // installed (or abandoned).
  std::unordered_multiset<uint64_t> openIngestions_ GUARDED_BY(mu_);
  std::vector<std::vector<tableRef>> levels_ GUARDED_BY(mu_);  // one family reference each
  // Tables whose edit was rolled back, kept (with their files) until the
  // family closes.
  std::vector<tableRef> rolledBack_;
  int64_t activeWriters_ GUARDED_BY(mu_) = 0;
  bool rotating_ GUARDED_BY(mu_) = false;
  base::Error flushErr_ GUARDED_BY(mu_);
  uint64_t compactionEpoch_ GUARDED_BY(mu_) = 0;

  rangeLock ranges_;
  // The detaches under way, guarded by detachDirMu_ (a leaf lock), under
  // which a detach makes its directory and a failed one removes the
  // "detached" directory it leaves empty, only when no other detach runs.
  std::mutex detachDirMu_;
  int detachesRunning_ = 0;
  std::atomic<uint64_t> unifiedIDCache_{0};
  // Flushes of the family under way: two flush workers may each run one.
  std::atomic<int> flushing_{0};
  std::atomic<bool> compacting_{false};
  std::atomic<bool> retiring_{false};

  // Per-level sweep cursors of the size trigger: the MaxKey of the table
  // last picked there. Their lock is taken under mu_.
  base::Guarded<std::unordered_map<size_t, std::string>> compactCursor_;
  std::atomic<std::shared_ptr<const CompactionFilterFn>> compactionFilter_;

  std::atomic<int64_t> compactionDebt_{0};
  std::atomic<int64_t> softPacingBytes_{0};
  std::atomic<int64_t> hardPacingBytes_{0};

  std::atomic<uint64_t> walBytes_{0};
  std::atomic<uint64_t> flushBytes_{0};
  std::atomic<uint64_t> compactionBytes_{0};
  std::atomic<uint64_t> userBytes_{0};
  std::atomic<uint64_t> flushCount_{0};
  std::atomic<uint64_t> compactionCount_{0};
  // The point reads' counters, filled from each probe's counts: of threads
  // without a slot here, of the others in their slots.
  readStats stats_;

  // The current view and the lock around loading it and raising its count
  // (a leaf, taken under mu_ by swaps).
  mutable base::Mutex viewMu_ ACQUIRED_AFTER(mu_);
  readView* view_ GUARDED_BY(viewMu_) = nullptr;
  uint64_t lastGen_ GUARDED_BY(viewMu_) = 0;
  // The generation of the current view (of none after teardown): a slot's
  // view is reused only while it matches.
  std::atomic<uint64_t> viewGen_{0};
  mutable viewSlots slots_;

  testSeams seams_;

  // The commit hook, read and replaced atomically (txn_engine.cc).
  std::atomic<std::shared_ptr<const CommitHookFunc>> commitHook_;

  // Drops the in-memory state without releasing any file (database
  // teardown): the tables stay on disk (columnfamily_engine.cc).
  void forgetState();
};

// The engine behind a family's public face (every family is one).
inline ColumnFamilyEngine* engineOf(ColumnFamily* cf) { return static_cast<ColumnFamilyEngine*>(cf); }
inline const ColumnFamilyEngine* engineOf(const ColumnFamily* cf) { return static_cast<const ColumnFamilyEngine*>(cf); }
inline ColumnFamilyEngine& engineOf(ColumnFamily& cf) { return static_cast<ColumnFamilyEngine&>(cf); }
inline const ColumnFamilyEngine& engineOf(const ColumnFamily& cf) { return static_cast<const ColumnFamilyEngine&>(cf); }
inline std::shared_ptr<ColumnFamilyEngine> engineOf(const std::shared_ptr<ColumnFamily>& cf) {
  return std::static_pointer_cast<ColumnFamilyEngine>(cf);
}

// The 64-bit FNV-1a of a family name.
uint64_t cfID(std::string_view name);

// The pacing delay in nanoseconds for a debt between the soft and hard
// limits: 0 up to soft, rising linearly to 10 ms.
int64_t pacingDelay(int64_t debt, int64_t soft, int64_t hard);

}  // namespace orbelkv
