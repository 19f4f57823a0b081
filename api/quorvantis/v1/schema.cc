/*
 * Reaches each of the nine schema files through one generated type it declares. Naming that type
 * is what makes the linker keep the file's generated code.
 */
#include "api/quorvantis/v1/schema.h"

#include <array>

#include "quorvantis/v1/admin.pb.h"
#include "quorvantis/v1/catalog.pb.h"
#include "quorvantis/v1/common.pb.h"
#include "quorvantis/v1/index.pb.h"
#include "quorvantis/v1/ingest.pb.h"
#include "quorvantis/v1/internal.pb.h"
#include "quorvantis/v1/options.pb.h"
#include "quorvantis/v1/search.pb.h"
#include "quorvantis/v1/segment.pb.h"

namespace quorvantis::v1 {

std::span<const google::protobuf::FileDescriptor* const> SchemaFiles() {
  // Built once, on the first call, and kept until exit, so the returned span stays valid.
  // options.proto declares no message, hence its enum.
  static const std::array<const google::protobuf::FileDescriptor*, 9> kFiles = {
      UIVisibility_descriptor()->file(),
      DocumentID::descriptor()->file(),
      SegmentMetadata::descriptor()->file(),
      CatalogGeneration::descriptor()->file(),
      SearchRequest::descriptor()->file(),
      Index::descriptor()->file(),
      IngestRequest::descriptor()->file(),
      WorkRequest::descriptor()->file(),
      NodeStatsFrame::descriptor()->file(),
  };
  return kFiles;
}

}  // namespace quorvantis::v1
