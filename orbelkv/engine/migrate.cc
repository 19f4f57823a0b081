/*
 * Decides whether a database directory may be opened in the requested log layout, and converts a
 * per-family directory to the unified one. checkWALLayout compares the manifest's flag with the
 * options and accepts, refuses, or lets a database without families change over. migrateToUnified
 * opens the database in its old layout and then runs familyDirs, flip, setPreUnlock and Close in
 * that order, so the old logs are deleted only once the manifest carries the flag. Clean-up is
 * best effort: its listing, stat and delete errors are dropped.
 */
#include "orbelkv/engine/migrate.h"

#include <sys/stat.h>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/db.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/unified.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"

namespace orbelkv {

namespace {

// The subdirectories of dir that are family directories.
std::vector<std::string> familyDirsIn(const std::string& dir) {
  std::vector<std::string> out;
  base::Result<std::vector<std::string>> names = base::ListDir(dir);
  if (!names) return out;
  for (const std::string& n : *names) {
    std::string_view family;
    if (!filename::ParseFamilyDirName(n, &family)) continue;
    const std::string p = base::path::Join(dir, n);
    base::Result<struct stat> st = base::LstatPath(p);
    // LstatPath does not follow links, so a symlink with a family directory's name is skipped and
    // the sweep stays inside dir.
    if (st && S_ISDIR(st->st_mode)) out.push_back(p);
  }
  return out;
}

}  // namespace

std::string_view walLayoutName(bool unified) { return unified ? "unified" : "per-family"; }

base::Error checkWALLayout(const manifest::Manifest& m, const Options& opts) {
  if (m.WALLayoutUnified == opts.UnifiedMemtable) {
    // A unified family has no log of its own: empty ones are what a
    // migration killed between its manifest write and its clean-up left.
    if (opts.UnifiedMemtable) sweepAdoptedLayoutOrphans(opts);
    return {};
  }
  // With families present, the other layout's logs may hold commits that are in no table yet, so
  // the open is refused rather than switched.
  if (!m.CFs.empty()) {
    const std::string_view hint = m.WALLayoutUnified
                                      ? "open it with Options.UnifiedMemtable set"
                                      : "convert it once with Options.MigrateToUnified, or open it without "
                                        "Options.UnifiedMemtable";
    return base::Errorf("%w: WAL layout mismatch: database is %s, requested %s (%s)", ErrInvalidArguments,
                        walLayoutName(m.WALLayoutUnified), walLayoutName(opts.UnifiedMemtable), hint);
  }
  // m is const: the adopted layout is not recorded here, only the other layout's leftovers are
  // swept.
  sweepAdoptedLayoutOrphans(opts);
  return {};
}

void sweepAdoptedLayoutOrphans(const Options& opts) {
  if (opts.ReadOnly) return;
  if (opts.UnifiedMemtable) {
    // opts names the layout being opened, so the sweep goes for the opposite one: a unified open
    // cleans the family directories, a per-family open cleans opts.Path itself.
    for (const std::string& d : familyDirsIn(opts.Path)) removeEmptySegments(d, filename::IsFamilyLogName);
    return;
  }
  removeEmptySegments(opts.Path, filename::IsUnifiedLogName);
}

void removeEmptySegments(const std::string& dir, bool (*isLog)(std::string_view)) {
  base::Result<std::vector<std::string>> names = base::ListDir(dir);
  if (!names) return;
  for (const std::string& n : *names) {
    if (!isLog(n)) continue;
    const std::string p = base::path::Join(dir, n);
    base::Result<struct stat> st = base::LstatPath(p);
    // The size test is what protects data: a log of even one byte may hold commits and stays.
    if (!st || S_ISDIR(st->st_mode) || st->st_size != 0) continue;
    (void)base::RemoveFile(p);
  }
}

void removePerFamilyWALs(const std::vector<std::string>& dirs) {
  for (const std::string& d : dirs) {
    base::Result<std::vector<std::string>> names = base::ListDir(d);
    if (!names) continue;
    for (const std::string& n : *names) {
      if (!filename::IsFamilyLogName(n)) continue;
      const std::string p = base::path::Join(d, n);
      base::Result<struct stat> st = base::LstatPath(p);
      // There is no size test here, unlike in removeEmptySegments, so the logs' contents must
      // already be in tables and the unified flag persisted before this runs.
      if (!st || S_ISDIR(st->st_mode)) continue;
      (void)base::RemoveFile(p);
    }
  }
}

base::Error migrateToUnified(const Options& opts) {
  if (!opts.UnifiedMemtable) return base::Errorf("%w: MigrateToUnified requires UnifiedMemtable", ErrInvalidArguments);
  if (opts.ReadOnly) {
    return base::Errorf("%w: MigrateToUnified cannot run on a read-only database", ErrInvalidArguments);
  }
  if (opts.isReplicaOpen()) {
    return base::Errorf("%w: MigrateToUnified cannot run on a replica", ErrInvalidArguments);
  }
  base::Result<manifest::Manifest> m = manifest::Load(manifest::Path(opts.Path));
  if (!m) return base::Errorf("migrating to the unified layout: loading the manifest: %w", m.error());
  // Makes the call repeatable: a converted database returns here without being opened.
  if (m->CFs.empty() || m->WALLayoutUnified) return {};

  Options current = opts;
  // The nested Open must see the layout the manifest records, or checkWALLayout would refuse it;
  // clearing MigrateToUnified keeps it from asking for another migration.
  current.UnifiedMemtable = false;
  current.MigrateToUnified = false;
  base::Result<std::unique_ptr<DB>> opened = Open(current);
  if (!opened) {
    return base::Errorf("migrating to the unified layout: opening the database in its current layout: %w",
                        opened.error());
  }
  DBEngine& db = engineOf(**opened);
  // Collected while the families are still open, because the hook that uses the paths runs after
  // Close has closed them.
  const std::vector<std::string> dirs = layoutMigration::familyDirs(db);
  // On failure no hook is installed, so Close leaves the per-family logs in place.
  if (base::Error err = layoutMigration::flip(db)) return base::Join(err, db.Close());
  // The per-family logs are empty now; they go once the families closed
  // them, before another opener can take the directory.
  layoutMigration::setPreUnlock(db, [dirs] { removePerFamilyWALs(dirs); });
  if (base::Error err = db.Close()) {
    return base::Errorf("migrating to the unified layout: closing the converted database: %w", err);
  }
  return {};
}

std::vector<std::string> layoutMigration::familyDirs(DBEngine& db) {
  std::vector<std::string> dirs;
  for (const auto& cf : db.liveColumnFamilies()) dirs.push_back(cf->cfDir());
  return dirs;
}

void layoutMigration::setPreUnlock(DBEngine& db, std::function<void()> fn) { db.preUnlock_ = std::move(fn); }

// The families are flushed one by one with no lock over the loop, so nobody may write meanwhile.
// migrateToUnified ensures this by holding the only handle to the database it opened.
base::Error layoutMigration::flip(DBEngine& db) {
  for (const auto& cf : db.liveColumnFamilies()) {
    if (base::Error err = db.FlushMemtable(cf.get())) {
      return base::Errorf("migrating to the unified layout: flushing column family %q: %w", cf->cfName(), err);
    }
  }
  if (base::Error err = db.poison_.Check()) return base::Errorf("migrating to the unified layout: %w", err);
  // Set before the write so that the manifest being persisted carries the new layout.
  db.layoutUnified_.store(true, std::memory_order_release);
  base::Error err;
  {
    base::UniqueLock lk(db.mu_);
    err = db.persistManifestLocked();
  }
  if (err) {
    db.layoutUnified_.store(false, std::memory_order_release);
    return base::Errorf("migrating to the unified layout: persisting the layout flag: %w", err);
  }
  return {};
}

}  // namespace orbelkv
