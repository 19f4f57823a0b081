// Sentinel errors of a search, from the executors up to the service; they
// need only base, so every role's package can name them. The service maps
// each to its fixed gRPC status (search::rpcError).
//
// Messages that wrap a sentinel begin with its text ("%w: ..."); callers
// classify by identity, never by text.
#pragma once

#include "base/error.h"

namespace quorvantis::wire {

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

}  // namespace quorvantis::wire
