// A 32-bit word two threads of a build hand work over with: the waiter
// polls it briefly, then sleeps in the kernel until the other side changes
// it and, having seen the waiter asleep, wakes it. Waking costs the waker a
// system call and, in a virtual machine, often an interrupt to another
// processor (tens of microseconds), so a side wakes only a sleeper.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvantis::segment {

// Sleeps while *w holds expected (the kernel checks it atomically with the
// sleep, so a change just before is never missed); may return early.
void futexWait(std::atomic<uint32_t>* w, uint32_t expected);
// As futexWait, for at most timeout.
void futexWaitFor(std::atomic<uint32_t>* w, uint32_t expected, std::chrono::nanoseconds timeout);
// Wakes up to threads sleepers on *w.
void futexWake(std::atomic<uint32_t>* w, int threads);
// A pause between two polls of a word another processor writes.
void cpuRelax();

// One direction of a hand-over: the waiter calls await with its condition,
// the other side changes what the condition reads and then calls signal.
class handoverWord {
 public:
  // Returns once ready() holds: polls it for spin, then sleeps until
  // signal; or, with a nap, sleeps at most that long and returns whether
  // ready() held.
  template <typename Ready>
  bool await(Ready&& ready, std::chrono::microseconds spin, std::chrono::microseconds nap = {}) {
    if (ready()) return true;
    const auto until = std::chrono::steady_clock::now() + spin;
    for (int i = 1; spin.count() > 0; ++i) {
      cpuRelax();
      if (ready()) return true;
      if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    bool held = false;
    for (;;) {
      const uint32_t seen = word_.load();
      asleep_.store(true);
      if ((held = ready())) break;
      if (nap.count() > 0) {
        futexWaitFor(&word_, seen, nap);
        held = ready();
        break;
      }
      futexWait(&word_, seen);
    }
    asleep_.store(false);
    return held;
  }
  // Wakes the waiter if it sleeps; after the change ready() reads.
  void signal() {
    word_.fetch_add(1);
    if (asleep_.load()) futexWake(&word_, 1);
  }

 private:
  std::atomic<uint32_t> word_{0};
  std::atomic<bool> asleep_{false};
};

}  // namespace quorvantis::segment
