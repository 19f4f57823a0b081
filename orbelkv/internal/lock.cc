#include "orbelkv/internal/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include "base/path.h"
#include "orbelkv/errors.h"

namespace orbelkv {

namespace {

int flockRetry(int fd, int op) {
  for (;;) {
    if (::flock(fd, op) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

base::Result<base::File> acquireDirLock(const std::string& dir, bool shared) {
  const std::string path = base::path::Join(dir, kLockFileName);
  // A shared holder only reads the directory and creates nothing in it.
  base::Result<base::File> opened = shared ? base::File::Open(path, O_RDONLY | O_CLOEXEC)
                                           : base::File::Open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (!opened && shared && base::Is(opened.error(), base::ErrNotExist)) return base::File();
  ASSIGN_OR_RETURN(base::File f, std::move(opened));
  const int e = flockRetry(f.fd(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
  if (e == 0) return f;
  (void)f.Close();
  if (e == EWOULDBLOCK) return base::Err(ErrDirLocked);
  return base::Err(base::NewSysError("flock", path, e));
}

base::Error upgradeDirLock(base::File& f, bool* lost) {
  *lost = false;
  const int e = flockRetry(f.fd(), LOCK_EX | LOCK_NB);
  if (e == 0) return {};
  // A refused conversion may already have dropped the shared lock: take it
  // back so that the database keeps excluding writers.
  if (flockRetry(f.fd(), LOCK_SH | LOCK_NB) != 0) *lost = true;
  if (e == EWOULDBLOCK) return ErrDirLocked;
  return base::NewSysError("flock", f.path(), e);
}

void releaseDirLock(base::File& f) {
  if (!f.valid()) return;
  (void)flockRetry(f.fd(), LOCK_UN);
  (void)f.Close();
}

}  // namespace orbelkv
