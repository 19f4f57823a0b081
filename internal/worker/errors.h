// Sentinel errors of the worker, tested by identity.
#pragma once

#include "base/error.h"

namespace quorvantis::worker {

extern const base::Error ErrIncompatibleConfiguration;   // "worker: incompatible configuration"
extern const base::Error ErrInvalidWorkUnit;             // "worker: invalid work unit"
extern const base::Error ErrCatalogGenerationMismatch;   // "worker: catalog generation mismatch"
extern const base::Error ErrPlanDigestMismatch;          // "worker: plan digest mismatch"
extern const base::Error ErrUnsupportedFormatOrScoring;  // "worker: unsupported format or scoring version"
extern const base::Error ErrUnsupportedQueryLane;        // "worker: unsupported query lane"
extern const base::Error ErrUnknownSegment;              // "worker: unknown segment"
extern const base::Error ErrLaneSlotsExhausted;          // "worker: lane slots exhausted"
extern const base::Error ErrSegmentRunViolatesContract;  // "worker: segment run violates the run contract"

}  // namespace quorvantis::worker
