// The process's coarse clock: one thread that stores the system clock's wall
// time every 10 ms where every store on the system clock reads it. A serving
// process opens every segment as a store of its own, so a ticker per store
// would keep hundreds of threads waking a hundred times a second for the same
// value. The thread runs only while some store is subscribed: a process with
// no open store has none.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/result.h"

namespace orbelkv {

// The operating system's name of the thread (/proc/self/task/*/comm).
inline constexpr char kCoarseClockThreadName[] = "orbelkv clock";

// Subscribes a store, starting the thread when none runs. Returns the time:
// Unix nanoseconds, valid at once and never more than about 10 ms old while
// the subscription lasts. The storage lives as long as the process. A thread
// that cannot be started is an error, the subscription not taken.
base::Result<const std::atomic<int64_t>*> subscribeCoarseClock();

// Ends one subscription; the last one stops the thread and joins it.
void unsubscribeCoarseClock();

}  // namespace orbelkv
