// The catalog's sentinel errors and the two error classes by which its scans
// decide what to skip. Callers classify with base::Is, never by text.
#pragma once

#include "base/error.h"

namespace quorvantis::catalog {

extern const base::Error ErrCatalogGenerationNotFound;          // "catalog: generation not found"
extern const base::Error ErrLatestPointerNotFound;              // "catalog: latest pointer not found"
extern const base::Error ErrNoCommittedSegments;                // "catalog: no committed segments"
extern const base::Error ErrConditionalPublicationUnsupported;  // "catalog: object store lacks conditional publication"

// A missing object: the store's ErrNotFound or the platform's not-exist error.
bool isNotFound(const base::Error& err);

// Missing, or a stored record that is malformed, of another version, corrupt
// or over its size cap. Scans treat such an object as absent; any other error
// (a failing store, a cancelled context) stops them.
bool invalidAuthoritativeObject(const base::Error& err);

}  // namespace quorvantis::catalog
