// Sentinel errors of the search service, and the one mapping of every error
// that leaves Search to a gRPC status with a fixed message.
//
// Messages that wrap a sentinel begin with its text ("%w: ..."); callers
// classify by identity, never by text.
#pragma once

#include "base/error.h"

namespace quorvantis::search {

extern const base::Error ErrInvalidRequest;             // "search: invalid request"
extern const base::Error ErrUnsupportedRequest;         // "search: unsupported request"
extern const base::Error ErrIndexNotFound;              // "search: index not found"
extern const base::Error ErrGenerationNotFound;         // "search: generation not found"
extern const base::Error ErrIncompatibleConfiguration;  // "search: incompatible configuration"
extern const base::Error ErrCorruptData;                // "search: corrupt data"
extern const base::Error ErrResourceLimitExhausted;     // "search: resource limit exhausted"
extern const base::Error ErrUnavailable;                // "search: unavailable"
extern const base::Error ErrInvalidResultFrame;         // "search: invalid result frame"
extern const base::Error ErrInvalidLimits;              // "search: invalid limits"

// The status of err (a base::StatusError), or no error for none. First rule
// that holds: a status anywhere in err's tree whose code is not UNKNOWN
// passes (an OK status is success) with err's whole text; cancellation and
// deadline come next, before every sentinel, so a cancelled open that also
// blames its checkpoint is CANCELLED; then the sentinel classes; anything
// else is INTERNAL. Only a carried status's text reaches the client; every
// other cause stays on the server.
base::Error rpcError(const base::Error& err);

}  // namespace quorvantis::search
