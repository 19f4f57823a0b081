// Canonical form and validation of the two records of a published segment:
// SegmentMetadata ("segment.pb") and SegmentCommit ("segment.commit").
//
// Writers fill a record, call its Canonical operation (which orders its
// lists, fills the derived fields and the self-digest, validates, and returns
// the bytes to store) and create the object only if absent. Readers decode,
// validate, re-encode with EncodeCanonical and accept only identical bytes.
// Validate operations never modify their argument and report the first
// failed check.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace quorvantis::v1 {
class SegmentMetadata;
class SegmentCommit;
}  // namespace quorvantis::v1

namespace quorvantis::publication {

class Namespace;

// The versions against which segments and generations are accepted.
struct CompatibilityPolicy {
  uint32_t FormatVersion = 0;
  std::string SchemaVersion;
  std::string AnalyzerVersion;
  std::string ScorerVersion;
  std::string BoundVersion;
  std::string ReaderVersion;
};

// 0 is "missing envelope version" (ErrInvalidEnvelope); anything but 1 is
// "version %d" (ErrUnsupportedEnvelopeVersion).
base::Error validateVersion(uint32_t version);

// Orders objects (checkpoint order) and fields (by name), fills
// checkpoint_object_count, checkpoint_bytes and metadata_digest, validates,
// and returns the canonical bytes. record may be null (an error). On failure
// the record may be partly rewritten and must be discarded.
base::Result<std::string> CanonicalSegmentMetadata(v1::SegmentMetadata* record);

base::Error ValidateSegmentMetadata(const v1::SegmentMetadata* record);

// Ties a record to the namespace of an index: its index, its checkpoint
// prefix, and every object inside that prefix with a checkpoint object name.
base::Error ValidateSegmentMetadataInNamespace(const v1::SegmentMetadata* record, const Namespace& ns);

// ValidateSegmentMetadata, then equality of the record's versions with the
// policy's (all but ReaderVersion).
base::Error ValidateSegmentCompatibility(const v1::SegmentMetadata* record, const CompatibilityPolicy& policy);

// Binds the embedded (already canonical) metadata by key, size and SHA-256,
// fills commit_digest, validates, and returns the canonical bytes.
base::Result<std::string> CanonicalSegmentCommit(v1::SegmentCommit* commit);

base::Error ValidateSegmentCommit(const v1::SegmentCommit* commit);

}  // namespace quorvantis::publication
