/*
 * Puts catalog generations into one canonical form and checks generations, latest pointers and
 * garbage-collection dry runs. Canonicalising sorts the lists, hashes the result, writes the
 * identity and then runs the same validation that is offered for finished records. Checks run from
 * shape to digest: a malformed record gives ErrInvalidEnvelope or a version error, while
 * ErrCorruptAuthoritativeObject marks a well-formed generation or dry run whose content does not
 * hash to its stored digest. The namespace and compatibility checks begin with the full generation
 * validation, so callers need not run it first. No state is kept between calls.
 */
#include "internal/publication/catalog_records.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "internal/publication/encoding.h"
#include "internal/publication/errors.h"
#include "internal/publication/namespace.h"
#include "internal/publication/segment_records.h"
#include "quorvantis/v1/catalog.pb.h"

namespace quorvantis::publication {
namespace {

using google::protobuf::RepeatedPtrField;
using v1::CatalogGeneration;
using v1::CatalogLatest;
using v1::CatalogSegment;
using v1::FieldPruningSummary;
using v1::GCDryRun;
using v1::GCOrphan;

// The generation's identity digest: generation_id and generation_digest
// cleared on a copy.
base::Result<base::Sha256Sum> generationSelfDigest(const CatalogGeneration& generation) {
  CatalogGeneration copy = generation;
  // Both fields must be absent, because CanonicalCatalogGeneration hashes the message before it
  // fills them. Leaving either one in would make every finished generation fail the comparison.
  copy.clear_generation_id();
  copy.clear_generation_digest();
  return DigestCanonical(copy);
}

// Compares neighbours with a strict less-than, so one pass rejects both disorder and duplicates:
// "a", "a" fails just as "b", "a" does. Lists of zero or one element pass.
bool sortedUniqueStrings(const RepeatedPtrField<std::string>& values) {
  for (int i = 1; i < values.size(); ++i) {
    if (!(values[i - 1] < values[i])) return false;
  }
  return true;
}

// The empty name is rejected at any position; otherwise field names must strictly ascend, so a
// field has at most one summary per segment.
bool summariesCanonical(const RepeatedPtrField<FieldPruningSummary>& fields) {
  for (int i = 0; i < fields.size(); ++i) {
    if (fields[i].field().empty()) return false;
    if (i > 0 && !(fields[i - 1].field() < fields[i].field())) return false;
  }
  return true;
}

// Each prefix must be a valid object key and strictly greater than the one before, so an orphan
// cannot be proposed twice. An empty list passes.
bool orphansCanonical(const RepeatedPtrField<GCOrphan>& orphans) {
  for (int i = 0; i < orphans.size(); ++i) {
    if (!validObjectKey(orphans[i].prefix())) return false;
    if (i > 0 && !(orphans[i - 1].prefix() < orphans[i].prefix())) return false;
  }
  return true;
}

// The parts are views into the caller's buffer, which must outlive them. Empty parts are kept:
// "a//b" gives "a", "", "b", and an empty input gives one empty part, so doubled slashes change
// the count that validCatalogCommitKey tests.
std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// root/indexes/<index>/segments/<segment ID>/segment.commit, under any root
// that is one valid component.
bool validCatalogCommitKey(std::string_view index, const CatalogSegment& entry) {
  const std::vector<std::string_view> parts = splitSlash(entry.commit_key());
  // The count is tested first because the indexing after it relies on six parts. For
  // "r/indexes/docs/segments/ID/segment.commit", parts[0] is the root "r" and parts[2] has to be
  // "docs".
  if (parts.size() != 6 || parts[1] != "indexes" || parts[2] != index || parts[3] != "segments" ||
      parts[4] != entry.segment_id() || parts[5] != "segment.commit") {
    return false;
  }
  // The root taken from the key has still not been checked. Building a namespace from it and
  // regenerating the key ties this layout to the one SegmentCommitKey produces.
  base::Result<Namespace> ns = NewNamespace(parts[0], index);
  return ns.has_value() && ns->SegmentCommitKey(entry.segment_id()) == entry.commit_key();
}

}  // namespace

base::Result<std::string> CanonicalCatalogGeneration(CatalogGeneration* generation) {
  if (generation == nullptr) return base::Err(base::Errorf("%w: nil catalog generation", ErrInvalidEnvelope));
  auto* segments = generation->mutable_segments();
  // Sorting comes before hashing because the digest covers list order. Entries with equal IDs are
  // not merged; they end up adjacent and are rejected by the validation at the end.
  std::stable_sort(segments->begin(), segments->end(),
                   [](const CatalogSegment& a, const CatalogSegment& b) { return a.segment_id() < b.segment_id(); });
  for (CatalogSegment& entry : *segments) {
    std::stable_sort(entry.mutable_fields()->begin(), entry.mutable_fields()->end(),
                     [](const FieldPruningSummary& a, const FieldPruningSummary& b) { return a.field() < b.field(); });
  }
  std::sort(generation->mutable_retired_segment_ids()->begin(), generation->mutable_retired_segment_ids()->end());
  // Drops an identity left from an earlier call, so canonicalising a finished generation again
  // hashes the same content and yields the same ID.
  generation->clear_generation_id();
  generation->clear_generation_digest();
  ASSIGN_OR_RETURN(base::Sha256Sum digest, DigestCanonical(*generation));
  // The same 32 bytes are stored twice, raw as the digest and as 64 hex characters in the ID.
  generation->set_generation_digest(std::string(DigestBytes(digest)));
  generation->set_generation_id(base::HexEncode(std::span<const uint8_t>(digest)));
  // Sorting cannot repair missing floors, duplicates or bad keys, so the filled record still goes
  // through every check before any bytes are returned.
  RETURN_IF_ERROR(ValidateCatalogGeneration(generation));
  return EncodeCanonical(*generation);
}

base::Error ValidateCatalogGeneration(const CatalogGeneration* generation) {
  if (generation == nullptr) return base::Errorf("%w: nil catalog generation", ErrInvalidEnvelope);
  const CatalogGeneration& g = *generation;
  RETURN_IF_ERROR(validateVersion(g.format_version()));
  RETURN_IF_ERROR(validateComponent("index", g.index()));
  if (!isGenerationID(g.generation_id()) || g.generation_digest().size() != base::kSha256Size) {
    return base::Errorf("%w: invalid generation identity", ErrInvalidEnvelope);
  }
  // These are required on every generation, including one without segments;
  // ValidateCatalogCompatibility later compares them with a policy.
  if (g.minimum_reader_version().empty() || g.minimum_segment_format() == 0 || g.minimum_scorer_version().empty() ||
      g.minimum_bound_version().empty()) {
    return base::Errorf("%w: catalog compatibility floors are incomplete", ErrInvalidEnvelope);
  }
  // An empty parent ID marks a root generation. Otherwise ID and digest must both be well formed
  // and agree, so a digest of 32 bytes 0xab needs the ID "abab..." of 64 characters; a root must
  // carry no digest at all.
  if (!g.parent_generation_id().empty() &&
      (!isGenerationID(g.parent_generation_id()) || g.parent_digest().size() != base::kSha256Size)) {
    return base::Errorf("%w: invalid parent generation identity", ErrInvalidEnvelope);
  }
  if (!g.parent_generation_id().empty() && g.parent_generation_id() != base::HexEncode(g.parent_digest())) {
    return base::Errorf("%w: parent generation ID does not match parent digest", ErrInvalidEnvelope);
  }
  if (g.parent_generation_id().empty() && !g.parent_digest().empty()) {
    return base::Errorf("%w: root generation has a parent digest", ErrInvalidEnvelope);
  }
  bool segmentsSorted = true;
  for (int i = 1; i < g.segments_size(); ++i) {
    if (!(g.segments(i - 1).segment_id() < g.segments(i).segment_id())) segmentsSorted = false;
  }
  if (!segmentsSorted || !sortedUniqueStrings(g.retired_segment_ids())) {
    return base::Errorf("%w: catalog segments or retired IDs are not sorted and unique", ErrInvalidEnvelope);
  }
  // The list holds active segments only, so an entry flagged as retired is refused here; retired
  // segments appear solely as IDs in the separate list.
  for (const CatalogSegment& entry : g.segments()) {
    if (!isSegmentID(entry.segment_id()) || entry.retired() || !validCatalogCommitKey(g.index(), entry) ||
        entry.commit_sha256().size() != base::kSha256Size || entry.metadata_digest().size() != base::kSha256Size ||
        !summariesCanonical(entry.fields())) {
      return base::Errorf("%w: invalid catalog segment", ErrInvalidEnvelope);
    }
  }
  for (const std::string& id : g.retired_segment_ids()) {
    if (!isSegmentID(id)) return base::Errorf("%w: invalid retired segment ID", ErrInvalidEnvelope);
  }
  for (const CatalogSegment& entry : g.segments()) {
    // The binary search depends on the retired IDs having passed the sort check above; moving this
    // loop before it could miss an overlap.
    if (std::binary_search(g.retired_segment_ids().begin(), g.retired_segment_ids().end(), entry.segment_id())) {
      return base::Errorf("%w: segment %q is both active and retired", ErrInvalidEnvelope, entry.segment_id());
    }
  }
  // Hashing comes last, so a malformed record is reported by its specific check and a mismatch
  // here means that otherwise valid content differs from its identity.
  ASSIGN_OR_RETURN(base::Sha256Sum digest, generationSelfDigest(g));
  if (DigestBytes(digest) != g.generation_digest() ||
      g.generation_id() != base::HexEncode(std::span<const uint8_t>(digest))) {
    return base::Errorf("%w: generation digest mismatch", ErrCorruptAuthoritativeObject);
  }
  return base::Error();
}

base::Error ValidateCatalogGenerationInNamespace(const CatalogGeneration* generation, const Namespace& ns) {
  // Also rejects a null generation, which the lines below dereference.
  RETURN_IF_ERROR(ValidateCatalogGeneration(generation));
  if (ns.Base().empty() || generation->index() != ns.Index()) {
    return base::Errorf("%w: catalog generation namespace mismatch", ErrInvalidEnvelope);
  }
  for (const CatalogSegment& entry : generation->segments()) {
    // The general validation accepts any valid root in a commit key. This comparison pins the root
    // to the one of this namespace.
    if (entry.commit_key() != ns.SegmentCommitKey(entry.segment_id())) {
      return base::Errorf("%w: segment %q commit key is outside catalog namespace", ErrInvalidEnvelope,
                          entry.segment_id());
    }
  }
  return base::Error();
}

base::Error ValidateCatalogCompatibility(const CatalogGeneration* generation, const CompatibilityPolicy& policy) {
  RETURN_IF_ERROR(ValidateCatalogGeneration(generation));
  // An incomplete policy never matches. The versions are compared for equality, not as lower
  // bounds: a floor of format 1 does not match a policy of format 2.
  const bool policyComplete = !policy.ReaderVersion.empty() && !policy.ScorerVersion.empty() &&
                              !policy.BoundVersion.empty() && policy.FormatVersion != 0;
  if (!policyComplete || generation->minimum_reader_version() != policy.ReaderVersion ||
      generation->minimum_segment_format() != policy.FormatVersion ||
      generation->minimum_scorer_version() != policy.ScorerVersion ||
      generation->minimum_bound_version() != policy.BoundVersion) {
    return base::Errorf("%w: catalog compatibility policy mismatch", ErrUnsupportedEnvelopeVersion);
  }
  return base::Error();
}

base::Result<std::string> CanonicalCatalogLatest(const CatalogLatest* latest) {
  RETURN_IF_ERROR(ValidateCatalogLatest(latest));
  return EncodeCanonical(*latest);
}

base::Error ValidateCatalogLatest(const CatalogLatest* latest) {
  if (latest == nullptr) return base::Errorf("%w: nil catalog latest", ErrInvalidEnvelope);
  RETURN_IF_ERROR(validateVersion(latest->envelope_version()));
  RETURN_IF_ERROR(validateComponent("index", latest->index()));
  if (!isGenerationID(latest->generation_id()) || latest->generation_digest().size() != base::kSha256Size) {
    return base::Errorf("%w: invalid latest generation", ErrInvalidEnvelope);
  }
  // There is no self-digest to recompute, so this only proves that the two forms of the
  // generation's identity agree, not that the generation exists or has that content.
  if (latest->generation_id() != base::HexEncode(latest->generation_digest())) {
    return base::Errorf("%w: latest generation ID does not match digest", ErrInvalidEnvelope);
  }
  // Only the shape of the parent ID can be checked, since no parent digest is compared here. Empty
  // is allowed.
  if (!latest->parent_generation_id().empty() && !isGenerationID(latest->parent_generation_id())) {
    return base::Errorf("%w: invalid latest parent generation", ErrInvalidEnvelope);
  }
  return base::Error();
}

base::Error ValidateGCDryRun(const GCDryRun* run) {
  if (run == nullptr) return base::Errorf("%w: nil GC dry-run", ErrInvalidEnvelope);
  RETURN_IF_ERROR(validateVersion(run->envelope_version()));
  RETURN_IF_ERROR(validateComponent("index", run->index()));
  RETURN_IF_ERROR(validateComponent("run ID", run->run_id()));
  // Order is checked before the marked prefixes are tested as keys, so a list with both faults
  // reports "non-canonical".
  if (!sortedUniqueStrings(run->marked_prefixes()) || !orphansCanonical(run->proposed_orphans()) ||
      run->digest().size() != base::kSha256Size) {
    return base::Errorf("%w: non-canonical GC dry-run", ErrInvalidEnvelope);
  }
  for (const std::string& prefix : run->marked_prefixes()) {
    if (!validObjectKey(prefix)) return base::Errorf("%w: invalid marked prefix %q", ErrInvalidEnvelope, prefix);
  }
  // The digest is computed over the run without its own digest field. The copy keeps the caller's
  // record intact.
  GCDryRun copy = *run;
  copy.clear_digest();
  ASSIGN_OR_RETURN(base::Sha256Sum digest, DigestCanonical(copy));
  if (DigestBytes(digest) != run->digest()) {
    return base::Errorf("%w: GC dry-run digest mismatch", ErrCorruptAuthoritativeObject);
  }
  return base::Error();
}

}  // namespace quorvantis::publication
