/*
 * Creates the sentinel errors whose texts become the prefix of the messages that wrap them with
 * %w. The namespace tests compare such messages in full, so rewording the invalid-envelope text
 * here also means changing those expectations.
 */
#include "internal/publication/errors.h"

namespace quorvantis::publication {

const base::Error ErrInvalidEnvelope = base::NewError("publication: invalid envelope");
const base::Error ErrUnsupportedEnvelopeVersion = base::NewError("publication: unsupported envelope version");
const base::Error ErrCorruptAuthoritativeObject = base::NewError("publication: corrupt authoritative object");
const base::Error ErrImmutableObjectCollision = base::NewError("publication: immutable object collision");
const base::Error ErrCatalogLineageConflict = base::NewError("publication: catalog lineage conflict");
const base::Error ErrCapacityRejected = base::NewError("publication: capacity rejected");

}  // namespace quorvantis::publication
