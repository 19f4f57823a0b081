// Fresh directories with unique names for build workspaces.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvantis::segment {

// Creates parent/<prefix><16 hex digits from the OS random source> with the
// given mode, retrying on a name clash; returns its path.
base::Result<std::string> makeUniqueDir(const std::string& parent, std::string_view prefix, unsigned mode);

// Creates path and its missing ancestors with the given mode.
base::Error makeDirAll(const std::string& path, unsigned mode);

}  // namespace quorvantis::segment
