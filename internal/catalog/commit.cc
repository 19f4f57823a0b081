/*
 * Reads segment commits from the object store and decides which of them count. Loading one marker
 * means parsing it, validating it and demanding that its bytes are the canonical encoding.
 * Discovery starts from a key listing and takes each candidate through the marker, the full commit
 * loaded through a size-bounded store, the policy check and the object check. An error that
 * concerns a candidate's own records drops that candidate, while other errors, and the caps on
 * count and bytes, end the whole discovery.
 */
#include "internal/catalog/commit.h"

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/hash.h"
#include "base/hash_writer.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/objects.h"
#include "internal/publication/encoding.h"
#include "internal/publication/errors.h"
#include "internal/segment/publish/publish.h"

namespace quorvantis::catalog {
namespace {

using publication::ErrCapacityRejected;
using publication::ErrCorruptAuthoritativeObject;
using publication::ErrInvalidEnvelope;

constexpr std::string_view kCommitSuffix = "/segment.commit";

// The view points into s and is valid only while s lives. The comparison below uses it within one
// expression, so a temporary sum lasts long enough.
std::string_view sumView(const base::Sha256Sum& s) {
  return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace

const publication::CompatibilityPolicy& policyInForce() {
  // Built once on first use, so the returned reference stays valid for later callers.
  static const publication::CompatibilityPolicy kPolicy = {
      1, "schema-1", "unicode-simple-v1", "bm25f-v1", "tf-field-length-v1", "reader-v1"};
  return kPolicy;
}

base::Result<v1::SegmentCommit> LoadCommit(const base::Context& ctx, orbelkv::ObjectStore* store,
                                           std::string_view commitKey) {
  if (store == nullptr || commitKey.empty()) {
    return base::Err(base::Errorf("catalog: store and commit key are required: %w", ErrInvalidEnvelope));
  }
  return decodeCommitMarkerBytes(ctx, store, commitKey);
}

base::Result<v1::SegmentCommit> decodeCommitMarkerBytes(const base::Context& ctx, orbelkv::ObjectStore* store,
                                                        std::string_view commitKey) {
  ASSIGN_OR_RETURN(std::string bytes, readObject(ctx, store, commitKey));
  v1::SegmentCommit commit;
  if (!commit.ParseFromString(bytes)) {
    return base::Err(base::Errorf("catalog: decode segment commit: %w: %v", ErrCorruptAuthoritativeObject,
                                  "malformed protobuf"));
  }
  RETURN_IF_ERROR(publication::ValidateSegmentCommit(&commit));
  // Protobuf can parse several byte strings into the same message, for instance when a field
  // occurs twice. Encoding again and comparing accepts just one of them, so equal commits have
  // equal bytes.
  base::Result<std::string> again = publication::EncodeCanonical(commit);
  if (!again.has_value() || *again != bytes) {
    return base::Err(base::Errorf("catalog: segment commit is not canonical: %w", ErrCorruptAuthoritativeObject));
  }
  return commit;
}

base::Error validateSupportedCommit(const v1::SegmentCommit& commit) {
  RETURN_IF_ERROR(publication::ValidateSegmentCommit(&commit));
  return publication::ValidateSegmentCompatibility(&commit.segment(), policyInForce());
}

base::Error verifyCommitObjects(const base::Context& ctx, orbelkv::ObjectStore* store,
                                const v1::SegmentCommit& commit, int level) {
  ASSIGN_OR_RETURN(orbelkv::contract::ConditionalObjectStore * cs, conditionalStore(store));
  for (const v1::ObjectReference& ref : commit.segment().objects()) {
    base::Result<orbelkv::ObjectMetadata> st = cs->Stat(ctx, ref.key());
    if (!st.has_value()) return base::Errorf("catalog: stat checkpoint object %q: %w", ref.key(), st.error());
    // The negative test comes before the cast, which would otherwise turn -1 into a huge unsigned
    // size.
    if (st->Size < 0 || static_cast<uint64_t>(st->Size) != ref.size_bytes()) {
      return base::Errorf("catalog: checkpoint object %q size mismatch: %w", ref.key(), ErrCorruptAuthoritativeObject);
    }
    if (level != 1) continue;
    base::Result<std::unique_ptr<base::ReadCloser>> r = store->Get(ctx, ref.key());
    if (!r.has_value()) return base::Errorf("catalog: read checkpoint object %q: %w", ref.key(), r.error());
    base::Sha256Writer w;
    base::Result<int64_t> copied = base::CopyContext(ctx, w, **r);
    // Closed before the copy is judged, so the reader is released on both paths and a close error
    // counts as a failed read.
    base::Error closeErr = (*r)->Close();
    if (!copied.has_value() || closeErr) {
      return base::Errorf("catalog: read checkpoint object %q: %w", ref.key(),
                          base::Join(copied.has_value() ? base::Error() : copied.error(), closeErr));
    }
    // The size is compared again with the bytes really read, as the object may have changed
    // between Stat and Get.
    if (static_cast<uint64_t>(w.Count()) != ref.size_bytes() || sumView(w.Sum()) != ref.sha256()) {
      return base::Errorf("catalog: checkpoint object %q digest mismatch: %w", ref.key(),
                          ErrCorruptAuthoritativeObject);
    }
  }
  return {};
}

base::Result<std::vector<v1::SegmentCommit>> discoverCommittedVerified(const base::Context& ctx,
                                                                       orbelkv::ObjectStore* store, int level,
                                                                       const publication::Namespace& ns) {
  if (store == nullptr || ns.Base().empty()) {
    return base::Err(base::Errorf("catalog: store and namespace are required: %w", ErrInvalidEnvelope));
  }
  const std::string prefix = ns.Base() + "/segments/";
  ASSIGN_OR_RETURN(std::vector<std::string> keys, store->List(ctx, prefix));
  boundedObjectStore bounded(store);
  std::vector<v1::SegmentCommit> accepted;
  std::set<std::string> seen;
  int counted = 0;
  int64_t total = 0;
  for (const std::string& key : keys) {
    if (!key.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(key).substr(prefix.size());
    // The rest must be exactly 32 ID characters plus the 15 of the suffix, 47 in all. A marker
    // name one directory deeper, as in ID/orbelkv/segment.commit, has 55 and is passed over.
    if (rest.size() != 32 + kCommitSuffix.size() || !rest.ends_with(kCommitSuffix)) continue;
    std::string_view id = rest.substr(0, 32);
    if (!publication::isSegmentID(id) || key != ns.SegmentCommitKey(id)) continue;
    // Counted before anything is read, so markers that later prove bad use up the cap too. Key
    // 100000 is still accepted and the next one fails the discovery, rather than returning a list
    // that is silently short.
    if (++counted > kMaxDiscoveredCommitKeys) {
      return base::Err(base::Errorf("catalog: segment discovery exceeded %d canonical commit keys: %w",
                                    kMaxDiscoveredCommitKeys, ErrCapacityRejected));
    }
    if (base::Result<v1::SegmentCommit> marker = decodeCommitMarkerBytes(ctx, store, key); !marker.has_value()) {
      if (invalidAuthoritativeObject(marker.error())) continue;
      return base::Err(marker.error());
    }
    base::Result<v1::SegmentCommit> commit = segment::LoadCommitted(ctx, &bounded, id, ns);
    if (!commit.has_value()) {
      // The context is asked first, so that a cancellation that surfaces as a record error ends
      // the scan and does not quietly drop a good segment.
      if (base::Error done = ctx.Err()) return base::Err(done);
      if (invalidAuthoritativeObject(commit.error())) continue;
      return base::Err(commit.error());
    }
    // Any error here means malformed or of another version, so it needs no sorting into classes.
    if (validateSupportedCommit(*commit)) continue;
    if (base::Error err = verifyCommitObjects(ctx, store, *commit, level)) {
      if (base::Error done = ctx.Err()) return base::Err(done);
      if (invalidAuthoritativeObject(err)) continue;
      return base::Err(err);
    }
    // A listing that repeats a key yields the segment once, and the repeat adds nothing to the
    // byte total.
    if (!seen.insert(std::string(id)).second) continue;
    total += static_cast<int64_t>(commit->ByteSizeLong());
    // Commits that add up to exactly the cap still pass.
    if (total > kMaxDiscoveredCommitBytes) {
      return base::Err(base::Errorf("catalog: discovered commits exceed %d bytes: %w", kMaxDiscoveredCommitBytes,
                                    ErrCapacityRejected));
    }
    accepted.push_back(std::move(*commit));
  }
  // Makes the result independent of the order in which the store lists its keys.
  std::sort(accepted.begin(), accepted.end(), [](const v1::SegmentCommit& a, const v1::SegmentCommit& b) {
    return a.segment().segment_id() < b.segment().segment_id();
  });
  return accepted;
}

bool pruningFieldsEqual(const google::protobuf::RepeatedPtrField<v1::FieldPruningSummary>& a,
                        const google::protobuf::RepeatedPtrField<v1::FieldPruningSummary>& b) {
  // The order counts: the same summaries in another sequence are unequal.
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i) {
    if (!google::protobuf::util::MessageDifferencer::Equals(a.Get(i), b.Get(i))) return false;
  }
  return true;
}

}  // namespace quorvantis::catalog
