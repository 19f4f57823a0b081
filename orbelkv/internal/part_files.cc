#include "orbelkv/internal/part_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/path.h"
#include "orbelkv/internal/durablefile.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/part_messages.h"
#include "orbelkv/internal/parts.h"

namespace orbelkv {
namespace {

int linkRetrying(const std::string& src, const std::string& dst) {
  for (;;) {
    if (::link(src.c_str(), dst.c_str()) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Removes path; a missing path counts as removed.
base::Error removeIfPresent(const std::string& path) {
  base::Error err = base::RemoveFile(path);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return {};
}

}  // namespace

std::vector<uint64_t> sortedBlobIDs(const std::unordered_map<uint64_t, uint64_t>& blobBytes) {
  std::vector<uint64_t> ids;
  ids.reserve(blobBytes.size());
  for (const auto& [id, bytes] : blobBytes) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

base::Error linkOrCopyDurable(const std::string& src, const std::string& dst) {
  int e = linkRetrying(src, dst);
  if (e == 0) return {};
  if (e == EEXIST) {
    // A name left by an earlier attempt: replace it. Where links cannot be
    // made at all the second link fails too, and the copy below carries the
    // file, so that a retry into a directory on another filesystem can
    // complete.
    if (base::Error err = base::RemoveFile(dst)) return base::Errorf(detachmsg::kClearLeftover, dst, err);
    e = linkRetrying(src, dst);
    if (e == 0) return {};
    if (e == EEXIST) return base::NewSysError2("link", src, dst, e);
  }
  // No link possible (another filesystem, a filesystem without links):
  // carry the bytes instead.
  if (base::Error err = removeIfPresent(dst)) return base::Errorf(detachmsg::kClearLeftover, dst, err);
  return copyFileDurableExcl(src, dst);
}

base::Error prepareDetachDir(const std::string& dir) {
  auto st = base::StatPath(dir);
  if (st) {
    if (!base::StatPath(base::path::Join(dir, kDetachIncompleteMarker))) {
      return base::Errorf(detachmsg::kFinishedDetach, ErrAlreadyExists, dir, base::path::Base(dir));
    }
    // The remains of an interrupted detach: start over.
    RETURN_IF_ERROR(base::RemoveAll(dir));
  } else if (!base::Is(st.error(), base::ErrNotExist)) {
    return st.error();
  }
  RETURN_IF_ERROR(base::MkdirAllDurable(dir, 0755));
  {
    ASSIGN_OR_RETURN(base::File f, base::File::Open(base::path::Join(dir, kDetachIncompleteMarker),
                                                    O_WRONLY | O_CREAT | O_TRUNC, 0644));
    RETURN_IF_ERROR(f.Close());
  }
  RETURN_IF_ERROR(syncDir(dir));
  return syncDir(base::path::Dir(dir));
}

base::Error removeDetachMarker(const std::string& dir) {
  return removeIfPresent(base::path::Join(dir, kDetachIncompleteMarker));
}

base::Error writeFreezeMarker(const std::string& dir) {
  {
    ASSIGN_OR_RETURN(base::File f, base::File::Open(base::path::Join(dir, kFreezeIncompleteMarker),
                                                    O_RDWR | O_CREAT | O_TRUNC, 0644));
    RETURN_IF_ERROR(f.Close());
  }
  return syncDir(dir);
}

base::Error removeFreezeMarker(const std::string& dir) {
  RETURN_IF_ERROR(removeIfPresent(base::path::Join(dir, kFreezeIncompleteMarker)));
  return syncDir(dir);
}

}  // namespace orbelkv
