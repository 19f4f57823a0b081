// Partitions of a family as the engine holds them (resolver snapshots, the
// listing of parts, rule changes) and part collection (partcollect.h).

#include "orbelkv/engine/partcollect.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_set>

#include "base/format.h"
#include "orbelkv/internal/config.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/partitions.h"
#include "orbelkv/internal/tiers.h"

namespace orbelkv {

base::Error errNoSuchPart(std::string_view family, std::string_view name) {
  return base::Errorf("%w: column family %q has no materialized partition %q", ErrNotFound, family, name);
}

void decrefTables(std::vector<tableRef>& tables) {
  for (tableRef& t : tables) t.reset();
  tables.clear();
}

namespace {

// A span bound as a held copy: an empty bound is open.
std::optional<std::string> ownedBound(std::string_view b) {
  if (b.empty()) return std::nullopt;
  return std::string(b);
}

keyBound viewOf(const std::optional<std::string>& b) {
  return b ? keyBound(*b) : std::nullopt;
}

bool bounded(keyBound b) { return b.has_value() && !b->empty(); }

}  // namespace

// ---- The family's side ----

bool ColumnFamilyEngine::usesPartitioning() const {
  base::SharedLock lk(mu_);
  return opts_.usesPartitioning();
}

partitionResolver ColumnFamilyEngine::partitionResolverSnapshot() const {
  base::SharedLock lk(mu_);
  return partitionResolverOf(opts_);
}

std::vector<partState> ColumnFamilyEngine::aggregateParts() const {
  struct partAgg {
    std::string_view minKey;
    std::string_view tier;
    bool mixed = false;
    int64_t maxEntryTime = 0;
  };
  std::vector<partState> out;
  base::SharedLock lk(mu_);
  std::map<std::string_view, partAgg> aggs;  // views into the level lists' records
  for (const auto& level : levels_) {
    for (const tableRef& t : level) {
      const manifest::SSTMeta& m = t->meta();
      if (m.Partition.empty()) continue;
      auto [it, fresh] = aggs.try_emplace(m.Partition, partAgg{m.MinKey, m.Tier, false, m.MaxEntryTime});
      if (fresh) continue;
      partAgg& a = it->second;
      if (m.Tier != a.tier) a.mixed = true;
      if (cmp_(m.MinKey, a.minKey) < 0) a.minKey = m.MinKey;
      a.maxEntryTime = std::max(a.maxEntryTime, m.MaxEntryTime);
    }
  }
  // A part spread over two tiers is being moved (or a move was cut short):
  // it is neither listed nor offered to the mover.
  for (const auto& [name, a] : aggs) {
    if (a.mixed) continue;
    out.push_back(partState{std::string(name), std::string(a.minKey), std::string(a.tier), a.maxEntryTime});
  }
  return out;
}

std::vector<tableRef> ColumnFamilyEngine::partTables(std::string_view name) const {
  std::vector<tableRef> out;
  if (name.empty()) return out;
  base::SharedLock lk(mu_);
  for (const auto& level : levels_) {
    for (const tableRef& t : level) {
      if (t->meta().Partition == name) out.push_back(t);
    }
  }
  return out;
}

base::Error ColumnFamilyEngine::checkBlobsExclusive(std::span<const tableRef> tables) const {
  std::unordered_set<uint64_t> blobs;
  std::unordered_set<const tableHandle*> inside;
  for (const tableRef& t : tables) {
    inside.insert(t.get());
    for (const auto& [id, bytes] : t->meta().BlobBytes) blobs.insert(id);
  }
  if (blobs.empty()) return {};
  base::SharedLock lk(mu_);
  for (const auto& level : levels_) {
    for (const tableRef& t : level) {
      if (inside.contains(t.get())) continue;
      for (const auto& [id, bytes] : t->meta().BlobBytes) {
        if (!blobs.contains(id)) continue;
        return base::Errorf(
            "%w: blob file %d is referenced by table %d outside the part being moved; a part's blob files "
            "must be exclusively its own to relocate it",
            ErrInvalidArguments, id, t->meta().ID);
      }
    }
  }
  return {};
}

bool ColumnFamilyEngine::spanContains(keyBound outerStart, keyBound outerEnd, keyBound innerStart,
                                      keyBound innerEnd) const {
  if (bounded(outerStart)) {
    if (!bounded(innerStart) || cmp_(*innerStart, *outerStart) < 0) return false;
  }
  if (!bounded(outerEnd)) return true;
  return bounded(innerEnd) && cmp_(*innerEnd, *outerEnd) <= 0;
}

base::Error ColumnFamilyEngine::addPartitionRuleLocked(const PartitionRule& rule) {
  for (const PartitionRule& r : opts_.PartitionRules) {
    if (r.Prefix == rule.Prefix) {
      return base::Errorf(
          "%w: partition rule prefix %q is already declared (as %q): which partition a key resolves to would "
          "depend on rule order",
          ErrInvalidArguments, rule.Prefix, r.Name);
    }
  }
  // A new list, installed whole: snapshots hold copies of the old one.
  std::vector<PartitionRule> rules = opts_.PartitionRules;
  rules.push_back(PartitionRule{std::string(rule.Prefix), rule.Name});
  return installPartitionRulesLocked(std::move(rules));
}

base::Error ColumnFamilyEngine::installPartitionRulesLocked(std::vector<PartitionRule> rules) {
  // The manifest records opts_ but for the tunables an update without
  // persist changed, so the next manifest write carries the new rules.
  // A new list, installed whole: snapshots hold copies of the old one.
  opts_.PartitionRules = std::move(rules);
  return {};
}

base::Error ColumnFamilyEngine::removePartitionRuleLocked(std::string_view prefix) {
  auto it = std::find_if(opts_.PartitionRules.begin(), opts_.PartitionRules.end(),
                         [&](const PartitionRule& r) { return r.Prefix == prefix; });
  if (it == opts_.PartitionRules.end()) {
    return base::Errorf("%w: no partition rule with prefix %q", ErrNotFound, prefix);
  }
  std::vector<PartitionRule> rules;
  for (auto r = opts_.PartitionRules.begin(); r != opts_.PartitionRules.end(); ++r) {
    if (r != it) rules.push_back(*r);
  }
  return installPartitionRulesLocked(std::move(rules));
}

// ---- The database's side ----

base::Error DBEngine::checkPartMutation(const ColumnFamily* cf) const {
  if (cf == nullptr) return base::Errorf("%w: nil column family", ErrInvalidArguments);
  if (readOnly()) return ErrReadOnly;
  return poison_.Check();
}

base::Result<std::vector<PartitionInfo>> DBEngine::ListPartitions(ColumnFamily* cf) {
  if (cf == nullptr) return base::Err(base::Errorf("%w: nil column family", ErrInvalidArguments));
  std::vector<PartitionInfo> out;
  for (partState& p : engineOf(cf)->aggregateParts()) {
    out.push_back(PartitionInfo{std::move(p.name), std::move(p.minKey), std::move(p.tier)});
  }
  return out;
}

base::Error DBEngine::AddPartitionRule(ColumnFamily* face, const PartitionRule& rule) {
  RETURN_IF_ERROR(checkPartMutation(face));
  RETURN_IF_ERROR(validatePartitionName("partition rule name", rule.Name));
  ColumnFamilyEngine* cf = engineOf(face);
  {
    base::UniqueLock lk(cf->mu_);
    RETURN_IF_ERROR(cf->addPartitionRuleLocked(rule));
  }
  // With no family lock held: it takes the database lock itself.
  return persistManifest();
}

base::Error DBEngine::RemovePartitionRule(ColumnFamily* face, std::string_view prefix) {
  RETURN_IF_ERROR(checkPartMutation(face));
  ColumnFamilyEngine* cf = engineOf(face);
  {
    base::UniqueLock lk(cf->mu_);
    RETURN_IF_ERROR(cf->removePartitionRuleLocked(prefix));
  }
  return persistManifest();
}

base::Result<std::vector<tableRef>> DBEngine::collectPartCoherent(ColumnFamilyEngine& cf, std::string_view name) {
  std::vector<tableRef> tables = cf.partTables(name);
  if (tables.empty()) return base::Err(errNoSuchPart(cf.cfName(), name));
  std::sort(tables.begin(), tables.end(),
            [](const tableRef& a, const tableRef& b) { return a->meta().ID < b->meta().ID; });
  // Every way out below drops the references with the list.
  const partitionResolver resolver = cf.partitionResolverSnapshot();
  if (resolver.empty()) {
    return base::Err(base::Errorf(
        "%w: column family %q declares no partitioning policy, so the coherence of part %q cannot be verified; "
        "re-declare the rule (or scheme) that named it",
        ErrInvalidArguments, cf.cfName(), name));
  }
  for (const tableRef& t : tables) {
    const manifest::SSTMeta& m = t->meta();
    if (partConfined(resolver, name, m.MinKey, m.MaxKey)) continue;
    return base::Err(base::Errorf(
        "%w: table %d claims partition %q but its key range [%q, %q] is not confined to that partition — the "
        "part is mid-rewrite (a partial unstamp); retry after compaction settles",
        ErrBusy, m.ID, name, m.MinKey, m.MaxKey));
  }
  RETURN_IF_ERROR(cf.checkBlobsExclusive(tables));
  return tables;
}

base::Result<DBEngine::exclusivePart> DBEngine::collectPartExclusive(ColumnFamilyEngine& cf, std::string_view name,
                                                                     std::string_view owner) {
  for (int attempt = 1; attempt <= kPartCollectAttempts; ++attempt) {
    std::optional<std::string> start, end;
    {
      // These references only find the span; they go before the wait.
      std::vector<tableRef> first = cf.partTables(name);
      if (first.empty()) return base::Err(errNoSuchPart(cf.cfName(), name));
      const auto span = spanOfTables(cf.cmp_, first);
      start = ownedBound(span->first);
      end = ownedBound(span->second);
    }
    // No time limit: every holder of a span ends, and part operations take
    // no context.
    ASSIGN_OR_RETURN(spanGrant grant,
                     cf.ranges_.acquireBlockingFor(base::Background(), owner, viewOf(start), viewOf(end)));
    if (cf.seams_.partSpanLocked) cf.seams_.partSpanLocked(attempt);
    // An error returns with the grant, which releases the span.
    ASSIGN_OR_RETURN(std::vector<tableRef> tables, collectPartCoherent(cf, name));
    const auto now = spanOfTables(cf.cmp_, tables);
    if (cf.spanContains(viewOf(start), viewOf(end), now->first, now->second)) {
      return exclusivePart{std::move(grant), std::move(tables)};
    }
    // A bottom compaction stamped tables of the part beyond the span
    // between the two collections: let go of everything and lock anew.
    decrefTables(tables);
    grant.release();
  }
  return base::Err(base::Errorf(
      "%w: partition %q of column family %q grew outside the key span this operation locked, %d times running — a "
      "bottom compaction keeps stamping tables beyond the part's extent; retry once it settles",
      ErrBusy, name, cf.cfName(), kPartCollectAttempts));
}

base::Error DBEngine::refusePartOnTier(const ColumnFamilyEngine& cf, std::span<const tableRef> tables,
                                       std::string_view name) const {
  for (const tableRef& t : tables) {
    const manifest::SSTMeta& m = t->meta();
    if (m.Tier.empty()) continue;
    // The registry's entry rather than tierLocationFor: an undeclared tier
    // must refuse the part, not stop the process.
    const TierDef* def = tiers_->lookup(m.Tier);
    if ((def != nullptr && def->Shared) || !m.Object.empty()) {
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

// ---- The public face ----

base::Result<std::vector<PartitionInfo>> DB::ListPartitions(ColumnFamily* cf) {
  return engineOf(*this).ListPartitions(cf);
}
base::Error DB::AddPartitionRule(ColumnFamily* cf, const PartitionRule& rule) {
  return engineOf(*this).AddPartitionRule(cf, rule);
}
base::Error DB::RemovePartitionRule(ColumnFamily* cf, std::string_view prefix) {
  return engineOf(*this).RemovePartitionRule(cf, prefix);
}

}  // namespace orbelkv
