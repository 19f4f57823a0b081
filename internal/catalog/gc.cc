/*
 * Finds the objects of a namespace that no retained generation needs and publishes the finding as
 * a record; nothing is deleted here. The run resolves the latest generation, lists the namespace,
 * marks what that generation and its retained ancestors reach, and proposes the unmarked keys that
 * are old enough. The record then gets an ID from its own content, is checked for overlap, sealed
 * with a digest and stored. Ages are measured against the one observed time the caller passes in,
 * so a run judges all objects by the same clock reading.
 */
#include "internal/catalog/gc.h"

#include <algorithm>
#include <chrono>

#include "base/hash.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/objects.h"
#include "internal/catalog/resolve.h"
#include "internal/metrics/metrics.h"
#include "internal/publication/catalog_records.h"
#include "internal/publication/encoding.h"
#include "internal/publication/errors.h"

namespace quorvantis::catalog {
namespace {

using publication::ErrInvalidEnvelope;

constexpr std::string_view kIncompleteUpload = "incomplete_upload";
constexpr std::string_view kUnreferenced = "unreferenced";

// Rounds down to whole milliseconds, so 1999 microseconds give 1, and turns a negative duration
// into 0 before the unsigned cast.
uint64_t wholeMillis(base::Duration d) {
  return static_cast<uint64_t>(std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 0));
}

// The segment ID of a key below base/segments/<ID>/, or "".
std::string segmentIdentifierOf(const publication::Namespace& ns, std::string_view key) {
  const std::string prefix = ns.Base() + "/segments/";
  if (!key.starts_with(prefix)) return "";
  std::string_view rest = key.substr(prefix.size());
  size_t slash = rest.find('/');
  // A key with nothing below the ID level belongs to no segment directory.
  if (slash == std::string_view::npos) return "";
  std::string_view id = rest.substr(0, slash);
  return publication::isSegmentID(id) ? std::string(id) : "";
}

std::string segmentPrefixOf(const publication::Namespace& ns, std::string_view key) {
  std::string id = segmentIdentifierOf(ns, key);
  return id.empty() ? "" : ns.SegmentPrefix(id);
}

std::set<std::string> committedPrefixes(const publication::Namespace& ns, const std::vector<std::string>& keys) {
  std::set<std::string> out;
  for (const std::string& key : keys) {
    std::string id = segmentIdentifierOf(ns, key);
    // Only the exact marker key counts, and its mere presence in the listing is enough. The marker
    // is not read, so a damaged one still makes its segment committed and gives its objects the
    // longer waiting time.
    if (!id.empty() && key == ns.SegmentCommitKey(id)) out.insert(ns.SegmentPrefix(id));
  }
  return out;
}

std::string runIdentifier(const v1::GCDryRun& record) {
  v1::GCDryRun clone = record;
  // The run ID and digest are left out so that the ID does not depend on itself. Equal records get
  // equal IDs, and the observed time is among the hashed fields.
  clone.clear_run_id();
  clone.clear_digest();
  base::Result<std::string> bytes = publication::EncodeCanonical(clone);
  if (!bytes.has_value()) return "";  // sealing then fails validation
  base::Sha256Sum sum = base::Sha256Digest(*bytes);
  // Half of the 32-byte digest is used, which gives 32 hex digits.
  return base::HexEncode(std::span<const uint8_t>(sum.data(), 16));
}

base::Error assertDisjoint(const v1::GCDryRun& record) {
  // The views point into the record, which must not change while the set is in use.
  std::set<std::string_view> marked(record.marked_prefixes().begin(), record.marked_prefixes().end());
  for (const v1::GCOrphan& o : record.proposed_orphans()) {
    if (marked.contains(o.prefix())) {
      return base::Errorf("catalog: %q is both marked and proposed: %w", o.prefix(),
                          publication::ErrCorruptAuthoritativeObject);
    }
  }
  return {};
}

base::Error sealAndPublish(const base::Context& ctx, orbelkv::ObjectStore* store, v1::GCDryRun* record,
                           const publication::Namespace& ns) {
  // The digest covers the record with its run ID set and the digest field empty, so whoever checks
  // it must clear that field first. Validation then sees the completed record before anything is
  // written.
  record->clear_digest();
  ASSIGN_OR_RETURN(base::Sha256Sum sum, publication::DigestCanonical(*record));
  record->set_digest(std::string(reinterpret_cast<const char*>(sum.data()), sum.size()));
  RETURN_IF_ERROR(publication::ValidateGCDryRun(record));
  ASSIGN_OR_RETURN(std::string bytes, publication::EncodeCanonical(*record));
  return createImmutable(ctx, store, ns.GCRunKey(record->run_id()), bytes);
}

}  // namespace

base::Result<std::set<std::string>> markReachable(const base::Context& ctx, orbelkv::ObjectStore* store,
                                                  const v1::CatalogGeneration& latest,
                                                  const publication::Namespace& ns, const GCRetention& retention,
                                                  const std::vector<std::string>& listed, base::WallTime observed) {
  ASSIGN_OR_RETURN(orbelkv::contract::ConditionalObjectStore * cs, conditionalStore(store));
  std::set<std::string> marked{ns.LatestKey()};
  std::set<std::string> visited;
  std::set<std::string> segmentPrefixes;
  const base::Duration horizon = retention.MaximumStreamLifetime + retention.Grace;
  std::optional<v1::CatalogGeneration> current = latest;
  int steps = 0;
  // Remembering the visited IDs ends the walk if parent links ever form a loop.
  while (current.has_value() && visited.insert(current->generation_id()).second) {
    marked.insert(ns.GenerationKey(current->generation_id()));
    for (const v1::CatalogSegment& e : current->segments()) {
      // These two keys are marked by name, whether or not the listing has them. The checkpoint
      // objects are not named in the generation and are marked through the segment prefix at the
      // end.
      marked.insert(ns.SegmentCommitKey(e.segment_id()));
      marked.insert(ns.SegmentMetadataKey(e.segment_id()));
      segmentPrefixes.insert(ns.SegmentPrefix(e.segment_id()));
    }
    if (current->parent_generation_id().empty()) break;
    // With 2 retained generations, steps is 1 at the latest, 2 at its parent and 3 at the
    // grandparent. So the latest and two ancestors are marked without an age test, and the
    // grandparent's age decides whether the walk goes on to its parent.
    if (++steps > retention.RetainedGenerations) {
      // Beyond the retained ancestors, a generation superseded longer ago
      // than any stream may live no longer keeps its parent.
      base::Result<orbelkv::ObjectMetadata> st = cs->Stat(ctx, ns.GenerationKey(current->generation_id()));
      // A failed Stat or an unknown time does not end the walk. Doubt leads to marking more, not
      // less, and only a cancelled context is returned as an error.
      if (st.has_value()) {
        if (st->ModTime != base::WallTime{} && observed - st->ModTime > horizon) break;
      } else if (base::Error done = ctx.Err()) {
        return base::Err(done);
      }
    }
    const std::string parentID = current->parent_generation_id();
    base::Result<v1::CatalogGeneration> parent = loadGenerationEnvelope(ctx, store, parentID, ns);
    if (!parent.has_value()) {
      // A parent that does not load keeps its own key marked, but the walk has to end because its
      // segments and its parent are unknown.
      marked.insert(ns.GenerationKey(parentID));
      break;
    }
    current = std::move(*parent);
  }
  // Marks whatever was listed under a reachable segment, including objects no record names.
  for (const std::string& key : listed) {
    for (const std::string& prefix : segmentPrefixes) {
      if (key.starts_with(prefix)) {
        marked.insert(key);
        break;
      }
    }
  }
  return marked;
}

base::Result<std::vector<v1::GCOrphan>> proposeOrphans(const base::Context& ctx,
                                                       orbelkv::contract::ConditionalObjectStore* store,
                                                       const std::vector<std::string>& listed,
                                                       const std::set<std::string>& marked,
                                                       const publication::Namespace& ns,
                                                       const GCRetention& retention, base::WallTime observed) {
  const std::set<std::string> committed = committedPrefixes(ns, listed);
  const std::string under = ns.Base() + "/";
  const std::string gcRecords = ns.Base() + "/gc/";
  std::vector<v1::GCOrphan> out;
  for (const std::string& key : listed) {
    if (marked.contains(key) || !key.starts_with(under)) continue;
    std::string_view reason = kUnreferenced;
    // An object of a committed segment may still serve a stream that began on an older generation,
    // so it waits for all three durations. With 1 hour of upload age, 2 of stream lifetime and 30
    // minutes of grace that is 3.5 hours, while an object of an uncommitted segment waits only 1.
    base::Duration minimumAge = retention.MinimumUploadAge + retention.MaximumStreamLifetime + retention.Grace;
    if (std::string prefix = segmentPrefixOf(ns, key); !prefix.empty() && !committed.contains(prefix)) {
      reason = kIncompleteUpload;
      minimumAge = retention.MinimumUploadAge;
    }
    // Keys under gc/ are never proposed, whatever their age.
    if (key.starts_with(gcRecords)) continue;
    base::Result<orbelkv::ObjectMetadata> st = store->Stat(ctx, key);
    if (!st.has_value()) {
      if (isNotFound(st.error())) continue;  // vanished after the listing
      return base::Err(base::Errorf("catalog: stat object %s: %w", key, st.error()));
    }
    // An unknown modification time is never old enough.
    if (st->ModTime == base::WallTime{}) continue;
    const base::Duration age = std::chrono::duration_cast<base::Duration>(observed - st->ModTime);
    // An object dated after the observed time has a negative age. The second test keeps it out
    // even if the minimum age is itself negative.
    if (age < minimumAge || age < base::Duration::zero()) continue;
    v1::GCOrphan o;
    // Despite the field's name this is one full object key, which is why the object count is
    // always 1.
    o.set_prefix(key);
    o.set_reason(std::string(reason));
    o.set_age_milliseconds(wholeMillis(age));
    o.set_object_count(1);
    o.set_size_bytes(static_cast<uint64_t>(std::max<int64_t>(st->Size, 0)));
    out.push_back(std::move(o));
  }
  std::sort(out.begin(), out.end(), [](const v1::GCOrphan& a, const v1::GCOrphan& b) { return a.prefix() < b.prefix(); });
  return out;
}

base::Result<v1::GCDryRun> DryRun(const base::Context& ctx, orbelkv::ObjectStore* store, const GCRetention& retention,
                                  const metrics::Registry* registry, const publication::Namespace& ns,
                                  base::WallTime observed) {
  RETURN_IF_ERROR(ctx.Err());
  if (store == nullptr || ns.Base().empty()) {
    return base::Err(base::Errorf("catalog: store and namespace are required: %w", ErrInvalidEnvelope));
  }
  // A negative count would turn into a huge one in the unsigned cast when the record is filled.
  if (retention.RetainedGenerations < 0) {
    return base::Err(base::Errorf("catalog: negative retained generations: %w", ErrInvalidEnvelope));
  }
  ASSIGN_OR_RETURN(orbelkv::contract::ConditionalObjectStore * cs, conditionalStore(store));
  // Resolved before the listing, so objects published in between can be listed yet unmarked. Only
  // the age limits keep those from being proposed.
  ASSIGN_OR_RETURN(Resolution latest, Resolve(ctx, store, "", ns));
  base::Result<std::vector<std::string>> listed = store->List(ctx, ns.Base() + "/");
  if (!listed.has_value()) return base::Err(base::Errorf("catalog: list namespace: %w", listed.error()));
  ASSIGN_OR_RETURN(std::set<std::string> marked,
                   markReachable(ctx, store, latest.Generation, ns, retention, *listed, observed));
  ASSIGN_OR_RETURN(std::vector<v1::GCOrphan> orphans,
                   proposeOrphans(ctx, cs, *listed, marked, ns, retention, observed));
  // Counted before the orphans are moved into the record below, after which their reasons could no
  // longer be relied on.
  if (registry != nullptr && registry->Catalog.GCProposals) {
    for (const v1::GCOrphan& o : orphans) registry->Catalog.GCProposals.WithLabelValues({o.reason()}).Inc();
  }

  v1::GCDryRun record;
  record.set_envelope_version(1);
  record.set_index(ns.Index());
  record.set_observed_unix_millis(
      std::chrono::duration_cast<std::chrono::milliseconds>(observed.time_since_epoch()).count());
  record.set_latest_generation_id(latest.Generation.generation_id());
  record.set_latest_version(latest.Version);
  record.set_retained_generations(static_cast<uint32_t>(retention.RetainedGenerations));
  record.set_maximum_stream_lifetime_millis(wholeMillis(retention.MaximumStreamLifetime));
  record.set_grace_millis(wholeMillis(retention.Grace));
  record.set_minimum_upload_age_millis(wholeMillis(retention.MinimumUploadAge));
  // The set yields its keys in sorted order, so the same marks give the same bytes and the same
  // run ID.
  for (const std::string& key : marked) record.add_marked_prefixes(key);
  for (v1::GCOrphan& o : orphans) *record.add_proposed_orphans() = std::move(o);
  // Must follow every other field except the digest, because a later change would leave the ID
  // describing different content.
  record.set_run_id(runIdentifier(record));
  // Marked keys are skipped when orphans are proposed, so this fails only if the two steps
  // disagree, and then nothing is stored.
  RETURN_IF_ERROR(assertDisjoint(record));
  RETURN_IF_ERROR(sealAndPublish(ctx, store, &record, ns));
  return record;
}

}  // namespace quorvantis::catalog
