// File operations of the disk cache that never resolve a symbolic link.
//
// Everything works relative to an open directory handle (a base::File on a
// directory; its path() is a display name used only in messages). Each path
// component is checked lexically and opened with O_NOFOLLOW, intermediate
// components as directories, so a link, a device or a directory moved in
// from elsewhere makes the operation fail instead of leaving the root. Only
// the absolute cache root is opened from "/" downwards, each component with
// O_NOFOLLOW as well.
//
// The operations are stateless: every descriptor opened inside one is closed
// before it returns, on every path, except the handle it returns. System
// call failures come back as the operating system's error (base::SysError);
// path refusals wrap ErrInvalidManagerOptions, damage inside a cache-owned
// tree wraps ErrCorruptFullSegment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/result.h"

namespace quorvantis::cache {

// Non-empty, not "." or "..", and no "/" or "\\".
base::Error validateSingleComponent(std::string_view name);

// p's parts between slashes, empty ones included ("a//b" is "a", "", "b").
std::vector<std::string> splitSlash(std::string_view p);

// The parent directory of a descriptor-relative path (non-empty, relative,
// already clean, not starting with "..", last element neither empty nor
// "."), opened without following links, and the path's last element. The
// last element itself is not checked or opened.
base::Result<std::pair<base::File, std::string>> openParentNoFollow(const base::File& dir, std::string_view rel);

// The last element of rel opened read-only and O_NONBLOCK (so a named pipe
// cannot block), as a directory (O_DIRECTORY) or not.
base::Result<base::File> openReadNoFollow(const base::File& dir, std::string_view rel, bool directory);

// An absolute directory opened from "/" component by component; with create,
// missing components are made with mode & 0777 and existing ones reused.
base::Result<base::File> openAbsoluteDirectoryNoFollow(std::string_view path, bool create, mode_t mode);

// A new file (O_EXCL: any existing name fails, a link included).
base::Result<base::File> createWriteNoFollow(const base::File& dir, std::string_view rel, mode_t mode);

// A regular file opened for appending, created when absent. Anything but a
// regular file is refused with ErrAccessLogUnavailable itself.
base::Result<base::File> openAppendNoFollow(const base::File& dir, std::string_view rel, mode_t mode);

// Creates one directory that must not exist yet and opens it.
base::Result<base::File> makeDirectoryNoFollow(const base::File& dir, std::string_view name, mode_t mode);

// Creates each missing directory of rel, top down; existing directories are
// reused, a link or non-directory on the way fails. Nothing is synced.
base::Error makeDirectoriesNoFollow(const base::File& dir, std::string_view rel, mode_t mode);

// renameat within one directory / between two; the system's replace rules
// apply.
base::Error renameNoFollow(const base::File& dir, std::string_view oldName, std::string_view newName);
base::Error renameBetweenNoFollow(const base::File& from, std::string_view oldName, const base::File& to,
                                  std::string_view newName);

// Removes a file, a link (never its target) or a whole directory tree; a
// missing name is success. No rollback on failure.
base::Error removeAllNoFollow(const base::File& dir, std::string_view name);
base::Error removeAllAt(const base::File& dir, std::string_view name);

// The summed size of the regular files of a directory tree. A directory nine
// or more levels below the start, a non-regular file or a link fails.
base::Result<int64_t> treeBytesAtNoFollow(const base::File& dir, std::string_view name, int batch);
base::Result<int64_t> treeBytesDirectoryNoFollow(const base::File& dir, int batch, int depth);

// A second handle on the same directory, with the same display name.
base::Result<base::File> duplicateDirectory(const base::File& dir);

// "/proc/self/fd/<n>": names exactly the open directory while the handle
// stays open, whatever happens to its name.
base::Result<std::string> descriptorDirectoryPath(const base::File& dir);

// Calls visit with the relative path of every regular file below rel (empty:
// the handle's own directory), depth first; directories are entered, never
// visited. A link, a non-regular file, an unsafe name or a directory nine or
// more levels down fails.
using visitFunc = std::function<base::Error(const std::string& relPath)>;
base::Error walkDirectoryNoFollow(const base::File& dir, std::string_view rel, int batch, const visitFunc& visit);
base::Error walkOpenedDirectoryNoFollow(const base::File& dir, std::string_view rel, int batch, int depth,
                                        const visitFunc& visit);

// fsyncs every directory of the tree below rel (empty: the handle's own),
// children before parents. Links are not entered.
base::Error walkDirectoriesPostorder(const base::File& dir, std::string_view rel);
// walkDirectoriesPostorder of the handle's directory, then one more fsync of
// the handle.
base::Error syncDirectoryTree(const base::File& dir);

}  // namespace quorvantis::cache
