/*
 * Turns three build-time macros into the fields of one value and formats them as a line of text;
 * the fallbacks let it compile when the build defines none.
 */
#include "internal/buildinfo/buildinfo.h"

#include "base/format.h"

// Set by the build (internal/buildinfo/CMakeLists.txt); unset prints empty.
#ifndef QV_BUILD_VERSION
#define QV_BUILD_VERSION ""
#endif
#ifndef QV_BUILD_COMMIT
#define QV_BUILD_COMMIT ""
#endif
#ifndef QV_BUILD_DIRTY
#define QV_BUILD_DIRTY ""
#endif

namespace quorvantis::buildinfo {

std::string Info::String() const { return base::Sprintf("version=%s commit=%s dirty=%s", Version, Commit, Dirty); }

Info Current() { return Info{QV_BUILD_VERSION, QV_BUILD_COMMIT, QV_BUILD_DIRTY}; }

}  // namespace quorvantis::buildinfo
