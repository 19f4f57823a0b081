// The database: one directory holding a MANIFEST, a LOCK and one directory
// per column family (named as CheckpointFamilyDirectories names them). Open
// starts it (directory lock, manifest, families with log replay, background
// tasks); Close stops it (memtables flushed on the closing thread, tasks
// joined, manifest written, lock released).
//
// This header is what a user of the store calls; the state, the locks and
// the package-internal operations live in the engine (engine/db_engine.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "orbelkv/objcheckpoint.h"
#include "orbelkv/options.h"
#include "orbelkv/part_manifest.h"
#include "orbelkv/snapshot.h"
#include "orbelkv/stats.h"

namespace orbelkv {

class ColumnFamily;
class Ingestion;
class ObjectStore;
class Txn;

// One family to create in a batch (CreateColumnFamilies).
struct CFSpec {
  std::string Name;
  ColumnFamilyOptions Opts;
};

// A table changed since a sequence number (SSTablesSince): the family's
// registered name, then every field of the table's record.
struct ChangedSSTable {
  std::string CF;
  uint64_t ID = 0;
  int64_t Level = 0;
  uint64_t NumEntries = 0;
  uint64_t NumTombstones = 0;
  uint64_t MaxSeq = 0;
  int64_t KlogSize = 0;
  int64_t VlogSize = 0;
  std::string MinKey;
  std::string MaxKey;
  std::unordered_map<uint64_t, uint64_t> BlobBytes;
  std::string Partition;
  std::string Tier;
  std::string Object;
  int64_t MaxEntryTime = 0;
};

// An absent bound is open; a present one includes keys equal to it.
using keyBound = std::optional<std::string_view>;

class DB {
 public:
  virtual ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Shuts the database down; every failure met, joined. A second Close does
  // nothing and succeeds. Operations still in flight end with ErrClosed.
  base::Error Close();

  // Turns a read-only database into a writable one: the directory lock
  // becomes exclusive, every family opens its next log, and the background
  // workers start. Fails with ErrDirLocked (staying read-only) while another
  // opener holds the directory. A replica first catches up with the mirror
  // once more (a failed catch-up fails the promotion, and the replica goes
  // on following), then stops its poller before it turns writable.
  base::Error PromoteToPrimary();

  // Creates a family (its directory, log generation 0) and persists
  // the manifest. The name must be 1 to 128 bytes and a single safe path
  // component.
  base::Result<std::shared_ptr<ColumnFamily>> CreateColumnFamily(std::string_view name,
                                                                 const ColumnFamilyOptions& opts);
  // Creates several families at once, all or none, with one manifest write.
  base::Result<std::vector<std::shared_ptr<ColumnFamily>>> CreateColumnFamilies(
      const std::vector<CFSpec>& specs);
  // The registered family, or null.
  std::shared_ptr<ColumnFamily> GetColumnFamily(std::string_view name) const;
  // A family's current options as persisted (comparator and partition
  // scheme by name only); ErrNotFound itself when no family has the name.
  base::Result<ColumnFamilyOptions> ColumnFamilyConfig(std::string_view name) const;
  // Names of the registered families, ascending by bytes.
  std::vector<std::string> ListColumnFamilies() const;
  // Every table of every family whose MaxSeq is above seq.
  std::vector<ChangedSSTable> SSTablesSince(uint64_t seq) const;
  // Number of log fsyncs made by the database's logs.
  uint64_t WALSyncCount() const;
  // Whether the fail-stop latch tripped, and why.
  std::pair<bool, base::Error> Poisoned() const;
  // A snapshot of every commit applied so far, registered so that
  // compaction keeps the versions it can see until it is released
  // (snapshot.h). Does not test whether the database is closing.
  std::unique_ptr<SnapshotHandle> AcquireSnapshot();

  // Transactions and one-operation shortcuts (txn.h). Begin starts a
  // SnapshotIsolation transaction; both fail with ErrClosed while closing.
  base::Result<std::unique_ptr<Txn>> Begin();
  base::Result<std::unique_ptr<Txn>> BeginWithIsolation(IsolationLevel level);
  // One-write ReadCommitted transactions.
  base::Error Put(ColumnFamily* cf, std::string_view key, std::string_view value,
                  base::Duration ttl = base::Duration::zero());
  base::Error Delete(ColumnFamily* cf, std::string_view key);
  // The family's point read at the read floor; ErrNotFound when absent.
  base::Result<std::string> Get(ColumnFamily* cf, std::string_view key);
  base::Result<std::string> GetContext(const base::Context& ctx, ColumnFamily* cf, std::string_view key);
  // The same, appending the value to *dst (left as it was on failure).
  base::Error GetInto(ColumnFamily* cf, std::string_view key, std::string* dst);
  base::Error GetIntoContext(const base::Context& ctx, ColumnFamily* cf, std::string_view key, std::string* dst);

  // Forces the family's memtable into a level-0 table and waits until
  // nothing of the family is frozen; the first failure is returned.
  base::Error FlushMemtable(ColumnFamily* cf);

  // Bulk ingestion of strictly ascending keys into cf (ingest.h).
  base::Result<std::unique_ptr<Ingestion>> StartIngestion(ColumnFamily* cf);

  // Copies the store into store under prefix (objcheckpoint.h): flushes
  // every family (unless read-only), uploads every table and blob file the
  // parent (may be null) lacks, then the MANIFEST. Returns what the
  // checkpoint holds. A table on a storage tier is refused before anything
  // is uploaded.
  base::Result<CheckpointManifest> CheckpointToObjectStore(const base::Context& ctx, ObjectStore* store,
                                                           std::string_view prefix,
                                                           const CheckpointManifest* parent);
  // A complete checkpoint with receipts: store must offer conditional
  // creates and parent must be null. Each object is created only if absent;
  // an existing object that differs from the local file fails the
  // checkpoint (wrapping ErrPreconditionFailed).
  base::Result<CheckpointReceipt> CheckpointToObjectStoreWithReceipts(const base::Context& ctx,
                                                                      ObjectStore* store,
                                                                      std::string_view prefix,
                                                                      const CheckpointManifest* parent);
  // Family maintenance (engine/maintenance.cc). Each ends with the manifest
  // persisted; a read-only database refuses them with ErrReadOnly, a
  // missing family is ErrNotFound, a taken name ErrAlreadyExists.
  //
  // DropColumnFamily removes the family with every file of it. When the
  // manifest cannot be written the directory stays as it is (the manifest
  // on disk still names it) and that error is returned.
  base::Error DropColumnFamily(std::string_view name);
  // Replaces cf by an empty family of the same name and options; cf is
  // retired and must not be used again. A crash at any point leaves either
  // the old contents or an empty family.
  base::Result<std::shared_ptr<ColumnFamily>> ClearColumnFamily(ColumnFamily* cf);
  // An independent copy of the family src (flushed first) under dst, by hard
  // links (byte copies where a link is impossible). A failed clone leaves no
  // directory behind.
  base::Result<std::shared_ptr<ColumnFamily>> CloneColumnFamily(std::string_view src, std::string_view dst);
  // Renames the family and its directory; the family object stays the same.
  // Its files are linked into the new directory, the manifest written, and
  // only then the old directory removed, so a crash leaves one name or the
  // other. Refused with ErrBusy while an ingestion into it is open.
  base::Error RenameColumnFamily(std::string_view oldName, std::string_view newName);

  // Local checkpoint and backup (engine/checkpoint.cc): an openable copy of
  // the whole store in dir, with one directory per family and a
  // MANIFEST without instance nonce. Checkpoint hard-links tables and blob
  // files (copying where a link is impossible); Backup copies bytes and, for
  // a read-only database, also the write-ahead logs. A writable database
  // flushes every family first. Nothing existing in dir is ever written
  // through: a destination file that exists, or a dir that holds a MANIFEST,
  // fails the call. Every copied file and directory is synced before the
  // MANIFEST is saved.
  base::Error Checkpoint(const std::string& dir);
  base::Error Backup(const std::string& dir);

  // Log sync and purge (engine/tuning.cc). SyncWAL makes the family's log
  // durable (success without an open log); SyncAllWALs syncs every
  // family's, goes on past failures and joins them, each naming its family
  // (under the unified layout: the one shared log, once).
  // PurgeColumnFamily flushes the family and compacts its whole key range;
  // Purge does it for every family, stopping at the first error.
  base::Error SyncWAL(ColumnFamily* cf);
  base::Error SyncAllWALs();
  base::Error PurgeColumnFamily(ColumnFamily* cf);
  base::Error Purge();
  // Partitions (partitions.h). ListPartitions gives the family's parts whose
  // tables all lie on one tier, by name; it works on read-only and poisoned
  // databases. AddPartitionRule appends a rule (its name is checked, its
  // prefix must be new) and RemovePartitionRule drops the rule with that
  // prefix (ErrNotFound when none has it); both persist the manifest and
  // refuse an absent family (ErrInvalidArguments), a read-only database
  // (ErrReadOnly) and a tripped latch. Tables keep their stamps; later
  // bottom compactions stamp by the new rules.
  base::Result<std::vector<PartitionInfo>> ListPartitions(ColumnFamily* cf);
  base::Error AddPartitionRule(ColumnFamily* cf, const PartitionRule& rule);
  base::Error RemovePartitionRule(ColumnFamily* cf, std::string_view prefix);

  // Maintenance (compaction_manual.cc, stats.cc). Compact runs the family's full
  // manual compaction in the caller's thread: every level moved down, then
  // the deepest level rewritten; it waits while another compaction of the
  // family runs. It succeeds only when the compaction ran to its end, and
  // otherwise returns what stopped it: a step's error, ErrBusy when
  // cancelled, ErrClosed when the database closes. CompactRange merges
  // every table overlapping [lower, upper] (absent bounds are open) into
  // the deepest level among them. CancelBackgroundWork stops running
  // compactions (within 1024 merged entries) and waits until none runs.
  base::Error Compact(ColumnFamily* cf);
  base::Error CompactRange(ColumnFamily* cf, keyBound lower, keyBound upper);
  base::Error CancelBackgroundWork();
  DBStats Stats() const;
  // Part operations (parts_engine.h): a part is the set of live tables of
  // a family stamped with one partition name. DetachPart moves its tables
  // into "<family dir>/detached/<part>"; AttachPart adopts the tables of
  // such a directory (here or in another database); FreezePart links the
  // part into a fresh directory that opens as a store of its own;
  // ExportPart describes it with a digest; AttachPartByRef mounts an
  // exported part that lies on a shared tier without copying it;
  // MovePartToTier moves it onto a declared tier, and RunPartMover moves
  // every part that a family's TierRules say has aged.
  base::Result<DetachedPart> DetachPart(ColumnFamily* cf, std::string_view part);
  base::Error AttachPart(ColumnFamily* cf, std::string_view dir);
  base::Error FreezePart(ColumnFamily* cf, std::string_view part, std::string_view dest);
  base::Result<PartManifest> ExportPart(ColumnFamily* cf, std::string_view part);
  base::Error AttachPartByRef(ColumnFamily* cf, const PartManifest& m, std::string_view tier);
  base::Error MovePartToTier(ColumnFamily* cf, std::string_view part, std::string_view tier);
  // The parts moved, and the error that ended the pass early (with the
  // count moved until then).
  std::pair<int, base::Error> RunPartMover();
  // Profiling of point reads; turning it on zeroes the counters.
  void EnableReadProfiling(bool on);
  orbelkv::ReadStats ReadStats() const;
  orbelkv::TableCacheStats TableCacheStats() const;
  // New table-cache bounds, normalised as at open; the cache evicts down.
  void SetMaxOpenReaders(int n);
  void SetMaxReaderBytes(int64_t n);

 protected:
  DB() = default;
};

// Opens (creating when needed) the database at opts.Path, read-write or,
// with opts.ReadOnly, read-only. A directory held by another opener in a
// conflicting mode fails with ErrDirLocked.
base::Result<std::unique_ptr<DB>> Open(const Options& opts);

// Opens an existing directory read-only without taking its lock (for
// immutable copies). Requires opts.ReadOnly.
base::Result<std::unique_ptr<DB>> OpenReadOnlyNoLock(const Options& opts);

}  // namespace orbelkv
