// The small durable file routines the part operations share: a file copy
// that reaches the disk before it returns, its create-only form, the fsync
// of a directory and the upload of a local file. Created files get mode
// 0644.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orbelkv {

class ObjectStore;

// Copies src into dst opened with flags (O_WRONLY | O_CREAT | O_TRUNC for a
// copy that replaces, O_WRONLY | O_CREAT | O_EXCL for copyFileDurableExcl)
// and fsyncs dst. *created tells whether dst was opened, so that a caller
// can remove a partial copy; the first failure is returned.
base::Error copyFileFlags(const std::string& src, const std::string& dst, int flags, bool* created);

// copyFileFlags creating dst only if absent: an existing dst fails with the
// platform's already-exists error and stays untouched; a copy that fails
// after creating dst removes it.
base::Error copyFileDurableExcl(const std::string& src, const std::string& dst);

// Opens the directory, fsyncs it and closes it; the first failure.
base::Error syncDir(const std::string& dir);

// Puts the local file at path under key with one Put of its size (as
// uploadFile does).
base::Error putObject(const base::Context& ctx, ObjectStore& store, std::string_view key, const std::string& path);

}  // namespace orbelkv
