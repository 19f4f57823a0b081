// Validation of a built segment store before anything relies on it: the
// nine families, the metadata record decoded and its digest recomputed, and
// the schema it records. Reads only; the caller opens the store read-only.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "internal/codec/segment_metadata.h"

namespace orbelkv {
class DB;
}  // namespace orbelkv

namespace quorvantis::segment {

// The decoded metadata, or the first failure.
base::Result<codec::SegmentMetadata> validateSegment(const base::Context& ctx, orbelkv::DB& db);

}  // namespace quorvantis::segment
