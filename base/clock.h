// Injectable time. Code whose behaviour depends on time takes a Clock so that
// tests move time instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/context.h"

namespace base {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock();
  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
  // Waits d (monotonic) or until ctx ends; returns ctx's error in that case.
  virtual Error Sleep(const Context& ctx, Duration d) const = 0;
};

// The operating system's clocks.
const Clock& SystemClock();

// A clock that moves only when told; Sleep returns once Advance has moved
// monotonic time past the sleeper's wake-up time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  WallTime Now() const override;
  MonoTime Monotonic() const override;
  Error Sleep(const Context& ctx, Duration d) const override;

  void Advance(Duration d);
  // Number of threads inside Sleep whose wake-up time has not come yet; lets
  // a test wait until a task is parked before it moves time.
  int Sleepers() const;
  // Blocks until Sleepers() >= n or ctx ends.
  Error WaitForSleepers(const Context& ctx, int n) const;

 private:
  int sleepersLocked() const;

  mutable std::mutex mu_;
  // Woken by Advance, by a new sleeper and by a waiter's context ending.
  mutable std::condition_variable_any cv_;
  WallTime wall_;   // guarded by mu_
  MonoTime mono_;   // guarded by mu_
  mutable std::multiset<MonoTime> wakes_;  // wake-up times of the sleepers; guarded by mu_
};

}  // namespace base
