// Segment commits as the catalog reads them: loading and checking a commit
// marker, the compatibility policy in force, the check of a commit's
// checkpoint objects, and the discovery of every verified committed segment
// of a namespace.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/publication/namespace.h"
#include "internal/publication/segment_records.h"
#include "orbelkv/objstore/object_store.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::catalog {

// The versions every segment and generation must carry.
const publication::CompatibilityPolicy& policyInForce();

// The validated, canonical SegmentCommit stored at commitKey. Does not read
// the segment metadata object (segment::LoadCommitted does).
base::Result<v1::SegmentCommit> LoadCommit(const base::Context& ctx, orbelkv::ObjectStore* store,
                                           std::string_view commitKey);

// The body of LoadCommit.
base::Result<v1::SegmentCommit> decodeCommitMarkerBytes(const base::Context& ctx, orbelkv::ObjectStore* store,
                                                        std::string_view commitKey);

// ValidateSegmentCommit, then the segment against policyInForce.
base::Error validateSupportedCommit(const v1::SegmentCommit& commit);

// Checks every checkpoint object the commit's metadata lists: level 1 reads
// and hashes each in full, any other level compares sizes by Stat.
base::Error verifyCommitObjects(const base::Context& ctx, orbelkv::ObjectStore* store,
                                const v1::SegmentCommit& commit, int level);

// Caps of one discovery.
inline constexpr int kMaxDiscoveredCommitKeys = 100000;
inline constexpr int64_t kMaxDiscoveredCommitBytes = 16777216;

// Every committed segment of ns that passes all checks, sorted by segment ID.
// Segments whose records are missing, malformed or incompatible are left out;
// any other failure fails the discovery.
base::Result<std::vector<v1::SegmentCommit>> discoverCommittedVerified(const base::Context& ctx,
                                                                       orbelkv::ObjectStore* store, int level,
                                                                       const publication::Namespace& ns);

// Same length and equal messages at each position.
bool pruningFieldsEqual(const google::protobuf::RepeatedPtrField<v1::FieldPruningSummary>& a,
                        const google::protobuf::RepeatedPtrField<v1::FieldPruningSummary>& b);

}  // namespace quorvantis::catalog
