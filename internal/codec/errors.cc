#include "internal/codec/errors.h"

namespace quorvantis::codec {

const base::Error ErrCorruptValue = base::NewError("codec: corrupt value");
const base::Error ErrUnsupportedVersion = base::NewError("codec: unsupported version");
const base::Error ErrValueExceedsLimits = base::NewError("codec: value exceeds limits");

}  // namespace quorvantis::codec
