/*
 * Wraps the Linux futex call for threads of one process, plus a processor pause for polling.
 * Results are dropped, so a waiter cannot tell a wake-up from a changed word, a signal or a
 * timeout and must test its condition again.
 */
#include "internal/segment/build/futex_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace quorvantis::segment {

// The kernel reads a plain 32-bit word, so the cast in word() needs an atomic of just that size.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

namespace {

uint32_t* word(std::atomic<uint32_t>* w) { return reinterpret_cast<uint32_t*>(w); }

}  // namespace

void futexWait(std::atomic<uint32_t>* w, uint32_t expected) {
  (void)::syscall(SYS_futex, word(w), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWaitFor(std::atomic<uint32_t>* w, uint32_t expected, std::chrono::nanoseconds timeout) {
  const auto ns = timeout.count();
  // 1,500,000,000 ns becomes {1, 500000000}; FUTEX_WAIT counts it from now.
  const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  (void)::syscall(SYS_futex, word(w), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>* w, int threads) {
  (void)::syscall(SYS_futex, word(w), FUTEX_WAKE_PRIVATE, threads, nullptr, nullptr, 0);
}

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace quorvantis::segment
