/*
 * Creates the one object behind each search sentinel. Since callers match by identity, wrapping
 * code has to name these objects; a second error built from the same text would not count as the
 * same sentinel.
 */
#include "internal/wire/errors.h"

namespace quorvantis::wire {

const base::Error ErrInvalidRequest = base::NewError("search: invalid request", base::ErrorClass::kInvalidArgument);
const base::Error ErrUnsupportedRequest =
    base::NewError("search: unsupported request", base::ErrorClass::kInvalidArgument);
const base::Error ErrIndexNotFound = base::NewError("search: index not found", base::ErrorClass::kNotFound);
const base::Error ErrGenerationNotFound = base::NewError("search: generation not found", base::ErrorClass::kNotFound);
const base::Error ErrIncompatibleConfiguration =
    base::NewError("search: incompatible configuration", base::ErrorClass::kFailedPrecondition);
const base::Error ErrCorruptData = base::NewError("search: corrupt data", base::ErrorClass::kDataLoss);
const base::Error ErrResourceLimitExhausted =
    base::NewError("search: resource limit exhausted", base::ErrorClass::kResourceExhausted);
const base::Error ErrUnavailable = base::NewError("search: unavailable", base::ErrorClass::kUnavailable);
// Made without an error class, unlike the others. Its text is the prefix of the frame refusals
// that frames_test.cc compares word for word, so rewording it changes those messages too.
const base::Error ErrInvalidResultFrame = base::NewError("search: invalid result frame");
const base::Error ErrInvalidLimits = base::NewError("search: invalid limits", base::ErrorClass::kInvalidArgument);

}  // namespace quorvantis::wire
