// Canonical form and validation of the catalog's records: generations
// (content-addressed: generation_id is the hex of generation_digest), the
// latest pointer (no self-digest) and garbage-collection dry runs.
// Validate operations never modify their argument and report the first
// failed check.
#pragma once

#include <string>

#include "base/result.h"

namespace quorvantis::v1 {
class CatalogGeneration;
class CatalogLatest;
class GCDryRun;
}  // namespace quorvantis::v1

namespace quorvantis::publication {

class Namespace;
struct CompatibilityPolicy;

// Orders segments (by ID), each entry's fields and the retired IDs, fills
// generation_digest and generation_id, validates, and returns the canonical
// bytes. On failure the generation may be partly rewritten and must be
// discarded.
base::Result<std::string> CanonicalCatalogGeneration(v1::CatalogGeneration* generation);

base::Error ValidateCatalogGeneration(const v1::CatalogGeneration* generation);

// ValidateCatalogGeneration, then the generation's index and every entry's
// commit key against the namespace.
base::Error ValidateCatalogGenerationInNamespace(const v1::CatalogGeneration* generation, const Namespace& ns);

// ValidateCatalogGeneration, then equality of the generation's floors with
// the policy's reader, format, scorer and bound versions.
base::Error ValidateCatalogCompatibility(const v1::CatalogGeneration* generation, const CompatibilityPolicy& policy);

// Validates and returns the canonical bytes; changes nothing.
base::Result<std::string> CanonicalCatalogLatest(const v1::CatalogLatest* latest);

base::Error ValidateCatalogLatest(const v1::CatalogLatest* latest);

base::Error ValidateGCDryRun(const v1::GCDryRun* run);

}  // namespace quorvantis::publication
