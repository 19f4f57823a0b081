/*
 * Defines the sentinel error objects that the worker returns and tests by identity. Callers wrap
 * one with %w and add their detail, as streamRun does with its packed counts, so base::Is still
 * finds the sentinel under the longer text.
 */
#include "internal/worker/errors.h"

namespace quorvantis::worker {

const base::Error ErrIncompatibleConfiguration = base::NewError("worker: incompatible configuration");
const base::Error ErrInvalidWorkUnit = base::NewError("worker: invalid work unit");
const base::Error ErrCatalogGenerationMismatch = base::NewError("worker: catalog generation mismatch");
const base::Error ErrPlanDigestMismatch = base::NewError("worker: plan digest mismatch");
const base::Error ErrUnsupportedFormatOrScoring = base::NewError("worker: unsupported format or scoring version");
const base::Error ErrUnsupportedQueryLane = base::NewError("worker: unsupported query lane");
const base::Error ErrUnknownSegment = base::NewError("worker: unknown segment");
const base::Error ErrLaneSlotsExhausted = base::NewError("worker: lane slots exhausted");
const base::Error ErrSegmentRunViolatesContract = base::NewError("worker: segment run violates the run contract");

}  // namespace quorvantis::worker
