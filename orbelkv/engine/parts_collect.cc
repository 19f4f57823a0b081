// Part collection: gathering a part's tables with references, checking that
// they are confined to the partition and own their blob files, and holding
// the part's span still for detach.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/format.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/parts_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/part_messages.h"

namespace orbelkv {
namespace {

constexpr int kCollectAttempts = 3;

base::Error errNoSuchPart(ColumnFamilyEngine& cf, std::string_view name) {
  return base::Errorf(detachmsg::kNoPart, ErrNotFound, cf.cfName(), name);
}

}  // namespace

// Copies the references under the shared lock, so the tables stay alive after it is released even
// if a later edit drops them from their level. They come out in level order. An empty name yields
// nothing, because it marks tables that belong to no part.
std::vector<tableRef> partOps::partTables(ColumnFamilyEngine& cf, std::string_view name) {
  std::vector<tableRef> out;
  if (name.empty()) return out;
  std::shared_lock lk(cf.mu_);
  for (const std::vector<tableRef>& level : cf.levels_) {
    for (const tableRef& t : level) {
      if (t->meta().Partition == name) out.push_back(t);
    }
  }
  return out;
}

// Gathers the part's blob ids first, then looks for a table outside the part that uses one of
// them. Tables of the part may share a blob among themselves.
base::Error partOps::checkBlobsExclusive(ColumnFamilyEngine& cf, const std::vector<tableRef>& tables) {
  std::set<uint64_t> blobs;
  std::set<const tableHandle*> own;
  for (const tableRef& t : tables) {
    own.insert(t.get());
    for (const auto& [id, bytes] : t->meta().BlobBytes) blobs.insert(id);
  }
  // A part without blobs cannot conflict, so the lock and the walk over the levels are skipped.
  if (blobs.empty()) return {};
  std::shared_lock lk(cf.mu_);
  for (const std::vector<tableRef>& level : cf.levels_) {
    for (const tableRef& t : level) {
      // Membership goes by handle and not by partition name, so the check holds for the exact list
      // passed in.
      if (own.contains(t.get())) continue;
      for (const auto& [id, bytes] : t->meta().BlobBytes) {
        if (blobs.contains(id)) {
          return base::Errorf(
              "%w: blob file %d is referenced by table %d outside the part being moved; a part's blob files "
              "must be exclusively its own to relocate it",
              ErrInvalidArguments, id, t->meta().ID);
        }
      }
    }
  }
  return {};
}

partitionResolver partOps::resolverSnapshot(ColumnFamilyEngine& cf) {
  std::shared_lock lk(cf.mu_);
  return partitionResolverOf(cf.opts_);
}

// Judges a table by its two end keys. The names alone would not do: if prefixes "a" and "c" both
// named "x", a table from "a1" to "c1" would match at both ends while covering keys from "b", and
// the differing boundaries catch that.
bool partOps::partConfined(const partitionResolver& r, std::string_view name, std::string_view minKey,
                           std::string_view maxKey) {
  return r.nameOf(minKey) == name && r.nameOf(maxKey) == name && r.boundary(minKey) == r.boundary(maxKey);
}

base::Result<std::vector<tableRef>> partOps::collectPartCoherent(ColumnFamilyEngine& cf, std::string_view name) {
  std::vector<tableRef> tables = partTables(cf, name);
  if (tables.empty()) return base::Err(errNoSuchPart(cf, name));
  // Fixes the order by id, so the result and the table named in a refusal do not depend on the
  // levels.
  std::sort(tables.begin(), tables.end(),
            [](const tableRef& a, const tableRef& b) { return a->meta().ID < b->meta().ID; });
  const partitionResolver r = resolverSnapshot(cf);
  if (r.empty()) {
    return base::Err(base::Errorf(
        "%w: column family %q declares no partitioning policy, so the coherence of part %q cannot be verified; "
        "re-declare the rule (or scheme) that named it",
        ErrInvalidArguments, cf.cfName(), name));
  }
  for (const tableRef& t : tables) {
    const manifest::SSTMeta& m = t->meta();
    if (!partConfined(r, name, m.MinKey, m.MaxKey)) {
      return base::Err(base::Errorf(
          "%w: table %d claims partition %q but its key range [%q, %q] is not confined to that partition — the "
          "part is mid-rewrite (a partial unstamp); retry after compaction settles",
          ErrBusy, m.ID, name, m.MinKey, m.MaxKey));
    }
  }
  // Comes after the confinement check because it walks the whole family, not just the part.
  RETURN_IF_ERROR(checkBlobsExclusive(cf, tables));
  return tables;
}

// The span to lock follows from the tables, but the tables can change until it is locked. Each
// attempt therefore measures, locks, collects again and checks that the part still fits; otherwise
// it starts over with a fresh measurement.
base::Result<partOps::exclusivePart> partOps::collectPartExclusive(ColumnFamilyEngine& cf, std::string_view name,
                                                                   std::string_view owner) {
  auto bound = [](std::string_view s) -> std::optional<std::string> {
    // An empty key cannot act as a limit, so it becomes an open side of the lock.
    if (s.empty()) return std::nullopt;
    return std::string(s);
  };
  for (int attempt = 0; attempt < kCollectAttempts; ++attempt) {
    std::optional<std::string> start, end;
    {
      // Used for the extent only. The block ends before the wait for the lock, so no table is kept
      // referenced while waiting.
      std::vector<tableRef> first = partTables(cf, name);
      if (first.empty()) return base::Err(errNoSuchPart(cf, name));
      auto span = spanOfTables(cf.cmp_, first);
      start = bound(span->first);
      end = bound(span->second);
    }
    // Belongs to this attempt: an early return or a failed fit destroys it, which gives up the
    // span before the next one is requested.
    exclusivePart ex;
    ASSIGN_OR_RETURN(ex.span, cf.ranges_.acquireBlockingFor(base::Background(), owner,
                                                            start ? keyBound(*start) : std::nullopt,
                                                            end ? keyBound(*end) : std::nullopt));
    // Collected afresh, since tables may have come or gone during the wait. An error here ends the
    // call without another attempt.
    ASSIGN_OR_RETURN(ex.tables, collectPartCoherent(cf, name));
    auto now = spanOfTables(cf.cmp_, ex.tables);
    // Shrinking is fine and growing is not. With "a1".."a6" locked, a part now at "a2".."a6"
    // passes and one at "a1".."a7" retries. An empty key now at a side that was locked with a
    // bound also means a retry.
    const bool startOK = !start || (!now->first.empty() && cf.cmp_(now->first, *start) >= 0);
    const bool endOK = !end || (!now->second.empty() && cf.cmp_(now->second, *end) <= 0);
    if (startOK && endOK) return ex;
  }
  return base::Err(base::Errorf(
      "%w: partition %q of column family %q grew outside the key span this operation locked, %d times running — a "
      "bottom compaction keeps stamping tables beyond the part's extent; retry once it settles",
      ErrBusy, name, cf.cfName(), kCollectAttempts));
}

base::Error partOps::refusePartOnTier(DBEngine& db, ColumnFamilyEngine& cf, const std::vector<tableRef>& tables,
                                      std::string_view name) {
  for (const tableRef& t : tables) {
    const manifest::SSTMeta& m = t->meta();
    if (m.Tier.empty()) continue;
    tierLocation loc = tierLocationFor(*db.tiers_, cf.cfDir(), cf.cfName(), m);
    // Tested before the general refusal because the advice differs: a published table cannot be
    // moved back to the default tier, so the caller must not be told to do that.
    if (isSharedLocation(loc) || !m.Object.empty()) {
      return base::Errorf(
          "%w: table %d of partition %q is published on shared tier %q; a shared tier is delete-free and a "
          "publication is pinned where it is, so the part can be neither detached nor frozen, and it cannot be "
          "moved back to the default tier either",
          ErrInvalidArguments, m.ID, name, m.Tier);
    }
    return base::Errorf(
        "%w: table %d of partition %q is on storage tier %q; move the part back to the default tier first "
        "(MovePartToTier with the %q alias)",
        ErrInvalidArguments, m.ID, name, m.Tier, kDefaultTierAlias);
  }
  return {};
}

// Folds the stamped tables into one entry per partition name. The map is ordered, so the parts
// come out sorted by name.
std::vector<partState> partOps::aggregateParts(ColumnFamilyEngine& cf) {
  struct agg {
    std::string minKey;
    std::string tier;
    bool mixed = false;
    int64_t maxEntryTime = 0;
  };
  std::map<std::string, agg> parts;
  {
    std::shared_lock lk(cf.mu_);
    for (const std::vector<tableRef>& level : cf.levels_) {
      for (const tableRef& t : level) {
        const manifest::SSTMeta& m = t->meta();
        if (m.Partition.empty()) continue;
        auto [it, fresh] = parts.try_emplace(m.Partition);
        agg& a = it->second;
        // The first table met sets the values the others are measured against; it is not
        // necessarily the one with the smallest key.
        if (fresh) {
          a.minKey = m.MinKey;
          a.tier = m.Tier;
          a.maxEntryTime = m.MaxEntryTime;
          continue;
        }
        // The flag is never cleared. Comparing with the first table's tier is enough, since two
        // differing tiers cannot both equal it.
        if (m.Tier != a.tier) a.mixed = true;
        if (cf.cmp_(m.MinKey, a.minKey) < 0) a.minKey = m.MinKey;
        a.maxEntryTime = std::max(a.maxEntryTime, m.MaxEntryTime);
      }
    }
  }
  std::vector<partState> out;
  for (auto& [name, a] : parts) {
    // A part spread over tiers has no single tier to report, so it is left out altogether.
    if (a.mixed) continue;
    out.push_back(partState{name, std::move(a.minKey), std::move(a.tier), a.maxEntryTime});
  }
  return out;
}

// Compares the new tables with each other before looking at the level, since they would share it.
// The caller holds cf.mu_ for the read of levels_.
bool partOps::attachFitsBottom(ColumnFamilyEngine& cf, size_t level, const std::vector<manifest::SSTMeta>& metas) {
  auto overlap = [&](const manifest::SSTMeta& a, const manifest::SSTMeta& b) {
    return cf.cmp_(a.MinKey, b.MaxKey) <= 0 && cf.cmp_(b.MinKey, a.MaxKey) <= 0;
  };
  for (size_t i = 0; i < metas.size(); ++i) {
    for (size_t j = i + 1; j < metas.size(); ++j) {
      if (overlap(metas[i], metas[j])) return false;
    }
  }
  // A level index past the end holds no tables to collide with.
  if (level >= cf.levels_.size()) return true;
  for (const tableRef& t : cf.levels_[level]) {
    for (const manifest::SSTMeta& m : metas) {
      if (overlap(m, t->meta())) return false;
    }
  }
  return true;
}

}  // namespace orbelkv
