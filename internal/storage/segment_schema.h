// The column families of a segment store: nine families created together,
// in a fixed order, with the store's default options (bytewise keys). Five
// are reserved for later formats and stay empty.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "orbelkv/db.h"
#include "orbelkv/options.h"

namespace orbelkv {
class ColumnFamily;
}  // namespace orbelkv

namespace quorvantis::storage {

inline constexpr std::string_view kMetaFamily = "meta";
inline constexpr std::string_view kTermsFamily = "terms";
inline constexpr std::string_view kPostingsFamily = "postings";
inline constexpr std::string_view kPositionsFamily = "positions";
inline constexpr std::string_view kImpactFamily = "impact";
inline constexpr std::string_view kFiltersFamily = "filters";
inline constexpr std::string_view kDocValuesFamily = "docvalues";
inline constexpr std::string_view kVectorsFamily = "vectors";
inline constexpr std::string_view kStoredFamily = "stored";

// The family names in creation order.
inline constexpr std::array<std::string_view, 9> kSegmentFamilies = {
    kMetaFamily,    kTermsFamily,     kPostingsFamily, kPositionsFamily, kImpactFamily,
    kFiltersFamily, kDocValuesFamily, kVectorsFamily,  kStoredFamily};

// Values of at least this many bytes in "stored" go to blob files.
inline constexpr int64_t kStoredKlogValueThreshold = 64;

// Handles to the nine families, in creation order. A handle is null when
// the store lacks that family.
struct ColumnFamilies {
  std::shared_ptr<orbelkv::ColumnFamily> Meta;
  std::shared_ptr<orbelkv::ColumnFamily> Terms;
  std::shared_ptr<orbelkv::ColumnFamily> Postings;
  std::shared_ptr<orbelkv::ColumnFamily> Positions;
  std::shared_ptr<orbelkv::ColumnFamily> Impact;
  std::shared_ptr<orbelkv::ColumnFamily> Filters;
  std::shared_ptr<orbelkv::ColumnFamily> DocValues;
  std::shared_ptr<orbelkv::ColumnFamily> Vectors;
  std::shared_ptr<orbelkv::ColumnFamily> Stored;

  // The handles in creation order.
  std::array<std::shared_ptr<orbelkv::ColumnFamily>*, 9> All() {
    return {&Meta, &Terms, &Postings, &Positions, &Impact, &Filters, &DocValues, &Vectors, &Stored};
  }
};

// Creates the nine families with one call of the store's
// CreateColumnFamilies; the store's error is returned unchanged.
base::Result<ColumnFamilies> CreateSegmentSchema(orbelkv::DB& db);

// Looks each family up by name; a missing one yields a null handle.
ColumnFamilies ColumnFamiliesFromDB(const orbelkv::DB& db);

// Options that open the segment directory at path read-only, with the
// in-memory block cache set by SetSegmentBlockCacheBytes, every other field
// left to the store's defaults.
orbelkv::Options ReadOnlySegmentOptions(std::string path);

// The bytes of decoded table blocks each segment store opened from now on
// keeps in memory (the serving commands set it from their flags before they
// open anything). 0: none. Until set, the store's default (64 MiB).
void SetSegmentBlockCacheBytes(int64_t bytes);

}  // namespace quorvantis::storage
