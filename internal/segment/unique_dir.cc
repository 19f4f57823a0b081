#include "internal/segment/unique_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/random.h"

namespace quorvantis::segment {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

int flockRetry(int fd, int op) {
  for (;;) {
    if (::flock(fd, op) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

base::Result<std::string> randomName(std::string_view prefix) {
  std::array<uint8_t, 8> nonce;
  RETURN_IF_ERROR(base::RandomBytes(nonce));
  return std::string(prefix) + base::HexEncode(std::span<const uint8_t>(nonce));
}

}  // namespace

base::Result<std::string> makeUniqueDir(const std::string& parent, std::string_view prefix, unsigned mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<uint8_t, 8> nonce;
    RETURN_IF_ERROR(base::RandomBytes(nonce));
    const std::string path =
        base::path::Join(parent, std::string(prefix) + base::HexEncode(std::span<const uint8_t>(nonce)));
    base::Error err = base::MakeDir(path, static_cast<mode_t>(mode));
    if (!err) {
      // The mode is exact whatever the umask says.
      if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        const int e = errno;
        (void)base::RemoveAll(path);
        return base::Err(base::NewSysError("chmod", path, e));
      }
      return path;
    }
    if (!base::Is(err, base::ErrExist)) return base::Err(err);
  }
  return base::Err(base::NewSysError("mkdir", base::path::Join(parent, std::string(prefix) + "*"), EEXIST));
}

base::Result<lockedDir> lockedDir::create(const std::string& parent, std::string_view prefix, unsigned mode) {
  constexpr int kParentAttempts = 8;
  for (int attempt = 0;; ++attempt) {
    auto dir = base::File::Open(parent, kDirFlags);
    if (!dir) {
      // Removed by a process that found it empty: make it again.
      if (!base::Is(dir.error(), base::ErrNotExist) || attempt + 1 >= kParentAttempts) return base::Err(dir.error());
      RETURN_IF_ERROR(base::MkdirAll(parent, 0755));
      continue;
    }
    if (int e = flockRetry(dir->fd(), LOCK_SH); e != 0) return base::Err(base::NewSysError("flock", parent, e));
    std::string name;
    int made = -1;
    for (int tries = 0; tries < 100; ++tries) {
      ASSIGN_OR_RETURN(name, randomName(prefix));
      made = ::mkdirat(dir->fd(), name.c_str(), static_cast<mode_t>(mode));
      if (made == 0 || errno != EEXIST) break;
    }
    if (made != 0) {
      const int e = errno;
      if (e == ENOENT && attempt + 1 < kParentAttempts) continue;  // parent removed after it was opened
      return base::Err(base::NewSysError("mkdir", base::path::Join(parent, name), e));
    }
    lockedDir out;
    out.path_ = base::path::Join(parent, name);
    auto undo = [&](base::Error err) {
      (void)out.lock_.Close();
      (void)::unlinkat(dir->fd(), name.c_str(), AT_REMOVEDIR);
      return base::Err(std::move(err));
    };
    auto opened = base::File::OpenAt(*dir, name, kDirFlags | O_NOFOLLOW);
    if (!opened) return undo(opened.error());
    out.lock_ = std::move(*opened);
    // The mode is exact whatever the umask says.
    if (::fchmod(out.lock_.fd(), static_cast<mode_t>(mode)) != 0) {
      return undo(base::NewSysError("chmod", out.path_, errno));
    }
    if (int e = flockRetry(out.lock_.fd(), LOCK_EX | LOCK_NB); e != 0) {
      return undo(base::NewSysError("flock", out.path_, e));
    }
    return out;  // the parent's shared lock goes with its descriptor
  }
}

base::Error removeAbandonedDirs(const std::string& parent, std::string_view prefix) {
  auto dir = base::File::Open(parent, kDirFlags);
  if (!dir) return base::Is(dir.error(), base::ErrNotExist) ? base::Error() : dir.error();
  // Exclusive on the parent: no directory is between its creation and its
  // lock while the candidates are tried.
  if (int e = flockRetry(dir->fd(), LOCK_EX); e != 0) return base::NewSysError("flock", parent, e);
  ASSIGN_OR_RETURN(std::vector<std::string> names, base::ListDir(parent));
  std::vector<std::pair<std::string, base::File>> abandoned;
  for (const std::string& name : names) {
    if (!name.starts_with(prefix)) continue;
    // Links and files are not ours; another user's directory is left alone.
    auto sub = base::File::OpenAt(*dir, name, kDirFlags | O_NOFOLLOW);
    if (!sub) continue;
    auto st = sub->Stat();
    if (!st || st->st_uid != ::geteuid()) continue;
    if (flockRetry(sub->fd(), LOCK_EX | LOCK_NB) != 0) continue;  // its process is alive
    abandoned.emplace_back(base::path::Join(parent, name), std::move(*sub));
  }
  (void)dir->Close();
  // Each is removed under its own lock, which nobody else can take now.
  base::Error errs;
  for (auto& [path, lock] : abandoned) {
    errs = base::Join(errs, base::RemoveAll(path));
    (void)lock.Close();
  }
  return errs;
}

}  // namespace quorvantis::segment
