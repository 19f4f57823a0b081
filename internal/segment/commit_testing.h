// Test support of the segment package: the canonical commit of the test
// segment, as a publisher would write it, for tests of identities and
// published opens.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/codec/segment_metadata.h"
#include "internal/publication/segment_records.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::segment::testutil {

inline const std::string kCommitSegmentID = "00112233445566778899aabbccddeeff";
inline const std::string kCommitPrefix = "root/indexes/docs/segments/" + kCommitSegmentID + "/orbelkv";

// A canonical commit binding prefix and internal as the store's metadata
// digest.
inline v1::SegmentCommit CommitFor(const std::string& internal, const std::string& prefix = kCommitPrefix) {
  v1::SegmentMetadata m;
  m.set_segment_id(kCommitSegmentID);
  m.set_index("docs");
  m.set_format_version(1);
  m.set_schema_version("schema-1");
  m.set_scorer_version("bm25f-v1");
  m.set_bound_version("tf-field-length-v1");
  m.set_analyzer_version("unicode-simple-v1");
  m.set_builder_version("test");
  m.set_document_count(5);
  m.set_envelope_version(1);
  m.set_checkpoint_prefix(prefix);
  m.set_build_nonce(std::string(16, 'n'));
  m.set_internal_metadata_digest(internal);
  v1::ObjectReference* ref = m.add_objects();
  ref->set_key(prefix + "/MANIFEST");
  ref->set_size_bytes(5);
  ref->set_sha256(std::string(32, 'm'));
  m.set_manifest_sha256(std::string(32, 'm'));
  auto mb = publication::CanonicalSegmentMetadata(&m);
  EXPECT_TRUE(mb.has_value()) << mb.error().Message();
  v1::SegmentCommit c;
  *c.mutable_segment() = m;
  c.set_build_id(kCommitSegmentID);
  c.set_envelope_version(1);
  c.set_publisher_version("test");
  auto cb = publication::CanonicalSegmentCommit(&c);
  EXPECT_TRUE(cb.has_value()) << cb.error().Message();
  return c;
}

// The same for a written store's metadata.
inline v1::SegmentCommit CommitFor(const codec::SegmentMetadata& written, const std::string& prefix) {
  return CommitFor(std::string(written.MetadataDigest.begin(), written.MetadataDigest.end()), prefix);
}

}  // namespace quorvantis::segment::testutil
