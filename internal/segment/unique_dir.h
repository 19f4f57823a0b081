// Fresh directories with unique names for build workspaces, and the locks
// that tell a live process's directories from a killed one's.
#pragma once

#include <string>
#include <string_view>

#include "base/file.h"
#include "base/result.h"

namespace quorvantis::segment {

// Creates parent/<prefix><16 hex digits from the OS random source> with the
// given mode, retrying on a name clash; returns its path.
base::Result<std::string> makeUniqueDir(const std::string& parent, std::string_view prefix, unsigned mode);

// A working directory of one process (a build's workspace or partial
// output, a publish's temporary directory), locked for as long as this object
// lives: an flock on the directory itself, which the system drops when the
// process ends however it ends. The lock is on the directory, not on a file
// inside it, so it adds nothing to what the directory holds (a partial
// output becomes the segment) and it follows the directory through a rename.
class lockedDir {
 public:
  lockedDir() = default;

  // Creates parent/<prefix><16 hex digits> with mode (exactly, whatever the
  // umask) and locks it. The creation holds a shared lock on parent, so a
  // concurrent removeAbandonedDirs never sees the new directory unlocked. A
  // parent removed meanwhile is made again (mode 0755).
  static base::Result<lockedDir> create(const std::string& parent, std::string_view prefix, unsigned mode);

  const std::string& path() const { return path_; }
  // Drops the lock; the directory stays.
  void release() { (void)lock_.Close(); }

 private:
  std::string path_;
  base::File lock_;
};

// Removes every directory parent/<prefix>* of this user whose lock no
// process holds (left by a process that was killed), and never one whose
// lock is held. A missing parent has nothing to remove. It is housekeeping:
// the caller may ignore its error, which names what could not be removed.
base::Error removeAbandonedDirs(const std::string& parent, std::string_view prefix);

}  // namespace quorvantis::segment
