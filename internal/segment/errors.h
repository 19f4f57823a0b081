// Sentinel errors of the segment package. Messages that wrap one begin with
// its text ("%w: ..."); callers classify by identity.
#pragma once

#include "base/error.h"

namespace quorvantis::segment {

extern const base::Error ErrInvalidSchema;       // "segment: invalid schema"
extern const base::Error ErrInvalidDocument;     // "segment: invalid document"
extern const base::Error ErrCorruptBuildRecord;  // "segment: corrupt build record"

}  // namespace quorvantis::segment
