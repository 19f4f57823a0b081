// Sentinel errors of the segment package. Messages that wrap one begin with
// its text ("%w: ..."); callers classify by identity.
#pragma once

#include "base/error.h"

namespace quorvantis::segment {

extern const base::Error ErrInvalidSchema;       // "segment: invalid schema"
extern const base::Error ErrInvalidDocument;     // "segment: invalid document"
extern const base::Error ErrCorruptBuildRecord;  // "segment: corrupt build record"

// An identity that does not bind, or no longer matches, a published commit.
extern const base::Error ErrInvalidAuthoritativeIdentity;  // "segment: invalid authoritative identity"

// Opening published segments.
extern const base::Error ErrInvalidStorageMode;               // "segment: invalid storage mode"
extern const base::Error ErrStorageModeMismatch;              // "segment: storage mode mismatch"
extern const base::Error ErrLocalPathInUse;                   // "segment: local path is already in use"
extern const base::Error ErrObjectStoreLacksRange;            // "segment: object store lacks remote range capabilities"
extern const base::Error ErrInvalidCheckpoint;                // "segment: invalid checkpoint"
extern const base::Error ErrInvalidPersistentBlockNamespace;  // "segment: invalid persistent block cache namespace"

}  // namespace quorvantis::segment
