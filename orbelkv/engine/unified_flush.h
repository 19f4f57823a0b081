// The unified flush: one task per database turns each frozen shared
// memtable (unified.h), oldest first, into one level-0 table per family that
// has entries in it, installs each table in its family, persists the
// manifest once, mirrors the new files, and only then lets the unified store
// delete the memtable's log files. Entries of families that no longer exist
// (dropped, or a name no longer live) are discarded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/memtable/memtable.h"

namespace orbelkv {

class ColumnFamilyEngine;
class DBEngine;
struct unifiedFlushJob;
struct unifiedImm;

// One table written by the flush, kept until the manifest is persisted.
struct unifiedUpload {
  std::string cfName;
  manifest::SSTMeta meta;
  std::string klog;
  std::vector<uint64_t> blobIDs;
};

class unifiedFlusher {
 public:
  unifiedFlusher() = delete;

  // Starts the task once per database (a second call does nothing).
  static base::Error start(DBEngine* db);
  // The task body: runs each queued job; after the stop, the jobs still
  // queued, then ends.
  static void worker(DBEngine* db);
  // Flushes one frozen memtable and reports the outcome to its store; a
  // failure also trips the latch.
  static void run(DBEngine* db, unifiedFlushJob job);
  // The registered families by family id.
  static std::unordered_map<uint64_t, std::shared_ptr<ColumnFamilyEngine>> liveCFsByID(DBEngine* db);
  static base::Error flushImm(DBEngine* db, const unifiedImm& imm);
  // Writes one family's entries (user keys, in the shared memtable's order)
  // as a level-0 table and installs it; an empty upload when there are
  // none. A table whose reader cannot be opened is removed with its blob
  // files: no manifest names it.
  static base::Result<unifiedUpload> ingestL0(DBEngine* db, ColumnFamilyEngine& cf,
                                              std::vector<memtable::Entry>& entries);
};

}  // namespace orbelkv
