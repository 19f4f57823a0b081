// Validation of a segment store: proof that it is complete and
// self-consistent before anything relies on it. Validation reads only and
// never repairs; every caller opens the store read-only.
//
// Two depths:
//   - loadSegmentMetadata: the nine families, the metadata record and its
//     digest, the metadata family and the field statistics against the
//     schema. A handful of reads whatever the segment's size; every open
//     runs it.
//   - validateSegment: the same, then one forward walk of the term
//     dictionary in lockstep with the posting blocks and one walk of the
//     doc-value blocks. The build runs it on its finished store, and so
//     does every open of a locally built segment.
//
// The failures validation raises itself are plain errors carrying only their
// text; failures of the store, the codec, the schema decoder and the context
// pass through unchanged.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/codec/segment_metadata.h"
#include "internal/segment/schema.h"
#include "internal/storage/segment_schema.h"

namespace orbelkv {
class ColumnFamily;
class DB;
}  // namespace orbelkv

namespace quorvantis::segment {

struct loadedSegmentMetadata {
  segment::Schema Schema;
  codec::SegmentMetadata Metadata;
};

// Full validation; returns the decoded metadata or the first failure.
base::Result<codec::SegmentMetadata> validateSegment(const base::Context& ctx, orbelkv::DB& db);

// Metadata validation; returns the decoded schema and metadata.
base::Result<loadedSegmentMetadata> loadSegmentMetadata(const base::Context& ctx, orbelkv::DB& db);

// Exactly the nine families, none missing, the five deferred ones empty.
base::Error validateFamilies(const base::Context& ctx, orbelkv::DB& db, const storage::ColumnFamilies& cfs);

// A copy of the value stored under exactly key, or "key %q is missing".
base::Result<std::string> readExact(const base::Context& ctx, orbelkv::DB& db, orbelkv::ColumnFamily& cf,
                                    std::string_view key);

// The metadata family holds "segment/v1" and nothing else.
base::Error validateMetadataFamily(const base::Context& ctx, orbelkv::DB& db, orbelkv::ColumnFamily& meta);

// Term IDs dense from 1 in key order, every term's blocks present in order
// with increasing ordinal ranges within the document count, the term
// statistics equal to its blocks, no block left over, and the term count.
base::Error validateTermsAndPostings(const base::Context& ctx, orbelkv::DB& db, const segment::Schema& schema,
                                     const storage::ColumnFamilies& cfs, const codec::SegmentMetadata& metadata);

// Doc-value blocks cover ordinals 1..documentCount without gap, every row
// as wide as the statistics, and each field's lengths sum to its total.
base::Error validateDocValues(const base::Context& ctx, orbelkv::DB& db, orbelkv::ColumnFamily& docValues,
                              std::span<const codec::FieldStatistics> fields, uint32_t documentCount);

}  // namespace quorvantis::segment
