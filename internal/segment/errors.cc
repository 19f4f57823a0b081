/*
 * Defines the sentinel errors that the package's messages wrap with "%w", so that base::Is finds
 * them in a chain; those given no class here take what base::NewError assigns.
 */
#include "internal/segment/errors.h"

namespace quorvantis::segment {

const base::Error ErrInvalidSchema = base::NewError("segment: invalid schema", base::ErrorClass::kFailedPrecondition);
const base::Error ErrInvalidDocument = base::NewError("segment: invalid document");
const base::Error ErrCorruptBuildRecord = base::NewError("segment: corrupt build record");

// identity.cc appends its reason to this text, as in "segment: invalid authoritative identity:
// checkpoint prefix mismatch", and the tests compare the result word for word.
const base::Error ErrInvalidAuthoritativeIdentity = base::NewError("segment: invalid authoritative identity");

const base::Error ErrInvalidStorageMode =
    base::NewError("segment: invalid storage mode", base::ErrorClass::kInvalidArgument);
const base::Error ErrStorageModeMismatch =
    base::NewError("segment: storage mode mismatch", base::ErrorClass::kInvalidArgument);
const base::Error ErrLocalPathInUse = base::NewError("segment: local path is already in use");
const base::Error ErrObjectStoreLacksRange =
    base::NewError("segment: object store lacks remote range capabilities");
// The only sentinel here classed as data loss; ErrCorruptBuildRecord carries no explicit class.
const base::Error ErrInvalidCheckpoint = base::NewError("segment: invalid checkpoint", base::ErrorClass::kDataLoss);
const base::Error ErrInvalidPersistentBlockNamespace =
    base::NewError("segment: invalid persistent block cache namespace");

}  // namespace quorvantis::segment
