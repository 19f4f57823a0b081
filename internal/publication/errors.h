// The error classes of stored records. Every error of this package wraps one
// of these sentinels (except an encoding failure, which is returned as the
// encoder reports it); callers classify with base::Is, never by text.
#pragma once

#include "base/error.h"

namespace quorvantis::publication {

// Every malformed record or key.
extern const base::Error ErrInvalidEnvelope;  // "publication: invalid envelope"
// A version other than 1; a compatibility-policy mismatch.
extern const base::Error ErrUnsupportedEnvelopeVersion;  // "publication: unsupported envelope version"
// A self-digest that does not match its record.
extern const base::Error ErrCorruptAuthoritativeObject;  // "publication: corrupt authoritative object"
// Raised by writers when an immutable key already holds other bytes.
extern const base::Error ErrImmutableObjectCollision;  // "publication: immutable object collision"
// Raised by catalog publishing.
extern const base::Error ErrCatalogLineageConflict;  // "publication: catalog lineage conflict"
// Raised by size and budget refusals of other packages.
extern const base::Error ErrCapacityRejected;  // "publication: capacity rejected"

}  // namespace quorvantis::publication
