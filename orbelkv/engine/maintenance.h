// The file transfers of family clones (maintenance.cc) and local
// checkpoints (checkpoint.cc).
//
// Checkpoints and clones share disk blocks with the live store through hard
// links, so a destination name that exists may itself be a link to a live
// table: writing through it would change the live store. None of these
// helpers ever opens an existing entry for writing; a destination that
// exists fails with an error naming it.
#pragma once

#include <string>

#include "base/error.h"

namespace orbelkv {

// Hard-links dst to src (EINTR retried). An existing dst is the link's
// already-exists error; any other link error (another filesystem, a link
// limit) falls back to copyFile.
base::Error linkOrCopy(const std::string& src, const std::string& dst);

// Copies src into a new file dst (mode 0644, created exclusively) and
// fsyncs it before closing; a failed copy removes what it made of dst.
base::Error copyFile(const std::string& src, const std::string& dst);

}  // namespace orbelkv
