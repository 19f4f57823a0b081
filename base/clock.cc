#include "base/clock.h"

#include <pthread.h>

#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "base/tsan.h"

namespace base {

namespace {

// now + d without overflowing the time point.
MonoTime addSaturated(MonoTime now, Duration d) {
  if (d >= MonoTime::max() - now) return MonoTime::max();
  return now + d;
}

}  // namespace

namespace internal {

struct timerEntry {
  std::function<void(MonoTime)> fn;
  Duration period{0};  // 0: runs once
  // Guarded by the queue's mutex:
  bool armed = false;
  std::pair<MonoTime, uint64_t> key;  // its place in the queue while armed
  int running = 0;                    // runs under way
  std::thread::id runner;             // the thread of the run under way
};

// The armed timers of one clock in time order. Runs take place one at a time
// on whichever thread drives the queue (a FakeClock's Advance, or the
// queue's own timer thread), with the queue's lock released.
class timerQueue {
 public:
  // catchUp: a periodic timer runs once for every period passed (a fake
  // clock), rather than skipping the runs it missed.
  explicit timerQueue(bool catchUp) : catchUp_(catchUp) {}

  // A queue of the system clock: a thread of its own runs the timers as they
  // come due. It starts with the first timer armed and lives as long as the
  // process, except across a fork (forkPrepare). The queue is never
  // destroyed.
  static timerQueue* newServed() {
    auto* q = new timerQueue(false);
    q->served_ = true;
    servedQueue_ = q;
    (void)internal::PendingDeadlines();  // the deadline timer's fork handlers first
    pthread_atfork(&forkPrepare, &forkParent, &forkChild);
    return q;
  }

  void arm(const std::shared_ptr<timerEntry>& e, MonoTime when) {
    std::lock_guard<std::mutex> l(mu_);
    armLocked(e, when);
    startServerLocked();
    cv_.notify_all();
  }

  // Returns whether e was armed. With wait, returns only once no run of e
  // is under way on another thread.
  bool disarm(timerEntry* e, bool wait) {
    std::unique_lock<std::mutex> l(mu_);
    const bool was = disarmLocked(e);
    cv_.notify_all();
    if (wait) cv_.wait(l, [&] { return e->running == 0 || e->runner == std::this_thread::get_id(); });
    return was;
  }

  bool rearm(const std::shared_ptr<timerEntry>& e, MonoTime when) {
    std::lock_guard<std::mutex> l(mu_);
    const bool was = disarmLocked(e.get());
    armLocked(e, when);
    startServerLocked();
    cv_.notify_all();
    return was;
  }

  std::optional<MonoTime> earliest() {
    std::lock_guard<std::mutex> l(mu_);
    if (due_.empty()) return std::nullopt;
    return due_.begin()->first.first;
  }

  // Runs the earliest timer due at or before upTo, if there is one; now is
  // the clock's time, for the next run of a periodic timer. Returns whether
  // one ran.
  bool runNext(MonoTime upTo, MonoTime now) {
    std::unique_lock<std::mutex> l(mu_);
    if (due_.empty() || due_.begin()->first.first > upTo) return false;
    runFirstLocked(l, now);
    return true;
  }

  // fork, for a served queue: the child gets the queue intact (the lock is
  // held across fork), a fresh condition variable (the parent's may count
  // the parent's waiter) and, once a timer is armed, a thread of its own,
  // since the parent's does not exist there; a run under way on the
  // parent's thread stays the parent's, so that the child can stop that
  // timer.
  //
  // Under ThreadSanitizer the thread does not live across the fork either
  // (as the context deadline timer's: base/context.cc): its runtime keeps
  // the parent's live threads registered in the child, and one of the
  // child's new threads, on the same stack, would get the same id and die
  // at its join. The parent's thread is stopped before the fork (after its
  // run under way) and started again after it.
  //
  // Prepare handlers run in the reverse order of their registration: these
  // go after the deadline timer's, so that this thread, whose runs may end
  // contexts, is stopped before that timer's lock is held for the fork.
  static void forkPrepare() {
    timerQueue& q = *served();
    std::unique_lock<std::mutex> l(q.mu_);
    if constexpr (kUnderTsan) {
      while (q.pausing_) {  // another thread's fork is stopping it
        l.unlock();
        std::this_thread::yield();
        l.lock();
      }
      std::thread* th = q.server_;
      if (th != nullptr && th->get_id() != std::this_thread::get_id()) {
        // While it ends, server_ stays set: an arm starts no other.
        q.pausing_ = true;
        q.cv_.notify_all();
        l.unlock();  // its run under way may arm or stop timers
        th->join();
        l.lock();
        q.pausing_ = false;
        q.server_ = nullptr;
        delete th;
      }
    }
    (void)l.release();  // held across the fork
  }
  static void forkParent() {
    timerQueue& q = *served();
    if (kUnderTsan && !q.due_.empty()) q.startServerLocked();
    q.mu_.unlock();
  }
  static void forkChild() {
    timerQueue& q = *served();
    // The parent's is kept, not destroyed: a thread that is not here may be
    // counted among its waiters.
    q.orphanedCvs_.push_back(new unsigned char[sizeof(q.cv_)]);
    std::memcpy(q.orphanedCvs_.back(), static_cast<void*>(&q.cv_), sizeof(q.cv_));
    new (&q.cv_) std::condition_variable_any;
    if (q.server_ != nullptr) q.orphans_.push_back(q.server_);
    q.server_ = nullptr;
    if (q.serving_) {
      --q.serving_->running;
      q.serving_.reset();
    }
    if (!q.due_.empty()) q.startServerLocked();
    q.mu_.unlock();
  }

  int armedCount() {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(due_.size());
  }

  Error waitCount(const Context& ctx, int n) {
    std::unique_lock<std::mutex> l(mu_);
    if (cv_.wait(l, ctx.Done().token(), [&] { return static_cast<int>(due_.size()) == n; })) return Error();
    return ctx.Err();
  }

 private:
  void armLocked(const std::shared_ptr<timerEntry>& e, MonoTime when) {
    e->key = {when, seq_++};
    e->armed = true;
    due_.emplace(e->key, e);
  }

  bool disarmLocked(timerEntry* e) {
    if (!e->armed) return false;
    due_.erase(e->key);
    e->armed = false;
    return true;
  }

  // The thread of a served queue: runs timers as they come due, until a
  // fork stops it.
  void serve() {
    std::unique_lock<std::mutex> l(mu_);
    while (!pausing_) {
      if (due_.empty()) {
        cv_.wait(l);
        continue;
      }
      const MonoTime when = due_.begin()->first.first;
      const MonoTime now = std::chrono::steady_clock::now();
      if (now < when) {
        cv_.wait_until(l, when);
        continue;
      }
      runFirstLocked(l, now, true);
    }
  }

  // Starts the thread of a served queue that has none. Called under mu_.
  void startServerLocked() {
    if (!served_ || server_ != nullptr) return;
    server_ = new std::thread([this] { serve(); });
  }
  static timerQueue* served() { return servedQueue_; }

  // Takes the first timer off the queue (re-arming a periodic one) and runs
  // it with l released; serving: on the queue's own thread.
  void runFirstLocked(std::unique_lock<std::mutex>& l, MonoTime now, bool serving = false) {
    auto first = due_.begin();
    std::shared_ptr<timerEntry> e = first->second;
    const MonoTime when = first->first.first;
    due_.erase(first);
    e->armed = false;
    if (e->period > Duration::zero()) {
      MonoTime next = addSaturated(when, e->period);
      if (!catchUp_ && next <= now) next = addSaturated(when, e->period * ((now - when) / e->period + 1));
      armLocked(e, next);
    }
    ++e->running;
    e->runner = std::this_thread::get_id();
    if (serving) serving_ = e;
    cv_.notify_all();
    l.unlock();
    e->fn(when);
    l.lock();
    if (serving) serving_.reset();
    --e->running;
    cv_.notify_all();
  }

  const bool catchUp_;
  std::mutex mu_;
  // The queue changed, or a run ended.
  std::condition_variable_any cv_;
  std::map<std::pair<MonoTime, uint64_t>, std::shared_ptr<timerEntry>> due_;  // guarded by mu_
  uint64_t seq_ = 0;  // guarded by mu_; orders timers due at the same time

  // A served queue's thread, and what only fork touches; guarded by mu_.
  bool served_ = false;
  std::thread* server_ = nullptr;
  std::shared_ptr<timerEntry> serving_;  // the run under way on server_
  bool pausing_ = false;                 // server_ ends for a fork
  // Handles of a parent process's thread, and the bytes of its condition
  // variable (which own its inner lock), after fork; kept reachable.
  std::vector<std::thread*> orphans_;
  std::vector<unsigned char*> orphanedCvs_;
  static inline timerQueue* servedQueue_ = nullptr;
};

}  // namespace internal

namespace {

class OSClock final : public Clock {
 public:
  // The queue is never destroyed: its thread outlives every clock.
  OSClock() : timers_(internal::timerQueue::newServed(), [](internal::timerQueue*) {}) {}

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

 protected:
  const std::shared_ptr<internal::timerQueue>& timers() const override { return timers_; }

 private:
  std::shared_ptr<internal::timerQueue> timers_;
};

}  // namespace

Timer::Timer(const Clock* clock, std::shared_ptr<internal::timerQueue> q, std::shared_ptr<internal::timerEntry> e)
    : clock_(clock), queue_(std::move(q)), entry_(std::move(e)) {}

Timer::~Timer() { Stop(); }

bool Timer::Stop() { return queue_->disarm(entry_.get(), true); }

bool Timer::Reset(Duration d) {
  const bool was = Stop();
  queue_->rearm(entry_, addSaturated(clock_->timerNow(), std::max(d, Duration::zero())));
  return was;
}

Ticker::Ticker(const Clock& clock, Duration period)
    : clock_(clock), period_(period), awaited_(addSaturated(clock.timerNow(), period)) {}

Ticker::~Ticker() { Stop(); }

void Ticker::tick(MonoTime when) {
  const WallTime wall = clock_.Now();
  std::lock_guard<std::mutex> l(mu_);
  pending_.emplace(when, wall);
  cv_.notify_all();
}

Result<WallTime> Ticker::Next(const Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  if (Error err = ctx.Err()) return Err(std::move(err));
  if (!pending_) {
    // A stopped ticker waits for its context alone.
    std::function<void()> unpark = clock_.parking(stopped_ ? MonoTime::max() : awaited_);
    const bool ticked = cv_.wait(l, ctx.Done().token(), [&] { return pending_.has_value(); });
    if (unpark) unpark();
    if (!ticked) return Err(ctx.Err());
  }
  const auto [mono, wall] = *pending_;
  pending_.reset();
  awaited_ = addSaturated(mono, period_);
  return wall;
}

void Ticker::Stop() {
  timer_->Stop();
  std::lock_guard<std::mutex> l(mu_);
  stopped_ = true;
  pending_.reset();
}

Clock::~Clock() = default;

std::function<void()> Clock::parking(MonoTime) const { return {}; }

const std::shared_ptr<internal::timerQueue>& Clock::timers() const { return SystemClock().timers(); }

MonoTime Clock::timerNow() const { return std::chrono::steady_clock::now(); }

std::unique_ptr<Timer> Clock::schedule(Duration first, Duration period, std::function<void(MonoTime)> fn) const {
  auto e = std::make_shared<internal::timerEntry>();
  e->fn = std::move(fn);
  e->period = period;
  const std::shared_ptr<internal::timerQueue>& q = timers();
  std::unique_ptr<Timer> t(new Timer(this, q, e));
  q->arm(e, addSaturated(timerNow(), std::max(first, Duration::zero())));
  return t;
}

std::unique_ptr<Timer> Clock::AfterFunc(Duration d, std::function<void()> fn) const {
  return schedule(d, Duration::zero(), [fn = std::move(fn)](MonoTime) { fn(); });
}

std::unique_ptr<Timer> Clock::TickFunc(Duration period, std::function<void()> fn) const {
  if (period <= Duration::zero()) Panic("base: TickFunc with a period that is not positive");
  return schedule(period, period, [fn = std::move(fn)](MonoTime) { fn(); });
}

std::unique_ptr<Ticker> Clock::NewTicker(Duration period) const {
  if (period <= Duration::zero()) Panic("base: NewTicker with a period that is not positive");
  std::unique_ptr<Ticker> t(new Ticker(*this, period));
  t->timer_ = schedule(period, period, [raw = t.get()](MonoTime when) { raw->tick(when); });
  return t;
}

const Clock& SystemClock() {
  // Never destroyed: threads may sleep on it during static destruction.
  alignas(OSClock) static unsigned char storage[sizeof(OSClock)];
  static const Clock* clock = new (storage) OSClock;
  return *clock;
}

FakeClock::FakeClock(WallTime start)
    : wall_(start), mono_(std::chrono::steady_clock::now()), timers_(std::make_shared<internal::timerQueue>(true)) {}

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

std::function<void()> FakeClock::parking(MonoTime wake) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = wakes_.insert(wake);
  cv_.notify_all();  // for WaitForSleepers
  return [this, it] {
    std::lock_guard<std::mutex> l(mu_);
    wakes_.erase(it);
  };
}

void FakeClock::moveTo(MonoTime t) {
  std::lock_guard<std::mutex> l(mu_);
  if (t <= mono_) return;
  wall_ += t - mono_;
  mono_ = t;
  cv_.notify_all();
}

void FakeClock::Advance(Duration d) {
  if (d < Duration::zero()) Panic("base: FakeClock.Advance with a negative duration");
  const MonoTime target = addSaturated(Monotonic(), d);
  // Every timer due on the way runs at its own time.
  for (;;) {
    std::optional<MonoTime> next = timers_->earliest();
    if (!next || *next > target) break;
    moveTo(*next);
    timers_->runNext(*next, *next);
  }
  moveTo(target);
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

int FakeClock::Timers() const { return timers_->armedCount(); }

Error FakeClock::WaitForTimers(const Context& ctx, int n) const { return timers_->waitCount(ctx, n); }

}  // namespace base
