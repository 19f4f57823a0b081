// Lineage reconciliation: repair of a forked catalog lineage.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/format.h"
#include "internal/catalog/commit.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/objects.h"
#include "internal/catalog/publisher.h"
#include "internal/metrics/metrics.h"
#include "internal/publication/errors.h"

namespace quorvantis::catalog {
namespace {

// Keys are counted before their objects are loaded, so generations that turn out invalid use up
// the allowance too.
constexpr int kMaxLineageKeys = 10000;
// 64 MiB, summed over the generations that loaded. Passing either limit is an error and not a
// shortened list, since a missing sibling would hide a fork.
constexpr int64_t kMaxLineageBytes = 67108864;
constexpr std::string_view kGenerationSuffix = ".pb";

}  // namespace

// Gathers the verified commits, the latest state and the stored generations, and writes only if
// the latest is not already the right end of the line. A namespace without a pointer gets a root
// built from the commits alone.
base::Result<Resolution> Publisher::Reconcile(const base::Context& ctx) const {
  RETURN_IF_ERROR(validate());
  ASSIGN_OR_RETURN(std::vector<v1::SegmentCommit> commits,
                   discoverCommittedVerified(ctx, Store, Verification, Namespace));
  ASSIGN_OR_RETURN(std::optional<Resolution> current, resolveOptional(ctx));
  if (current.has_value()) {
    ASSIGN_OR_RETURN(std::vector<v1::CatalogGeneration> generations, listValidGenerations(ctx));
    LineageBase lineage = canonicalLineageBase(current->Generation, generations);
    for (const v1::SegmentCommit& c : commits) {
      // Written last, so an entry derived from a verified commit replaces what any generation
      // recorded for that segment.
      lineage.Entries[c.segment().segment_id()] = catalogSegmentFromCommit(Namespace, c);
    }
    // A fork alone causes no write: if the latest is itself the base and lists the whole union, it
    // is returned as it stands.
    if (lineage.Base.generation_id() == current->Generation.generation_id() &&
        generationMatchesEntries(&current->Generation, lineage.Entries)) {
      return std::move(*current);
    }
    return reconcileFrom(ctx, std::move(current), std::move(lineage.Base), std::move(lineage.Entries), commits,
                         lineage.Forked);
  }
  if (commits.empty()) return base::Err(ErrNoCommittedSegments);
  return reconcileFrom(ctx, std::nullopt, std::nullopt, {}, commits, false);
}

base::Result<std::vector<v1::CatalogGeneration>> Publisher::listValidGenerations(const base::Context& ctx) const {
  const std::string prefix = Namespace.Base() + "/catalogs/generations/";
  ASSIGN_OR_RETURN(std::vector<std::string> keys, Store->List(ctx, prefix));
  std::vector<v1::CatalogGeneration> out;
  int counted = 0;
  int64_t total = 0;
  for (const std::string& key : keys) {
    if (!key.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(key).substr(prefix.size());
    // A canonical name is 64 ID characters plus the 3 of the suffix, 67 in all; other objects
    // under the prefix are passed over.
    if (rest.size() != 64 + kGenerationSuffix.size() || !rest.ends_with(kGenerationSuffix)) continue;
    std::string_view id = rest.substr(0, 64);
    if (!publication::isGenerationID(id) || key != Namespace.GenerationKey(id)) continue;
    if (++counted > kMaxLineageKeys) {
      return base::Err(base::Errorf("catalog: lineage exceeded %d canonical generation keys: %w", kMaxLineageKeys,
                                    publication::ErrCapacityRejected));
    }
    base::Result<v1::CatalogGeneration> g = loadGeneration(ctx, Store, id, Namespace);
    if (!g.has_value()) {
      // Cancellation is checked first so that it ends the call instead of being taken for a bad
      // object. An invalid generation is skipped, so it cannot block a repair; any other read
      // error ends the listing, because the list would be incomplete.
      if (base::Error done = ctx.Err()) return base::Err(done);
      if (invalidAuthoritativeObject(g.error())) continue;
      return base::Err(g.error());
    }
    total += static_cast<int64_t>(g->ByteSizeLong());
    if (total > kMaxLineageBytes) {
      return base::Err(base::Errorf("catalog: lineage generations exceed %d bytes: %w", kMaxLineageBytes,
                                    publication::ErrCapacityRejected));
    }
    out.push_back(std::move(*g));
  }
  return out;
}

LineageBase canonicalLineageBase(const v1::CatalogGeneration& latest,
                                 const std::vector<v1::CatalogGeneration>& generations) {
  std::unordered_map<std::string, const v1::CatalogGeneration*> byID;
  std::unordered_map<std::string, std::vector<const v1::CatalogGeneration*>> byParent;
  for (const v1::CatalogGeneration& g : generations) {
    // An ID seen twice is grouped once; otherwise a generation would count as its own sibling and
    // look like a fork.
    if (byID.emplace(g.generation_id(), &g).second) byParent[g.parent_generation_id()].push_back(&g);
  }
  LineageBase out;
  out.Base = latest;
  for (const v1::CatalogSegment& e : latest.segments()) out.Entries[e.segment_id()] = e;

  // Walks from the latest towards the root; the visited set ends the walk if parent links form a
  // loop.
  std::set<std::string> visited;
  const v1::CatalogGeneration* walked = &latest;
  while (walked != nullptr) {
    if (!visited.insert(walked->generation_id()).second) break;
    // Roots share the empty parent ID, so two roots count as a fork as well.
    auto group = byParent.find(walked->parent_generation_id());
    if (group != byParent.end() && group->second.size() > 1) {
      std::vector<const v1::CatalogGeneration*> siblings = group->second;
      std::sort(siblings.begin(), siblings.end(), [](const auto* a, const auto* b) {
        return a->generation_id() < b->generation_id();
      });
      // With siblings B and C under A, B having the lower ID and C being walked, the base becomes
      // B. A fork nearer the root overrides one found earlier; where the walked generation is
      // already the lowest, the base stays.
      if (siblings.front()->generation_id() != walked->generation_id()) out.Base = *siblings.front();
      for (const v1::CatalogGeneration* s : siblings) {
        for (const v1::CatalogSegment& e : s->segments()) out.Entries[e.segment_id()] = e;
      }
      out.Forked = true;
    }
    if (walked->parent_generation_id().empty()) break;
    auto parent = byID.find(walked->parent_generation_id());
    walked = parent == byID.end() ? nullptr : parent->second;
  }
  return out;
}

base::Result<Resolution> Publisher::reconcileFrom(const base::Context& ctx, std::optional<Resolution> current,
                                                  std::optional<v1::CatalogGeneration> base, EntryMap entries,
                                                  const std::vector<v1::SegmentCommit>& commits,
                                                  bool forked) const {
  if (entries.empty()) {
    for (const v1::SegmentCommit& c : commits) {
      entries[c.segment().segment_id()] = catalogSegmentFromCommit(Namespace, c);
    }
  }
  // Keeps a retry that rebuilds the same generation from being counted as another repair.
  std::string previousID;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    ASSIGN_OR_RETURN(auto built, buildGeneration(Namespace, base.has_value() ? &*base : nullptr, entries));
    const std::string& newID = built.first.generation_id();
    // The object must exist before the pointer moves, or readers could follow the pointer to
    // nothing.
    RETURN_IF_ERROR(createImmutable(ctx, Store, Namespace.GenerationKey(newID), built.second));
    if (forked && newID != previousID) {
      observeLineageRepair(true, "sibling_conflict");
      previousID = newID;
    }
    // A failed swap is not returned at once: another publisher may have moved the pointer to a
    // state that will do, so the state read afterwards decides.
    base::Error swapErr = updateLatest(ctx, current, built.first);
    base::Result<std::optional<Resolution>> after = resolveOptional(ctx);
    if (!after.has_value()) {
      if (swapErr) return base::Err(base::Errorf("catalog: reconcile latest: %w", base::Join(after.error(), swapErr)));
      return base::Err(after.error());
    }
    if (!after->has_value()) continue;
    ASSIGN_OR_RETURN(std::vector<v1::CatalogGeneration> generations, listValidGenerations(ctx));
    LineageBase lineage = canonicalLineageBase((*after)->Generation, generations);
    // Carries this attempt's entries forward, so segments are not lost when a competing generation
    // without them won the pointer.
    for (const auto& [id, entry] : entries) lineage.Entries[id] = entry;
    // If D was built on B to repair siblings B and C, the walk from D finds that fork again, but B
    // is the lowest there, so D stays the base. D lists the union and is accepted.
    if (lineage.Base.generation_id() == (*after)->Generation.generation_id() &&
        generationMatchesEntries(&(*after)->Generation, lineage.Entries)) {
      return std::move(**after);
    }
    // The next attempt swaps from the version just read and builds on the newly computed base.
    current = std::move(*after);
    base = std::move(lineage.Base);
    entries = std::move(lineage.Entries);
    forked = lineage.Forked;
  }
  observeLineageRepair(true, "unconverged");
  return base::Err(
      base::Errorf("catalog: reconciliation did not converge: %w", publication::ErrCatalogLineageConflict));
}

void Publisher::observeLineageRepair(bool count, std::string_view reason) const {
  if (!count || Metrics == nullptr || !Metrics->Catalog.LineageRepairs) return;
  Metrics->Catalog.LineageRepairs.WithLabelValues({reason}).Inc();
}

}  // namespace quorvantis::catalog
