// One process per cache directory.
//
// Two processes on one cache root would hydrate, evict and recover each
// other's entries: each takes the other's half-written directories for
// damage and reports corrupt data that is not. A serving process therefore
// holds an exclusive lock on the file "LOCK" in the root for as long as it
// runs; a second process on the same root is refused at start. The lock is
// flock(2)'s, so it belongs to the open file and ends with the process
// however it ends (nothing stale is left to clean up), and two holders in
// one process exclude each other as two processes do.
#pragma once

#include <string>

#include "base/file.h"
#include "base/result.h"

namespace quorvantis::cache {

// "cache: directory in use": another holder has the directory's lock.
extern const base::Error ErrDirectoryInUse;

inline constexpr char kDirLockName[] = "LOCK";

class DirLock {
 public:
  // Creates the directory (mode 0700, parents too) when missing, without
  // following links, and takes its lock, writing this process's ID into the
  // lock file for whoever is refused next. A held lock fails with
  // "cache directory %q is in use by process %d" (or "... by another
  // process" when the holder's ID cannot be read), an error that is
  // ErrDirectoryInUse without repeating its text.
  static base::Result<DirLock> Acquire(const std::string& dir);

  DirLock(DirLock&&) = default;
  DirLock& operator=(DirLock&&) = default;

  // The directory as given, made absolute and clean.
  const std::string& path() const { return path_; }

 private:
  DirLock(std::string path, base::File file) : path_(std::move(path)), file_(std::move(file)) {}

  std::string path_;
  base::File file_;  // holds the lock while open
};

}  // namespace quorvantis::cache
