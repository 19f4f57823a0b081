#include "orbelkv/internal/coarse_clock.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/thread.h"

namespace orbelkv {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kTick = 10ms;

int64_t systemNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::SystemClock().Now().time_since_epoch())
      .count();
}

struct coarseClock {
  std::atomic<int64_t> now{0};
  // Taken by subscribers only, never by the thread: joining under it cannot
  // deadlock, and no second thread starts while the last one ends.
  std::mutex mu;
  int subscribers = 0;   // guarded by mu
  std::jthread ticker;   // guarded by mu; joinable while it runs
};

coarseClock& shared() {
  static coarseClock* c = new coarseClock;  // never destroyed: a store may close during exit
  return *c;
}

void tick(const std::stop_token& stop, std::atomic<int64_t>& now) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  for (;;) {
    // Nothing but time or the stop ends this wait.
    cv.wait_for(l, stop, kTick, [] { return false; });
    if (stop.stop_requested()) return;
    now.store(systemNanos(), std::memory_order_relaxed);
  }
}

}  // namespace

base::Result<const std::atomic<int64_t>*> subscribeCoarseClock() {
  coarseClock& c = shared();
  std::lock_guard l(c.mu);
  if (c.subscribers == 0) {
    // The first reader must not see a time from before the thread stopped.
    c.now.store(systemNanos(), std::memory_order_relaxed);
    base::Result<std::jthread> t =
        base::StartThread("coarse clock", [&c](std::stop_token stop) { tick(stop, c.now); });
    if (!t) return base::Err(t.error());
    c.ticker = std::move(*t);
    // Named here rather than by the thread itself, so that the name is there
    // once the subscription returns.
    (void)pthread_setname_np(c.ticker.native_handle(), kCoarseClockThreadName);
  }
  ++c.subscribers;
  return &c.now;
}

void unsubscribeCoarseClock() {
  coarseClock& c = shared();
  std::lock_guard l(c.mu);
  if (--c.subscribers > 0) return;
  c.ticker.request_stop();
  c.ticker.join();
}

}  // namespace orbelkv
