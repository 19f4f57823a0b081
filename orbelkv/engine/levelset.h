// The one door for changes of a family's table set. Flush, bulk ingestion,
// load-time fix-ups, compaction and the test seam describe what changes as a
// tableEdit and hand it to ColumnFamily::applyEdit, which does the whole
// sequence in one place:
//   1. under the family's mu_: remove the edit's tables from their levels,
//      add its new tables at their levels (level 0 newest first, deeper
//      levels by MinKey), drop the frozen memtables the new tables replace,
//      recompute the compaction debt and publish a new read view;
//   2. raise the sequences to the edit's highest sequence;
//   3. write out the active log when asked (an ingestion must not become
//      durable before writes acknowledged ahead of it);
//   4. persist the manifest;
//   5. then, and only then, the after-work: delete the logs the edit names,
//      mirror the new files, offer the family to compaction.
// After step 1 and after a rollback, every table the levels held before is
// checked to be still there or one the edit said it may remove (mayRemove;
// for a rollback, the edit's own new tables); otherwise the process stops.
// The frozen memtables an edit replaces are let go right after step 1, not
// after step 4: their tables are written and synced by then and serve every
// read, and their logs stay until step 5, so a crash loses nothing. While a
// flush's manifest is written the next memtable fills; holding the frozen
// one that long kept two full memtables in memory.
// A failure in 3 or 4 (which trips the fail-stop latch) rolls step 1 back:
// the removed tables return and the added tables leave the view, except
// the tables of flushed memtables, which stay (the memtables are gone; the
// logs still hold their entries for the next open). Edits applied
// meanwhile by others stay. The files of rolled-back tables are kept: the
// manifest on disk may list them after an ambiguous write.
// Once Close has written its last manifest, edits are refused with
// ErrClosed and the files of their new tables removed: an edit either is in
// that manifest or leaves nothing behind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/tablecache.h"

namespace orbelkv {

struct immMemtable;
class logClose;

// A file to mirror once the edit is durable: the table and the blob files
// written with it.
struct mirrorUpload {
  std::string path;
  std::vector<uint64_t> blobIDs;
  manifest::SSTMeta meta;
};

struct tableEdit {
  // New tables, each placed at its meta().Level. The edit owns one
  // reference of each, which the levels take over.
  std::vector<tableRef> added;
  // Ids of tables that leave the family (from any level).
  std::vector<uint64_t> removed;
  // The tables the edit may take out of the levels, by identity, and what
  // the edit is ("compaction", "detach", ...). A splice that leaves out any
  // other table, or a rollback that leaves out anything but the edit's own
  // new tables, stops the process: that would be committed data becoming
  // unreachable, so a fault in any path fails loudly instead.
  std::vector<const tableHandle*> mayRemove;
  std::string what = "table edit";
  // Takes t out: its id into removed, the handle into mayRemove.
  void remove(const tableHandle* t) {
    removed.push_back(t->meta().ID);
    mayRemove.push_back(t);
  }
  // Frozen memtables whose entries the added tables now hold.
  std::vector<std::shared_ptr<immMemtable>> flushed;
  // Log files that may go once the manifest is durable, and the closes of
  // those a rotation may still be writing out (waited for before).
  std::vector<std::string> logsToRemove;
  std::vector<std::shared_ptr<logClose>> logCloses;
  // The highest sequence the added tables hold (0: none to observe).
  uint64_t maxSeq = 0;
  // Write out and fsync the active log before the manifest.
  bool syncLogFirst = false;
  std::vector<mirrorUpload> mirror;
  // Objects of removed tables to delete from the mirror once the uploads
  // and the mirrored manifest went through.
  std::vector<manifest::SSTMeta> mirrorDeletes;
  // Whether to offer the family to compaction afterwards.
  bool offerCompaction = true;
  // A compaction round (compaction, eviction, blob rewrite): paced writers
  // waiting for one wake up, after the splice and after a rollback.
  bool compactionRound = false;
};

// What step 1 of an edit changed, so that a failed write can take exactly
// that back.
struct splicedEdit {
  std::vector<tableHandle*> added;
  std::vector<std::pair<size_t, tableRef>> removed;  // level, table
  // The added tables replace frozen memtables: a rollback keeps them.
  bool flushed = false;
  bool compactionRound = false;
  std::string what;
};

}  // namespace orbelkv
