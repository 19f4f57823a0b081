// The segment's metadata record, the exact bytes of its digest, and the one
// list of indexed fields in field-ID order that analysis, doc-value rows and
// field statistics all share.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/hash.h"
#include "base/result.h"
#include "internal/codec/segment_metadata.h"
#include "internal/segment/schema.h"

namespace quorvantis::segment {

inline constexpr std::string_view kScorerVersion = "bm25f-v1";
inline constexpr std::string_view kBoundVersion = "tf-field-length-v1";

// The schema's indexed fields, ascending by field ID.
std::vector<Field> indexedFields(const Schema& schema);

// The schema as compact JSON: {"version":V,"fields":[{"id","name","indexed",
// "weight","b"},...]} in schema order, numbers as shortest round-trip text,
// strings HTML-safe escaped. Negative zero is written 0.
base::Result<std::string> encodeSchemaJSON(const Schema& schema);

// The metadata of a finished build, digest included. totals maps a field ID
// to the sum of its lengths (absent: 0). On error the record is not made.
base::Result<codec::SegmentMetadata> buildMetadata(const Schema& schema, uint32_t documentCount, uint64_t termCount,
                                                   uint32_t postingBlockSize, const std::array<uint8_t, 16>& segmentID,
                                                   const std::unordered_map<uint32_t, uint64_t>& totals);

// SHA-256 over the record's fields in a fixed order (the record's own digest
// excluded): format, segment ID, the schema and the three versions each
// length-prefixed with 8 bytes, the counts, the block size, and per field
// statistic its ID, total and the bits of its average; all big-endian.
base::Sha256Sum calculateMetadataDigest(const codec::SegmentMetadata& m);

// Writes b's length as 8 big-endian bytes, then b.
void writeDigestBytes(base::Sha256& w, std::string_view b);

}  // namespace quorvantis::segment
