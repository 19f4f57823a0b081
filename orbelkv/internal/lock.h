// The directory lock: an advisory whole-file lock on the empty file "LOCK"
// in the database directory. Read-only openers share it; a writer holds it
// exclusively, so one writer excludes everyone and anyone excludes a writer.
// The lock belongs to the open file, so two opens in one process exclude each
// other exactly as two processes do. The LOCK file is never deleted.
#pragma once

#include <string>

#include "base/file.h"
#include "base/result.h"

namespace orbelkv {

// The lock file's name in the directory.
inline constexpr const char* kLockFileName = "LOCK";

// Opens (creating with mode 0644) and locks dir's LOCK without waiting.
// Held elsewhere in a conflicting mode: ErrDirLocked itself; other open or
// lock errors are returned unchanged. A shared lock creates nothing: without
// a LOCK file (no writer ever opened the directory here) it is an invalid
// file, and no lock is held.
base::Result<base::File> acquireDirLock(const std::string& dir, bool shared);

// Changes a held lock to exclusive without waiting. On ErrDirLocked the
// shared lock is taken back; *lost is set when even that failed (the file
// then holds no lock at all).
base::Error upgradeDirLock(base::File& f, bool* lost);

// Unlocks and closes; an invalid file does nothing.
void releaseDirLock(base::File& f);

}  // namespace orbelkv
