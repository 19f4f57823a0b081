#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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
  EXPECT_FALSE(c.Sleep(Background(), 2ms));
  EXPECT_GE(c.Monotonic() - start, 2ms);
  EXPECT_FALSE(c.Sleep(Background(), 0s));
  EXPECT_FALSE(c.Sleep(Background(), -1s));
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
  EXPECT_FALSE(c.Sleep(bound, 0s));  // no wait, no sleeper
  EXPECT_EQ(c.Sleepers(), 0);

  std::atomic<bool> woke{false};
  Error got = ErrCanceled;
  std::jthread sleeper([&] {
    got = c.Sleep(bound, 10s);
    woke = true;
  });
  ASSERT_FALSE(c.WaitForSleepers(bound, 1));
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
  EXPECT_FALSE(got);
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
  ASSERT_FALSE(c.WaitForSleepers(bound, static_cast<int>(std::size(kCases))));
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
  ASSERT_FALSE(c.WaitForSleepers(bound, 1));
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
  EXPECT_FALSE(c.WaitForSleepers(Background(), 0));
}

TEST(FakeClockDeathTest, AdvanceBackwardsPanics) {
  FakeClock c;
  EXPECT_DEATH(c.Advance(-1s), "negative duration");
}

}  // namespace
}  // namespace base
