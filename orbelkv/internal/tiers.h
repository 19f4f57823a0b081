// Storage tiers inside the engine: the registry of declared tiers, the
// location rules, the checks of declared tiers, tier rules and the tiers a
// loaded manifest names, the instance nonce and the start-up sweep of stray
// tier copies. Reading a table from an object-store tier (the object source)
// and moving parts between tiers belong to the object-store mode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/tiers.h"

namespace orbelkv {

class ObjectStore;

// The declared tiers by name, built once at open; read-only afterwards.
class tierRegistry {
 public:
  tierRegistry() = default;
  explicit tierRegistry(const std::vector<TierDef>& tiers);
  // The declared tier; null for "", "ssd" and undeclared names.
  const TierDef* lookup(std::string_view name) const;

 private:
  std::unordered_map<std::string, TierDef> byName_;
};

bool hasSharedTier(const std::vector<TierDef>& tiers);

// Where one table or blob file lies: a local path when Store is null, else
// the object key in Store. Tier is zero for the default tier.
struct tierLocation {
  std::string Path;
  std::shared_ptr<ObjectStore> Store;
  TierDef Tier;
};

// The family is given by its directory and current name (cfDir, cfName).
//
// A table with no Tier lies in the family directory as its table file
// (filename.h). Otherwise under the tier's Root: the table object of the
// part stem Object when Object is set, else the table file in the family's
// directory (slash-joined for a store, path-joined for a local tier). An undeclared tier or an unsafe Object stops the process: open
// refuses manifests that could reach either (validateManifestTiers).
tierLocation tierLocationFor(const tierRegistry& tiers, std::string_view cfDir,
                             std::string_view cfName, const manifest::SSTMeta& table);
std::string tierPathFor(const tierRegistry& tiers, std::string_view cfDir,
                        std::string_view cfName, const manifest::SSTMeta& table);
// A blob file of a table on tier `tier` with object stem `object`: on a
// declared tier the stem's blob object, or the blob file in the family's
// directory, under its Root; for "", "ssd" and undeclared names the blob
// file in the family directory.
tierLocation tierBlobLocationFor(const tierRegistry& tiers, std::string_view cfDir,
                                 std::string_view cfName, std::string_view tier,
                                 std::string_view object, uint64_t blobID);
inline bool isSharedLocation(const tierLocation& loc) { return loc.Tier.Shared; }

// Whether s is a clean relative object key: not empty, no backslash, no
// leading "/", unchanged by path cleaning, not "." or "..", not "../...".
bool validTierObjectKey(std::string_view s);

// Whether a table with an object stem was published by another store (or
// cannot be attributed): compaction never rewrites, moves or evicts it.
bool isForeignMount(const manifest::SSTMeta& table, uint64_t instanceNonce);

// A fresh non-zero nonce: SHA-256 over the path, the Unix nanoseconds and
// the process id (each 8 bytes little-endian), first 8 bytes little-endian.
uint64_t mintInstanceNonce(std::string_view dbPath);

// Checks of ColumnFamilyOptions::TierRules: no empty Tier, no repeated prefix.
base::Error validateTierRules(const std::vector<TierRule>& rules);

// Checks of Options::Tiers at open: names present, not "ssd", unique; a
// store tier's store offers ranged reads and sizes; a local tier's Root is
// absolute, is neither the database directory nor inside it nor contains it,
// and is not the Root of another local tier (compared through symbolic
// links and the nearest existing ancestor).
base::Error validateTiers(const std::vector<TierDef>& tiers, std::string_view dbPath);

// Checks of a loaded manifest: every table's tier is declared (and not
// "ssd"), its object stem is a clean key, and no table has an object stem
// without a tier.
base::Error validateManifestTiers(const manifest::Manifest& m, const tierRegistry& tiers);

// One loaded family as the start-up sweep sees it: a copy of the table
// records of its levels, taken under the family's read lock.
struct sweepFamily {
  std::string name;
  std::string dir;
  std::vector<manifest::SSTMeta> tables;
};

// The start-up sweep of a read-write open, before any background thread:
// removes table and blob files that the manifest places on another tier
// from each family directory and each local, unshared tier's family
// directory, and the table files (canonical id) of a family
// directory that no table names. Other files the manifest does not name
// stay (unknown blob files of the family directory go at load, with the
// blob tracker). The errors of unreadable directories are joined.
base::Error sweepTierOrphans(const std::vector<sweepFamily>& families,
                             const std::vector<TierDef>& declared, const tierRegistry& tiers);

}  // namespace orbelkv
