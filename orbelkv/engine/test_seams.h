// The named seams through which tests reach the store's engine: sequence
// state, a family's tables per level, its logs, memtables, flushes, options,
// counters and hooks, and the database's services. Each takes the lock the
// state needs, so a test never touches a lock or a field of the engine
// itself. Nothing in the store calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/ingest_engine.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/options.h"
#include "orbelkv/internal/rangelock.h"
#include "orbelkv/internal/tablecache.h"

namespace orbelkv {

class ColumnFamily;
class DB;
class Ingestion;
class Sequencer;
class SnapshotRegistry;
class Txn;
class blobTracker;
class deletionState;
class objectMirror;

// The seams are static members of one class, which the engines name as a
// friend: a seam reads the engine's private state, a test only the seam.
class seams {
 public:
  seams() = delete;

  // ---- Sequence state. ----
  static Sequencer& sequencer(DB& db);
  static SnapshotRegistry& snapshots(DB& db);

  // ---- Transactions and ingestions. ----
  // The sequence a transaction reads at.
  static uint64_t txnReadSeq(Txn& t);
  // The column families a transaction holds writes for.
  static size_t txnWriteFamilies(Txn& t);
  // The conflict stripes of a transaction's write set (and, at Serializable,
  // its read set), ascending, each once.
  static std::vector<uint8_t> txnConflictStripes(Txn& t);
  // How an ingestion opens the reader of a table it finished; a test
  // replaces it (to make the open fail) before the table rolls.
  static tableOpener& tableOpenerOf(Ingestion& i);

  // ---- Level view. ----
  // The family's tables, level by level (level 0 newest first), one reference
  // each.
  static std::vector<std::vector<tableRef>> levels(ColumnFamily& cf);
  // One level's tables; empty past the deepest level.
  static std::vector<tableRef> level(ColumnFamily& cf, size_t n);
  // The bytes of a level's tables, as compaction's size trigger counts them.
  static int64_t levelBytes(ColumnFamily& cf, size_t n);
  // Whether a compaction into level over [start, end] may drop tombstones
  // (every deeper level is empty there).
  static bool bottomTreatment(ColumnFamily& cf, size_t level, std::string_view start, std::string_view end);
  // The ids of level 0 in the family's order after adding tables with these
  // records (no files); the level is left as it was.
  static std::vector<uint64_t> level0OrderWith(ColumnFamily& cf, const std::vector<manifest::SSTMeta>& extra);
  // Takes the oldest level-0 table out of the levels and the read view, as a
  // compaction would, without a manifest write; returns its file's path.
  static std::string dropOldestLevel0(ColumnFamily& cf);

  // ---- Logs and memtables. ----
  struct logState {
    uint64_t gen = 0;                  // the active log's generation
    std::vector<std::string> pending;  // log files not yet flushed away
    bool open = false;                 // whether a log is open for writing
  };
  static logState logs(ColumnFamily& cf);
  // Closes and drops the active log: the family's next commit fails in its
  // preparation.
  static void breakLog(ColumnFamily& cf);
  // Entries of the active memtable.
  static int64_t memtableEntries(ColumnFamily& cf);
  // The frozen memtables, oldest first.
  static std::vector<std::shared_ptr<immMemtable>> frozen(ColumnFamily& cf);
  // Adds n empty frozen memtables that no flush takes (writers stall on them);
  // dropFrozen removes n of the newest (all when n < 0) and wakes the writers.
  static void holdFrozen(ColumnFamily& cf, int n);
  static void dropFrozen(ColumnFamily& cf, int n);
  // Whether the family's commits are held off now with no rotation under
  // way: maintenance (drop, clear, rename) is holding its writers.
  static bool writersHeld(ColumnFamily& cf);

  // ---- Flushes. ----
  // Waits (with a deadline) until the family has no frozen memtable left and
  // its last flush has finished (manifest written, logs deleted); false on a
  // flush failure or at the deadline.
  static bool waitFlushed(ColumnFamily& cf);
  // Freezes the active memtable (if not empty) and waits as waitFlushed.
  static bool flushNow(ColumnFamily& cf);
  // Waits (with a deadline) until a flush of the family has failed.
  static bool waitFlushFailure(ColumnFamily& cf);
  // The family's recorded flush failure (empty when none).
  static base::Error flushFailure(ColumnFamily& cf);

  // ---- Options, counters and hooks of a family. ----
  // A copy of the family's options.
  static ColumnFamilyOptions options(ColumnFamily& cf);
  // Changes the family's options in place (thresholds a test lowers or
  // raises between two steps), under the family's lock.
  static void editOptions(ColumnFamily& cf, const std::function<void(ColumnFamilyOptions&)>& edit);
  // Compares two keys in the family's order.
  static int compare(ColumnFamily& cf, std::string_view a, std::string_view b);
  // Takes (true) or gives back (false) the family's compacting slot: while a
  // test holds it, no background compaction starts.
  static void holdCompacting(ColumnFamily& cf, bool held);
  // The spans the family's range lock holds now, in grant order.
  static std::vector<rangeLock::heldSpan> heldSpans(ColumnFamily& cf);
  // Whether the span could be taken now (it is given back at once).
  static bool tryRange(ColumnFamily& cf, keyBound start, keyBound end);
  // The family's flushes and compactions so far, and the user bytes its
  // commits wrote.
  static uint64_t flushCount(ColumnFamily& cf);
  static uint64_t compactionCount(ColumnFamily& cf);
  static uint64_t userBytes(ColumnFamily& cf);
  // The family's blob files.
  static blobTracker& blobs(ColumnFamily& cf);
  // A handle on a table of the family, made from its record, that no level
  // holds yet.
  static tableRef newTable(ColumnFamily& cf, const manifest::SSTMeta& meta);
  // Makes the edit take out the family's table of that id (tableEdit::remove
  // on its handle); an id the family does not hold goes into removed alone.
  static void removeTable(ColumnFamily& cf, tableEdit& e, uint64_t id);
  // The family's test hooks (testSeams in columnfamily_engine.h); set them
  // while no thread can be in them.
  static ColumnFamilyEngine::testSeams& hooks(ColumnFamily& cf);

  // ---- The database's services and counters. ----
  // The next table or blob file number, not taken.
  static uint64_t nextFileID(DB& db);
  // Whether background compaction is cancelled (CancelBackgroundWork).
  static bool compactionCancelled(DB& db);
  // Trips the database's fail-stop latch with err.
  static void poison(DB& db, base::Error err);
  // Manifest snapshots taken so far (each write takes one).
  static uint64_t manifestSnapshots(DB& db);
  // Marks the family as being dropped (or no longer): the unified layout's
  // commits to it are refused.
  static void setRetiring(ColumnFamily& cf, bool on);
  // Deferred deletion, its pause and its queue.
  static deletionState& deletions(DB& db);
  // The object-store mirror; the database must have one.
  static objectMirror& mirror(DB& db);
  // Whether a replica poller thread is running (started and not joined).
  static bool replicaPollerRunning(DB& db);
  // Drops a table's blocks from the block cache (none: nothing to do).
  static void evictBlocks(DB& db, uint64_t fileID);
  // Turns the engine's count of point reads answered by a memtable or a
  // table on or off, leaving the table readers' own profile alone; and the
  // counts so far.
  static void countReadHits(DB& db, bool on);
  struct readHits {
    uint64_t memtable = 0;
    uint64_t table = 0;
  };
  static readHits readHitCounts(DB& db);
};

}  // namespace orbelkv
