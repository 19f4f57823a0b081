/*
 * Copies a file through a 128 KiB buffer and syncs it before reporting success, with thin forwards
 * to the directory sync and the object upload.
 */
#include "orbelkv/internal/durablefile.h"

#include <fcntl.h>

#include <string>

#include "base/file.h"
#include "orbelkv/internal/objmirror.h"

namespace orbelkv {

base::Error copyFileFlags(const std::string& src, const std::string& dst, int flags, bool* created) {
  *created = false;
  ASSIGN_OR_RETURN(base::File in, base::File::Open(src, O_RDONLY | O_CLOEXEC));
  base::Result<base::File> out = base::File::Open(dst, flags | O_CLOEXEC, 0644);
  if (!out) {
    (void)in.Close();
    return out.error();
  }
  *created = true;
  base::Error err;
  std::string buf(128 << 10, '\0');
  while (!err) {
    base::Result<size_t> n = in.Read(buf);
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF)) err = n.error();
      break;
    }
    // An empty read ends the copy just as ErrEOF does; neither counts as a failure.
    if (*n == 0) break;
    err = out->WriteAll(std::string_view(buf.data(), *n));
  }
  // Reached with no error only once the whole source is written, so a partial copy is never synced
  // as complete.
  if (!err) err = out->Sync();
  if (err) {
    (void)out->Close();
    (void)in.Close();
    return err;
  }
  // The close of the written file can still report a failure, so its error is the result.
  err = out->Close();
  (void)in.Close();  // read-only: nothing a close could lose
  return err;
}

base::Error copyFileDurableExcl(const std::string& src, const std::string& dst) {
  bool created = false;
  base::Error err = copyFileFlags(src, dst, O_WRONLY | O_CREAT | O_EXCL, &created);
  // Only a file this call created is removed: an existing one is not ours.
  if (err && created) (void)base::RemoveFile(dst);
  return err;
}

base::Error syncDir(const std::string& dir) { return base::SyncDir(dir); }

base::Error putObject(const base::Context& ctx, ObjectStore& store, std::string_view key, const std::string& path) {
  return uploadFile(ctx, store, key, path);
}

}  // namespace orbelkv
