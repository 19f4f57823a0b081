// The database's engine: the state and the package-internal operations
// behind the public face in db.h. Every DB is a DBEngine; the store's own
// code reaches it through engineOf(DBEngine&).
//
// The database: one directory holding a MANIFEST, a LOCK and one directory
// per column family (every name of the layout: internal/filename/). Open
// starts it (directory lock, manifest, families with log replay, background
// tasks); Close stops it (memtables flushed on the closing thread, tasks
// joined, manifest written, lock released).
//
// Lock order of the store (every file of the package follows it; the
// fields, the ...Locked methods and the order are also written as
// annotations that clang's thread-safety analysis checks, see
// base/thread_annotations.h):
//   1. a commit's conflict stripes (commitStripes_), in ascending order;
//   2. DBEngine::mu_;
//   3. the manifest write lock, manifestWritten_'s (may be taken under mu_,
//      never the reverse);
//   4. a family's mu_ (ColumnFamily::mu_), one family at a time;
//   5. under a family's mu_ only: its nameMu_, a table-cache shard mutex or
//      its blob tracker's mutex, the innermost.
// A family's compacting slot is taken before its range lock, and the range
// lock is never requested while a family's mu_ is held. publishMu and snapMu
// (internal/sequencer.h), the latch's mutex (poison.h) and the lock of tasks_ are leaf
// locks. The unified store's rotation lock is taken under no lock but a
// commit's conflict stripes; its mu_ is a leaf (unified.h).
//
// Ownership: tables, read views and blob files are reference-counted; each
// holder releases its reference exactly once and the last release cleans up.
// Files are deleted only through deferred deletion (deletions.h), which
// waits while a checkpoint or backup holds deletions paused.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/guarded.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/sync.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/db.h"
#include "orbelkv/objcheckpoint.h"
#include "orbelkv/internal/objmirror.h"
#include "orbelkv/options.h"
#include "orbelkv/internal/parts.h"
#include "orbelkv/internal/poison.h"
#include "orbelkv/internal/rangelock.h"
#include "orbelkv/internal/sequencer.h"
#include "orbelkv/snapshot.h"
#include "orbelkv/stats.h"
#include "orbelkv/internal/tablecache.h"
#include "orbelkv/internal/tiers.h"

namespace orbelkv {

namespace cache {
class BlockCache;
class FileCache;
}  // namespace cache

class ColumnFamily;
class ColumnFamilyEngine;
class Ingestion;
class IngestionEngine;
class TxnEngine;
class seams;
class partOps;
class Txn;
class deletionState;
class tableCache;
class unifiedStore;
class unifiedFlusher;
class layoutMigration;
struct tableServices;
struct immMemtable;
struct commitPart;

// One frozen memtable on the flush queue.
struct flushJob {
  std::shared_ptr<ColumnFamilyEngine> cf;
  std::shared_ptr<immMemtable> imm;
};

// The capacity of the flush and compaction queues.
inline constexpr size_t kQueueCapacity = 256;

class DBEngine final : public DB {
 public:
  // The methods are grouped by the file of engine/ that defines them (the
  // one-line ones are defined here). In each group the public operations
  // come first, documented in db.h, which forwards each one here; then
  // those internal to the store package.

  // ---- db_engine.cc: open and close, the engine's services, statistics. ----
  ~DBEngine() override;
  DBEngine(const DBEngine&) = delete;
  DBEngine& operator=(const DBEngine&) = delete;

  base::Error Close();
  base::Error PromoteToPrimary();
  uint64_t WALSyncCount() const { return walSyncs_.load(std::memory_order_relaxed); }
  std::pair<bool, base::Error> Poisoned() const { return poison_.Poisoned(); }
  std::unique_ptr<SnapshotHandle> AcquireSnapshot();
  DBStats Stats() const;
  void EnableReadProfiling(bool on);
  orbelkv::ReadStats ReadStats() const;
  orbelkv::TableCacheStats TableCacheStats() const;
  void SetMaxOpenReaders(int n);
  void SetMaxReaderBytes(int64_t n);

  DBEngine(Options opts, bool noLock);
  // Start-up; the DB record exists once the lock is held.
  static base::Result<std::unique_ptr<DB>> open(Options opts, bool noLock);
  // The registered families, in no particular order.
  std::vector<std::shared_ptr<ColumnFamilyEngine>> liveColumnFamilies() const;
  // Whether cf is still the family registered under its current name.
  bool isLiveCF(const ColumnFamilyEngine* cf) const;
  // Whether the family named name still holds table id (or, isBlob, blob
  // file id): the mirror's test for a remembered failed upload.
  bool holdsFile(std::string_view name, uint64_t id, bool isBlob) const;
  // Wakes the writers blocked on each family's condition.
  void wakeWriters(const std::vector<std::shared_ptr<ColumnFamilyEngine>>& cfs);
  // Writes the manifest; a failed write trips the latch. persistManifest
  // takes mu_ for writing only around the snapshot;
  // persistManifestLocked expects the caller to hold it for writing.
  base::Error persistManifest();
  base::Error persistManifestLocked() REQUIRES(mu_);
  // The tables and blob files of the family directories, as loaded: the
  // files an earlier run may have failed to mirror.
  std::vector<objectMirror::localFile> loadedFiles() const;
  // The coarse clock, Unix nanoseconds, at most about 10 ms old.
  int64_t nowNanos() const { return now_->load(std::memory_order_relaxed); }
  // The clock's wall time, Unix nanoseconds.
  int64_t wallNanos() const;
  // The next table or blob file number.
  uint64_t nextID() { return nextFileID_.fetch_add(1, std::memory_order_relaxed); }
  bool readOnly() const { return readOnly_.load(std::memory_order_acquire); }
  bool isClosing() const { return closing_.load(std::memory_order_acquire); }
  // The table services bundle handed to each family.
  tableServices services() const;
  // Offers cf to the compaction queue without waiting (a full queue drops
  // the offer).
  void offerCompaction(const std::shared_ptr<ColumnFamilyEngine>& cf);
  // The shared memtable and log of the unified layout; null otherwise.
  unifiedStore* unified() const { return unified_.get(); }

  // ---- columnfamily_engine.cc: family creation, lookup and loading. ----
  base::Result<std::shared_ptr<ColumnFamily>> CreateColumnFamily(std::string_view name,
                                                                 const ColumnFamilyOptions& opts);
  base::Result<std::vector<std::shared_ptr<ColumnFamily>>> CreateColumnFamilies(
      const std::vector<CFSpec>& specs);
  std::shared_ptr<ColumnFamily> GetColumnFamily(std::string_view name) const;
  base::Result<ColumnFamilyOptions> ColumnFamilyConfig(std::string_view name) const;
  std::vector<std::string> ListColumnFamilies() const;
  std::vector<ChangedSSTable> SSTablesSince(uint64_t seq) const;

  // The engine of the family registered under name, or null.
  std::shared_ptr<ColumnFamilyEngine> familyEngine(std::string_view name) const;
  // The Locked ones expect mu_ held for writing.
  base::Error checkCFIDCollisionLocked(std::string_view name) const REQUIRES(mu_);
  base::Result<std::shared_ptr<ColumnFamilyEngine>> newColumnFamilyLocked(const std::string& name,
                                                                    const ColumnFamilyOptions& opts)
      REQUIRES(mu_);
  base::Result<std::shared_ptr<ColumnFamilyEngine>> loadColumnFamily(const manifest::CFManifest& entry,
                                                               const ColumnFamilyOptions& opts);
  // Mirrors the MANIFEST after a change of the set of families (which no
  // table upload follows); called without mu_.
  void mirrorFamilySet();

  // ---- txn_engine.cc: transactions and the one-operation writes. ----
  base::Result<std::unique_ptr<Txn>> Begin();
  base::Result<std::unique_ptr<Txn>> BeginWithIsolation(IsolationLevel level);
  base::Error Put(ColumnFamily* cf, std::string_view key, std::string_view value,
                  base::Duration ttl = base::Duration::zero());
  base::Error Delete(ColumnFamily* cf, std::string_view key);

  // A one-operation write (Put, Delete): what a ReadCommitted transaction
  // holding just this write does at commit, without building one.
  base::Error commitOne(ColumnFamily* face, std::string_view key, std::string_view value, int64_t ttl,
                        bool tombstone);

  // ---- write.cc: the commit engine. ----
  // The one commit engine (write.h): admits every part's family (waiting
  // for rotation and stalls), then reserves one sequence, writes it into
  // every record, appends each part to its family's log, inserts it into the
  // admitted memtable, publishes the sequence and rotates full memtables.
  // Returns the sequence. Pacing and conflict checks come before it.
  base::Result<uint64_t> commitRecords(std::span<commitPart> parts);

  // ---- get.cc: point reads. ----
  base::Result<std::string> Get(ColumnFamily* cf, std::string_view key);
  base::Result<std::string> GetContext(const base::Context& ctx, ColumnFamily* cf, std::string_view key);
  base::Error GetInto(ColumnFamily* cf, std::string_view key, std::string* dst);
  base::Error GetIntoContext(const base::Context& ctx, ColumnFamily* cf, std::string_view key, std::string* dst);

  // ---- flush.cc: flushes (the flush workers' loop is private, below). ----
  base::Error FlushMemtable(ColumnFamily* cf);

  // The flush workers' side of a job. Takes the job: the frozen memtable
  // goes as soon as its table is installed.
  void runFlush(flushJob job);

  // ---- ingest_engine.cc: bulk ingestion. ----
  base::Result<std::unique_ptr<Ingestion>> StartIngestion(ColumnFamily* cf);

  // ---- objcheckpoint.cc: checkpoints to an object store. ----
  base::Result<CheckpointManifest> CheckpointToObjectStore(const base::Context& ctx, ObjectStore* store,
                                                           std::string_view prefix,
                                                           const CheckpointManifest* parent);
  base::Result<CheckpointReceipt> CheckpointToObjectStoreWithReceipts(const base::Context& ctx,
                                                                      ObjectStore* store,
                                                                      std::string_view prefix,
                                                                      const CheckpointManifest* parent);

  base::Result<CheckpointReceipt> checkpointToObjectStore(const base::Context& ctx, ObjectStore* store,
                                                          std::string_view prefix,
                                                          const CheckpointManifest* parent, bool receipts);

  // ---- compaction_manual.cc: manual compaction; compaction.cc: its cancellation and the close-time drain. ----
  base::Error Compact(ColumnFamily* cf);
  base::Error CompactRange(ColumnFamily* cf, keyBound lower, keyBound upper);
  base::Error CancelBackgroundWork();

  // Runs every family's compaction backlog to its end (close with
  // FinishCompactionsOnClose); the families whose slot stayed taken.
  base::Error drainCompactionBacklog();

  // ---- maintenance.cc: family maintenance (its helpers are private, below). ----
  base::Error DropColumnFamily(std::string_view name);
  base::Result<std::shared_ptr<ColumnFamily>> ClearColumnFamily(ColumnFamily* cf);
  base::Result<std::shared_ptr<ColumnFamily>> CloneColumnFamily(std::string_view src, std::string_view dst);
  base::Error RenameColumnFamily(std::string_view oldName, std::string_view newName);

  // ---- checkpoint.cc: local checkpoint and backup. ----
  base::Error Checkpoint(const std::string& dir);
  base::Error Backup(const std::string& dir);

  // ---- tuning.cc: log sync and purge. ----
  base::Error SyncWAL(ColumnFamily* cf);
  base::Error SyncAllWALs();
  base::Error PurgeColumnFamily(ColumnFamily* cf);
  base::Error Purge();

  // ---- partcollect.cc: partitions and part collection. ----
  base::Result<std::vector<PartitionInfo>> ListPartitions(ColumnFamily* cf);
  base::Error AddPartitionRule(ColumnFamily* cf, const PartitionRule& rule);
  base::Error RemovePartitionRule(ColumnFamily* cf, std::string_view prefix);

  // The gate of every mutating partition and part operation, in order: an
  // absent family ("%w: nil column family"), a read-only database
  // (ErrReadOnly itself), a tripped fail-stop latch (its error).
  base::Error checkPartMutation(const ColumnFamily* cf) const;
  // The part's tables, sorted by id, each confined to the partition and
  // with blob files of its own; one reference each for the caller. On error
  // nothing is held.
  base::Result<std::vector<tableRef>> collectPartCoherent(ColumnFamilyEngine& cf, std::string_view name);
  // A part collected under the family's range lock over its span. Members
  // go in reverse order: the references before the span.
  struct exclusivePart {
    spanGrant span;
    std::vector<tableRef> tables;
  };
  // collectPartCoherent with the part's span held under owner, so that no
  // compaction rewrites the part meanwhile; 3 attempts while the part
  // outgrows the span locked. Waits for the span without a time limit. On
  // error nothing is held.
  base::Result<exclusivePart> collectPartExclusive(ColumnFamilyEngine& cf, std::string_view name,
                                                   std::string_view owner);
  // Refuses a part with a table off the default tier (detach and freeze
  // work on local files only); the first such table decides.
  base::Error refusePartOnTier(const ColumnFamilyEngine& cf, std::span<const tableRef> tables,
                               std::string_view name) const;

  // ---- replica.cc: replica mode. ----
  // One catch-up with the primary's mirror: downloads what the mirrored
  // MANIFEST names, raises the sequences and the file-id counter, and
  // rebuilds the levels of every family the replica has. Does nothing on a
  // writable store. A family whose rebuild fails keeps its levels whole;
  // the failures are joined and returned (the poller ignores them).
  base::Error replicaResync();
  // Starts the poller (one replicaResync per period; 0 or below: 5 s);
  // refused while closing. stopReplicaPoller stops and joins it (nothing
  // when none runs).
  base::Error startReplicaPoller(base::Duration interval);
  void stopReplicaPoller();
  // The poller's resyncs so far and how many of them failed.
  std::pair<uint64_t, uint64_t> replicaPollCounts() const {
    return {replicaPolls_.load(std::memory_order_acquire), replicaPollFailures_.load(std::memory_order_acquire)};
  }
  // Raises the file-id counter above id; never lowers it.
  void raiseFileIDAbove(uint64_t id);
 private:
  // The engine's own classes that reach its state; tests go through the
  // seams of test_seams.h.
  friend class ColumnFamilyEngine;
  friend class IngestionEngine;
  friend class TxnEngine;
  friend class seams;
  // The unified layout (unified.h, unified_flush.cc, migrate.h).
  friend class unifiedStore;
  friend class unifiedFlusher;
  friend class layoutMigration;
  friend class partOps;

  Options opts_;
  // opts_.Clock, or the system clock.
  const base::Clock& clock_;
  std::atomic<bool> readOnly_{false};  // opts_.ReadOnly; cleared by promotion
  std::string dir_;

  // The database lock: guards cfs_, manifestGen_ and the manifest snapshot.
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<ColumnFamilyEngine>> cfs_ GUARDED_BY(mu_);

  // seq, nextSeq, maxApplied and their publication; live snapshots.
  Sequencer seqs_{&clock_};
  SnapshotRegistry snaps_{seqs_};
  std::atomic<uint64_t> nextFileID_{1};

  // The database-wide services of the tables (tablecache.h), shared with
  // every family's table side so that a table released late still finds
  // them.
  std::shared_ptr<cache::BlockCache> bc_;  // null: no block cache
  std::shared_ptr<cache::FileCache> fc_;
  std::shared_ptr<tableCache> tc_;
  std::shared_ptr<deletionState> dels_;
  std::shared_ptr<const tierRegistry> tiers_;
  std::shared_ptr<objectMirror> mirror_;

  base::Queue<flushJob> flushCh_{kQueueCapacity};
  base::Queue<std::shared_ptr<ColumnFamilyEngine>> compactCh_{kQueueCapacity};
  // stopCh: cancelled once, at shut-down; every background task watches it.
  base::CancelScope stop_;
  std::atomic<bool> closing_{false};
  // The wait group: every background task, joined by Close.
  base::Guarded<std::vector<std::jthread>> tasks_;  // a leaf lock

  // Object-store work; cancelled at shut-down (after a grace period).
  base::Context objectCtx_;
  base::CancelFunc objectCancel_;

  // The coarse clock nowNanos reads: the process's shared one
  // (coarse_clock.h) for a store on the system clock, set once by load;
  // otherwise coarseNow_, which the store's own ticker keeps in step with
  // its clock.
  std::atomic<int64_t> coarseNow_{0};
  const std::atomic<int64_t>* now_ = &coarseNow_;
  bool sharedClock_ = false;  // subscribed to the shared coarse clock

  uint64_t manifestGen_ GUARDED_BY(mu_) = 0;
  // Close wrote its last manifest: table-set edits are refused from then on
  // and later persists have nothing to add.
  bool manifestSealed_ GUARDED_BY(mu_) = false;
  // The generation of the last manifest written; its lock serialises
  // manifest writes.
  base::Guarded<uint64_t> manifestWritten_{uint64_t{0}};

  std::array<std::mutex, 256> commitStripes_;
  std::atomic<bool> compactCancel_{false};
  std::atomic<bool> readProfiling_{false};
  std::atomic<uint64_t> profMemHits_{0};
  std::atomic<uint64_t> profSSTHits_{0};

  Poison poison_;
  uint64_t instanceNonce_ = 0;
  partMoverState partMover_;

  // The held LOCK file (invalid without one) and how it is held.
  base::File lockFile_;
  bool lockExclusive_ = false;
  // The lock was lost by a failed promotion: the database writes nothing.
  bool lockLost_ = false;
  base::Mutex promoteMu_ ACQUIRED_BEFORE(replicaMu_, mu_);  // serialises PromoteToPrimary
  const bool immutableNoLock_;
  std::function<void()> preUnlock_;

  // Replica mode. replicaMu_ serialises resyncs (the poller's and the
  // promotion's) and is taken before mu_ and any family lock; pollerMu_ is
  // a leaf guarding the poller's thread and stop.
  base::Mutex replicaMu_ ACQUIRED_BEFORE(mu_);
  base::Mutex pollerMu_;
  std::jthread replicaPoller_;
  base::CancelFunc replicaStop_;
  std::atomic<uint64_t> replicaPolls_{0};
  std::atomic<uint64_t> replicaPollFailures_{0};

  std::atomic<bool> layoutUnified_{false};
  // The shared memtable and log of the unified layout (null otherwise), and
  // whether its flush task was started (once per database).
  std::unique_ptr<unifiedStore> unified_;
  std::atomic<bool> unifiedWorkerStarted_{false};
  std::atomic<uint64_t> walSyncs_{0};

  // ---- db_engine.cc (private): background tasks, start-up, manifest. ----
  // Starts a task of the wait group; a thread that cannot be started is an
  // error, never a crash.
  base::Error startTask(std::string_view what, std::function<void()> fn);
  void joinTasks();
  void clockTicker();
  void compactionWorker();
  base::Error armCompactorForAll(std::vector<std::shared_ptr<ColumnFamilyEngine>> cfs);
  base::Error startWriters(std::vector<std::shared_ptr<ColumnFamilyEngine>> cfs);
  base::Error load();
  // The clean-up of a failed start-up.
  void abandon();
  // Drops every family's in-memory state without touching its files.
  void teardownFamilies();
  manifest::Manifest snapshotManifestLocked(uint64_t* gen) REQUIRES(mu_);
  base::Error writeManifestSnapshot(const manifest::Manifest& m, uint64_t gen);

  // ---- flush.cc (private). ----
  void flushWorker();

  // ---- maintenance.cc (private): the helpers of family maintenance. ----
  // The ErrInvalidArguments refusal of a family with a table on a storage
  // tier.
  base::Error refuseTieredFamily(ColumnFamilyEngine& cf) const;
  // The same for rename, whose message says why: a tiered table's file lies
  // under the family's name on its tier, which rename does not move.
  base::Error refuseTieredRename(ColumnFamilyEngine& cf) const;
  // A family of name in dir with the options, a new memtable and blob
  // tracker, one empty level and no log, not registered.
  std::shared_ptr<ColumnFamilyEngine> blankFamily(const std::string& name, const std::string& dir,
                                                  const ColumnFamilyOptions& opts);
  // Opens log generation 0 of a blank family and publishes its first view.
  base::Error startBlankFamily(ColumnFamilyEngine& cf);
  // Links or copies the family's tables and blob files into cl (not shared
  // yet) under new table ids. Caller holds mu_ for writing and src's mu_.
  base::Error cloneFilesLocked(ColumnFamilyEngine& src, ColumnFamilyEngine& cl) REQUIRES(mu_);
  // Rename's work once every check passed, with the family's writers held
  // off (letWritersIn ends that once the manifest naming the new directory
  // is written, or failed); releases lk before mirroring. The analysis cannot
  // follow a lock handed in and released inside; the body is not checked.
  base::Error renameLocked(base::UniqueLock<base::SharedMutex>& lk, ColumnFamilyEngine& cf,
                           const std::string& newName, const std::function<void()>& letWritersIn)
      REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS;

  // ---- checkpoint.cc (private). ----
  // Checkpoint (link) and Backup (copy).
  base::Error copyStore(const std::string& dir, bool backup);
};

// The engine behind the database's public face (every DB is one).
inline DBEngine& engineOf(DB& db) { return static_cast<DBEngine&>(db); }
inline const DBEngine& engineOf(const DB& db) { return static_cast<const DBEngine&>(db); }
inline DBEngine* engineOf(DB* db) { return static_cast<DBEngine*>(db); }

}  // namespace orbelkv
