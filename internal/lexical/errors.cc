/*
 * Defines the lexical engine's sentinels once for the whole program, so that callers can compare
 * by identity.
 */
#include "internal/lexical/errors.h"

namespace quorvantis::lexical {

const base::Error ErrInvalidQuery = base::NewError("lexical: invalid query", base::ErrorClass::kInvalidArgument);
const base::Error ErrUnsupportedQuery =
    base::NewError("lexical: unsupported query", base::ErrorClass::kInvalidArgument);
const base::Error ErrQueryLimitExceeded =
    base::NewError("lexical: query limit exceeded", base::ErrorClass::kInvalidArgument);
const base::Error ErrInvalidScoringConfiguration =
    base::NewError("lexical: invalid scoring configuration", base::ErrorClass::kInvalidArgument);
// Takes NewError's default class, where the four above name kInvalidArgument.
const base::Error ErrPreparedQueryReaderMismatch = base::NewError("lexical: prepared query reader mismatch");

}  // namespace quorvantis::lexical
