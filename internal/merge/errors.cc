/*
 * Defines the merge error classes; newFramePacker, for one, wraps the first with %w to add detail
 * while the class can still be matched.
 */
#include "internal/merge/errors.h"

namespace quorvantis::merge {

const base::Error ErrInvalidMergeRequest = base::NewError("merge: invalid merge request");
const base::Error ErrUnimplementedMergeForm = base::NewError("merge: unimplemented merge form");
const base::Error ErrIncompatibleConfiguration = base::NewError("merge: incompatible configuration");
const base::Error ErrPlanDigestMismatch = base::NewError("merge: plan digest mismatch");

}  // namespace quorvantis::merge
