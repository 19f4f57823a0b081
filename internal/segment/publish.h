// Making a segment authoritative in the object store, and proving that it
// is.
//
// A published segment lies under its segment prefix (namespace base,
// "segments", the segment ID): the store checkpoint below "orbelkv", then
// "segment.pb" (the SegmentMetadata record) and "segment.commit" (the
// SegmentCommit record), both in canonical encoding. A segment is committed
// exactly when LoadCommitted succeeds for it.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/publication/namespace.h"

namespace orbelkv {
class ObjectStore;
}  // namespace orbelkv
namespace quorvantis::v1 {
class SegmentCommit;
}  // namespace quorvantis::v1

namespace quorvantis::segment {

// Loads and proves the commit of segmentID in ns: the commit object at its
// canonical key decodes, validates and is in canonical form; it names this
// segment and its metadata key; its metadata belongs to the namespace; and
// the metadata object equals, byte for byte, the committed copy. The three
// mismatches and an undecodable commit wrap ErrCorruptAuthoritativeObject
// (package publication); a commit never written fails with the store's
// not-exist error unchanged. Reads both objects through store's Get.
base::Result<v1::SegmentCommit> LoadCommitted(const base::Context& ctx, orbelkv::ObjectStore* store,
                                              std::string_view segmentID, const publication::Namespace& ns);

}  // namespace quorvantis::segment
