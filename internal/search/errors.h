// Every error that leaves Search becomes a gRPC status with a fixed
// message, by the statuses this service answers with (base::StatusOf). The
// search sentinels are declared below the executors, with the wire contract
// (internal/wire/errors.h), and keep their names here.
#pragma once

#include "base/error.h"
#include "internal/wire/errors.h"

namespace quorvantis::search {

using wire::ErrCorruptData;
using wire::ErrGenerationNotFound;
using wire::ErrIncompatibleConfiguration;
using wire::ErrIndexNotFound;
using wire::ErrInvalidLimits;
using wire::ErrInvalidRequest;
using wire::ErrInvalidResultFrame;
using wire::ErrResourceLimitExhausted;
using wire::ErrUnavailable;
using wire::ErrUnsupportedRequest;

// The status of err (a base::StatusError), or no error for none. First rule
// that holds: a status anywhere in err's tree whose code is not UNKNOWN
// passes reworded (its code with this service's message for it; a status
// that is err itself passes whole; an OK status is success); cancellation
// and deadline come next, before every sentinel, so a cancelled open that
// also blames its checkpoint is CANCELLED; then the classes its sentinels
// were declared with (base::ErrorClass), in the order invalid argument, not
// found, failed precondition, data loss, resource exhausted, unavailable;
// anything else is INTERNAL. Only a status err is itself reaches the client
// with its own text; every other cause stays on the server.
base::Error rpcError(const base::Error& err);

}  // namespace quorvantis::search
