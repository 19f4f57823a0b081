/*
 * Defines the error values that stand for the failure classes of this namespace, each with a fixed
 * text that starts with "search: " rather than the namespace's name. A const at namespace scope is
 * private to its file unless declared extern first, so a new one needs that declaration in the
 * header.
 */
#include "internal/execution/errors.h"

namespace quorvantis::execution {

const base::Error ErrInvalidRequest = base::NewError("search: invalid request");
const base::Error ErrUnsupportedRequest = base::NewError("search: unsupported request");
const base::Error ErrIndexNotFound = base::NewError("search: index not found");
const base::Error ErrGenerationNotFound = base::NewError("search: generation not found");
const base::Error ErrIncompatibleConfiguration = base::NewError("search: incompatible configuration");
const base::Error ErrCorruptData = base::NewError("search: corrupt data");
const base::Error ErrResourceLimitExhausted = base::NewError("search: resource limit exhausted");
const base::Error ErrUnavailable = base::NewError("search: unavailable");
const base::Error ErrInvalidResultFrame = base::NewError("search: invalid result frame");
const base::Error ErrInvalidLimits = base::NewError("search: invalid limits");

}  // namespace quorvantis::execution
