// Injectable time. Code whose behaviour depends on time takes a Clock so that
// tests move time instead of sleeping.
//
// Besides reading and sleeping, a clock schedules callbacks (AfterFunc,
// TickFunc) and makes tickers. A callback runs on the clock's timer thread
// (a FakeClock's run inside the Advance that reaches their time); it must be
// short and never wait: an owner that waits for "one of several things" lets
// its callbacks set a flag under its own mutex and notify its one condition
// variable. A Clock outlives every timer and ticker made from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/context.h"
#include "base/result.h"

namespace base {

using WallTime = std::chrono::system_clock::time_point;

namespace internal {
class timerQueue;
struct timerEntry;
}  // namespace internal

class Clock;

// A callback scheduled on a clock. Destroying the handle stops it.
class Timer {
 public:
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // The callback runs no more. When Stop returns the callback is not running
  // on another thread, so its owner may go away; called from inside the
  // callback it only prevents later runs. Never call it holding a lock the
  // callback takes. Returns whether a run was still due.
  bool Stop();
  // Stops, then arms again: the next run d from now (a periodic timer runs
  // every period from then on). Returns whether a run was due before.
  bool Reset(Duration d);

 private:
  friend class Clock;
  Timer(const Clock* clock, std::shared_ptr<internal::timerQueue> q, std::shared_ptr<internal::timerEntry> e);

  const Clock* clock_;
  std::shared_ptr<internal::timerQueue> queue_;
  std::shared_ptr<internal::timerEntry> entry_;
};

// Ticks every period, like a channel of capacity one: a tick that nobody
// waits for is kept, one at most, so a consumer slower than the period
// misses ticks and never queues them.
class Ticker {
 public:
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick and returns its wall time, or ctx's error when
  // ctx ends first (also when it has already ended).
  Result<WallTime> Next(const Context& ctx);
  // No more ticks; a kept one is dropped. Idempotent.
  void Stop();

 private:
  friend class Clock;
  Ticker(const Clock& clock, Duration period);
  void tick(MonoTime when);

  const Clock& clock_;
  const Duration period_;
  std::mutex mu_;
  std::condition_variable_any cv_;  // a tick came
  // The kept tick (monotonic and wall time); guarded by mu_.
  std::optional<std::pair<MonoTime, WallTime>> pending_;
  // When the tick the consumer waits for is due; guarded by mu_.
  MonoTime awaited_;
  bool stopped_ = false;  // guarded by mu_
  std::unique_ptr<Timer> timer_;  // set once in the constructor
};

class Clock {
 public:
  virtual ~Clock();
  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
  // Waits d (monotonic) or until ctx ends; returns ctx's error in that case.
  virtual Error Sleep(const Context& ctx, Duration d) const = 0;

  // fn runs once, d from now (monotonic; d <= 0: at the next chance).
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) const;
  // fn runs every period (which must be positive), the first time one period
  // from now. The system clock's timer thread does not make up for runs it
  // missed; a FakeClock's Advance runs every one it passes.
  std::unique_ptr<Timer> TickFunc(Duration period, std::function<void()> fn) const;
  // A ticker every period (which must be positive).
  std::unique_ptr<Ticker> NewTicker(Duration period) const;

 protected:
  friend class Ticker;
  friend class Timer;
  // The queue that runs this clock's timers, and the time it keeps. By
  // default the system clock's timer thread, on the system's monotonic time.
  virtual const std::shared_ptr<internal::timerQueue>& timers() const;
  virtual MonoTime timerNow() const;
  // A thread starts waiting for something this clock brings at wake; the
  // returned action (if any) marks the end of that wait. A FakeClock counts
  // such a thread among its sleepers until wake has come.
  virtual std::function<void()> parking(MonoTime wake) const;

 private:
  std::unique_ptr<Timer> schedule(Duration first, Duration period, std::function<void(MonoTime)> fn) const;
};

// The operating system's clocks.
const Clock& SystemClock();

// A clock that moves only when told; Sleep returns once Advance has moved
// monotonic time past the sleeper's wake-up time, and Advance runs every
// timer it passes, in time order, on its own thread, with the clock showing
// each timer's time while it runs.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  WallTime Now() const override;
  MonoTime Monotonic() const override;
  Error Sleep(const Context& ctx, Duration d) const override;

  void Advance(Duration d);
  // Number of threads inside Sleep, or waiting in a Ticker's Next, whose
  // wake-up time has not come yet; lets a test wait until a task is parked
  // before it moves time.
  int Sleepers() const;
  // Blocks until Sleepers() >= n or ctx ends.
  Error WaitForSleepers(const Context& ctx, int n) const;
  // Number of armed timers (tickers included): lets a test see that a task
  // armed or stopped one.
  int Timers() const;
  // Blocks until Timers() == n or ctx ends.
  Error WaitForTimers(const Context& ctx, int n) const;

 protected:
  const std::shared_ptr<internal::timerQueue>& timers() const override { return timers_; }
  MonoTime timerNow() const override { return Monotonic(); }
  std::function<void()> parking(MonoTime wake) const override;

 private:
  int sleepersLocked() const;
  // Moves both clocks to t (not backwards) and wakes the sleepers due.
  void moveTo(MonoTime t);

  mutable std::mutex mu_;  // taken before the timer queue's lock, never while a callback runs
  // Woken by Advance, by a new sleeper and by a waiter's context ending.
  mutable std::condition_variable_any cv_;
  WallTime wall_;   // guarded by mu_
  MonoTime mono_;   // guarded by mu_
  mutable std::multiset<MonoTime> wakes_;  // wake-up times of the sleepers; guarded by mu_
  std::shared_ptr<internal::timerQueue> timers_;
};

}  // namespace base
