#include "base/clock.h"

#include <iterator>
#include <new>

namespace base {

namespace {

// now + d without overflowing the time point.
MonoTime addSaturated(MonoTime now, Duration d) {
  if (d >= MonoTime::max() - now) return MonoTime::max();
  return now + d;
}

class OSClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }

  Error Sleep(const Context& ctx, Duration d) const override {
    if (Error err = ctx.Err()) return err;
    if (d <= Duration::zero()) return Error();
    const MonoTime until = addSaturated(std::chrono::steady_clock::now(), d);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> l(mu);
    // Nothing but time or the context ends this wait.
    cv.wait_until(l, ctx.Done().token(), until, [] { return false; });
    return ctx.Err();
  }
};

}  // namespace

Clock::~Clock() = default;

const Clock& SystemClock() {
  // Never destroyed: threads may sleep on it during static destruction.
  alignas(OSClock) static unsigned char storage[sizeof(OSClock)];
  static const Clock* clock = new (storage) OSClock;
  return *clock;
}

FakeClock::FakeClock(WallTime start) : wall_(start), mono_(std::chrono::steady_clock::now()) {}

WallTime FakeClock::Now() const {
  std::lock_guard<std::mutex> l(mu_);
  return wall_;
}

MonoTime FakeClock::Monotonic() const {
  std::lock_guard<std::mutex> l(mu_);
  return mono_;
}

Error FakeClock::Sleep(const Context& ctx, Duration d) const {
  std::unique_lock<std::mutex> l(mu_);
  if (Error err = ctx.Err()) return err;
  if (d <= Duration::zero()) return Error();
  const MonoTime wake = addSaturated(mono_, d);
  auto it = wakes_.insert(wake);
  cv_.notify_all();  // for WaitForSleepers
  const bool woke = cv_.wait(l, ctx.Done().token(), [&] { return mono_ >= wake; });
  wakes_.erase(it);
  if (woke) return Error();
  return ctx.Err();
}

void FakeClock::Advance(Duration d) {
  if (d < Duration::zero()) Panic("base: FakeClock.Advance with a negative duration");
  std::lock_guard<std::mutex> l(mu_);
  wall_ += d;
  mono_ += d;
  cv_.notify_all();
}

int FakeClock::sleepersLocked() const {
  return static_cast<int>(std::distance(wakes_.upper_bound(mono_), wakes_.end()));
}

int FakeClock::Sleepers() const {
  std::lock_guard<std::mutex> l(mu_);
  return sleepersLocked();
}

Error FakeClock::WaitForSleepers(const Context& ctx, int n) const {
  std::unique_lock<std::mutex> l(mu_);
  if (cv_.wait(l, ctx.Done().token(), [&] { return sleepersLocked() >= n; })) return Error();
  return ctx.Err();
}

}  // namespace base
