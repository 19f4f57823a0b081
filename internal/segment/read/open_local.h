// Opening segments that lie on this machine's disk.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "internal/segment/read/reader.h"

namespace quorvantis::segment {

// Opens a segment directory built here, read-only and under its directory
// lock, and runs the full validation on it. The reader is in mode
// "HYDRATE_FULL" with the zero identity.
base::Result<std::unique_ptr<Reader>> OpenLocalSegment(const base::Context& ctx, const std::string& path);

// Opens a hydrated directory that no process writes any more, without its
// directory lock, so that several readers may open it at once. Checks the
// metadata only (no walk of terms, postings or doc values). The reader is
// in mode "HYDRATE_FULL" with the zero identity.
base::Result<std::unique_ptr<Reader>> OpenLocalImmutableSegment(const base::Context& ctx, const std::string& path);

}  // namespace quorvantis::segment
