// Blob-file tracking. Large values live in blob files that many tables may
// name. Each column family keeps one blobTracker that knows every blob file
// of the family with its size and counts, per blob file, the live table
// handles that name it; a blob file is deleted when the last of them goes.
// The tracker also supplies the manifest's blob list and, when a family is
// loaded, removes blob files that no manifest knows.
//
// Ownership: a ColumnFamily makes one tracker (newBlobTracker) when it is
// created, loaded, cleared or cloned, and shares it (std::shared_ptr) with
// its tableFamily (tablecache.h), whose handles take their references with
// acquire when made and give them back through releaseBlobs on their last
// release. The family calls registerBlob for every blob file a writer
// finishes (flush, compaction, ingestion, blob rewrite, unified flush, load,
// clone, part attachment), snapshotBlobsLocked while it builds its manifest
// entry, and sweepOrphanBlobs at load (not for databases opened without the
// directory lock).
//
// Locking: the tracker's `mu` is the innermost lock of the store: it is
// taken under the family's lock, a table-cache shard lock or nothing, and no
// lock is taken under it. releaseBlobs deletes files only after `mu` is
// released.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orbelkv/internal/manifest/manifest.h"

namespace orbelkv {

class deletionState;
class objectMirror;
class tierRegistry;
namespace cache {
class FileCache;
}

// A table's blob references: blob id -> value bytes it keeps there
// (SSTMeta::BlobBytes).
using blobBytes = std::unordered_map<uint64_t, uint64_t>;

class blobTracker {
 public:
  // dir is the family directory at creation (used by the orphan sweep).
  explicit blobTracker(std::string dir) : dir_(std::move(dir)) {}
  blobTracker(const blobTracker&) = delete;
  blobTracker& operator=(const blobTracker&) = delete;

  // Tracks blob file id with its size in bytes (`register`).
  void registerBlob(uint64_t id, int64_t size);
  // One reference on every blob file the map names.
  void acquire(const blobBytes& bytes);
  // Gives back one reference on every blob file the map names and returns
  // the ids whose count fell below 1; those are no longer tracked. The
  // order of the result is unspecified.
  std::vector<uint64_t> release(const blobBytes& bytes);
  // A copy of the tracked sizes.
  std::unordered_map<uint64_t, int64_t> snapshotSizes() const;
  // Whether the id is tracked.
  bool known(uint64_t id) const;
  // The reference count of id (0 when it has none).
  int refsOf(uint64_t id) const;

  // The manifest's blob list: one entry per tracked id that some given
  // table (every table of every level) names, ascending, with its size and
  // its live bytes, the sum of BlobBytes[id] over the given tables whose
  // Object is empty. Empty when nothing is tracked. The caller holds the family lock, which keeps the tables.
  std::vector<manifest::BlobMeta> snapshotBlobsLocked(
      std::span<const manifest::SSTMeta* const> tables) const;

  // Removes, at once, every blob file (canonical name) of the family
  // directory whose id is not tracked. Listing, parsing and removal errors
  // are ignored.
  void sweepOrphanBlobs() const;

  const std::string& dir() const { return dir_; }

 private:
  const std::string dir_;
  mutable std::mutex mu_;  // innermost lock; guards refs_ and sizes_
  std::unordered_map<uint64_t, int> refs_;
  std::unordered_map<uint64_t, int64_t> sizes_;
};

// Where releaseBlobs deletes: the family's current directory and name, the
// tier registry, the deletion state, the mirror (null: none) and the
// open-file cache (null: none), whose idle descriptor of a deleted blob file
// would otherwise keep its disk space in use.
struct blobReleaseEnv {
  std::string cfDir;
  std::string cfName;
  const tierRegistry* tiers = nullptr;
  deletionState* dels = nullptr;
  objectMirror* mirror = nullptr;
  cache::FileCache* fc = nullptr;
};

// The last release of a table with these blob references, tier and object
// name. For every blob file whose count falls below 1: its file in the
// family directory is deleted through deferred deletion; on a tier, the
// tier copy too when it is local, unshared and the table names no object;
// and the mirrored blob object is released (deleted once a
// mirrored MANIFEST no longer names it). The family directory's file is also
// dropped from the open-file cache.
void releaseBlobs(blobTracker& t, const blobReleaseEnv& env, const blobBytes& bytes,
                  std::string_view tier, std::string_view object);

}  // namespace orbelkv
