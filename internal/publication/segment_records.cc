/*
 * Puts segment metadata and segment commits into canonical form and validates them. The Canonical
 * functions fill in the derived fields of the caller's record, set its self-digest last, run the
 * matching validator and return the encoded bytes. The validators recompute the same values from
 * the record without changing it, so both sides must derive them identically. A commit embeds its
 * segment metadata and binds it by key, size and hash, so its checks build on the metadata checks.
 * The first failing check decides which error is returned.
 */
#include "internal/publication/segment_records.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "internal/publication/checkpoint.h"
#include "internal/publication/encoding.h"
#include "internal/publication/errors.h"
#include "internal/publication/namespace.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::publication {
namespace {

using v1::FieldPruningSummary;
using v1::ObjectReference;
using v1::SegmentCommit;
using v1::SegmentMetadata;

// The self-digest: SHA-256 of the canonical bytes of a copy with the digest
// field cleared.
base::Result<base::Sha256Sum> metadataSelfDigest(const SegmentMetadata& record) {
  // A digest cannot cover itself, so the field is cleared before hashing. Working on a copy leaves
  // the record under validation unchanged, at the price of copying all its objects and fields.
  SegmentMetadata copy = record;
  copy.clear_metadata_digest();
  return DigestCanonical(copy);
}

base::Result<base::Sha256Sum> commitSelfDigest(const SegmentCommit& commit) {
  SegmentCommit copy = commit;
  copy.clear_commit_digest();
  return DigestCanonical(copy);
}

// The namespace a record claims through its own checkpoint prefix:
// root/indexes/<index>/segments/<segment ID>/orbelkv.
base::Result<Namespace> namespaceForSegmentMetadata(const SegmentMetadata& record) {
  const std::string& prefix = record.checkpoint_prefix();
  std::vector<std::string_view> parts;
  // Empty parts are kept: a trailing slash after "orbelkv" gives a seventh, empty part and fails
  // the count of 6. The parts are views into the record's own prefix and must not outlive it.
  for (size_t start = 0;;) {
    const size_t slash = prefix.find('/', start);
    if (slash == std::string::npos) {
      parts.push_back(std::string_view(prefix).substr(start));
      break;
    }
    parts.push_back(std::string_view(prefix).substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.size() != 6 || parts[1] != "indexes" || parts[2] != record.index() || parts[3] != "segments" ||
      parts[4] != record.segment_id() || parts[5] != "orbelkv") {
    return base::Err(base::Errorf("%w: invalid checkpoint prefix %q", ErrInvalidEnvelope, prefix));
  }
  // The first part is still unchecked at this point; NewNamespace refuses it if it is empty or
  // otherwise not a valid component.
  return NewNamespace(parts[0], record.index());
}

// Every key after the first differs from, and comes strictly after, the one
// before it; all are checkpoint object names.
bool objectReferencesCanonical(const SegmentMetadata& record) {
  const std::string& prefix = record.checkpoint_prefix();
  std::optional<CheckpointObjectSortKey> previous;
  std::string_view previousKey;
  for (const ObjectReference& object : record.objects()) {
    std::optional<CheckpointObjectSortKey> key = checkpointObjectSortKey(object.key(), prefix);
    if (!key) return false;
    // Equality is tested separately from order, so a repeated key is refused whatever the
    // comparison says about it. The first object has no predecessor and needs only a valid name.
    if (previous && (object.key() == previousKey || !checkpointObjectLess(*previous, previousKey, *key, object.key()))) {
      return false;
    }
    previous = key;
    previousKey = object.key();
  }
  return true;
}

// Strict byte order between neighbours proves both sorting and uniqueness: "a", "b" passes, while
// "a", "a" and "b", "a" fail. An empty list is canonical.
bool fieldsCanonical(const google::protobuf::RepeatedPtrField<FieldPruningSummary>& fields) {
  for (int i = 0; i < fields.size(); ++i) {
    if (fields[i].field().empty()) return false;
    if (i > 0 && !(fields[i - 1].field() < fields[i].field())) return false;
  }
  return true;
}

void sortObjects(SegmentMetadata* record) {
  auto* objects = record->mutable_objects();
  const std::string& prefix = record->checkpoint_prefix();
  // The checkpoint order holds only among checkpoint object names. When any
  // key is not one, validation refuses the record anyway; fall back to byte
  // order then, so that the sort always has a consistent comparison.
  std::vector<std::optional<CheckpointObjectSortKey>> keys;
  bool allNames = true;
  for (const ObjectReference& object : *objects) {
    keys.push_back(checkpointObjectSortKey(object.key(), prefix));
    allNames = allNames && keys.back().has_value();
  }
  // The comparison dereferences the parsed keys, so this branch may run only when every one of
  // them is present.
  if (allNames) {
    // Positions are sorted instead of objects, because the parsed keys sit in a parallel vector
    // that would no longer match once objects moved. An order of 2, 0, 1 means that the third
    // object comes first.
    std::vector<int> order(objects->size());
    for (int i = 0; i < objects->size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return checkpointObjectLess(*keys[a], (*objects)[a].key(), *keys[b], (*objects)[b].key());
    });
    google::protobuf::RepeatedPtrField<ObjectReference> sorted;
    sorted.Reserve(objects->size());
    // Each position occurs once in the order, so no object is moved from twice. The comparisons,
    // which read the keys, are finished by now.
    for (int i : order) sorted.Add(std::move(*objects->Mutable(i)));
    objects->Swap(&sorted);
  } else {
    std::stable_sort(objects->begin(), objects->end(),
                     [](const ObjectReference& a, const ObjectReference& b) { return a.key() < b.key(); });
  }
}

// Uses the same byte order as fieldsCanonical. Duplicates are not merged; they end up side by side
// and validation then refuses them.
void sortFields(google::protobuf::RepeatedPtrField<FieldPruningSummary>* fields) {
  std::stable_sort(fields->begin(), fields->end(),
                   [](const FieldPruningSummary& a, const FieldPruningSummary& b) { return a.field() < b.field(); });
}

// The metadata key a commit binds: the checkpoint prefix without one
// trailing "/orbelkv", then "/segment.pb".
std::string metadataKeyFor(const SegmentMetadata& record) {
  std::string_view prefix = record.checkpoint_prefix();
  // The 8 is the length of "/orbelkv" and must change with it. A prefix
  // "r/indexes/docs/segments/<segment ID>/orbelkv" yields "r/indexes/docs/segments/<segment
  // ID>/segment.pb", the same key that Namespace::SegmentMetadataKey builds.
  if (prefix.ends_with("/orbelkv")) prefix.remove_suffix(8);
  return std::string(prefix) + "/segment.pb";
}

}  // namespace

// Zero is what an unset protobuf number reads as, so it is reported as a malformed record. Version
// 2 is well formed but unknown and gets the unsupported class instead.
base::Error validateVersion(uint32_t version) {
  if (version == 0) return base::Errorf("%w: missing envelope version", ErrInvalidEnvelope);
  if (version != 1) return base::Errorf("%w: version %d", ErrUnsupportedEnvelopeVersion, version);
  return base::Error();
}

// Changes the caller's record in place, and the changes remain when a later step fails. Sorting
// comes first because the digest covers the order of objects and fields. Versions, nonce, manifest
// hash and the other identity fields are not filled in here; the caller must set them or
// validation refuses the record.
base::Result<std::string> CanonicalSegmentMetadata(SegmentMetadata* record) {
  if (record == nullptr) return base::Err(base::Errorf("%w: nil segment metadata", ErrInvalidEnvelope));
  sortObjects(record);
  sortFields(record->mutable_fields());
  uint64_t total = 0;
  for (const ObjectReference& object : record->objects()) total += object.size_bytes();  // overflow: validation fails
  record->set_checkpoint_object_count(static_cast<uint64_t>(record->objects_size()));
  record->set_checkpoint_bytes(total);
  // A digest left from an earlier call would otherwise be hashed too, and the result would not
  // match metadataSelfDigest, which clears the field.
  record->clear_metadata_digest();
  ASSIGN_OR_RETURN(base::Sha256Sum digest, DigestCanonical(*record));
  record->set_metadata_digest(std::string(DigestBytes(digest)));
  // Must follow the digest, since validation checks it. No bytes are returned for a record that
  // its own validator would refuse.
  RETURN_IF_ERROR(ValidateSegmentMetadata(record));
  return EncodeCanonical(*record);
}

// Runs from cheap structural checks to the digest, so a digest mismatch is reported only for a
// record that is otherwise well formed. Later checks rely on earlier ones.
base::Error ValidateSegmentMetadata(const SegmentMetadata* record) {
  if (record == nullptr) return base::Errorf("%w: nil segment metadata", ErrInvalidEnvelope);
  RETURN_IF_ERROR(validateVersion(record->envelope_version()));
  if (!isSegmentID(record->segment_id())) {
    return base::Errorf("%w: invalid segment ID %q", ErrInvalidEnvelope, record->segment_id());
  }
  RETURN_IF_ERROR(validateComponent("index", record->index()));
  // This namespace comes from the record itself, so the check proves only that index, segment ID
  // and prefix agree. A caller that expects a particular namespace has to pass it to
  // ValidateSegmentMetadataInNamespace.
  ASSIGN_OR_RETURN(Namespace ns, namespaceForSegmentMetadata(*record));
  RETURN_IF_ERROR(ValidateSegmentMetadataInNamespace(record, ns));
  if (record->format_version() == 0 || record->schema_version().empty() || record->analyzer_version().empty() ||
      record->scorer_version().empty() || record->bound_version().empty() || record->builder_version().empty()) {
    return base::Errorf("%w: segment compatibility identity is incomplete", ErrInvalidEnvelope);
  }
  // These are raw bytes, not hex text: a SHA-256 value is 32 bytes long here, not 64 characters.
  if (record->build_nonce().size() != 16 || record->manifest_sha256().size() != base::kSha256Size ||
      record->internal_metadata_digest().size() != base::kSha256Size) {
    return base::Errorf("%w: segment build or internal digest identity is incomplete", ErrInvalidEnvelope);
  }
  if (!objectReferencesCanonical(*record) || !fieldsCanonical(record->fields())) {
    return base::Errorf("%w: segment objects or fields are not sorted and unique", ErrInvalidEnvelope);
  }
  for (const ObjectReference& object : record->objects()) {
    if (!validObjectKey(object.key()) || object.sha256().size() != base::kSha256Size) {
      return base::Errorf("%w: invalid object reference", ErrInvalidEnvelope);
    }
  }
  // Emptiness is tested first because the rest reads object 0. MANIFEST must hold that first
  // place, and its hash is stored twice, in its reference and in the record, so both copies have
  // to agree.
  if (record->objects().empty() || record->objects(0).key() != record->checkpoint_prefix() + "/MANIFEST" ||
      record->manifest_sha256() != record->objects(0).sha256()) {
    return base::Errorf("%w: checkpoint MANIFEST reference is absent or inconsistent", ErrInvalidEnvelope);
  }
  if (record->checkpoint_object_count() != static_cast<uint64_t>(record->objects_size())) {
    return base::Errorf("%w: checkpoint object count mismatch", ErrInvalidEnvelope);
  }
  // The sum is checked for overflow because the writer's total wraps: sizes 2^64-1 and 2 would add
  // up to 1, and a stored count of 1 would then seem to match.
  uint64_t total = 0;
  for (const ObjectReference& object : record->objects()) {
    if (__builtin_add_overflow(total, object.size_bytes(), &total)) {
      return base::Errorf("%w: checkpoint byte count overflow", ErrInvalidEnvelope);
    }
  }
  if (total != record->checkpoint_bytes()) {
    return base::Errorf("%w: checkpoint byte count mismatch", ErrInvalidEnvelope);
  }
  // A digest of the wrong length is a malformed record, while one of the right length with other
  // content is a corrupt one. Testing the length first keeps the two classes apart.
  if (record->metadata_digest().size() != base::kSha256Size) {
    return base::Errorf("%w: metadata digest length %d", ErrInvalidEnvelope, record->metadata_digest().size());
  }
  ASSIGN_OR_RETURN(base::Sha256Sum digest, metadataSelfDigest(*record));
  if (DigestBytes(digest) != record->metadata_digest()) {
    return base::Errorf("%w: segment metadata digest mismatch", ErrCorruptAuthoritativeObject);
  }
  return base::Error();
}

// Checks placement only: index, prefix and object names against the given namespace. It looks at
// no version, count or digest, so success here does not stand in for ValidateSegmentMetadata.
base::Error ValidateSegmentMetadataInNamespace(const SegmentMetadata* record, const Namespace& ns) {
  if (record == nullptr || ns.Base().empty() || record->index() != ns.Index()) {
    return base::Errorf("%w: segment metadata namespace mismatch", ErrInvalidEnvelope);
  }
  const std::string segmentPrefix = ns.SegmentPrefix(record->segment_id());
  // The segment prefix is empty when the segment ID is malformed, which matters when this function
  // is called directly, without the ID check that ValidateSegmentMetadata makes first.
  if (segmentPrefix.empty() || record->checkpoint_prefix() != segmentPrefix + "/orbelkv") {
    return base::Errorf("%w: checkpoint prefix %q does not match segment namespace", ErrInvalidEnvelope,
                        record->checkpoint_prefix());
  }
  // The trailing slash keeps out siblings that merely share the beginning, such as a key under
  // ".../orbelkv2/".
  const std::string inside = record->checkpoint_prefix() + "/";
  for (const ObjectReference& object : record->objects()) {
    if (!object.key().starts_with(inside)) {
      return base::Errorf("%w: checkpoint object is outside segment prefix", ErrInvalidEnvelope);
    }
    if (!checkpointObjectSortKey(object.key(), record->checkpoint_prefix())) {
      return base::Errorf("%w: invalid checkpoint object key %q", ErrInvalidEnvelope, object.key());
    }
  }
  return base::Error();
}

base::Error ValidateSegmentCompatibility(const SegmentMetadata* record, const CompatibilityPolicy& policy) {
  RETURN_IF_ERROR(ValidateSegmentMetadata(record));
  // A zero or empty policy entry is no wildcard; it refuses the record. The builder version is not
  // part of the comparison, so segments from different builders can satisfy one policy.
  const bool policyComplete = policy.FormatVersion != 0 && !policy.SchemaVersion.empty() &&
                              !policy.AnalyzerVersion.empty() && !policy.ScorerVersion.empty() &&
                              !policy.BoundVersion.empty();
  if (!policyComplete || record->format_version() != policy.FormatVersion ||
      record->schema_version() != policy.SchemaVersion || record->analyzer_version() != policy.AnalyzerVersion ||
      record->scorer_version() != policy.ScorerVersion || record->bound_version() != policy.BoundVersion) {
    return base::Errorf("%w: segment compatibility policy mismatch", ErrUnsupportedEnvelopeVersion);
  }
  return base::Error();
}

// The embedded segment must already be canonical, since it is validated here but not sorted or
// completed. Call CanonicalSegmentMetadata on it first. The caller also supplies the envelope and
// publisher versions, which the final validation checks.
base::Result<std::string> CanonicalSegmentCommit(SegmentCommit* commit) {
  if (commit == nullptr) return base::Err(base::Errorf("%w: nil segment commit", ErrInvalidEnvelope));
  const SegmentMetadata* segment = commit->has_segment() ? &commit->segment() : nullptr;
  RETURN_IF_ERROR(ValidateSegmentMetadata(segment));
  ASSIGN_OR_RETURN(std::string metadataBytes, EncodeCanonical(*segment));
  // This hash covers the full encoded metadata, including its self-digest, so it differs in
  // purpose and input from metadata_digest.
  const base::Sha256Sum metadataSum = base::Sha256Digest(metadataBytes);
  commit->set_metadata_sha256(std::string(DigestBytes(metadataSum)));
  commit->set_metadata_size_bytes(metadataBytes.size());
  commit->set_metadata_key(metadataKeyFor(*segment));
  // The commit digest covers the key, size and hash set above, so it has to be computed after them
  // and with its own field empty.
  commit->clear_commit_digest();
  ASSIGN_OR_RETURN(base::Sha256Sum digest, DigestCanonical(*commit));
  commit->set_commit_digest(std::string(DigestBytes(digest)));
  RETURN_IF_ERROR(ValidateSegmentCommit(commit));
  return EncodeCanonical(*commit);
}

base::Error ValidateSegmentCommit(const SegmentCommit* commit) {
  if (commit == nullptr || !commit->has_segment()) return base::Errorf("%w: nil segment commit", ErrInvalidEnvelope);
  RETURN_IF_ERROR(validateVersion(commit->envelope_version()));
  RETURN_IF_ERROR(ValidateSegmentMetadata(&commit->segment()));
  if (commit->publisher_version().empty() || !validObjectKey(commit->metadata_key()) ||
      commit->metadata_sha256().size() != base::kSha256Size || commit->commit_digest().size() != base::kSha256Size) {
    return base::Errorf("%w: invalid segment commit metadata reference", ErrInvalidEnvelope);
  }
  // Encoding the embedded segment again gives the bytes to compare with, so the stored size and
  // hash are never taken on their own word. Any change to the canonical encoding would make
  // existing commits fail here.
  ASSIGN_OR_RETURN(std::string metadataBytes, EncodeCanonical(commit->segment()));
  if (commit->metadata_key() != metadataKeyFor(commit->segment()) ||
      commit->metadata_size_bytes() != metadataBytes.size() ||
      commit->metadata_sha256() != DigestBytes(base::Sha256Digest(metadataBytes))) {
    return base::Errorf("%w: segment commit does not bind its canonical metadata", ErrInvalidEnvelope);
  }
  // Comes last, so a commit whose reference is wrong is reported as invalid, and only a well-bound
  // one with a differing digest as corrupt.
  ASSIGN_OR_RETURN(base::Sha256Sum digest, commitSelfDigest(*commit));
  if (DigestBytes(digest) != commit->commit_digest()) {
    return base::Errorf("%w: segment commit digest mismatch", ErrCorruptAuthoritativeObject);
  }
  return base::Error();
}

}  // namespace quorvantis::publication
