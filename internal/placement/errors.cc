/*
 * Defines the sentinel errors that placement code wraps with %w, so that base::Is still finds the
 * cause by identity while each message opens with the sentinel's own text.
 */
#include "internal/placement/errors.h"

namespace quorvantis::placement {

const base::Error ErrUnimplementedPlacementForm = base::NewError("placement: unimplemented placement form");
const base::Error ErrInvalidWorkerAdvertisement = base::NewError("placement: invalid worker advertisement");
const base::Error ErrInvalidCacheMembership = base::NewError("placement: invalid cache membership summary");
const base::Error ErrInvalidPlacementRequest = base::NewError("placement: invalid placement request");
const base::Error ErrIncompatibleConfiguration = base::NewError("placement: incompatible configuration");

}  // namespace quorvantis::placement
