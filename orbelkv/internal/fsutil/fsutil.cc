#include "orbelkv/internal/fsutil/fsutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orbelkv::fsutil {

base::Error SyncDir(std::string_view dir) {
  const std::string path(dir);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::NewSysError("open", path, errno);

  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  base::Error sync_err;
  if (rc != 0) sync_err = base::NewSysError("sync", path, errno);

  // The descriptor is released even when close reports an error; close is
  // never retried.
  base::Error close_err;
  if (::close(fd) != 0) close_err = base::NewSysError("close", path, errno);
  return sync_err ? sync_err : close_err;
}

namespace {

// The directory part of path, like a shell's dirname for the forms we use.
std::string ParentDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

}  // namespace

base::Error SyncDirOf(std::string_view path) { return SyncDir(ParentDir(path)); }

}  // namespace orbelkv::fsutil
