// The three strings fixed when the executable is built: the version, the
// source commit and whether the source tree had uncommitted changes.
#pragma once

#include <string>

namespace quorvantis::buildinfo {

struct Info {
  std::string Version;
  std::string Commit;
  std::string Dirty;  // "true" or "false"; empty when unknown

  // "version=%s commit=%s dirty=%s".
  std::string String() const;
};

Info Current();

}  // namespace quorvantis::buildinfo
