// Orderings and accesses that ThreadSanitizer cannot see for itself, marked
// by hand where code built without it (gRPC's libraries) makes them. Each
// compiles to nothing in a build without ThreadSanitizer.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_THREAD__)
#define QV_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_UNDER_TSAN 1
#endif
#endif

#ifdef QV_UNDER_TSAN
extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
void __tsan_read_range(void* addr, unsigned long size);
void __tsan_write_range(void* addr, unsigned long size);
}
#endif

namespace base {

// What this thread did so far happens before what any thread does after a
// later HappensAfter(addr): for a hand-off that unseen code orders (addr
// names the hand-off; it is never read).
inline void HappensBefore(const void* addr) {
#ifdef QV_UNDER_TSAN
  __tsan_release(const_cast<void*>(addr));
#else
  (void)addr;
#endif
}

inline void HappensAfter(const void* addr) {
#ifdef QV_UNDER_TSAN
  __tsan_acquire(const_cast<void*>(addr));
#else
  (void)addr;
#endif
}

// Unseen code reads, or writes, [p, p + n) on this thread's behalf, now: a
// message handed to it to send, or one it filled in.
inline void MarkRead(const void* p, size_t n) {
#ifdef QV_UNDER_TSAN
  __tsan_read_range(const_cast<void*>(p), n);
#else
  (void)p;
  (void)n;
#endif
}

inline void MarkWritten(const void* p, size_t n) {
#ifdef QV_UNDER_TSAN
  __tsan_write_range(const_cast<void*>(p), n);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace base
