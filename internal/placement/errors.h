// Sentinel errors of placement, tested by identity. Every message begins
// "placement: ".
#pragma once

#include "base/error.h"

namespace quorvantis::placement {

extern const base::Error ErrUnimplementedPlacementForm;  // "placement: unimplemented placement form"
extern const base::Error ErrInvalidWorkerAdvertisement;  // "placement: invalid worker advertisement"
extern const base::Error ErrInvalidCacheMembership;      // "placement: invalid cache membership summary"
extern const base::Error ErrInvalidPlacementRequest;     // "placement: invalid placement request"
extern const base::Error ErrIncompatibleConfiguration;   // "placement: incompatible configuration"

}  // namespace quorvantis::placement
