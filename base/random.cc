/*
 * Fills a buffer from getrandom, looping because one call may return fewer bytes than asked; an
 * empty span makes no call.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace base {

Error RandomBytes(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewSysError("getrandom", "", errno);
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace base
