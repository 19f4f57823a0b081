/*
 * Raises glibc's trim and mapping thresholds to one fixed size, unless the environment already
 * names either.
 */
#include "base/heap.h"

#include <cstdlib>
#include <cstring>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace base {

bool KeepFreedHeap() {
#ifdef __GLIBC__
  if (const char* t = std::getenv("GLIBC_TUNABLES");
      t != nullptr && (std::strstr(t, "trim_threshold") != nullptr || std::strstr(t, "mmap_threshold") != nullptr)) {
    return false;
  }
  // mallopt returns 1 on success; a failed first call skips the second.
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapKept)) == 1 &&
         ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKept)) == 1;
#else
  return false;
#endif
}

}  // namespace base
