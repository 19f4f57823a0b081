// Directory fsync: makes the name of a file just created in a directory, or
// just renamed into it, durable.
#pragma once

#include <string_view>

#include "base/error.h"

namespace orbelkv::fsutil {

// Opens the directory read-only, fsyncs it and closes it. Gives the open's
// error, else the fsync's, else the close's; errors are base::SysError, so
// base::Is(err, base::ErrNotExist) holds for a missing directory.
base::Error SyncDir(std::string_view dir);

// SyncDir of the directory that holds path ("." for a bare file name).
base::Error SyncDirOf(std::string_view path);

}  // namespace orbelkv::fsutil
