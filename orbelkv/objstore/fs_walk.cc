/*
 * Works relative to an open directory descriptor, so a later step acts on the directory that was
 * opened and not on a path looked up afresh. openDirNoFollow walks the directories of a key, and
 * the File it returns is what the other functions take to reach the last component. The shown
 * strings and File paths only feed messages and never choose what is opened. Where an open fails,
 * errno is kept before isLinkAt runs, because that makes a system call of its own.
 */
#include "orbelkv/objstore/fs_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/random.h"

namespace orbelkv::objstore {
namespace {

// O_NOFOLLOW guards only the last component of a path, so a name opened with these flags has to be
// a single component.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int openAtRetry(int dirfd, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether name in dir is a symbolic link (an open with O_NOFOLLOW reports a
// link as ELOOP, or as ENOTDIR when a directory was asked for).
bool isLinkAt(int dirfd, const std::string& name) {
  struct stat st;
  // Asked after the open has already failed, so the answer only picks the error message; a failing
  // fstatat counts as no link.
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::string below(const std::string& shown, std::string_view name) {
  return shown.empty() ? std::string(name) : base::path::Join(shown, name);
}

}  // namespace

base::Error linkInKeyPath(std::string_view key, const std::string& shown) {
  // ELOOP is reported even where the kernel said ENOTDIR, so callers test for one error.
  return base::Errorf("object key %q meets a symbolic link: %w", key, base::NewSysError("open", shown, ELOOP));
}

base::Result<base::File> openRootDir(const std::string& root) {
  return base::File::Open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

base::Result<base::File> openDirNoFollow(const base::File& dir, std::string_view rel, bool create,
                                         std::string_view key, const std::string& notFoundPath) {
  // A duplicate, so that cur owns its descriptor and the caller's dir stays open; an empty rel
  // returns just this duplicate.
  int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Err(base::NewSysError("dup", dir.path(), errno));
  base::File cur(fd, dir.path());
  size_t start = 0;
  // For "a/b" the passes take "a" (start becomes 2) and "b" (start becomes 4, past the end).
  // Components go to openat unchecked, so rel must come without "..".
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string name(rel.substr(start, slash - start));
    start = slash + 1;
    const std::string shown = below(cur.path(), name);
    int next = openAtRetry(cur.fd(), name, kDirFlags);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST only says that the name is taken, perhaps by a file or link; the second open
      // decides whether it is usable.
      if (::mkdirat(cur.fd(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Err(base::NewSysError("mkdir", shown, errno));
      }
      // Made here or by a concurrent writer: its entry is durable either way.
      if (::fsync(cur.fd()) != 0) return base::Err(base::NewSysError("fsync", cur.path(), errno));
      next = openAtRetry(cur.fd(), name, kDirFlags);
    }
    if (next < 0) {
      const int e = errno;
      if ((e == ENOTDIR || e == ELOOP) && isLinkAt(cur.fd(), name)) return base::Err(linkInKeyPath(key, shown));
      if (e == ENOTDIR && create) return base::Err(base::Errorf("%s exists and is not a directory", shown));
      // An absent path is reported under the caller's name for it, while other failures, such as
      // EACCES, name the component that caused them.
      return base::Err(base::NewSysError("open", e == ENOENT || e == ENOTDIR ? notFoundPath : shown, e));
    }
    // The next lookup starts from this descriptor, so renaming a directory already passed cannot
    // redirect the walk.
    cur = base::File(next, shown);
  }
  return cur;
}

base::Result<struct stat> statNoFollow(const base::File& dir, const std::string& name, std::string_view key,
                                       const std::string& shown) {
  struct stat st;
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Err(base::NewSysError("stat", shown, errno));
  }
  if (S_ISLNK(st.st_mode)) return base::Err(linkInKeyPath(key, shown));
  return st;
}

std::optional<base::File> openBeneathNoLinks(const base::File& root, std::string_view rel, const std::string& shown) {
  // Zeroed because openat2 rejects a mode without O_CREAT and unknown bits.
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  const std::string path(rel);
  const long fd = ::syscall(SYS_openat2, root.fd(), path.c_str(), &how, sizeof how);
  // Every failure ends here, an interrupted call included, so an empty result is no proof that the
  // file is absent.
  if (fd < 0) return std::nullopt;
  return base::File(static_cast<int>(fd), shown);
}

base::Result<base::File> openFileNoFollow(const base::File& dir, const std::string& name, std::string_view key,
                                          const std::string& shown) {
  int fd = openAtRetry(dir.fd(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP && isLinkAt(dir.fd(), name)) return base::Err(linkInKeyPath(key, shown));
    return base::Err(base::NewSysError("open", shown, e));
  }
  return base::File(fd, shown);
}

base::Result<base::File> createTempAt(const base::File& dir, std::string_view prefix, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<uint8_t, 8> nonce;
    RETURN_IF_ERROR(base::RandomBytes(nonce));
    std::string candidate = std::string(prefix) + base::HexEncode(std::span<const uint8_t>(nonce));
    // With O_EXCL an existing name, even a dangling link, gives EEXIST, and the loop draws eight
    // new random bytes.
    int fd = openAtRetry(dir.fd(), candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *name = candidate;
      return base::File(fd, below(dir.path(), candidate));
    }
    if (errno != EEXIST) return base::Err(base::NewSysError("open", below(dir.path(), candidate), errno));
  }
  return base::Err(base::Errorf("createtemp %s: too many attempts", dir.path()));
}

base::Result<std::vector<listedEntry>> listDirAt(const base::File& dir) {
  // Opening "." afresh gives the listing its own read position; a duplicate would share and move
  // that of dir.
  int fd = openAtRetry(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::NewSysError("open", dir.path(), errno));
  // On success the stream owns fd and closedir closes it; only the failure branch closes fd
  // itself.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return base::Err(base::NewSysError("opendir", dir.path(), e));
  }
  std::vector<listedEntry> out;
  for (;;) {
    // readdir returns null both at the end and on error, and only a cleared errno tells them
    // apart.
    errno = 0;
    const struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      const int e = errno;
      ::closedir(d);
      if (e != 0) return base::Err(base::NewSysError("readdir", dir.path(), e));
      break;
    }
    const std::string_view n(ent->d_name);
    if (n == "." || n == "..") continue;
    out.push_back(listedEntry{std::string(n), ent->d_type});
  }
  std::sort(out.begin(), out.end(), [](const listedEntry& a, const listedEntry& b) { return a.name < b.name; });
  return out;
}

base::Result<base::File> openIfDirectory(const base::File& dir, const listedEntry& e) {
  // DT_UNKNOWN has to be tried, since the open is then the only way to learn the type.
  if (e.type != DT_DIR && e.type != DT_UNKNOWN) return base::File();
  const std::string shown = below(dir.path(), e.name);
  int fd = openAtRetry(dir.fd(), e.name, kDirFlags);
  if (fd >= 0) return base::File(fd, shown);
  // Not a directory after all (or replaced by a link since the listing).
  if (errno == ENOTDIR || errno == ELOOP) return base::File();
  // An entry removed since the listing lands here with ENOENT, as an error and not as an invalid
  // File.
  return base::Err(base::NewSysError("open", shown, errno));
}

}  // namespace orbelkv::objstore
