// Generation resolution: the only reader of catalog generations and of the
// latest pointer. Nothing is taken on faith: every call re-reads the pointer
// consistently, decodes and validates the generation, demands canonical
// encodings, and checks every listed segment against its stored commit and
// metadata.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/catalog/readers.h"
#include "internal/publication/namespace.h"
#include "orbelkv/objstore/object_store.h"
#include "quorvantis/v1/catalog.pb.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::catalog {

// Largest generation record (inclusive).
inline constexpr int64_t kMaxGenerationBytes = 4194304;

struct Resolution {
  v1::CatalogGeneration Generation;
  // The pointer the generation was reached from; absent when resolved by ID.
  std::optional<v1::CatalogLatest> Latest;
  // The pointer's object version, for a later compare-and-swap; empty when
  // resolved by ID.
  std::string Version;
};

// Resolves generationID in ns, or the latest generation when it is empty.
// Without a pointer: ErrLatestPointerNotFound joined with the store's error.
// A pointer that moved while it was read fails with ErrPreconditionFailed;
// the caller decides whether to retry.
base::Result<Resolution> Resolve(const base::Context& ctx, orbelkv::ObjectStore* store,
                                 std::string_view generationID, const publication::Namespace& ns);

// A generation validated in full, its segments' commits included.
base::Result<v1::CatalogGeneration> loadGeneration(const base::Context& ctx, orbelkv::ObjectStore* store,
                                                   std::string_view generationID,
                                                   const publication::Namespace& ns);

// A generation validated as a record, without reading its segments.
base::Result<v1::CatalogGeneration> loadGenerationEnvelope(const base::Context& ctx, orbelkv::ObjectStore* store,
                                                           std::string_view generationID,
                                                           const publication::Namespace& ns);

// Decodes and checks one generation record; an empty expectedID skips the
// identity check.
base::Result<v1::CatalogGeneration> decodeGenerationEnvelope(std::string_view bytes,
                                                             const publication::Namespace& ns,
                                                             std::string_view expectedID);

base::Result<v1::CatalogLatest> decodeLatest(std::string_view bytes, const publication::Namespace& ns);

// The generation's compatibility floors, then every entry against its commit.
// With commits, the commits checked are appended there in entry order. With
// readers, the entries' reads are made at once; the error is still the
// first entry's in order that fails (later entries were then read for
// nothing).
base::Error validateGenerationCommits(const base::Context& ctx, orbelkv::ObjectStore* store,
                                      const v1::CatalogGeneration& generation, const publication::Namespace& ns,
                                      std::vector<v1::SegmentCommit>* commits = nullptr,
                                      readerPool* readers = nullptr);

// Resolve's body; with commits, the commits of the generation's entries
// that passed are put there in entry order; with readers, the segments are
// checked at once (validateGenerationCommits).
base::Result<Resolution> resolve(const base::Context& ctx, orbelkv::ObjectStore* store,
                                 std::string_view generationID, const publication::Namespace& ns,
                                 std::vector<v1::SegmentCommit>* commits, readerPool* readers = nullptr);

}  // namespace quorvantis::catalog
