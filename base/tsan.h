// Orderings and accesses that ThreadSanitizer cannot see for itself, marked
// by hand where code built without it (gRPC's libraries) makes them. Each
// compiles to nothing in a build without ThreadSanitizer.
//
// HappensBefore(addr): what this thread did so far happens before what any
// thread does after a later HappensAfter(addr); for a hand-off that unseen
// code orders (addr names the hand-off; it is never read).
//
// MarkRead(p, n), MarkWritten(p, n): unseen code reads, or writes,
// [p, p + n) on this thread's behalf, now: a message handed to it to send,
// or one it filled in.
//
// IgnoreAccessesBegin(), IgnoreAccessesEnd(): in between, this thread's
// memory accesses are neither checked nor remembered (its synchronisation
// still is); for a stretch where only unseen code's own work runs on it.
// Balanced, and ended before the thread ends.
//
// kUnderTsan: whether this build runs under ThreadSanitizer, for a mark
// that needs more than a call (a hook to be called back in).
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
void __tsan_ignore_thread_begin();
void __tsan_ignore_thread_end();
}
#endif

namespace base {

#ifdef QV_UNDER_TSAN
inline constexpr bool kUnderTsan = true;
inline void HappensBefore(const void* addr) { __tsan_release(const_cast<void*>(addr)); }
inline void HappensAfter(const void* addr) { __tsan_acquire(const_cast<void*>(addr)); }
inline void MarkRead(const void* p, size_t n) { __tsan_read_range(const_cast<void*>(p), n); }
inline void MarkWritten(const void* p, size_t n) { __tsan_write_range(const_cast<void*>(p), n); }
inline void IgnoreAccessesBegin() { __tsan_ignore_thread_begin(); }
inline void IgnoreAccessesEnd() { __tsan_ignore_thread_end(); }
#else
inline constexpr bool kUnderTsan = false;
inline void HappensBefore(const void*) {}
inline void HappensAfter(const void*) {}
inline void MarkRead(const void*, size_t) {}
inline void MarkWritten(const void*, size_t) {}
inline void IgnoreAccessesBegin() {}
inline void IgnoreAccessesEnd() {}
#endif

}  // namespace base
