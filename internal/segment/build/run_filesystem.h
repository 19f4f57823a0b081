// The file operations of the run store, as an interface so that tests can
// inject failures of write, rename and sync.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "internal/segment/build/run_format.h"

namespace quorvantis::segment {

// A file being written.
class runFileHandle : public base::Writer {
 public:
  virtual base::Error Close() = 0;
  virtual std::string Name() const = 0;
  virtual base::Error Sync() = 0;
};

// What Lstat tells of an entry, without following a symbolic link.
struct runFileInfo {
  bool regular = false;
  int64_t size = 0;
};

class runFilesystem {
 public:
  virtual ~runFilesystem();
  // A new file, created exclusively; it must not exist yet.
  virtual base::Result<std::unique_ptr<runFileHandle>> Create(const std::string& path) = 0;
  virtual base::Result<runFileInfo> Lstat(const std::string& path) = 0;
  virtual base::Error MkdirAll(const std::string& path) = 0;
  // The file opened for reading; a symbolic link in its last element is refused.
  virtual base::Result<std::unique_ptr<runSource>> Open(const std::string& path) = 0;
  // Entry names sorted by name.
  virtual base::Result<std::vector<std::string>> ReadDir(const std::string& path) = 0;
  virtual base::Error Remove(const std::string& path) = 0;
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  virtual base::Error SyncDir(const std::string& path) = 0;
};

// The operating system's files: creation exclusive with mode 0600,
// directories 0700, opens relative to the parent directory with O_NOFOLLOW.
runFilesystem& osRunFilesystem();

}  // namespace quorvantis::segment
