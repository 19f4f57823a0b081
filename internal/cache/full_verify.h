// Proofs of the full tier: a supplied commit against the object store, a
// restored store against its public metadata, and an entry's files against
// the commit. They only read; callers quarantine, discard or refuse.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/context.h"
#include "base/file.h"
#include "base/result.h"
#include "internal/cache/manager.h"
#include "orbelkv/objstore/object_store.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::cache {

struct expectedFile {
  uint64_t size = 0;
  Digest digest{};
};

// The commit's 32-byte metadata digest, the full tier's key.
base::Result<Digest> metadataDigest(const v1::SegmentCommit* commit);

// The commit as published for its segment, failing unless it equals the
// supplied one.
base::Result<v1::SegmentCommit> validateAuthoritativeCommit(const base::Context& ctx, orbelkv::ObjectStore* store,
                                                            const v1::SegmentCommit* commit);
// The store lists exactly the checkpoint objects the commit names.
base::Error validateAuthoritativeInventory(const base::Context& ctx, orbelkv::ObjectStore* store,
                                           const v1::SegmentCommit& commit);
// The opened store is the segment the public metadata describes.
base::Error validateInternalPublicIdentity(const segment::Reader* reader, const v1::SegmentMetadata* metadata);
// Entry-relative path of every data file to its size and digest.
base::Result<std::map<std::string, expectedFile>> expectedFilesForCommit(const v1::SegmentCommit* commit);
// Proves the data files of a freshly restored partial directory.
base::Result<int64_t> verifyDataFilesAt(const base::Context& ctx, const base::File& entry,
                                        const v1::SegmentCommit& commit, int64_t* bytesRead = nullptr);

// Copies every checkpoint object of the (already proven) commit into entry,
// proving size and SHA-256 of each. *copied has the bytes copied, also on
// failure.
base::Error restoreFullEntry(const base::Context& ctx, orbelkv::ObjectStore* store, const base::File& entry,
                             const v1::SegmentCommit& commit, int64_t* copied);
// Bytes charged to the full budget: receipt length plus object sizes.
base::Result<int64_t> fullEntrySize(const v1::SegmentCommit& commit);

// Proto equality of two commits.
bool sameCommit(const v1::SegmentCommit& a, const v1::SegmentCommit& b);

}  // namespace quorvantis::cache
