// The part operations on a live database: detach, attach, freeze, export,
// mount by reference, moves between tiers and the part mover. They are
// multi-file operations on live data, so each keeps to one order of steps:
//   - locks: deletion pause and table references keep the files alive; a
//     family's range lock (the part's span, or the whole key space for
//     attach and mount) is taken before the family lock and held across the
//     file work; the family lock is only ever held briefly, and the
//     manifest is written with no family lock held (through applyEdit, the
//     one door for table-set changes);
//   - markers: a detach or freeze directory keeps its incomplete marker
//     until every file is in place and synced (part_files.h);
//   - release: table references first, then the span, then the pause.
//
// partOps is a friend of the database and family engines; nothing outside
// the engine calls it except DB's public operations (db.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/part_manifest.h"

namespace orbelkv {

class ColumnFamily;
class ColumnFamilyEngine;
class DBEngine;

class partOps {
 public:
  partOps() = delete;

  static base::Result<DetachedPart> DetachPart(DBEngine& db, ColumnFamily* cf, std::string_view part);
  static base::Error AttachPart(DBEngine& db, ColumnFamily* cf, std::string_view dir);
  static base::Error FreezePart(DBEngine& db, ColumnFamily* cf, std::string_view part, std::string_view dest);
  static base::Result<PartManifest> ExportPart(DBEngine& db, ColumnFamily* cf, std::string_view part);
  static base::Error AttachPartByRef(DBEngine& db, ColumnFamily* cf, const PartManifest& m,
                                     std::string_view tier);
  static base::Error MovePartToTier(DBEngine& db, ColumnFamily* cf, std::string_view part,
                                    std::string_view tier);
  static std::pair<int, base::Error> RunPartMover(DBEngine& db);
  // Called by the compaction workers after every job and every tick: one
  // pass per PartMoverInterval, by whichever worker wins the pass.
  static void maybeRunPartMover(DBEngine& db);

  // A move with an observer called at its stages 0 to 3 (after the copies,
  // after the directory syncs, after the manifest, after the old files went).
  static base::Error relocatePartObserved(DBEngine& db, ColumnFamilyEngine* cf, std::string_view part,
                                          std::string_view tier, const std::function<base::Error(int)>& observer);

  // Test hooks, set while no operation runs; empty in normal use.
  struct testHooks {
    // In DetachPart after every file is linked, before the directory sync
    // and the marker's removal.
    std::function<void()> detachLinked;
    // In FreezePart after every file is linked, before the marker's removal.
    std::function<void()> freezeLinked;
    // In AttachPart after every file is copied and synced, before the
    // install.
    std::function<void()> attachCopied;
  };
  static testHooks& hooks();

  // Whether the tables overlap neither each other nor any table of the
  // level (family order, inclusive bounds). The caller holds the family
  // lock.
  static bool attachFitsBottom(ColumnFamilyEngine& cf, size_t level, const std::vector<manifest::SSTMeta>& metas)
      REQUIRES_SHARED(cf.mu_);
};

}  // namespace orbelkv
