/*
 * Defines the catalog's sentinel errors and the two tests by which scans tell an absent or
 * unusable record, which they skip, from a failure that must stop them.
 */
#include "internal/catalog/errors.h"

#include "internal/publication/errors.h"
#include "orbelkv/errors.h"

namespace quorvantis::catalog {

const base::Error ErrCatalogGenerationNotFound = base::NewError("catalog: generation not found");
const base::Error ErrLatestPointerNotFound = base::NewError("catalog: latest pointer not found");
const base::Error ErrNoCommittedSegments = base::NewError("catalog: no committed segments");
const base::Error ErrConditionalPublicationUnsupported =
    base::NewError("catalog: object store lacks conditional publication");

bool isNotFound(const base::Error& err) {
  return base::Is(err, orbelkv::ErrNotFound) || base::Is(err, base::ErrNotExist);
}

bool invalidAuthoritativeObject(const base::Error& err) {
  // Widening this class makes discovery silently drop segments on the added error, so an error
  // that may come from a failing store does not belong here.
  return isNotFound(err) || base::Is(err, publication::ErrInvalidEnvelope) ||
         base::Is(err, publication::ErrUnsupportedEnvelopeVersion) ||
         base::Is(err, publication::ErrCorruptAuthoritativeObject) ||
         base::Is(err, publication::ErrCapacityRejected);
}

}  // namespace quorvantis::catalog
