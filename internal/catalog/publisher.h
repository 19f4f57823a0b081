// Segment announcement and lineage reconciliation.
//
// Publishers in any number of threads and processes race optimistically and
// coordinate only through the object store: generation objects are
// content-addressed and created only if absent (identical bytes from a racing
// publisher count as success), and the latest pointer moves only by a
// compare-and-swap on the version that was resolved. Generations carry no
// time stamps, so equal inputs give byte-identical objects. Every retry
// re-resolves from scratch, at most kMaxAttempts times.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/catalog/resolve.h"
#include "internal/publication/namespace.h"
#include "orbelkv/objstore/object_store.h"
#include "quorvantis/v1/catalog.pb.h"

namespace quorvantis::metrics {
struct Registry;
}

namespace quorvantis::catalog {

// Stable pointer reads, publication attempts and reconciliation attempts.
inline constexpr int kMaxAttempts = 128;

// Catalog entries by segment ID while a generation is assembled.
using EntryMap = std::map<std::string, v1::CatalogSegment>;

struct Announcement {
  Resolution State;  // the latest generation, pointer and version after the call
  // The latest generation read at the start already listed the segment.
  bool AlreadyAnnounced = false;
};

// The announcer and reconciler of one index namespace. Built field by field;
// keeps no state between calls.
struct Publisher {
  orbelkv::ObjectStore* Store = nullptr;  // must offer the conditional operations
  publication::Namespace Namespace;
  // Checkpoint-object check: 1 reads and hashes every object, anything else
  // compares sizes.
  int Verification = 0;
  // Lineage-repair counters; may be null.
  const metrics::Registry* Metrics = nullptr;

  // Verifies commit against what is stored, then publishes a generation that
  // lists every committed segment of the namespace and moves the pointer to
  // it. A non-empty expectedParent must be the latest generation's ID.
  base::Result<Announcement> Announce(const base::Context& ctx, const v1::SegmentCommit* commit,
                                      std::string_view expectedParent) const;

  // Brings the namespace back to one line of descent that lists every
  // committed segment; returns the latest state afterwards.
  base::Result<Resolution> Reconcile(const base::Context& ctx) const;

  base::Error validate() const;
  // The latest as Resolve gives it, retried while the pointer moves under the
  // read; nullopt when the namespace has no pointer.
  base::Result<std::optional<Resolution>> resolveOptional(const base::Context& ctx) const;
  // Creates the pointer (no current one) or swaps it from current's version.
  base::Error updateLatest(const base::Context& ctx, const std::optional<Resolution>& current,
                           const v1::CatalogGeneration& next) const;

  // Reconciliation internals.
  base::Result<std::vector<v1::CatalogGeneration>> listValidGenerations(const base::Context& ctx) const;
  base::Result<Resolution> reconcileFrom(const base::Context& ctx, std::optional<Resolution> current,
                                         std::optional<v1::CatalogGeneration> base, EntryMap entries,
                                         const std::vector<v1::SegmentCommit>& commits, bool forked) const;
  void observeLineageRepair(bool count, std::string_view reason) const;
};

// Generation size before canonicalisation that is still accepted: the ID and
// digest add 101 bytes.
inline constexpr int64_t kMaxGenerationPrecheckBytes = 4194203;

// A new canonical generation of ns with parent (none: a root) listing
// entries; returns it and its bytes.
base::Result<std::pair<v1::CatalogGeneration, std::string>> buildGeneration(
    const publication::Namespace& ns, const v1::CatalogGeneration* parent, const EntryMap& entries);

v1::CatalogSegment catalogSegmentFromCommit(const publication::Namespace& ns, const v1::SegmentCommit& commit);
void clonePruningFields(const google::protobuf::RepeatedPtrField<v1::FieldPruningSummary>& from,
                        google::protobuf::RepeatedPtrField<v1::FieldPruningSummary>* to);
bool generationContains(const v1::CatalogGeneration* generation, std::string_view segmentID);
// Same number of segments and every entry's ID listed; contents not compared.
bool generationMatchesEntries(const v1::CatalogGeneration* generation, const EntryMap& entries);

struct LineageBase {
  v1::CatalogGeneration Base;
  EntryMap Entries;
  bool Forked = false;
};
// The generation a repair descends from (the lowest-ID sibling of every fork
// on the latest generation's line, else the latest itself) and the union of
// the entries of the latest and of every such sibling.
LineageBase canonicalLineageBase(const v1::CatalogGeneration& latest,
                                 const std::vector<v1::CatalogGeneration>& generations);

}  // namespace quorvantis::catalog
