// Descriptor-relative paths of the filesystem object store.
//
// Every component below the store's root is opened with openat and
// O_NOFOLLOW, one at a time, so a symbolic link planted anywhere on a key's
// path (a directory swapped for a link to elsewhere, or a link at the object
// itself) makes the operation fail with an error naming the key instead of
// reading or writing outside the root. The root itself is configuration and
// is opened like any configured path.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/result.h"

namespace orbelkv::objstore {

// The error of a key whose path meets a symbolic link at shown (the link's
// path, for the message): names the key and wraps the system's ELOOP.
base::Error linkInKeyPath(std::string_view key, const std::string& shown);

// The root directory, opened read-only.
base::Result<base::File> openRootDir(const std::string& root);

// The directory rel below dir (components joined by "/"; empty is dir
// itself), each component opened without following a link. A link on the
// way fails with linkInKeyPath(key, ...). Without create, a missing component
// gives the not-exist error of notFoundPath, and a component that is not a
// directory the system's ENOTDIR for notFoundPath. With create, missing
// directories are made with mode 0755 and each new one's parent is fsynced; a
// non-directory on the way fails with "%s exists and is not a directory".
base::Result<base::File> openDirNoFollow(const base::File& dir, std::string_view rel, bool create,
                                         std::string_view key, const std::string& notFoundPath);

// fstatat of name in dir without following a link; a link fails with
// linkInKeyPath(key, shown); absence gives the not-exist error of shown.
base::Result<struct stat> statNoFollow(const base::File& dir, const std::string& name, std::string_view key,
                                       const std::string& shown);

// The file at rel below the directory root, opened read-only in one step
// by the kernel, which refuses any symbolic link on the way and any step
// out of root: what openDirNoFollow and openFileNoFollow do a component at
// a time. Empty when that did not open it (a link, a missing entry, a
// kernel without the call): the walk then says why.
std::optional<base::File> openBeneathNoLinks(const base::File& root, std::string_view rel, const std::string& shown);

// name in dir opened read-only without following a link (a link fails with
// linkInKeyPath).
base::Result<base::File> openFileNoFollow(const base::File& dir, const std::string& name, std::string_view key,
                                          const std::string& shown);

// A new file in dir named prefix + a random suffix (O_EXCL, mode 0600); its
// name in dir comes back in *name.
base::Result<base::File> createTempAt(const base::File& dir, std::string_view prefix, std::string* name);

// An entry of a directory listing: its name and the type the listing gave
// (DT_UNKNOWN when the file system does not say).
struct listedEntry {
  std::string name;
  unsigned char type;
};

// The entries of dir in ascending byte order of their names, without "." and
// "..".
base::Result<std::vector<listedEntry>> listDirAt(const base::File& dir);

// The entry e of dir opened as a directory without following a link; an
// invalid File when it is not a directory (a file, a link or anything else).
base::Result<base::File> openIfDirectory(const base::File& dir, const listedEntry& e);

}  // namespace orbelkv::objstore
