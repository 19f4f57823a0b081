// Sentinel errors of the disk cache, tested by identity.
//
// Errors identifiable as ErrInvalidManagerOptions or
// ErrSecureFilesystemUnsupported are safety errors: the access-log and
// quarantine paths never swallow them.
#pragma once

#include "base/error.h"

namespace quorvantis::cache {

extern const base::Error ErrAccessLogUnavailable;            // "cache: access log unavailable"
extern const base::Error ErrInvalidManagerOptions;           // "cache: invalid manager options"
extern const base::Error ErrInvalidOrUnauthoritativeCommit;  // "cache: invalid or unauthoritative segment commit"
extern const base::Error ErrCorruptFullSegment;              // "cache: corrupt full-segment entry"
extern const base::Error ErrEvictionDurabilityFailure;       // "cache: eviction durability failure"
// Never returned on Linux, where every operation below is available.
extern const base::Error ErrSecureFilesystemUnsupported;  // "cache: secure filesystem operations unsupported"

}  // namespace quorvantis::cache
