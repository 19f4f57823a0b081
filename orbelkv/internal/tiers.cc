/*
 * Maps each table and blob file to the storage tier that holds it, and guards that mapping at
 * open. Declared tiers are checked by validateTiers and go into a tierRegistry;
 * validateManifestTiers then checks a loaded manifest against that registry. Both have to pass
 * before locations are computed, because tierLocationFor stops the process on a tier or object key
 * it cannot use, where the validators return an error. The start-up sweep uses the same registry
 * to decide which tier owns a file and deletes local copies found elsewhere.
 */
#include "orbelkv/internal/tiers.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>


#include <charconv>
#include <cstdlib>
#include <optional>
#include <typeinfo>
#include <chrono>
#include <map>
#include <set>
#include <unordered_set>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/objstore/object_store.h"

namespace orbelkv {

tierRegistry::tierRegistry(const std::vector<TierDef>& tiers) {
  // A repeated name would silently keep the last definition; validateTiers refuses such lists.
  for (const TierDef& t : tiers) byName_[t.Name] = t;
}

const TierDef* tierRegistry::lookup(std::string_view name) const {
  // The default tier has no TierDef, so null means either "default" or "undeclared". A caller that
  // must tell the two apart has to look at the name itself, as tierLocationFor and
  // validateManifestTiers do.
  if (name.empty() || name == kDefaultTierAlias) return nullptr;
  auto it = byName_.find(std::string(name));
  // The pointer refers to the registry's own entry and must not outlive the registry.
  return it == byName_.end() ? nullptr : &it->second;
}

bool hasSharedTier(const std::vector<TierDef>& tiers) {
  for (const TierDef& t : tiers) {
    if (t.Shared) return true;
  }
  return false;
}

namespace {

// The location of elems under the tier's Root: an object key for a store
// tier, a local path otherwise. Both joins clean the result.
tierLocation tierJoin(const TierDef& tier, std::string_view a, std::string_view b = {}) {
  tierLocation loc;
  loc.Path = base::path::Join(tier.Root, a, b);
  // path::Join drops empty elements: a store tier with an empty Root gives
  // a relative key, as wanted.
  loc.Store = tier.Store;
  // The whole definition is copied so that a location can be used without the registry;
  // isSharedLocation reads the Shared flag from this copy.
  loc.Tier = tier;
  return loc;
}

}  // namespace

tierLocation tierLocationFor(const tierRegistry& tiers, std::string_view cfDir,
                             std::string_view cfName, const manifest::SSTMeta& table) {
  // The name is tested here, not the lookup result: only an empty Tier means the family directory.
  // A persisted alias or an undeclared name gets a null lookup and ends in the panic below.
  if (table.Tier.empty()) {
    tierLocation loc;
    loc.Path = filename::TableFilePath(cfDir, table.ID);
    return loc;
  }
  const TierDef* tier = tiers.lookup(table.Tier);
  if (tier == nullptr) {
    base::Panic(base::Sprintf("orbelkv: unresolved tier %q for table %d", table.Tier, table.ID));
  }
  if (!table.Object.empty()) {
    if (!validTierObjectKey(table.Object)) {
      base::Panic(base::Sprintf("orbelkv: unsafe object %q on tier %q for table %d", table.Object,
                                table.Tier, table.ID));
    }
    // With an object stem the family name plays no part in the location, so the family's current
    // name matters only for tables stored without a stem.
    return tierJoin(*tier, filename::PartTableObject(table.Object));
  }
  return tierJoin(*tier, filename::FamilyDirName(cfName), filename::TableFileName(table.ID));
}

std::string tierPathFor(const tierRegistry& tiers, std::string_view cfDir, std::string_view cfName,
                        const manifest::SSTMeta& table) {
  // For a store tier this is an object key, and nothing in the string says so; callers that may
  // meet store tiers need tierLocationFor and its Store.
  return tierLocationFor(tiers, cfDir, cfName, table).Path;
}

tierLocation tierBlobLocationFor(const tierRegistry& tiers, std::string_view cfDir,
                                 std::string_view cfName, std::string_view tier,
                                 std::string_view object, uint64_t blobID) {
  // Unlike tierLocationFor, a null lookup is not fatal here: an undeclared tier name falls back to
  // the blob file in the family directory, just as the default tier does.
  const TierDef* def = tiers.lookup(tier);
  if (def == nullptr) {
    tierLocation loc;
    loc.Path = filename::BlobFilePath(cfDir, blobID);
    return loc;
  }
  if (!object.empty()) {
    if (!validTierObjectKey(object)) {
      base::Panic(base::Sprintf("orbelkv: unsafe object %q on tier %q for blob %d", object, tier,
                                blobID));
    }
    // The blob id is passed along with the stem, since the stem comes from the table and does not
    // say which blob is meant.
    return tierJoin(*def, filename::PartBlobObject(object, blobID));
  }
  return tierJoin(*def, filename::FamilyDirName(cfName), filename::BlobFileName(blobID));
}

bool validTierObjectKey(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  // A NUL would end the path where the system reads it, naming another file.
  if (s.find('\\') != std::string_view::npos || s.find('\0') != std::string_view::npos) return false;
  // A leading ".." in a relative path has nothing before it to cancel, so cleaning alone cannot be
  // relied on to change it. Left in, "../x" would climb out of the tier's Root once joined.
  if (s.front() == '/' || s.starts_with("../")) return false;
  // Requiring the cleaned form leaves one spelling for each key: "a//b", "a/./b" and "a/../b" are
  // refused, while "a/b" passes.
  return base::path::Clean(s) == s;
}

bool isForeignMount(const manifest::SSTMeta& table, uint64_t instanceNonce) {
  // A table without a stem was not published as a part object, so it counts as the store's own
  // whatever the nonce.
  if (table.Object.empty()) return false;
  uint64_t nonce = 0;
  if (!filename::ParsePartObjectStem(table.Object, &nonce)) return true;
  // Zero stands for an unknown identity, so each table with a stem is then foreign. Without this
  // test a stem carrying nonce 0 would match. With instance nonce 7, a stem of nonce 7 is the
  // store's own and one of nonce 9 is foreign.
  if (instanceNonce == 0) return true;
  return nonce != instanceNonce;
}

uint64_t mintInstanceNonce(std::string_view dbPath) {
  for (;;) {
    base::Sha256 h;
    h.Update(dbPath);
    char buf[8];
    auto le = [&](uint64_t v) {
      // Lowest byte first, whatever the host's byte order: 0x0102 is hashed as 02 01 followed by
      // six zero bytes.
      for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(v >> (8 * i));
      h.Update(std::string_view(buf, 8));
    };
    le(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()));
    le(static_cast<uint64_t>(::getpid()));
    const base::Sha256Sum sum = h.Finish();
    uint64_t n = 0;
    // Each byte is widened before the shift; as a plain int, shifts of 32 bits and more would be
    // undefined.
    for (int i = 0; i < 8; ++i) n |= uint64_t{sum[i]} << (8 * i);
    // Zero is reserved, since isForeignMount reads it as "no identity". The loop then hashes again
    // with a new clock reading.
    if (n != 0) return n;
  }
}

base::Error validateTierRules(const std::vector<TierRule>& rules) {
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].Tier.empty()) {
      return base::Errorf(
          "%w: TierRules[%d] (prefix %q) has an empty Tier; name a tier, or %q for the default "
          "tier",
          ErrInvalidArguments, i, rules[i].Prefix, kDefaultTierAlias);
    }
    // Each rule is compared with the earlier ones, so the message gives the lower index first:
    // prefixes "a", "b", "a" are reported as rules 0 and 2. An empty prefix is allowed, but only
    // once. Whether the tier is declared is not checked here.
    for (size_t j = 0; j < i; ++j) {
      if (rules[j].Prefix == rules[i].Prefix) {
        return base::Errorf(
            "%w: duplicate tier rule prefix %q (rules %d and %d): which tier a key resolves to "
            "would depend on rule order",
            ErrInvalidArguments, rules[i].Prefix, j, i);
      }
    }
  }
  return {};
}

namespace {

// The dynamic type of a store, for messages ("orbelkv::objstore::FS").
std::string dynamicTypeName(const ObjectStore& s) { return base::DemangledName(typeid(s)); }

// realpath(3) of p, or nothing when some element does not resolve.
std::optional<std::string> resolveAll(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// p made absolute with every symbolic link resolved; a path that does not
// exist yet is resolved through its nearest existing ancestor, so that two
// spellings of one future directory compare equal.
std::string resolvePathForAliasing(std::string_view p) {
  // An empty path stays empty instead of becoming the working directory; pathContains then treats
  // it as containing nothing.
  if (p.empty()) return "";
  std::string abs(p);
  if (!base::path::IsAbs(abs)) {
    char cwd[PATH_MAX];
    abs = ::getcwd(cwd, sizeof cwd) ? base::path::Join(cwd, abs) : base::path::Clean(abs);
  } else {
    abs = base::path::Clean(abs);
  }
  if (auto r = resolveAll(abs)) return *r;
  std::string cur = abs;
  std::string rest;
  // Moves one element at a time from cur to the front of rest until the remaining parent resolves.
  // If /a/link points to /b and x does not exist, /a/link/x/y first gives rest "y", then "x/y"
  // with parent /a/link, and the result is /b/x/y.
  for (;;) {
    const std::string parent = base::path::Dir(cur);
    // The top has been reached and nothing resolved, so the cleaned path is returned unresolved;
    // this also ends the loop.
    if (parent == cur) return abs;
    rest = rest.empty() ? base::path::Base(cur) : base::path::Join(base::path::Base(cur), rest);
    if (auto r = resolveAll(parent)) return base::path::Join(*r, rest);
    cur = parent;
  }
}

// Whether child is parent or lies below it (both cleaned absolute paths).
bool pathContains(std::string_view parent, std::string_view child) {
  if (parent.empty() || child.empty()) return false;
  if (parent == child) return true;
  // The root already ends in the separator, so the boundary test below would look one character
  // too far and miss "/a".
  if (parent == "/") return child.starts_with("/");
  // The character after the prefix must be a separator; otherwise /data/db would seem to contain
  // /data/db2.
  return child.size() > parent.size() && child.starts_with(parent) && child[parent.size()] == '/';
}

}  // namespace

base::Error validateTiers(const std::vector<TierDef>& tiers, std::string_view dbPath) {
  std::unordered_set<std::string> names;
  std::map<std::string, std::string> localRoots;  // resolved Root -> tier name
  std::optional<std::string> db;                  // resolved once, on first use
  for (size_t i = 0; i < tiers.size(); ++i) {
    const TierDef& t = tiers[i];
    if (t.Name.empty()) {
      return base::Errorf("%w: Options.Tiers[%d] has an empty Name", ErrInvalidArguments, i);
    }
    if (t.Name == kDefaultTierAlias) {
      return base::Errorf(
          "%w: Options.Tiers[%d] is named %q, which is reserved as the alias for the default tier",
          ErrInvalidArguments, i, kDefaultTierAlias);
    }
    if (!names.insert(t.Name).second) {
      return base::Errorf("%w: Options.Tiers declares tier %q twice", ErrInvalidArguments, t.Name);
    }
    if (t.Store) {
      const ObjectStore* s = t.Store.get();
      const std::string typeName = dynamicTypeName(*s);
      const base::TypeName type{typeName};
      // Ranged reads and sizes are separate interfaces that a store may lack. Testing for them at
      // open turns a failure at the first table read into a configuration error.
      if (dynamic_cast<const RangeGetter*>(s) == nullptr) {
        return base::Errorf(
            "%w: Options.Tiers[%d] (%q) Store %T does not implement RangeGetter; block reads need "
            "ranged access",
            ErrInvalidArguments, i, t.Name, type);
      }
      if (dynamic_cast<const Sizer*>(s) == nullptr) {
        return base::Errorf(
            "%w: Options.Tiers[%d] (%q) Store %T does not implement Sizer; opening a table needs "
            "its length",
            ErrInvalidArguments, i, t.Name, type);
      }
      // The directory checks below are for local tiers only; a store tier's Root is a key prefix
      // and may be empty.
      continue;
    }
    if (t.Root.empty()) {
      return base::Errorf("%w: Options.Tiers[%d] (%q) has no Store and no Root directory",
                          ErrInvalidArguments, i, t.Name);
    }
    // This has to come before resolving, which would turn a relative Root into an absolute one
    // under the working directory.
    if (t.Root.front() != '/') {
      return base::Errorf(
          "%w: Options.Tiers[%d] (%q) Root %q is relative; a local tier's Root must be an "
          "absolute path",
          ErrInvalidArguments, i, t.Name, t.Root);
    }
    const std::string r = resolvePathForAliasing(t.Root);
    if (!db) db = resolvePathForAliasing(dbPath);
    // Equality is tested first because pathContains also accepts equal paths, and this case
    // deserves its own explanation.
    if (r == *db) {
      return base::Errorf(
          "%w: Options.Tiers[%d] (%q) Root %q is the database directory %q: a tier lays its files "
          "out as <Root>/cf_<name>/, which is exactly where the database keeps a column family, "
          "so the startup orphan sweep would walk each family's own directory as a tier "
          "directory and delete every table on the default tier",
          ErrInvalidArguments, i, t.Name, t.Root, dbPath);
    }
    if (pathContains(*db, r)) {
      return base::Errorf(
          "%w: Options.Tiers[%d] (%q) Root %q is inside the database directory %q: the database "
          "and the tier would walk and delete each other's files (the startup orphan sweep "
          "reclaims by tier mismatch, and it cannot tell the two layouts apart)",
          ErrInvalidArguments, i, t.Name, t.Root, dbPath);
    }
    if (pathContains(r, *db)) {
      return base::Errorf(
          "%w: Options.Tiers[%d] (%q) Root %q contains the database directory %q: the database "
          "and the tier would walk and delete each other's files (the startup orphan sweep "
          "reclaims by tier mismatch, and it cannot tell the two layouts apart)",
          ErrInvalidArguments, i, t.Name, t.Root, dbPath);
    }
    // Keys are resolved paths, so two Roots spelled differently through a symbolic link still
    // collide here.
    if (auto it = localRoots.find(r); it != localRoots.end()) {
      return base::Errorf(
          "%w: Options.Tiers %q and %q share the local Root %q: both tiers would keep a family's "
          "tables in the same <Root>/cf_<name>/ directory, and each one's startup sweep would "
          "delete the other's tables",
          ErrInvalidArguments, it->second, t.Name, t.Root);
    }
    localRoots.emplace(r, t.Name);
  }
  return {};
}

base::Error validateManifestTiers(const manifest::Manifest& m, const tierRegistry& tiers) {
  for (const manifest::CFManifest& cf : m.CFs) {
    for (const manifest::SSTMeta& t : cf.SSTables) {
      // Tested before the lookup, which returns null for the alias too and would lead to the less
      // exact "unresolved" message.
      if (t.Tier == kDefaultTierAlias) {
        return base::Errorf(
            "%w: column family %q table %d persists reserved default-tier alias %q",
            ErrInvalidArguments, cf.Name, t.ID, kDefaultTierAlias);
      }
      if (!t.Tier.empty() && tiers.lookup(t.Tier) == nullptr) {
        return base::Errorf("%w: column family %q table %d references unresolved tier %q",
                            ErrInvalidArguments, cf.Name, t.ID, t.Tier);
      }
      if (!t.Tier.empty() && !t.Object.empty() && !validTierObjectKey(t.Object)) {
        return base::Errorf("%w: column family %q table %d persists unsafe object key %q",
                            ErrInvalidArguments, cf.Name, t.ID, t.Object);
      }
      // tierLocationFor ignores the stem when Tier is empty, while isForeignMount looks only at
      // the stem, so such a record would be a local table treated as another store's.
      if (t.Tier.empty() && !t.Object.empty()) {
        return base::Errorf("%w: column family %q table %d persists object %q without a tier",
                            ErrInvalidArguments, cf.Name, t.ID, t.Object);
      }
    }
  }
  return {};
}

namespace {

// The tier that owns a table's files: its Tier when declared, else the
// default tier ("").
std::string owningTier(const tierRegistry& tiers, const manifest::SSTMeta& t) {
  return tiers.lookup(t.Tier) ? t.Tier : std::string();
}

// Sweeps one directory, where tier is the tier it belongs to ("" for the family's own). If the
// manifest puts table 12 on "cold", its file is removed from the family directory and from tier
// "warm", but kept in the directory of "cold".
base::Error sweepTierDir(const std::string& dir, const std::string& tier,
                         const std::map<uint64_t, std::string>& tables,
                         const std::map<uint64_t, std::string>& blobs,
                         const std::set<uint64_t>& ambiguous) {
  auto names = base::ListDir(dir);
  if (!names) {
    // A family need not have a directory on each tier, so a missing one is not an error.
    if (base::Is(names.error(), base::ErrNotExist)) return {};
    return base::Errorf("sweeping tier directory %s (tier %q): %w", dir, tier, names.error());
  }
  for (const std::string& name : *names) {
    uint64_t id = 0;
    filename::FileKind kind;
    // Names that do not parse as data files are left alone, whoever put them there.
    if (!filename::ParseDataFileName(name, &id, &kind)) continue;
    const std::string path = base::path::Join(dir, name);
    // lstat does not follow links, so a symbolic link is judged, and removed, as itself and not as
    // its target.
    auto st = base::LstatPath(path);
    if (!st || S_ISDIR(st->st_mode)) continue;
    const std::map<uint64_t, std::string>* owners = &tables;
    if (kind == filename::FileKind::kBlob) {
      // Tables on different tiers refer to this blob, so more than one copy may be in use; none is
      // removed.
      if (ambiguous.contains(id)) continue;
      owners = &blobs;
    }
    auto it = owners->find(id);
    if (it == owners->end()) {
      // A table file of the family's own directory that no table names is
      // what a flush or compaction left before its manifest write failed
      // (or a crash came): nothing else writes canonical table names there.
      // On a tier, an unknown id may be another store's or a part move's
      // business; it stays.
      if (tier.empty() && kind == filename::FileKind::kTable) (void)base::RemoveFile(path);
      continue;
    }
    if (it->second == tier) continue;
    // Best effort: a copy that cannot be removed now is met again next time.
    (void)base::RemoveFile(path);
  }
  return {};
}

}  // namespace

base::Error sweepTierOrphans(const std::vector<sweepFamily>& families,
                             const std::vector<TierDef>& declared, const tierRegistry& tiers) {
  std::vector<base::Error> errs;
  for (const sweepFamily& f : families) {
    // Ownership is gathered afresh for each family, so an id is only ever matched against records
    // of the family whose directory is swept.
    std::map<uint64_t, std::string> tables, blobs;
    std::set<uint64_t> ambiguous;
    for (const manifest::SSTMeta& t : f.tables) {
      const std::string owner = owningTier(tiers, t);
      tables[t.ID] = owner;
      for (const auto& [blob, bytes] : t.BlobBytes) {
        auto it = blobs.find(blob);
        // Must run before the owner is overwritten below. If table 4 on the default tier and table
        // 9 on "cold" both name blob 30, the second visit finds "" against "cold" and marks 30.
        // The mark stays even if later tables agree, so which owner ends up in the map no longer
        // matters.
        if (it != blobs.end() && it->second != owner) ambiguous.insert(blob);
        blobs[blob] = owner;
      }
    }
    // A failure here is collected, not returned, so one unreadable directory does not keep the
    // others from being swept.
    if (base::Error e = sweepTierDir(f.dir, "", tables, blobs, ambiguous)) errs.push_back(e);
    for (const TierDef& t : declared) {
      // A store tier has no local directory to list, and a shared tier may hold files of other
      // stores that this manifest knows nothing about.
      if (t.Store || t.Shared) continue;
      const std::string dir = base::path::Join(t.Root, filename::FamilyDirName(f.name));
      if (base::Error e = sweepTierDir(dir, t.Name, tables, blobs, ambiguous)) errs.push_back(e);
    }
  }
  return base::Join(std::span<const base::Error>(errs));
}

}  // namespace orbelkv
