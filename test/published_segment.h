// A small real segment published into an object store the way segment
// publication lays it out: its store checkpoint under
// <root>/indexes/<index>/segments/<id>/orbelkv, then segment.pb and
// segment.commit. For tests and benchmarks of code that hydrates segments.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "internal/publication/namespace.h"
#include "orbelkv/objstore/object_store.h"
#include "quorvantis/v1/segment.pb.h"

namespace qvtest {

// Builds the segment under workDir (its ID ends in idByte; its documents vary
// with idByte, and number documents when that is above 0) and publishes it
// in ns. Returns the commit.
base::Result<quorvantis::v1::SegmentCommit> PublishTestSegment(orbelkv::ObjectStore* store,
                                                               const quorvantis::publication::Namespace& ns,
                                                               const std::string& workDir, uint8_t idByte,
                                                               int documents = 0);

}  // namespace qvtest
