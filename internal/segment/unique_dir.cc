#include "internal/segment/unique_dir.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "base/hash.h"
#include "base/path.h"

namespace quorvantis::segment {

base::Result<std::string> makeUniqueDir(const std::string& parent, std::string_view prefix, unsigned mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t nonce[8];
    size_t got = 0;
    while (got < sizeof nonce) {
      const ssize_t n = ::getrandom(nonce + got, sizeof nonce - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Err(base::NewSysError("getrandom", "", errno));
      }
      got += static_cast<size_t>(n);
    }
    const std::string path =
        base::path::Join(parent, std::string(prefix) + base::HexEncode(std::span<const uint8_t>(nonce, sizeof nonce)));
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
