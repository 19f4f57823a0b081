/*
 * Both entry points run the same sequence: refuse an ended context or a missing path, open the
 * store read-only, check it, then hand store and metadata to newReader. They differ in locking and
 * in how much they check. Until a reader exists the store is this code's to close, so a failed
 * check and a failed newReader both close it.
 */
#include "internal/segment/read/open_local.h"

#include "base/format.h"
#include "internal/segment/validate.h"
#include "orbelkv/db.h"

namespace quorvantis::segment {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  // For " ab " first is 1 and the last match 2, giving length 2.
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

base::Result<std::unique_ptr<Reader>> OpenLocalSegment(const base::Context& ctx, const std::string& path) {
  RETURN_IF_ERROR(ctx.Err());
  // Trimming serves this check alone; the path is opened exactly as given.
  if (trimSpace(path).empty()) return base::Err(base::NewError("segment: local segment path is required"));
  auto db = orbelkv::Open(storage::ReadOnlySegmentOptions(path));
  if (!db) return base::Err(base::Errorf("segment: open local segment: %w", db.error()));
  auto metadata = validateSegment(ctx, **db);
  if (!metadata) {
    (void)(*db)->Close();
    return base::Err(metadata.error());
  }
  auto reader = newReader(*db, std::string(kHydrateFull), std::move(*metadata));
  if (!reader) (void)(*db)->Close();
  return reader;
}

base::Result<std::unique_ptr<Reader>> OpenLocalImmutableSegment(const base::Context& ctx, const std::string& path) {
  RETURN_IF_ERROR(ctx.Err());
  if (path.empty()) return base::Err(base::NewError("segment: immutable local path is required"));
  ASSIGN_OR_RETURN(auto db, orbelkv::OpenReadOnlyNoLock(storage::ReadOnlySegmentOptions(path)));
  auto loaded = loadSegmentMetadata(ctx, *db);
  if (!loaded) {
    (void)db->Close();
    return base::Err(loaded.error());
  }
  auto reader = newReader(db, std::string(kHydrateFull), std::move(loaded->Metadata));
  if (!reader) (void)db->Close();
  return reader;
}

}  // namespace quorvantis::segment
