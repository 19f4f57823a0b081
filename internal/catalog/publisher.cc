/*
 * Publishes a committed segment by writing an immutable generation object and then moving the
 * index's latest pointer to it. Announce first checks that the segment is stored as claimed, then
 * loops: it merges the current generation with the segments found committed, stores the result,
 * tries a conditional pointer update and reads the pointer back. That read, not the update's own
 * answer, decides success, so a racing publisher's generation is accepted if it lists the wanted
 * segments. A lost race otherwise restarts from the newer snapshot, and kMaxAttempts bounds the
 * loop.
 */
#include "internal/catalog/publisher.h"

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <limits>

#include "base/format.h"
#include "internal/catalog/commit.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/objects.h"
#include "internal/publication/catalog_records.h"
#include "internal/publication/encoding.h"
#include "internal/publication/errors.h"
#include "internal/segment/publish/publish.h"

namespace quorvantis::catalog {

using publication::ErrCapacityRejected;
using publication::ErrCatalogLineageConflict;
using publication::ErrCorruptAuthoritativeObject;
using publication::ErrInvalidEnvelope;

base::Error Publisher::validate() const {
  if (Store == nullptr || Namespace.Base().empty()) {
    return base::Errorf("catalog: publisher store and namespace are required: %w", ErrInvalidEnvelope);
  }
  return base::internal::ToError(conditionalStore(Store));
}

// Gives an empty optional when nothing has been published yet. A failed precondition is taken as
// the pointer changing during the read and is tried again, up to kMaxAttempts times in total;
// other errors end the call at once.
base::Result<std::optional<Resolution>> Publisher::resolveOptional(const base::Context& ctx) const {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    base::Result<Resolution> r = Resolve(ctx, Store, "", Namespace);
    if (r.has_value()) return std::optional<Resolution>(std::move(*r));
    if (base::Is(r.error(), ErrLatestPointerNotFound)) return std::optional<Resolution>();
    if (!base::Is(r.error(), orbelkv::ErrPreconditionFailed)) return base::Err(r.error());
    if (base::Error done = ctx.Err()) return base::Err(done);
  }
  return base::Err(base::Errorf("catalog: latest snapshot did not stabilize after %d attempts: %w", kMaxAttempts,
                                ErrCatalogLineageConflict));
}

base::Error Publisher::updateLatest(const base::Context& ctx, const std::optional<Resolution>& current,
                                    const v1::CatalogGeneration& next) const {
  ASSIGN_OR_RETURN(orbelkv::contract::ConditionalObjectStore * cs, conditionalStore(Store));
  uint64_t sequence = 1;
  if (current.has_value()) {
    // A resolution without a pointer record counts as sequence 0, so the new pointer gets 1, as a
    // first publication does; 7 gives 8.
    uint64_t now = current->Latest.has_value() ? current->Latest->update_sequence() : 0;
    if (now == std::numeric_limits<uint64_t>::max()) {
      return base::Errorf("catalog: latest update sequence overflow: %w", ErrCapacityRejected);
    }
    sequence = now + 1;
  }
  v1::CatalogLatest latest;
  latest.set_envelope_version(1);
  latest.set_index(Namespace.Index());
  latest.set_generation_id(next.generation_id());
  latest.set_generation_digest(next.generation_digest());
  latest.set_parent_generation_id(next.parent_generation_id());
  latest.set_update_sequence(sequence);
  ASSIGN_OR_RETURN(std::string bytes, publication::CanonicalCatalogLatest(&latest));
  base::StringReader reader(bytes);
  const std::string key = Namespace.LatestKey();
  const auto size = static_cast<int64_t>(bytes.size());
  // The swap is tied to the version read in current; without a current generation, Create needs
  // the key to be free. Either way, a publisher who moved the pointer in between makes this write
  // fail instead of being overwritten.
  base::Result<orbelkv::ObjectMetadata> written =
      current.has_value() ? cs->CompareAndSwap(ctx, key, current->Version, &reader, size)
                          : cs->Create(ctx, key, &reader, size);
  return base::internal::ToError(written);
}

void clonePruningFields(const google::protobuf::RepeatedPtrField<v1::FieldPruningSummary>& from,
                        google::protobuf::RepeatedPtrField<v1::FieldPruningSummary>* to) {
  to->Clear();
  for (const v1::FieldPruningSummary& f : from) *to->Add() = f;
}

v1::CatalogSegment catalogSegmentFromCommit(const publication::Namespace& ns, const v1::SegmentCommit& commit) {
  const v1::SegmentMetadata& meta = commit.segment();
  v1::CatalogSegment entry;
  entry.set_segment_id(meta.segment_id());
  entry.set_commit_sha256(commit.commit_digest());
  entry.set_retired(false);
  entry.set_commit_key(ns.SegmentCommitKey(meta.segment_id()));
  entry.set_metadata_digest(meta.metadata_digest());
  entry.set_document_count(meta.document_count());
  entry.set_checkpoint_bytes(meta.checkpoint_bytes());
  clonePruningFields(meta.fields(), entry.mutable_fields());
  return entry;
}

bool generationContains(const v1::CatalogGeneration* generation, std::string_view segmentID) {
  if (generation == nullptr) return false;
  const auto& segs = generation->segments();
  // The binary search needs segments sorted by segment_id in ascending byte order; in another
  // order a listed segment could be missed.
  auto it = std::lower_bound(segs.begin(), segs.end(), segmentID,
                             [](const v1::CatalogSegment& s, std::string_view id) { return s.segment_id() < id; });
  return it != segs.end() && it->segment_id() == segmentID;
}

// Compares sets of ids: with equal counts and distinct ids, finding each entry in the generation
// means neither side has an extra one. Entries {a, b} do not match a generation of {a, b, c},
// since 2 differs from 3. The other fields of an entry play no part.
bool generationMatchesEntries(const v1::CatalogGeneration* generation, const EntryMap& entries) {
  if (generation == nullptr || static_cast<size_t>(generation->segments_size()) != entries.size()) return false;
  for (const auto& [id, entry] : entries) {
    if (!generationContains(generation, id)) return false;
  }
  return true;
}

base::Result<std::pair<v1::CatalogGeneration, std::string>> buildGeneration(const publication::Namespace& ns,
                                                                            const v1::CatalogGeneration* parent,
                                                                            const EntryMap& entries) {
  v1::CatalogGeneration g;
  g.set_format_version(1);
  g.set_index(ns.Index());
  const publication::CompatibilityPolicy& policy = policyInForce();
  g.set_minimum_reader_version(policy.ReaderVersion);
  g.set_minimum_segment_format(policy.FormatVersion);
  g.set_minimum_scorer_version(policy.ScorerVersion);
  g.set_minimum_bound_version(policy.BoundVersion);
  for (const auto& [id, entry] : entries) *g.add_segments() = entry;
  if (parent != nullptr) {
    g.set_parent_generation_id(parent->generation_id());
    g.set_parent_digest(parent->generation_digest());
  }
  // This first limit on the plain size turns away an oversized message before it is encoded; the
  // final limit applies to the canonical bytes, which are what gets stored.
  if (static_cast<int64_t>(g.ByteSizeLong()) > kMaxGenerationPrecheckBytes) {
    return base::Err(base::Errorf("catalog: generation exceeds %d bytes: %w", kMaxGenerationBytes, ErrCapacityRejected));
  }
  // Takes g by pointer because the id and digest are filled in here: nothing above sets them, and
  // Announce and updateLatest read them from the returned message.
  ASSIGN_OR_RETURN(std::string bytes, publication::CanonicalCatalogGeneration(&g));
  if (static_cast<int64_t>(bytes.size()) > kMaxGenerationBytes) {
    return base::Err(base::Errorf("catalog: generation exceeds %d bytes: %w", kMaxGenerationBytes, ErrCapacityRejected));
  }
  return std::make_pair(std::move(g), std::move(bytes));
}

base::Result<Announcement> Publisher::Announce(const base::Context& ctx, const v1::SegmentCommit* commit,
                                               std::string_view expectedParent) const {
  RETURN_IF_ERROR(validate());
  if (commit == nullptr || !commit->has_segment()) {
    return base::Err(base::Errorf("catalog: nil announcement: %w", ErrInvalidEnvelope));
  }
  const std::string& id = commit->segment().segment_id();
  if (base::Result<v1::SegmentCommit> marker = decodeCommitMarkerBytes(ctx, Store, Namespace.SegmentCommitKey(id));
      !marker.has_value()) {
    return base::Err(base::Errorf("catalog: validate announced commit: %w", marker.error()));
  }
  boundedObjectStore bounded(Store);
  base::Result<v1::SegmentCommit> authoritative = segment::LoadCommitted(ctx, &bounded, id, Namespace);
  if (!authoritative.has_value()) {
    return base::Err(base::Errorf("catalog: load announced commit: %w", authoritative.error()));
  }
  RETURN_IF_ERROR(validateSupportedCommit(*authoritative));
  if (!google::protobuf::util::MessageDifferencer::Equals(*commit, *authoritative)) {
    return base::Err(
        base::Errorf("catalog: announcement differs from authoritative commit: %w", ErrCorruptAuthoritativeObject));
  }
  if (base::Error err = verifyCommitObjects(ctx, Store, *authoritative, Verification)) {
    return base::Err(base::Errorf("catalog: verify announced checkpoint objects: %w", err));
  }

  ASSIGN_OR_RETURN(std::optional<Resolution> current, resolveOptional(ctx));
  // Fixed before the loop, so the result tells whether the segment was listed before this call,
  // even after several passes.
  const bool already = current.has_value() && generationContains(&current->Generation, id);
  // An expected parent also fails when nothing is published yet. The check comes before the
  // shortcut for listed segments, so repeating an announcement with an outdated parent is refused.
  if (!expectedParent.empty() && (!current.has_value() || current->Generation.generation_id() != expectedParent)) {
    return base::Err(base::Errorf("catalog: expected parent %q does not match latest: %w", expectedParent,
                                  ErrCatalogLineageConflict));
  }

  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // Discovery is repeated on each pass, so segments committed in the meantime join the
    // generation. Later writes win in the map: current entries first, then discovered commits,
    // then the announced one, which is thus present even if discovery did not return it. With {a,
    // b} current and c announced, entries becomes {a, b, c}.
    ASSIGN_OR_RETURN(std::vector<v1::SegmentCommit> commits,
                     discoverCommittedVerified(ctx, Store, Verification, Namespace));
    EntryMap entries;
    if (current.has_value()) {
      for (const v1::CatalogSegment& e : current->Generation.segments()) entries[e.segment_id()] = e;
    }
    for (const v1::SegmentCommit& c : commits) entries[c.segment().segment_id()] = catalogSegmentFromCommit(Namespace, c);
    entries[id] = catalogSegmentFromCommit(Namespace, *authoritative);

    if (current.has_value() && generationMatchesEntries(&current->Generation, entries)) {
      return Announcement{std::move(*current), already};
    }
    ASSIGN_OR_RETURN(auto built,
                     buildGeneration(Namespace, current.has_value() ? &current->Generation : nullptr, entries));
    // The generation must be stored before the pointer names it, or a reader could follow latest
    // to an absent object. If the swap then loses, the stored object stays behind.
    if (base::Error err = createImmutable(ctx, Store, Namespace.GenerationKey(built.first.generation_id()),
                                          built.second)) {
      return base::Err(base::Errorf("catalog: create generation: %w", err));
    }
    // The error is held back until the pointer is read again, because the swap may have taken
    // effect though its answer was lost.
    base::Error swapErr = updateLatest(ctx, current, built.first);
    base::Result<std::optional<Resolution>> after = resolveOptional(ctx);
    if (!after.has_value()) return base::Err(base::Join(after.error(), swapErr));
    if (after->has_value()) {
      bool complete = true;
      for (const auto& [entryID, entry] : entries) {
        if (!generationContains(&(*after)->Generation, entryID)) {
          complete = false;
          break;
        }
      }
      // Another publisher's generation that lists the same segments is as
      // good as this one's.
      if (complete) return Announcement{std::move(**after), already};
      // The pointer names a generation lacking some entries, so that generation becomes the new
      // parent. If two publishers start at sequence 7 and the other reaches 8, this one retries
      // with 9.
      current = std::move(*after);
      continue;
    }
    // There is still no pointer: a failed write ends the call, while a write without an error gets
    // another pass.
    if (swapErr) return base::Err(swapErr);
  }
  return base::Err(base::Errorf("catalog: publication did not converge after %d attempts: %w", kMaxAttempts,
                                ErrCatalogLineageConflict));
}

}  // namespace quorvantis::catalog
