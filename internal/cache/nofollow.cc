/*
 * Opens, creates, sizes, renames, syncs and removes entries below an open directory handle without
 * passing through a symbolic link. A relative path is first judged as text, then walked one
 * component at a time: openParentNoFollow opens the parents and hands back the last directory with
 * the last name, and the read, create and append opens finish on that pair through openAt. The
 * recursive operations open a child from its parent's handle by bare name; only the sync walk goes
 * down again from the starting handle by relative path. Types and sizes of files are read from the
 * opened descriptor, so they belong to the file that was really opened.
 */
#include "internal/cache/nofollow.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "internal/cache/dirlist.h"
#include "internal/cache/errors.h"

namespace quorvantis::cache {

namespace {

// Intermediate directories, directories to remove or just made, and each
// component of the absolute root.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Read opens never block, so a named pipe planted in the tree cannot hang us.
constexpr int kReadDirectoryFlags = O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Without O_DIRECTORY this also opens a directory, so callers that need a regular file must check
// the mode afterwards.
constexpr int kReadFileFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK makes a write open of a named pipe without a reader fail with ENXIO instead of
// waiting for one.
constexpr int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// Directories deeper than this below a tree's start are refused.
constexpr int kMaxTraversalDepth = 9;
// Names per batch when removing a tree.
constexpr size_t kRemoveBatch = 64;

// Builds a name for messages only. A handle with no display name yields rel alone, so the result
// must not be used to open anything.
std::string display(const base::File& dir, std::string_view rel) {
  return dir.path().empty() ? std::string(rel) : base::path::Join(dir.path(), rel);
}

// Every openat here goes through this one call, which retries when a signal interrupts it. The
// mode matters only with O_CREAT; shown becomes the display name of the returned handle or the
// path in the error.
base::Result<base::File> openAt(int dirfd, const std::string& name, int flags, mode_t mode, std::string shown) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Err(base::NewSysError("openat", shown, errno));
  return base::File(fd, std::move(shown));
}

// Without a slash find returns npos and substr keeps the whole string. Comparing a whole element
// with ".." lets a name such as "..a" through, which a prefix test would refuse.
std::string_view firstElement(std::string_view p) { return p.substr(0, p.find('/')); }

// A relative path already in clean form that cannot climb out of its start.
bool cleanRelative(std::string_view rel) {
  // In a clean relative path ".." can stand only at the front, so testing the first element is
  // enough: "a/../b" differs from its clean form "b", while "../a" is already clean and is caught
  // by the last test. "." passes and is left to the callers.
  return !rel.empty() && rel[0] != '/' && base::path::Clean(rel) == rel && firstElement(rel) != "..";
}

// The type of a listed entry, asking the file system when the listing does
// not say (it never follows a link).
base::Result<unsigned char> entryType(const base::File& dir, const dirEntry& e) {
  if (e.type != DT_UNKNOWN) return e.type;
  struct stat st;
  if (::fstatat(dir.fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Err(base::NewSysError("fstatat", display(dir, e.name), errno));
  }
  // Callers only ask whether the entry is a directory, so DT_REG stands here for everything else,
  // links and pipes included.
  return static_cast<unsigned char>(S_ISDIR(st.st_mode) ? DT_DIR : DT_REG);
}

}  // namespace

// The result has at least one element, since an empty input gives one empty string; callers rely
// on this when they take back() or split what follows the "/" of the root.
std::vector<std::string> splitSlash(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(p.substr(start));
      return out;
    }
    out.emplace_back(p.substr(start, slash - start));
    start = slash + 1;
  }
}

base::Error validateSingleComponent(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return base::Errorf("%w: unsafe path component %q", ErrInvalidManagerOptions, name);
  }
  return {};
}

// The duplicate has its own descriptor to close but shares the read offset with the original, so a
// listing through either one moves both. F_DUPFD_CLOEXEC sets close-on-exec in the same call,
// leaving no moment in which a new process could inherit the descriptor.
base::Result<base::File> duplicateDirectory(const base::File& dir) {
  int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Err(base::NewSysError("dup", dir.path(), errno));
  return base::File(fd, dir.path());
}

base::Result<std::pair<base::File, std::string>> openParentNoFollow(const base::File& dir, std::string_view rel) {
  if (!dir.valid() || !cleanRelative(rel)) {
    return base::Err(base::Errorf("%w: unsafe descriptor-relative path %q", ErrInvalidManagerOptions, rel));
  }
  std::vector<std::string> elems = splitSlash(rel);
  std::string last = elems.back();
  // "." is clean and gets past cleanRelative, but it names no entry inside a parent, so it is
  // refused here.
  if (last.empty() || last == ".") {
    return base::Err(base::Errorf("%w: invalid descriptor-relative path %q", ErrInvalidManagerOptions, rel));
  }
  // Starting from a duplicate lets the loop replace and close cur freely while the caller's handle
  // stays open. It also gives the caller an owned handle when rel has one element and nothing is
  // walked.
  ASSIGN_OR_RETURN(base::File cur, duplicateDirectory(dir));
  std::string shown = dir.path();
  // Stops before the last element: for "a/b/c" it opens a, then b inside it, and returns b's
  // handle with "c".
  for (size_t i = 0; i + 1 < elems.size(); i++) {
    const std::string& e = elems[i];
    if (e.empty() || e == "." || e == "..") {
      return base::Err(base::Errorf("%w: invalid path component", ErrInvalidManagerOptions));
    }
    shown = shown.empty() ? e : base::path::Join(shown, e);
    ASSIGN_OR_RETURN(base::File next, openAt(cur.fd(), e, kDirectoryFlags, 0, shown));
    cur = std::move(next);  // at most two descriptors held at once
  }
  return std::pair<base::File, std::string>(std::move(cur), std::move(last));
}

base::Result<base::File> openReadNoFollow(const base::File& dir, std::string_view rel, bool directory) {
  // Tree walks come here once per entry, so the short way saves a duplicate descriptor each time.
  // "." and an invalid handle are kept out of it so that openParentNoFollow refuses them with its
  // own message.
  if (dir.valid() && rel.find('/') == std::string_view::npos && cleanRelative(rel) && rel != ".") {
    // A name directly in dir: no parent to walk or hold.
    return openAt(dir.fd(), std::string(rel), directory ? kReadDirectoryFlags : kReadFileFlags, 0, display(dir, rel));
  }
  ASSIGN_OR_RETURN(auto parent, openParentNoFollow(dir, rel));
  return openAt(parent.first.fd(), parent.second, directory ? kReadDirectoryFlags : kReadFileFlags, 0,
                display(dir, rel));
}

base::Result<base::File> createWriteNoFollow(const base::File& dir, std::string_view rel, mode_t mode) {
  ASSIGN_OR_RETURN(auto parent, openParentNoFollow(dir, rel));
  // The mask drops the set-user-ID, set-group-ID and sticky bits, so 04755 becomes 0755; the
  // process umask still applies on top.
  return openAt(parent.first.fd(), parent.second, kCreateFlags, mode & 0777, display(dir, rel));
}

base::Result<base::File> openAppendNoFollow(const base::File& dir, std::string_view rel, mode_t mode) {
  ASSIGN_OR_RETURN(auto parent, openParentNoFollow(dir, rel));
  ASSIGN_OR_RETURN(base::File f, openAt(parent.first.fd(), parent.second, kAppendFlags, mode & 0777,
                                        display(dir, rel)));
  // The type is checked on the descriptor and not by name, so the file that was checked is the one
  // returned, even if the name is replaced meanwhile. A pipe that has a reader gets this far and
  // is refused below.
  ASSIGN_OR_RETURN(struct stat st, f.Stat());
  if (!S_ISREG(st.st_mode)) return base::Err(ErrAccessLogUnavailable);
  return f;
}

base::Result<base::File> openAbsoluteDirectoryNoFollow(std::string_view path, bool create, mode_t mode) {
  std::string clean = base::path::Clean(path);
  if (clean.empty() || clean[0] != '/') {
    return base::Err(base::Errorf("%w: root is not absolute: %q", ErrInvalidManagerOptions, path));
  }
  ASSIGN_OR_RETURN(base::File cur, openAt(AT_FDCWD, "/", kDirectoryFlags, 0, "/"));
  std::string shown;
  for (const std::string& e : splitSlash(std::string_view(clean).substr(1))) {
    if (e.empty()) continue;  // the path "/"
    // Cleaning has already resolved "." and ".." in an absolute path; what this still refuses is a
    // backslash in a name.
    RETURN_IF_ERROR(validateSingleComponent(e));
    shown += "/" + e;
    auto next = openAt(cur.fd(), e, kDirectoryFlags, 0, shown);
    // Only a missing name leads to creation. A link, dangling or not, fails with another error and
    // is returned as it is.
    if (!next && create && base::Is(next.error(), base::ErrNotExist)) {
      // EEXIST means somebody else made the name after the open above failed. The second open then
      // decides whether it is a real directory.
      if (::mkdirat(cur.fd(), e.c_str(), mode & 0777) != 0 && errno != EEXIST) {
        return base::Err(base::NewSysError("mkdirat", shown, errno));
      }
      next = openAt(cur.fd(), e, kDirectoryFlags, 0, shown);
    }
    if (!next) return base::Err(next.error());
    cur = std::move(*next);
  }
  return base::File(cur.Release(), clean);
}

base::Result<base::File> makeDirectoryNoFollow(const base::File& dir, std::string_view name, mode_t mode) {
  RETURN_IF_ERROR(validateSingleComponent(name));
  const std::string n(name);
  // EEXIST is an error here, unlike in makeDirectoriesNoFollow: the caller is promised a directory
  // that this call made.
  if (::mkdirat(dir.fd(), n.c_str(), mode & 0777) != 0) {
    return base::Err(base::NewSysError("mkdirat", display(dir, name), errno));
  }
  auto opened = openAt(dir.fd(), n, kDirectoryFlags, 0, display(dir, name));
  // Undoes the mkdirat when the new directory cannot be opened. AT_REMOVEDIR takes away only an
  // empty directory, and the result is dropped because the open error is the one to report.
  if (!opened) (void)::unlinkat(dir.fd(), n.c_str(), AT_REMOVEDIR);
  return opened;
}

base::Error makeDirectoriesNoFollow(const base::File& dir, std::string_view rel, mode_t mode) {
  // Both spellings mean the handle's own directory, which exists already.
  if (rel.empty() || rel == ".") return {};
  if (rel[0] == '/' || base::path::Clean(rel) != rel || firstElement(rel) == "..") {
    return base::Errorf("%w: unsafe directory path %q", ErrInvalidManagerOptions, rel);
  }
  ASSIGN_OR_RETURN(base::File cur, duplicateDirectory(dir));
  std::string shown = dir.path();
  for (const std::string& e : splitSlash(rel)) {
    RETURN_IF_ERROR(validateSingleComponent(e));
    shown = shown.empty() ? e : base::path::Join(shown, e);
    // Creation is tried first and EEXIST accepted, so for "a/b" with a present, a is reused and b
    // made inside it. mkdirat does not follow a link at the name; the open that follows refuses
    // it. A failure further down leaves the directories made so far in place.
    if (::mkdirat(cur.fd(), e.c_str(), mode & 0777) != 0 && errno != EEXIST) {
      return base::NewSysError("mkdirat", shown, errno);
    }
    // An existing link or non-directory fails here.
    ASSIGN_OR_RETURN(base::File next, openAt(cur.fd(), e, kDirectoryFlags, 0, shown));
    cur = std::move(next);
  }
  return {};
}

base::Error renameBetweenNoFollow(const base::File& from, std::string_view oldName, const base::File& to,
                                  std::string_view newName) {
  // With both names held to one component, the kernel has no intermediate directory to resolve,
  // and renameat moves a link itself and not its target.
  RETURN_IF_ERROR(validateSingleComponent(oldName));
  RETURN_IF_ERROR(validateSingleComponent(newName));
  const std::string o(oldName), n(newName);
  if (::renameat(from.fd(), o.c_str(), to.fd(), n.c_str()) != 0) {
    return base::NewSysError2("renameat", display(from, oldName), display(to, newName), errno);
  }
  return {};
}

base::Error renameNoFollow(const base::File& dir, std::string_view oldName, std::string_view newName) {
  return renameBetweenNoFollow(dir, oldName, dir, newName);
}

base::Error removeAllNoFollow(const base::File& dir, std::string_view name) {
  RETURN_IF_ERROR(validateSingleComponent(name));
  return removeAllAt(dir, name);
}

// Does not check name, so outside callers should come through removeAllNoFollow; the recursion
// passes names taken from a listing. Each level keeps its directory open while its children go, so
// the number of open descriptors grows with the depth of the tree.
base::Error removeAllAt(const base::File& dir, std::string_view name) {
  const std::string n(name);
  auto sub = openAt(dir.fd(), n, kDirectoryFlags, 0, display(dir, name));
  if (!sub) {
    if (base::Is(sub.error(), base::ErrNotExist)) return {};
    // A file or a link: unlink the name itself, never what a link points to.
    if (::unlinkat(dir.fd(), n.c_str(), 0) != 0 && errno != ENOENT) {
      return base::NewSysError("unlinkat", display(dir, name), errno);
    }
    return {};
  }
  // Each batch is read from the start again: the names already removed are
  // gone, so no file system's offset rules can make us skip one.
  for (;;) {
    ASSIGN_OR_RETURN(directoryReader reader, directoryReader::Start(*sub));
    ASSIGN_OR_RETURN(std::vector<dirEntry> batch, reader.Next(kRemoveBatch));
    // Only an empty batch read from the start shows that the directory is empty, which the removal
    // at the end needs.
    if (batch.empty()) break;
    for (const dirEntry& e : batch) RETURN_IF_ERROR(removeAllAt(*sub, e.name));
  }
  RETURN_IF_ERROR(sub->Close());
  if (::unlinkat(dir.fd(), n.c_str(), AT_REMOVEDIR) != 0) {
    return base::NewSysError("unlinkat", display(dir, name), errno);
  }
  return {};
}

base::Result<int64_t> treeBytesAtNoFollow(const base::File& dir, std::string_view name, int batch) {
  ASSIGN_OR_RETURN(base::File sub, openReadNoFollow(dir, name, true));
  // The start directory counts as depth 0. Its handle is closed before the total is looked at, so
  // a close error is reported even when the sum succeeded.
  auto total = treeBytesDirectoryNoFollow(sub, batch < 1 ? 1 : batch, 0);
  base::Error closeErr = sub.Close();
  if (!total) return base::Err(base::Join(total.error(), closeErr));
  if (closeErr) return base::Err(closeErr);
  return total;
}

base::Result<int64_t> treeBytesDirectoryNoFollow(const base::File& dir, int batch, int depth) {
  // Tested on entry, so depths 0 to 8 are read and a directory at depth 9 fails even when it is
  // empty.
  if (depth >= kMaxTraversalDepth) {
    return base::Err(base::Errorf("%w: cache-owned tree exceeds traversal depth", ErrCorruptFullSegment));
  }
  ASSIGN_OR_RETURN(directoryReader reader, directoryReader::Start(dir));
  int64_t total = 0;
  for (;;) {
    ASSIGN_OR_RETURN(std::vector<dirEntry> names, reader.Next(static_cast<size_t>(batch < 1 ? 1 : batch)));
    if (names.empty()) return total;
    for (const dirEntry& e : names) {
      int64_t size = 0;
      // The kind of an entry is found by trying: first as a directory, then as a file. A directory
      // that only the second open accepts is still refused by the S_ISREG test.
      if (auto sub = openReadNoFollow(dir, e.name, true)) {
        auto subtotal = treeBytesDirectoryNoFollow(*sub, batch, depth + 1);
        base::Error closeErr = sub->Close();
        if (!subtotal || closeErr) return base::Err(base::Join(base::internal::ToError(subtotal), closeErr));
        size = *subtotal;
      } else {
        // A link fails here with the system's error.
        ASSIGN_OR_RETURN(base::File f, openReadNoFollow(dir, e.name, false));
        auto st = f.Stat();
        base::Error closeErr = f.Close();
        if (!st || closeErr) return base::Err(base::Join(base::internal::ToError(st), closeErr));
        if (!S_ISREG(st->st_mode)) {
          return base::Err(base::Errorf("%w: non-regular file in cache-owned tree", ErrCorruptFullSegment));
        }
        size = st->st_size;
      }
      // Subtracting first keeps the test itself from overflowing. With total at the maximum less
      // 5, a size of 5 is accepted and reaches the maximum exactly, while a size of 6 is refused.
      if (total > std::numeric_limits<int64_t>::max() - size) {
        return base::Err(base::Errorf("%w: byte accounting overflow", ErrCorruptFullSegment));
      }
      total += size;
    }
  }
}

base::Result<std::string> descriptorDirectoryPath(const base::File& dir) {
  if (!dir.valid()) return base::Err(base::Errorf("%w: nil directory descriptor", ErrInvalidManagerOptions));
  // "self" is the process that resolves the path, so the string is of use only inside this
  // process.
  return "/proc/self/fd/" + std::to_string(dir.fd());
}

base::Error walkDirectoryNoFollow(const base::File& dir, std::string_view rel, int batch, const visitFunc& visit) {
  // An empty rel takes a duplicate, so the Close below never closes the caller's handle.
  auto opened = rel.empty() ? duplicateDirectory(dir) : openReadNoFollow(dir, rel, true);
  if (!opened) return opened.error();
  base::Error err = walkOpenedDirectoryNoFollow(*opened, rel, batch < 1 ? 1 : batch, 0, visit);
  return base::Join(err, opened->Close());
}

// Here rel is only the prefix for reported paths; entries are opened from dir by bare name.
base::Error walkOpenedDirectoryNoFollow(const base::File& dir, std::string_view rel, int batch, int depth,
                                        const visitFunc& visit) {
  if (depth >= kMaxTraversalDepth) return base::Errorf("%w: cache entry exceeds traversal depth", ErrCorruptFullSegment);
  ASSIGN_OR_RETURN(directoryReader reader, directoryReader::Start(dir));
  for (;;) {
    ASSIGN_OR_RETURN(std::vector<dirEntry> names, reader.Next(static_cast<size_t>(batch < 1 ? 1 : batch)));
    if (names.empty()) return {};
    for (const dirEntry& e : names) {
      // A Unix file name may hold a backslash, so a listed name can fail this check; the walk then
      // ends with ErrInvalidManagerOptions and not ErrCorruptFullSegment.
      RETURN_IF_ERROR(validateSingleComponent(e.name));
      const std::string childRel = rel.empty() ? e.name : std::string(rel) + "/" + e.name;
      if (auto sub = openReadNoFollow(dir, e.name, true)) {
        base::Error err = walkOpenedDirectoryNoFollow(*sub, childRel, batch, depth + 1, visit);
        RETURN_IF_ERROR(base::Join(err, sub->Close()));
        continue;
      }
      auto f = openReadNoFollow(dir, e.name, false);
      if (!f) return base::Errorf("%w: unsafe cache entry %q: %v", ErrCorruptFullSegment, childRel, f.error());
      auto st = f->Stat();
      // The file is closed before visit runs, so visit gets a path and no open file, and must open
      // the file itself if it needs the contents.
      base::Error closeErr = f->Close();
      if (!st || closeErr || !S_ISREG(st->st_mode)) {
        return base::Errorf("%w: non-regular cache entry %q: %v", ErrCorruptFullSegment, childRel,
                            base::Join(base::internal::ToError(st), closeErr));
      }
      RETURN_IF_ERROR(visit(childRel));
    }
  }
}

base::Error walkDirectoriesPostorder(const base::File& dir, std::string_view rel) {
  auto opened = rel.empty() ? duplicateDirectory(dir) : openReadNoFollow(dir, rel, true);
  if (!opened) return opened.error();
  ASSIGN_OR_RETURN(directoryReader reader, directoryReader::Start(*opened));
  // Reads the whole listing at once, so the memory used grows with the number of names in the
  // directory.
  ASSIGN_OR_RETURN(std::vector<dirEntry> names, reader.Next(std::numeric_limits<size_t>::max()));
  for (const dirEntry& e : names) {
    ASSIGN_OR_RETURN(unsigned char type, entryType(*opened, e));
    if (type != DT_DIR) continue;
    const std::string childRel = rel.empty() ? e.name : std::string(rel) + "/" + e.name;
    // Descends again from dir with the full relative path, so every component is checked for links
    // once more, and a directory replaced by a link since the listing makes the walk fail.
    RETURN_IF_ERROR(walkDirectoriesPostorder(dir, childRel));
  }
  // Runs after the loop, so the children are synced before the directory that names them; a
  // failure below returns earlier and leaves this one unsynced.
  base::Error syncErr = opened->Sync();
  return base::Join(syncErr, opened->Close());
}

base::Error syncDirectoryTree(const base::File& dir) {
  RETURN_IF_ERROR(walkDirectoriesPostorder(dir, ""));
  if (::fsync(dir.fd()) != 0) return base::NewSysError("fsync", dir.path(), errno);
  return {};
}

}  // namespace quorvantis::cache
