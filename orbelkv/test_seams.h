// The named seams through which tests reach the store's engine: sequence
// state, a family's tables per level, its logs, memtables and flushes. Each
// takes the lock the state needs, so a test never touches a lock or a field
// of the engine itself. Nothing in the store calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/tablecache.h"

namespace orbelkv {

class ColumnFamily;
class DB;
class Sequencer;
class SnapshotRegistry;

namespace seams {

// ---- Sequence state. ----
Sequencer& sequencer(DB& db);
SnapshotRegistry& snapshots(DB& db);

// ---- Level view. ----
// The family's tables, level by level (level 0 newest first), one reference
// each.
std::vector<std::vector<tableRef>> levels(ColumnFamily& cf);
// One level's tables; empty past the deepest level.
std::vector<tableRef> level(ColumnFamily& cf, size_t n);
// The bytes of a level's tables, as compaction's size trigger counts them.
int64_t levelBytes(ColumnFamily& cf, size_t n);
// Whether a compaction into level over [start, end] may drop tombstones
// (every deeper level is empty there).
bool bottomTreatment(ColumnFamily& cf, size_t level, std::string_view start, std::string_view end);
// The ids of level 0 in the family's order after adding tables with these
// records (no files); the level is left as it was.
std::vector<uint64_t> level0OrderWith(ColumnFamily& cf, const std::vector<manifest::SSTMeta>& extra);
// Takes the oldest level-0 table out of the levels and the read view, as a
// compaction would, without a manifest write; returns its file's path.
std::string dropOldestLevel0(ColumnFamily& cf);

// ---- Logs and memtables. ----
struct logState {
  uint64_t gen = 0;                  // the active log's generation
  std::vector<std::string> pending;  // log files not yet flushed away
  bool open = false;                 // whether a log is open for writing
};
logState logs(ColumnFamily& cf);
// Closes and drops the active log: the family's next commit fails in its
// preparation.
void breakLog(ColumnFamily& cf);
// Entries of the active memtable.
int64_t memtableEntries(ColumnFamily& cf);
// Adds n empty frozen memtables that no flush takes (writers stall on them);
// dropFrozen removes n of the newest (all when n < 0) and wakes the writers.
void holdFrozen(ColumnFamily& cf, int n);
void dropFrozen(ColumnFamily& cf, int n);

// ---- Flushes. ----
// Waits (with a deadline) until the family has no frozen memtable left and
// its last flush has finished (manifest written, logs deleted); false on a
// flush failure or at the deadline.
bool waitFlushed(ColumnFamily& cf);
// Freezes the active memtable (if not empty) and waits as waitFlushed.
bool flushNow(ColumnFamily& cf);
// Waits (with a deadline) until a flush of the family has failed.
bool waitFlushFailure(ColumnFamily& cf);
// The family's recorded flush failure (empty when none).
base::Error flushFailure(ColumnFamily& cf);

}  // namespace seams
}  // namespace orbelkv
