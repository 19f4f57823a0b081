#include "base/clock.h"

#include "base/event.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "base/tsan.h"
#include "test/testing.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Bounds every wait of these tests; generous so that sanitized runs never fail
// on timing, while a lost wake-up fails instead of hanging.
constexpr Duration kBound = 30s;

TEST(SystemClockTest, ReadsTheOperatingSystemClocks) {
  const Clock& c = SystemClock();
  EXPECT_EQ(&c, &SystemClock());
  const MonoTime m1 = c.Monotonic();
  const WallTime w = c.Now();
  const MonoTime m2 = c.Monotonic();
  EXPECT_LE(m1, m2);
  // Loose: only that it is the system's wall clock, not a fixed value.
  EXPECT_LT(std::chrono::abs(w - std::chrono::system_clock::now()), 1h);
}

TEST(SystemClockTest, SleepWaitsAtLeastTheDuration) {
  const Clock& c = SystemClock();
  const MonoTime start = c.Monotonic();
  EXPECT_OK(c.Sleep(Background(), 2ms));
  EXPECT_GE(c.Monotonic() - start, 2ms);
  EXPECT_OK(c.Sleep(Background(), 0s));
  EXPECT_OK(c.Sleep(Background(), -1s));
}

TEST(SystemClockTest, SleepEndsWithContext) {
  const Clock& c = SystemClock();
  struct Case {
    const char* name;
    bool cancel_first;  // cancelled before the call, or while it sleeps
  };
  const Case kCases[] = {{"already cancelled", true}, {"cancelled while asleep", false}};
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = WithCancel(Background());
    if (tc.cancel_first) cancel();
    std::jthread canceller([&, cancel = cancel] {
      if (!tc.cancel_first) cancel();
    });
    EXPECT_EQ(c.Sleep(ctx, 1h), ErrCanceled);
  }
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  EXPECT_EQ(c.Sleep(ctx, 1h), ErrDeadlineExceeded);
}

TEST(FakeClockTest, MovesOnlyWhenAdvanced) {
  const WallTime start = WallTime(std::chrono::seconds(1'700'000'000));
  FakeClock c;
  EXPECT_EQ(c.Now(), start);
  const MonoTime m = c.Monotonic();
  EXPECT_EQ(c.Monotonic(), m);
  c.Advance(90s);
  EXPECT_EQ(c.Now(), start + 90s);
  EXPECT_EQ(c.Monotonic(), m + 90s);

  FakeClock other(WallTime(std::chrono::seconds(5)));
  EXPECT_EQ(other.Now(), WallTime(std::chrono::seconds(5)));
}

TEST(FakeClockTest, SleepReturnsOnceTimeHasCome) {
  FakeClock c;
  auto [bound, cancel] = WithTimeout(Background(), kBound);
  EXPECT_OK(c.Sleep(bound, 0s));  // no wait, no sleeper
  EXPECT_EQ(c.Sleepers(), 0);

  std::atomic<bool> woke{false};
  Error got = ErrCanceled;
  std::jthread sleeper([&] {
    got = c.Sleep(bound, 10s);
    woke = true;
  });
  ASSERT_OK(c.WaitForSleepers(bound, 1));
  EXPECT_EQ(c.Sleepers(), 1);
  c.Advance(9s);
  // Not yet due: still counted as a sleeper.
  EXPECT_EQ(c.Sleepers(), 1);
  EXPECT_FALSE(woke.load());
  c.Advance(1s);
  // Due: no longer counted, even before the thread has run.
  EXPECT_EQ(c.Sleepers(), 0);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_OK(got);
}

// Sleepers wake in order of their wake-up times as time moves in steps.
TEST(FakeClockTest, AdvanceWakesOnlyDueSleepers) {
  struct Case {
    Duration sleep;
    int awake_after_step;  // 1-based index of the Advance step that wakes it
  };
  const Case kCases[] = {{1s, 1}, {5s, 2}, {5s, 2}, {12s, 3}, {30s, 4}};
  const Duration kSteps[] = {2s, 3s, 10s, 20s};  // reaches 2, 5, 15, 35
  FakeClock c;
  auto [bound, cancel] = WithTimeout(Background(), kBound);
  std::vector<std::atomic<bool>> done(std::size(kCases));
  std::vector<std::jthread> sleepers;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    sleepers.emplace_back([&, i] {
      if (!c.Sleep(bound, kCases[i].sleep)) done[i] = true;
    });
  }
  ASSERT_OK(c.WaitForSleepers(bound, static_cast<int>(std::size(kCases))));
  int remaining = static_cast<int>(std::size(kCases));
  for (int step = 1; step <= static_cast<int>(std::size(kSteps)); ++step) {
    c.Advance(kSteps[step - 1]);
    for (size_t i = 0; i < std::size(kCases); ++i) {
      if (kCases[i].awake_after_step == step) --remaining;
    }
    EXPECT_EQ(c.Sleepers(), remaining) << "step " << step;
    // Those due wake; those not due stay asleep.
    for (size_t i = 0; i < std::size(kCases); ++i) {
      if (kCases[i].awake_after_step <= step) {
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (!done[i].load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        EXPECT_TRUE(done[i].load()) << "sleeper " << i << " step " << step;
      } else {
        EXPECT_FALSE(done[i].load()) << "sleeper " << i << " step " << step;
      }
    }
  }
}

TEST(FakeClockTest, CancelWakesSleeper) {
  FakeClock c;
  auto [ctx, cancel] = WithCancel(Background());
  auto [bound, cancel_bound] = WithTimeout(Background(), kBound);
  Error got;
  std::jthread sleeper([&] { got = c.Sleep(ctx, 1h); });
  // Parked for certain before it is cancelled.
  ASSERT_OK(c.WaitForSleepers(bound, 1));
  cancel();
  sleeper.join();
  EXPECT_EQ(got, ErrCanceled);
  EXPECT_EQ(c.Sleepers(), 0);
  // An ended context fails at once.
  EXPECT_EQ(c.Sleep(ctx, 1s), ErrCanceled);
}

TEST(FakeClockTest, WaitForSleepersEndsWithContext) {
  FakeClock c;
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  EXPECT_EQ(c.WaitForSleepers(ctx, 1), ErrDeadlineExceeded);
  EXPECT_OK(c.WaitForSleepers(Background(), 0));
}

// Timers run inside the Advance that reaches their time, in time order, with
// the clock showing their own time; stopped ones never run.
TEST(FakeClockTimerTest, AfterFuncRunsAtItsTime) {
  FakeClock c;
  const MonoTime start = c.Monotonic();
  std::vector<std::pair<std::string, Duration>> runs;  // only Advance's thread writes
  auto note = [&](std::string name) { return [&, name] { runs.emplace_back(name, c.Monotonic() - start); }; };
  auto late = c.AfterFunc(30ms, note("late"));
  auto early = c.AfterFunc(10ms, note("early"));
  auto stopped = c.AfterFunc(20ms, note("stopped"));
  auto moved = c.AfterFunc(5ms, note("moved"));
  EXPECT_EQ(c.Timers(), 4);
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  EXPECT_TRUE(moved->Reset(25ms));  // now due at 25ms
  c.Advance(9ms);
  EXPECT_TRUE(runs.empty());
  c.Advance(100ms);
  const std::vector<std::pair<std::string, Duration>> want = {{"early", 10ms}, {"moved", 25ms}, {"late", 30ms}};
  EXPECT_EQ(runs, want);
  EXPECT_EQ(c.Monotonic() - start, 109ms);
  EXPECT_EQ(c.Timers(), 0);
  EXPECT_FALSE(early->Stop());  // already run
  // Re-armed after running: runs again.
  early->Reset(1ms);
  c.Advance(1ms);
  EXPECT_EQ(runs.size(), 4u);
}

// A periodic timer runs once per period passed; it may stop itself.
TEST(FakeClockTimerTest, TickFuncRunsEveryPeriod) {
  FakeClock c;
  const MonoTime start = c.Monotonic();
  std::vector<Duration> at;
  std::unique_ptr<Timer> t;
  t = c.TickFunc(10ms, [&] {
    at.push_back(c.Monotonic() - start);
    if (at.size() == 4) t->Stop();  // from inside: no deadlock, no later run
  });
  c.Advance(35ms);
  EXPECT_EQ(at, (std::vector<Duration>{10ms, 20ms, 30ms}));
  EXPECT_EQ(c.Timers(), 1);
  c.Advance(100ms);
  EXPECT_EQ(at.size(), 4u);
  EXPECT_EQ(c.Timers(), 0);
}

// A ticker keeps one tick for a slow consumer, and a consumer parked in Next
// counts as a sleeper until its tick is due.
TEST(FakeClockTimerTest, TickerKeepsOneTickAndParksAsSleeper) {
  FakeClock c;
  auto [bound, cancel] = WithTimeout(Background(), kBound);
  const WallTime start = c.Now();
  auto ticker = c.NewTicker(10ms);
  c.Advance(35ms);  // three ticks, nobody waiting: the last is kept
  auto got = ticker->Next(bound);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got - start, 30ms);

  std::atomic<int> taken{0};
  // The consumer asks for its second tick only once the test has looked:
  // else it may take the first and park again before the test looks.
  std::binary_semaphore looked{0};
  std::jthread consumer([&] {
    for (int i = 0; i < 2; ++i) {
      if (i == 1 && !looked.try_acquire_for(kBound)) return;
      if (ticker->Next(bound).has_value()) ++taken;
    }
  });
  ASSERT_FALSE(c.WaitForSleepers(bound, 1));
  c.Advance(5ms);  // the tick at 40ms is due: no longer a sleeper, even before it runs
  EXPECT_EQ(c.Sleepers(), 0);
  looked.release();
  ASSERT_FALSE(c.WaitForSleepers(bound, 1));  // back for the second one
  EXPECT_EQ(taken.load(), 1);
  c.Advance(10ms);
  consumer.join();
  EXPECT_EQ(taken.load(), 2);

  // Next ends with its context; a stopped ticker ticks no more.
  auto [short_ctx, cancel_short] = WithCancel(Background());
  cancel_short();
  EXPECT_EQ(ticker->Next(short_ctx).error(), ErrCanceled);
  ticker->Stop();
  EXPECT_EQ(c.Timers(), 0);
  c.Advance(1s);
  auto [ctx, cancel_ctx] = WithCancel(Background());
  std::jthread canceller([&, cancel_ctx = cancel_ctx] {
    if (!c.WaitForSleepers(bound, 1)) cancel_ctx();
  });
  EXPECT_EQ(ticker->Next(ctx).error(), ErrCanceled);
}

TEST(SystemClockTimerTest, TimersAndTickersRun) {
  const Clock& c = SystemClock();
  auto [bound, cancel] = WithTimeout(Background(), kBound);
  Event fired;
  auto once = c.AfterFunc(1ms, [&] { fired.Set(); });
  EXPECT_FALSE(fired.Wait(bound));

  std::mutex mu;
  std::condition_variable_any cv;
  int ticks = 0;
  auto periodic = c.TickFunc(1ms, [&] {
    std::lock_guard<std::mutex> l(mu);
    ++ticks;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait(l, bound.Done().token(), [&] { return ticks >= 3; }));
  }
  periodic->Stop();

  auto ticker = c.NewTicker(1ms);
  const WallTime before = c.Now();
  auto got = ticker->Next(bound);
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(*got, before);

  // A timer never due is stopped before it runs.
  auto never = c.AfterFunc(1h, [] { Panic("base: a stopped timer ran"); });
  EXPECT_TRUE(never->Stop());
}

// A clock that keeps no timers of its own has them run on the system clock's
// timer thread.
TEST(SystemClockTimerTest, OtherClocksBorrowTheSystemTimers) {
  class wallOnly final : public Clock {
   public:
    WallTime Now() const override { return WallTime(); }
    MonoTime Monotonic() const override { return MonoTime(); }
    Error Sleep(const Context&, Duration) const override { return {}; }
  } c;
  auto [bound, cancel] = WithTimeout(Background(), kBound);
  Event fired;
  auto t = c.AfterFunc(1ms, [&] { fired.Set(); });
  EXPECT_FALSE(fired.Wait(bound));
}

// Stop returns only once a run under way on the timer thread has ended, so the
// callback's owner may go away right after it.
TEST(SystemClockTimerTest, StopWaitsForRunningCallback) {
  const Clock& c = SystemClock();
  auto [bound, cancel] = WithTimeout(Background(), kBound);
  Event started, stopping;
  std::atomic<bool> finished{false};
  auto t = c.AfterFunc(0s, [&] {
    started.Set();
    (void)stopping.Wait(bound);
    finished = true;
  });
  ASSERT_FALSE(started.Wait(bound));
  bool sawFinished = false;
  std::jthread stopper([&] {
    stopping.Set();
    t->Stop();
    sawFinished = finished.load();
  });
  stopper.join();
  EXPECT_TRUE(sawFinished);
}

// In a fresh process (a death-test child), where no other test started the
// system clock's timer thread: forks while that thread runs. The forked
// child's system timers fire, and the threads it starts are joined like any
// others (under ThreadSanitizer the parent's running thread would hand its
// id to one of them, which would die at its join); the parent's timers fire
// after the fork too. Exits with the first failure's code.
[[noreturn]] void forkWhileTimerThreadRuns() {
  alarm(60);  // a hang fails the test instead of stalling it
  auto [bound, cancel] = WithTimeout(Background(), kBound);
  // Every thread of the parent is past its start before the fork: a thread
  // starting up allocates, and a fork while another thread is inside the
  // sanitizers' allocator leaves its lock held in the child.
  auto [started, cancelStarted] = WithTimeout(Background(), 1ms);
  if (started.Done().Wait(bound)) std::_Exit(2);  // the deadline timer's thread ran
  const Clock& c = SystemClock();
  auto pending = c.AfterFunc(1h, [] {});  // the timer thread runs
  Event ran;
  auto first = c.AfterFunc(0s, [&] { ran.Set(); });
  if (ran.Wait(bound)) std::_Exit(2);
  // Elsewhere a run under way at the fork stays with the parent: the child
  // can stop its timer. (Under ThreadSanitizer the fork waits for the run
  // to end, as it stops the thread.) The run waits without allocating.
  std::mutex busyMu;
  std::condition_variable busyCv;
  bool busyStarted = false, busyRelease = false;
  std::unique_ptr<Timer> busy;
  if (!kUnderTsan) {
    busy = c.AfterFunc(0s, [&] {
      std::unique_lock l(busyMu);
      busyStarted = true;
      busyCv.notify_all();
      busyCv.wait(l, [&] { return busyRelease; });
    });
    std::unique_lock l(busyMu);
    busyCv.wait(l, [&] { return busyStarted; });
  }
  const pid_t pid = fork();
  if (pid < 0) std::_Exit(2);
  if (pid == 0) {
    if (busy && busy->Stop()) std::_Exit(4);  // not armed: it ran (in the parent)
    for (int i = 0; i < 4; ++i) std::thread([] {}).join();
    Event fired;
    auto t = c.AfterFunc(1ms, [&] { fired.Set(); });
    if (fired.Wait(bound)) std::_Exit(3);
    std::exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) std::_Exit(5);
  if (WEXITSTATUS(status) != 0) std::_Exit(WEXITSTATUS(status));
  {
    std::lock_guard l(busyMu);
    busyRelease = true;
    busyCv.notify_all();
  }
  Event fired;
  auto t = c.AfterFunc(1ms, [&] { fired.Set(); });
  if (fired.Wait(bound)) std::_Exit(6);
  std::exit(0);
}

TEST(SystemClockDeathTest, ForkedChildKeepsTimersAndJoinsItsThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(forkWhileTimerThreadRuns(), testing::ExitedWithCode(0), "");
}

TEST(FakeClockDeathTest, AdvanceBackwardsPanics) {
  FakeClock c;
  EXPECT_DEATH(c.Advance(-1s), "negative duration");
}

}  // namespace
}  // namespace base
