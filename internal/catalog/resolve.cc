/*
 * Turns a generation ID, or the latest pointer, into a generation whose record and segments have
 * been checked against the store. The pointer path reads the pointer between two Stat calls,
 * decodes it, and then joins the path used for an explicit ID. There the generation record is read
 * and checked first, and its entries are compared with their stored commits after that. Entries
 * are checked one by one, or together when a reader pool is given, with the same error reported
 * either way.
 */
#include "internal/catalog/resolve.h"

#include <functional>

#include "base/format.h"
#include "internal/catalog/commit.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/objects.h"
#include "internal/publication/catalog_records.h"
#include "internal/publication/encoding.h"
#include "internal/publication/errors.h"
#include "internal/segment/publish/publish.h"

namespace quorvantis::catalog {

using publication::ErrCorruptAuthoritativeObject;
using publication::ErrInvalidEnvelope;

base::Result<Resolution> Resolve(const base::Context& ctx, orbelkv::ObjectStore* store,
                                 std::string_view generationID, const publication::Namespace& ns) {
  // Passing no commits vector discards the checked commits, and leaving readers at its default
  // makes the segment checks run one after another.
  return resolve(ctx, store, generationID, ns, nullptr);
}

namespace {

base::Result<v1::CatalogGeneration> loadGenerationWith(const base::Context& ctx, orbelkv::ObjectStore* store,
                                                       std::string_view generationID,
                                                       const publication::Namespace& ns,
                                                       std::vector<v1::SegmentCommit>* commits,
                                                       readerPool* readers) {
  // The record is checked before its entries, so a malformed generation fails without any segment
  // being read.
  ASSIGN_OR_RETURN(v1::CatalogGeneration generation, loadGenerationEnvelope(ctx, store, generationID, ns));
  RETURN_IF_ERROR(validateGenerationCommits(ctx, store, generation, ns, commits, readers));
  return generation;
}

}  // namespace

base::Result<Resolution> resolve(const base::Context& ctx, orbelkv::ObjectStore* store,
                                 std::string_view generationID, const publication::Namespace& ns,
                                 std::vector<v1::SegmentCommit>* commits, readerPool* readers) {
  if (store == nullptr || ns.Base().empty()) {
    return base::Err(base::Errorf("catalog: store and namespace are required: %w", ErrInvalidEnvelope));
  }
  // An explicit ID never touches the pointer, so this path also works on a store without
  // conditional operations. Latest and Version stay empty because there is no pointer to swap
  // against later.
  if (!generationID.empty()) {
    ASSIGN_OR_RETURN(v1::CatalogGeneration generation,
                     loadGenerationWith(ctx, store, generationID, ns, commits, readers));
    return Resolution{std::move(generation), std::nullopt, ""};
  }
  ASSIGN_OR_RETURN(orbelkv::contract::ConditionalObjectStore * cs, conditionalStore(store));
  const std::string key = ns.LatestKey();
  base::Result<orbelkv::ObjectMetadata> before = cs->Stat(ctx, key);
  if (!before.has_value()) {
    // Joining keeps both errors matchable: callers can test for the missing pointer or for the
    // store's own not-found. Other Stat failures pass through unchanged, so an outage is not
    // mistaken for an empty catalog.
    if (isNotFound(before.error())) return base::Err(base::Join(ErrLatestPointerNotFound, before.error()));
    return base::Err(before.error());
  }
  ASSIGN_OR_RETURN(std::string bytes, readObject(ctx, store, key));
  ASSIGN_OR_RETURN(orbelkv::ObjectMetadata after, cs->Stat(ctx, key));
  // The two versions around the read make pointer, bytes and version one
  // snapshot; a swap in between is seen here.
  if (before->Version.empty() || before->Version != after.Version) {
    // An empty version ends here too. Two empty versions compare equal, yet they would not show
    // that the pointer stood still.
    return base::Err(base::Errorf("catalog: latest changed while reading: %w", orbelkv::ErrPreconditionFailed));
  }
  ASSIGN_OR_RETURN(v1::CatalogLatest latest, decodeLatest(bytes, ns));
  ASSIGN_OR_RETURN(v1::CatalogGeneration generation,
                   loadGenerationWith(ctx, store, latest.generation_id(), ns, commits, readers));
  // The ID was already matched while loading the record. The digest and parent are the pointer's
  // other copies of generation data and must agree as well; a pointer naming a parent fails for a
  // generation that has none.
  if (generation.generation_digest() != latest.generation_digest() ||
      generation.parent_generation_id() != latest.parent_generation_id()) {
    return base::Err(base::Errorf("catalog: latest target identity mismatch: %w", ErrCorruptAuthoritativeObject));
  }
  return Resolution{std::move(generation), std::move(latest), std::move(after.Version)};
}

base::Result<v1::CatalogLatest> decodeLatest(std::string_view bytes, const publication::Namespace& ns) {
  v1::CatalogLatest latest;
  if (!latest.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return base::Err(
        base::Errorf("catalog: decode latest: %w: %v", ErrCorruptAuthoritativeObject, "malformed protobuf"));
  }
  RETURN_IF_ERROR(publication::ValidateCatalogLatest(&latest));
  // A pointer of another index can be well formed, so this is reported as an invalid envelope and
  // not as corruption.
  if (latest.index() != ns.Index()) {
    return base::Err(base::Errorf("catalog: latest namespace mismatch: %w", ErrInvalidEnvelope));
  }
  // Protobuf parsing accepts several byte forms of one message, such as fields in a different
  // order. Encoding the parsed message again and comparing bytes admits only the canonical form.
  base::Result<std::string> again = publication::EncodeCanonical(latest);
  if (!again.has_value() || *again != bytes) {
    return base::Err(base::Errorf("catalog: latest is not canonical: %w", ErrCorruptAuthoritativeObject));
  }
  return latest;
}

base::Result<v1::CatalogGeneration> loadGenerationEnvelope(const base::Context& ctx, orbelkv::ObjectStore* store,
                                                           std::string_view generationID,
                                                           const publication::Namespace& ns) {
  const std::string key = ns.GenerationKey(generationID);
  // A malformed ID yields an empty key and is rejected here, before the store is asked for
  // anything.
  if (key.empty()) {
    return base::Err(base::Errorf("catalog: invalid generation ID %q: %w", generationID, ErrInvalidEnvelope));
  }
  ASSIGN_OR_RETURN(std::string bytes, readObject(ctx, store, key));
  return decodeGenerationEnvelope(bytes, ns, generationID);
}

base::Result<v1::CatalogGeneration> loadGeneration(const base::Context& ctx, orbelkv::ObjectStore* store,
                                                   std::string_view generationID,
                                                   const publication::Namespace& ns) {
  return loadGenerationWith(ctx, store, generationID, ns, nullptr, nullptr);
}

base::Result<v1::CatalogGeneration> decodeGenerationEnvelope(std::string_view bytes,
                                                             const publication::Namespace& ns,
                                                             std::string_view expectedID) {
  // The size is checked before parsing. The limit is inclusive: 4194304 bytes pass and 4194305 are
  // refused.
  if (static_cast<int64_t>(bytes.size()) > kMaxGenerationBytes) {
    return base::Err(base::Errorf("catalog: generation exceeds %d bytes: %w", kMaxGenerationBytes,
                                  publication::ErrCapacityRejected));
  }
  v1::CatalogGeneration generation;
  if (!generation.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return base::Err(
        base::Errorf("catalog: decode generation: %w: %v", ErrCorruptAuthoritativeObject, "malformed protobuf"));
  }
  RETURN_IF_ERROR(publication::ValidateCatalogGenerationInNamespace(&generation, ns));
  // A valid record copied under another generation's key still decodes; only comparing its own ID
  // with the requested one reveals it.
  if (!expectedID.empty() && generation.generation_id() != expectedID) {
    return base::Err(base::Errorf("catalog: generation key identity mismatch: %w", ErrCorruptAuthoritativeObject));
  }
  base::Result<std::string> again = publication::EncodeCanonical(generation);
  if (!again.has_value() || *again != bytes) {
    return base::Err(base::Errorf("catalog: generation is not canonical: %w", ErrCorruptAuthoritativeObject));
  }
  return generation;
}

namespace {

// One entry of a generation against its stored commit and metadata: the
// checked commit, or the entry's failure.
base::Result<v1::SegmentCommit> checkEntry(const base::Context& ctx, orbelkv::ObjectStore* store,
                                           const v1::CatalogSegment& entry, const publication::Namespace& ns) {
  const std::string& id = entry.segment_id();
  const std::string commitKey = ns.SegmentCommitKey(id);
  // The decoded marker is dropped after this check. The commit that is compared and returned comes
  // from LoadCommitted below.
  if (base::Result<v1::SegmentCommit> marker = decodeCommitMarkerBytes(ctx, store, commitKey);
      !marker.has_value()) {
    return base::Err(base::Errorf("catalog: validate segment %q commit: %w", id, marker.error()));
  }
  boundedObjectStore bounded(store);
  base::Result<v1::SegmentCommit> commit = segment::LoadCommitted(ctx, &bounded, id, ns);
  if (!commit.has_value()) return base::Err(base::Errorf("catalog: load segment %q: %w", id, commit.error()));
  RETURN_IF_ERROR(validateSupportedCommit(*commit));
  const v1::SegmentMetadata& meta = commit->segment();
  // The entry repeats values from the commit and its metadata, and each copy compared here must
  // match. An entry claiming 6 documents for a commit with 5 fails, even though both records are
  // valid on their own.
  if (entry.commit_key() != commitKey || entry.commit_sha256() != commit->commit_digest() ||
      entry.metadata_digest() != meta.metadata_digest() || entry.document_count() != meta.document_count() ||
      entry.checkpoint_bytes() != meta.checkpoint_bytes() || !pruningFieldsEqual(entry.fields(), meta.fields())) {
    return base::Err(base::Errorf("catalog: segment %q aggregate mismatch: %w", id, ErrCorruptAuthoritativeObject));
  }
  return commit;
}

}  // namespace

base::Error validateGenerationCommits(const base::Context& ctx, orbelkv::ObjectStore* store,
                                      const v1::CatalogGeneration& generation, const publication::Namespace& ns,
                                      std::vector<v1::SegmentCommit>* commits, readerPool* readers) {
  // The compatibility floors come first, so a generation this policy cannot serve is refused
  // before any segment is read.
  RETURN_IF_ERROR(publication::ValidateCatalogCompatibility(&generation, policyInForce()));
  // With fewer than two entries there is nothing to run side by side, so the pool is left alone.
  if (readers == nullptr || generation.segments_size() < 2) {
    for (const v1::CatalogSegment& entry : generation.segments()) {
      base::Result<v1::SegmentCommit> commit = checkEntry(ctx, store, entry, ns);
      // The loop stops at the first failure. Commits of earlier entries are already in the vector
      // by then, so callers must not use it after an error.
      if (!commit.has_value()) return commit.error();
      if (commits != nullptr) commits->push_back(std::move(*commit));
    }
    return {};
  }
  // Every entry at once; the first failure in entry order is the answer,
  // as one after another would have given it.
  std::vector<base::Result<v1::SegmentCommit>> checked(static_cast<size_t>(generation.segments_size()));
  std::vector<std::function<void()>> tasks;
  tasks.reserve(checked.size());
  // Each task writes only its own slot, and the vector has its full size before any task runs, so
  // the slots need no lock. The index is captured by value because the loop variable changes
  // before the tasks run.
  for (int i = 0; i < generation.segments_size(); i++) {
    tasks.emplace_back(
        [&, i] { checked[static_cast<size_t>(i)] = checkEntry(ctx, store, generation.segments(i), ns); });
  }
  // The tasks hold references to locals of this function, and the loop below reads their results,
  // so this relies on RunAll returning only when every task has finished.
  readers->RunAll(tasks);
  // Results are scanned by index, not by finishing time. If entries 1 and 3 fail, the error of
  // entry 1 is returned, with the commit of entry 0 already appended.
  for (base::Result<v1::SegmentCommit>& c : checked) {
    if (!c.has_value()) return c.error();
    if (commits != nullptr) commits->push_back(std::move(*c));
  }
  return {};
}

}  // namespace quorvantis::catalog
