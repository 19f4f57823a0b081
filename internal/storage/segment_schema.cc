/*
 * Creates a segment store's column families, finds them again in an open store, and builds the
 * options for opening one read-only. Creation and lookup both pair kSegmentFamilies[i] with
 * All()[i], so the two orders must agree. The cache size is process-wide state, read at the moment
 * the options are built.
 */
#include "internal/storage/segment_schema.h"

#include <atomic>
#include <vector>

#include "orbelkv/columnfamily.h"

namespace quorvantis::storage {

base::Result<ColumnFamilies> CreateSegmentSchema(orbelkv::DB& db) {
  std::vector<orbelkv::CFSpec> specs;
  specs.reserve(kSegmentFamilies.size());
  for (std::string_view name : kSegmentFamilies) {
    orbelkv::CFSpec spec{std::string(name), orbelkv::DefaultColumnFamilyOptions()};
    if (name == kStoredFamily) spec.Opts.KlogValueThreshold = kStoredKlogValueThreshold;
    specs.push_back(std::move(spec));
  }
  ASSIGN_OR_RETURN(auto handles, db.CreateColumnFamilies(specs));
  ColumnFamilies cfs;
  auto slots = cfs.All();
  // Pairs by position; a slot for which no handle came back stays null.
  for (size_t i = 0; i < slots.size() && i < handles.size(); ++i) *slots[i] = std::move(handles[i]);
  return cfs;
}

ColumnFamilies ColumnFamiliesFromDB(const orbelkv::DB& db) {
  ColumnFamilies cfs;
  auto slots = cfs.All();
  for (size_t i = 0; i < slots.size(); ++i) *slots[i] = db.GetColumnFamily(kSegmentFamilies[i]);
  return cfs;
}

namespace {

// 0: the store's default; below 0: no block cache (the store's own
// encoding of both).
std::atomic<int64_t> segmentBlockCacheBytes{0};

}  // namespace

// A caller's 0 means no cache, but the store reads 0 as its default, so 0 and negative values
// become -1.
void SetSegmentBlockCacheBytes(int64_t bytes) { segmentBlockCacheBytes = bytes > 0 ? bytes : -1; }

orbelkv::Options ReadOnlySegmentOptions(std::string path) {
  orbelkv::Options opts;
  opts.Path = std::move(path);
  opts.ReadOnly = true;
  opts.BlockCacheSize = segmentBlockCacheBytes;
  return opts;
}

}  // namespace quorvantis::storage
