// Sentinel errors of the lexical engine. Messages that wrap one begin with
// its text ("%w: ..."); callers classify by identity, never by text.
#pragma once

#include "base/error.h"

namespace quorvantis::lexical {

extern const base::Error ErrInvalidQuery;                 // "lexical: invalid query"
extern const base::Error ErrUnsupportedQuery;             // "lexical: unsupported query"
extern const base::Error ErrQueryLimitExceeded;           // "lexical: query limit exceeded"
extern const base::Error ErrInvalidScoringConfiguration;  // "lexical: invalid scoring configuration"
extern const base::Error ErrPreparedQueryReaderMismatch;  // "lexical: prepared query reader mismatch"

}  // namespace quorvantis::lexical
