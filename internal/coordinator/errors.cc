/*
 * Defines the coordinator's sentinel errors, each with its error class; code such as the executor
 * wraps them with %w, so these texts lead the longer messages.
 */
#include "internal/coordinator/errors.h"

namespace quorvantis::coordinator {

const base::Error ErrIncompatibleConfiguration =
    base::NewError("coordinator: incompatible configuration", base::ErrorClass::kFailedPrecondition);
const base::Error ErrInvalidSearchRequest =
    base::NewError("coordinator: invalid search request", base::ErrorClass::kInvalidArgument);
const base::Error ErrUnusableCatalogGeneration =
    base::NewError("coordinator: unusable catalog generation", base::ErrorClass::kFailedPrecondition);

}  // namespace quorvantis::coordinator
