#include "internal/cache/dir_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>

#include "base/format.h"
#include "base/path.h"
#include "internal/cache/nofollow.h"

namespace quorvantis::cache {

const base::Error ErrDirectoryInUse = base::NewError("cache: directory in use");

namespace {

// The process ID a holder wrote into the lock file, or 0 when there is none
// yet (it may not have written it) or the text is not one.
int64_t holderPID(const base::File& f) {
  char buf[32];
  auto n = f.ReadAt(std::span<char>(buf, sizeof buf), 0);
  if (!n || *n == 0) return 0;
  std::string_view text(buf, *n);
  if (text.back() == '\n') text.remove_suffix(1);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return 0;
  return pid;
}

}  // namespace

base::Result<DirLock> DirLock::Acquire(const std::string& dir) {
  std::string abs = dir;
  if (abs.empty() || abs[0] != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return base::Err(base::NewSysError("getwd", "", errno));
    abs = base::path::Join(buf, abs);
  }
  abs = base::path::Clean(abs);
  ASSIGN_OR_RETURN(base::File root, openAbsoluteDirectoryNoFollow(abs, true, 0700));
  ASSIGN_OR_RETURN(base::File f, base::File::OpenAt(root, kDirLockName, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  int rc;
  do {
    rc = ::flock(f.fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return base::Err(base::NewSysError("flock", f.path(), errno));
    const int64_t pid = holderPID(f);
    std::string text = pid != 0 ? base::Sprintf("cache directory %q is in use by process %d", abs, pid)
                                : base::Sprintf("cache directory %q is in use by another process", abs);
    return base::Err(base::Wrapped(std::move(text), {ErrDirectoryInUse}));
  }
  // Only a message reads the ID, so a failure to write it costs nothing else.
  if (!f.Truncate(0)) (void)f.WriteAt(base::Sprintf("%d\n", static_cast<int64_t>(::getpid())), 0);
  return DirLock(std::move(abs), std::move(f));
}

}  // namespace quorvantis::cache
