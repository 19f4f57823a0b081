#include "internal/segment/build/fixed_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quorvantis::segment {

void prefaultForWrite(void* data, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Only whole pages inside the buffer: the pages at its ends may hold
  // other allocations, which the first write maps in as usual.
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
  // Best effort: a kernel without it refuses, and the pages then fault in
  // one by one.
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace quorvantis::segment
