/*
 * Defines the disk cache's sentinel errors, each made once, so that identity tests such as
 * base::Is can find them; wrapping one with %w adds detail to the message and keeps that identity.
 */
#include "internal/cache/errors.h"

namespace quorvantis::cache {

const base::Error ErrAccessLogUnavailable = base::NewError("cache: access log unavailable");
const base::Error ErrInvalidManagerOptions = base::NewError("cache: invalid manager options");
const base::Error ErrInvalidOrUnauthoritativeCommit =
    base::NewError("cache: invalid or unauthoritative segment commit");
const base::Error ErrCorruptFullSegment = base::NewError("cache: corrupt full-segment entry");
const base::Error ErrEvictionDurabilityFailure = base::NewError("cache: eviction durability failure");
const base::Error ErrSecureFilesystemUnsupported = base::NewError("cache: secure filesystem operations unsupported");

}  // namespace quorvantis::cache
