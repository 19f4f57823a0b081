// The error classes of the merge service; the operator's and the run
// cursor's sit beside them in operator.h and run_cursor.h.
#pragma once

#include "base/error.h"

namespace quorvantis::merge {

extern const base::Error ErrInvalidMergeRequest;        // "merge: invalid merge request"
extern const base::Error ErrUnimplementedMergeForm;     // "merge: unimplemented merge form"
extern const base::Error ErrIncompatibleConfiguration;  // "merge: incompatible configuration"
extern const base::Error ErrPlanDigestMismatch;         // "merge: plan digest mismatch"

}  // namespace quorvantis::merge
