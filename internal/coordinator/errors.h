// The coordinator's error classes. The work-unit errors of the run cursors
// are the merge package's own values, named here too so that callers of a
// coordinator can test a failed execution without knowing where it failed.
#pragma once

#include "base/error.h"
#include "internal/merge/run_cursor.h"

namespace quorvantis::coordinator {

extern const base::Error ErrIncompatibleConfiguration;  // "coordinator: incompatible configuration"
extern const base::Error ErrInvalidSearchRequest;       // "coordinator: invalid search request"
extern const base::Error ErrUnusableCatalogGeneration;  // "coordinator: unusable catalog generation"

using merge::ErrWorkStreamViolated;
using merge::ErrWorkUnitLost;
using merge::ErrWorkUnitRetriesExhausted;

}  // namespace quorvantis::coordinator
