// Asking the memory system for cache lines ahead of their first use.
#pragma once

#include <cstdint>

namespace base {

inline constexpr uintptr_t kCacheLine = 64;

// Starts loading every line holding a byte of the addresses [from, end), for
// reading or, with write, for writing. A hint only: nothing is read, so the
// range need not be mapped.
inline void PrefetchLines(uintptr_t from, uintptr_t end, bool write = false) {
  for (uintptr_t p = from & ~(kCacheLine - 1); p < end; p += kCacheLine) {
    if (write) {
      __builtin_prefetch(reinterpret_cast<const void*>(p), 1);
    } else {
      __builtin_prefetch(reinterpret_cast<const void*>(p), 0);
    }
  }
}

}  // namespace base
