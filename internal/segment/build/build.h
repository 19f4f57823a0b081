// Build: one schema and one stream of documents become one immutable,
// validated segment directory. The writable store lives in a partial
// directory beside the output; the output comes into being by one rename of
// the closed, validated directory, so nobody ever sees a half-built segment
// under the output name. Every failure removes what the build created
// (unless RetainSpillOnError keeps the workspace for inspection).
//
// The workspace and the partial directory are locked while their build
// runs; a build first removes the ones whose lock is free, which builds that
// were killed left behind. Builds may share a build directory; a workspace
// kept by RetainSpillOnError goes with the next build there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/codec/segment_metadata.h"
#include "internal/segment/build/build_options.h"
#include "internal/segment/document.h"
#include "internal/segment/schema.h"
#include "internal/storage/segment_schema.h"

namespace orbelkv {
class ColumnFamily;
class DB;
}  // namespace orbelkv

namespace quorvantis::segment {

struct BuildResult {
  // The finished segment opened read-only at OutputPath; the caller closes
  // it. Set only on success, like Families and Metadata.
  std::unique_ptr<orbelkv::DB> DB;
  storage::ColumnFamilies Families;
  codec::SegmentMetadata Metadata;  // as read back by validation
  BuildStats Stats;                 // meaningful on failure too
};

// Builds the segment; the error, or none. A null source is an error.
base::Error Build(const base::Context& ctx, DocumentSource* source, Schema schema, BuilderOptions options,
                  BuildResult* result);

// Starts an ingestion of family, writes the one record and finishes it.
base::Error ingestOne(orbelkv::DB& db, orbelkv::ColumnFamily* family, std::string_view key, std::string_view value);

// The bytes of the regular files under path.
base::Result<int64_t> directoryBytes(const std::string& path);

// Tests only: called at named points of a build ("analysed", "validated",
// "renamed");
// an error it returns fails the build there.
extern std::function<base::Error(std::string_view point)> buildFaultForTest;

}  // namespace quorvantis::segment
