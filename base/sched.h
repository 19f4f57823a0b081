// How long the scheduler lets a thread run before another that is waiting
// for the CPU gets its turn (its slice). On kernels whose fair scheduler
// honours a thread's own slice (EEVDF, Linux 6.12 on), a woken thread whose
// deadline (its slice past its fair start) comes before the running one's
// takes the CPU at once, where it would otherwise wait up to the running
// one's slice, a few milliseconds. So a thread that mostly sleeps and must
// answer at once when woken (a server's completion-queue threads) asks for
// a short slice, and one that computes for long and waits for nothing (a
// large placement lookup) for a long one; neither changes its share of the
// CPU.
#pragma once

#include "base/format.h"

namespace base {

// Asks for slice for the calling thread, keeping its policy and nice value
// (zero or below: the kernel's default slice again); the threads it starts
// from then on get the kernel's default (and no negative nice value, as
// with SCHED_RESET_ON_FORK, which it sets). Only for a thread
// under the normal policy (SCHED_OTHER), which every thread of this code
// base runs under. The kernel clamps it to what it allows (0.1 to 100 ms
// on Linux 6.18). Returns whether the kernel took the call; one older than
// slices of a thread's own takes it and keeps its default. A kernel that
// refuses it (one older still, a sandbox that filters the call) is asked
// once: the later calls return false without asking, and the thread runs
// as before.
bool SetThreadSlice(Duration slice);

// The slice of thread tid (0: the calling thread) as the kernel reports
// it; zero when it cannot be read or the kernel reports none.
Duration ThreadSlice(int tid = 0);

namespace internal {
// Test hook: the next SetThreadSlice is refused with err as a kernel would
// refuse it (0: no refusal pending, and every call asks the kernel again).
void RefuseThreadSlices(int err);
}  // namespace internal

}  // namespace base
