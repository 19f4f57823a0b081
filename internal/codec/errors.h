// The three sentinel errors of the segment value codec. Every codec failure
// is one of them or wraps one ("%w: ..."); callers classify by identity.
#pragma once

#include "base/error.h"

namespace quorvantis::codec {

extern const base::Error ErrCorruptValue;        // "codec: corrupt value"
extern const base::Error ErrUnsupportedVersion;  // "codec: unsupported version"
extern const base::Error ErrValueExceedsLimits;  // "codec: value exceeds limits"

}  // namespace quorvantis::codec
