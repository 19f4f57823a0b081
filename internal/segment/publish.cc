/*
 * Loads a segment's commit record from the object store and returns it after it has been checked
 * against its own key, the namespace and the separately stored metadata object. The checks run
 * from the bytes outward: parse, validate, compare with the canonical encoding, match the
 * identity, then fetch the metadata and compare. Nothing is written, and the first failed check
 * ends the load.
 */
#include "internal/segment/publish.h"

#include "base/format.h"
#include "base/io.h"
#include "internal/publication/encoding.h"
#include "internal/publication/errors.h"
#include "internal/publication/segment_records.h"
#include "orbelkv/object_store.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::segment {

namespace {

using publication::ErrCorruptAuthoritativeObject;

// The whole object at key; a get failure, or the read and close failures
// joined.
base::Result<std::string> readWhole(const base::Context& ctx, orbelkv::ObjectStore& store, std::string_view key) {
  ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> r, store.Get(ctx, key));
  base::Result<std::string> bytes = base::ReadAll(*r);
  // Closed before the read result is examined, so a failed read still closes the stream.
  base::Error closeErr = r->Close();
  if (!bytes.has_value() || closeErr) {
    return base::Err(base::Join(bytes.has_value() ? base::Error() : bytes.error(), closeErr));
  }
  return bytes;
}

}  // namespace

base::Result<v1::SegmentCommit> LoadCommitted(const base::Context& ctx, orbelkv::ObjectStore* store,
                                              std::string_view segmentID, const publication::Namespace& ns) {
  const std::string key = ns.SegmentCommitKey(segmentID);
  // An empty key is how an ID without a canonical key shows up here.
  if (store == nullptr || key.empty()) {
    return base::Err(base::NewError("segment: object store and canonical segment ID are required"));
  }
  ASSIGN_OR_RETURN(std::string bytes, readWhole(ctx, *store, key));
  v1::SegmentCommit commit;
  if (!commit.ParseFromString(bytes)) {
    // The decoder gives no reason; the object is corrupt.
    return base::Err(base::Errorf("segment: decode commit: %w", ErrCorruptAuthoritativeObject));
  }
  RETURN_IF_ERROR(publication::ValidateSegmentCommit(&commit));
  // Protobuf accepts several encodings of one message, so parsing alone does not fix the bytes;
  // encoding again and comparing does.
  ASSIGN_OR_RETURN(std::string again, publication::EncodeCanonical(commit));
  if (again != bytes) {
    return base::Err(base::Errorf("segment: commit is not canonical: %w", ErrCorruptAuthoritativeObject));
  }
  // Ties the content to the place it was read from: a valid commit copied under another segment's
  // key fails here. It also pins the metadata key before that key is fetched below.
  if (commit.segment().segment_id() != segmentID || commit.metadata_key() != ns.SegmentMetadataKey(segmentID)) {
    return base::Err(base::Errorf("segment: commit key identity: %w", ErrCorruptAuthoritativeObject));
  }
  RETURN_IF_ERROR(publication::ValidateSegmentMetadataInNamespace(&commit.segment(), ns));
  ASSIGN_OR_RETURN(std::string stored, readWhole(ctx, *store, commit.metadata_key()));
  ASSIGN_OR_RETURN(std::string metadata, publication::EncodeCanonical(commit.segment()));
  // The commit embeds the metadata, so the separate object must match that copy byte for byte.
  if (stored != metadata) {
    return base::Err(base::Errorf("segment: metadata readback mismatch: %w", ErrCorruptAuthoritativeObject));
  }
  return commit;
}

}  // namespace quorvantis::segment
