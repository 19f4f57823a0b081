/*
 * Gives each sentinel its message and error class: corruption is data loss, an unsupported version
 * a failed precondition, an exceeded limit exhausted resources.
 */
#include "internal/codec/errors.h"

namespace quorvantis::codec {

const base::Error ErrCorruptValue = base::NewError("codec: corrupt value", base::ErrorClass::kDataLoss);
const base::Error ErrUnsupportedVersion =
    base::NewError("codec: unsupported version", base::ErrorClass::kFailedPrecondition);
const base::Error ErrValueExceedsLimits =
    base::NewError("codec: value exceeds limits", base::ErrorClass::kResourceExhausted);

}  // namespace quorvantis::codec
