#include "base/sched.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace base {

namespace {

// The kernel's struct sched_attr as of its first version, which already
// carries the slice (sched_runtime); glibc has no wrapper for the call.
struct schedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;
  uint64_t deadline;
  uint64_t period;
};

constexpr uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

std::atomic<bool> refused{false};  // the kernel refused once: never asked again
std::atomic<int> injected{0};

}  // namespace

namespace internal {

void RefuseThreadSlices(int err) {
  injected.store(err);
  if (err == 0) refused.store(false);
}

}  // namespace internal

bool SetThreadSlice(Duration slice) {
  if (refused.load(std::memory_order_relaxed)) return false;
  if (const int err = injected.exchange(0); err != 0) {
    refused.store(true, std::memory_order_relaxed);
    return false;
  }
  // The nice value goes with the call, so it is read first and passed on
  // unchanged (setpriority's "who" of 0 is the calling thread on Linux).
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (nice == -1 && errno != 0) return false;
  schedAttr a{};
  a.size = sizeof a;
  a.policy = SCHED_OTHER;
  // A slice belongs to the thread's own work: the threads it starts (a
  // queue's thread starting a handler thread) get the default.
  a.flags = kResetOnFork;
  a.nice = nice;
  a.runtime = slice.count() > 0 ? static_cast<uint64_t>(slice.count()) : 0;
  if (::syscall(SYS_sched_setattr, 0, &a, 0) != 0) {
    refused.store(true, std::memory_order_relaxed);
    return false;
  }
  return true;
}

Duration ThreadSlice(int tid) {
  schedAttr a{};
  if (::syscall(SYS_sched_getattr, tid, &a, sizeof a, 0) != 0) return Duration::zero();
  return Duration(static_cast<int64_t>(a.runtime));
}

}  // namespace base
