// The log layout of a database directory: per-family (each family logs to
// numbered log files in its own directory) or unified (one shared log in
// numbered files in the database directory; unified.h); filename.h names
// both. The manifest's WALLayoutUnified flag records which. Open refuses
// the other layout for a database that has families; a database without
// families adopts the requested one (and loses the other layout's empty
// log files); and Options.MigrateToUnified converts a per-family database
// once. There is no conversion back.
//
// The conversion's single commit point is the manifest write that sets the
// flag, made after every family was flushed (so every per-family log is
// empty): a crash before it leaves a per-family database that the next
// migrating open converts again; a crash after it leaves a unified database
// whose leftover per-family logs replay as empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/options.h"

namespace orbelkv {

class DBEngine;

// "unified" or "per-family".
std::string_view walLayoutName(bool unified);

// Open's check of the loaded manifest against opts.UnifiedMemtable: the
// mismatch message (wrapping ErrInvalidArguments) for a database with
// families; for one without, the requested layout is adopted and the other
// layout's empty log files are removed (not by a read-only open). A
// unified database loses its families' empty per-family logs too: they are
// what an interrupted migration's clean-up left.
base::Error checkWALLayout(const manifest::Manifest& m, const Options& opts);
void sweepAdoptedLayoutOrphans(const Options& opts);
// Removes the empty regular files of dir whose names isLog accepts (one of
// filename.h's log kinds); unreadable entries, non-empty files and failed
// deletions are left alone.
void removeEmptySegments(const std::string& dir, bool (*isLog)(std::string_view));
// Deletes every per-family log file in the given family directories.
void removePerFamilyWALs(const std::vector<std::string>& dirs);

// Converts the per-family database at opts.Path to the unified layout
// (nothing to do for a new, empty or unified one). Runs before open takes
// the directory lock: it opens and closes the database itself.
base::Error migrateToUnified(const Options& opts);

class layoutMigration {
 public:
  layoutMigration() = delete;
  // Flushes every family, then persists the manifest with the unified flag
  // (reset in memory when that write fails).
  static base::Error flip(DBEngine& db);
  // The directories of the registered families.
  static std::vector<std::string> familyDirs(DBEngine& db);
  // Runs fn after Close has closed the families and before it releases the
  // directory lock.
  static void setPreUnlock(DBEngine& db, std::function<void()> fn);
};

}  // namespace orbelkv
