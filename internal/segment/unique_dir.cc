#include "internal/segment/unique_dir.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "base/file.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/random.h"

namespace quorvantis::segment {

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

base::Error makeDirAll(const std::string& path, unsigned mode) {
  const std::string clean = base::path::Clean(path);
  if (auto st = base::StatPath(clean); st) {
    if (S_ISDIR(st->st_mode)) return {};
    return base::NewSysError("mkdir", clean, ENOTDIR);
  }
  const std::string parent = base::path::Dir(clean);
  if (parent != clean) RETURN_IF_ERROR(makeDirAll(parent, mode));
  base::Error err = base::MakeDir(clean, static_cast<mode_t>(mode));
  if (err && base::Is(err, base::ErrExist)) {
    if (auto st = base::StatPath(clean); st && S_ISDIR(st->st_mode)) return {};
  }
  return err;
}

}  // namespace quorvantis::segment
