#include "base/context.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "test/testing.h"
namespace base {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Bounds every wait of these tests; generous, so that a slow sanitized run
// never fails on timing, while a lost wake-up still fails instead of hanging.
constexpr Duration kBound = 30s;

// Waits until ctx ends, at most kBound; returns whether it ended.
bool waitEnded(const Context& ctx) {
  auto [bound, cancel] = WithTimeout(Background(), kBound);
  return !ctx.Done().Wait(bound);
}

TEST(ContextTest, BackgroundNeverEnds) {
  const Context& bg = Background();
  EXPECT_OK(bg.Err());
  EXPECT_FALSE(bg.Done().IsSet());
  EXPECT_FALSE(bg.Deadline().has_value());
  static const int key = 0;
  EXPECT_EQ(bg.Value(&key), nullptr);
  // A default-constructed context is the background.
  Context c;
  EXPECT_EQ(&c.Done(), &bg.Done());
  EXPECT_OK(c.Err());
}

TEST(ContextTest, CancelEndsChildOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  EXPECT_OK(child.Err());

  cancel_child();
  EXPECT_TRUE(child.Done().IsSet());
  EXPECT_EQ(child.Err(), ErrCanceled);  // identity, not text
  EXPECT_OK(parent.Err());
  EXPECT_OK(sibling.Err());

  cancel_child();  // harmless a second time
  EXPECT_EQ(child.Err(), ErrCanceled);
}

// Every kind of context between a cancelled ancestor and a grandchild passes
// the cancellation on.
TEST(ContextTest, ParentCancelReachesGrandchildren) {
  static const int key = 0;
  using Make = Context (*)(const Context&, std::vector<CancelFunc>&);
  struct Case {
    const char* name;
    Make outer;  // child and great-grandchild
    Make inner;  // grandchild
  };
  const Make withCancel = [](const Context& p, std::vector<CancelFunc>& keep) {
    auto [c, f] = WithCancel(p);
    keep.push_back(f);
    return c;
  };
  const Make withValue = [](const Context& p, std::vector<CancelFunc>&) {
    return WithValue(p, &key, std::make_shared<int>(1));
  };
  const Make withLongTimeout = [](const Context& p, std::vector<CancelFunc>& keep) {
    auto [c, f] = WithTimeout(p, 1h);
    keep.push_back(f);
    return c;
  };
  const Case kCases[] = {
      {"cancel/cancel", withCancel, withCancel},
      {"value/value", withValue, withValue},
      {"timeout/timeout", withLongTimeout, withLongTimeout},
      {"cancel/value", withCancel, withValue},
      {"value/timeout", withValue, withLongTimeout},
      {"timeout/value", withLongTimeout, withValue},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<CancelFunc> keep;
    auto [root, cancel] = WithCancel(Background());
    Context child = c.outer(root, keep);
    Context grandchild = c.inner(child, keep);
    Context great = c.outer(grandchild, keep);
    EXPECT_OK(great.Err());
    cancel();
    for (const Context* ctx : {&child, &grandchild, &great}) {
      EXPECT_TRUE(ctx->Done().IsSet());
      EXPECT_EQ(ctx->Err(), ErrCanceled);
    }
  }
}

TEST(ContextTest, ChildOfEndedParentEndsAtOnceWithParentsError) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_EQ(child.Err(), ErrCanceled);
  auto [timed, cancel_timed] = WithTimeout(parent, 1h);
  EXPECT_EQ(timed.Err(), ErrCanceled);

  auto [expired, cancel_expired] = WithTimeout(Background(), -1s);
  auto [below, cancel_below] = WithCancel(expired);
  EXPECT_EQ(below.Err(), ErrDeadlineExceeded);
}

TEST(ContextTest, TimeoutEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  ASSERT_TRUE(waitEnded(child));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  // The child ends with its parent's error.
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  cancel();  // after the deadline: the error stays
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(ContextTest, CancelBeforeDeadlineWins) {
  auto [ctx, cancel] = WithTimeout(Background(), 1h);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrCanceled);
}

TEST(ContextTest, DeadlineAlreadyPassedEndsAtOnce) {
  struct Case {
    const char* name;
    Duration timeout;
  };
  const Case kCases[] = {{"zero", 0s}, {"negative", -5s}, {"most negative", Duration::min()}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Background(), c.timeout);
    EXPECT_TRUE(ctx.Done().IsSet());
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  }
  auto [ctx, cancel] = WithDeadline(Background(), SteadyClock::now() - 1s);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(ContextTest, DeadlineIsEarliestOfChain) {
  const MonoTime now = SteadyClock::now();
  struct Case {
    const char* name;
    std::optional<Duration> parent;  // parent's timeout, none for WithCancel
    Duration child;
    Duration want;
  };
  const Case kCases[] = {
      {"child earlier", 2h, 1h, 1h},
      {"parent earlier", 1h, 2h, 1h},
      {"parent has none", std::nullopt, 3h, 3h},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancel_parent] =
        c.parent ? WithDeadline(Background(), now + *c.parent) : WithCancel(Background());
    auto [child, cancel_child] = WithDeadline(parent, now + c.child);
    ASSERT_TRUE(child.Deadline().has_value());
    EXPECT_EQ(*child.Deadline(), now + c.want);
    // Contexts below inherit it.
    auto [below, cancel_below] = WithCancel(child);
    static const int key = 0;
    EXPECT_EQ(below.Deadline(), child.Deadline());
    EXPECT_EQ(WithValue(child, &key, nullptr).Deadline(), child.Deadline());
  }
}

TEST(ContextTest, HugeTimeoutDoesNotOverflow) {
  auto [ctx, cancel] = WithTimeout(Background(), Duration::max());
  EXPECT_OK(ctx.Err());
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_GT(*ctx.Deadline(), SteadyClock::now() + 24h * 365 * 100);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrCanceled);
}

TEST(ContextTest, ValuesLookUpTheChain) {
  static const int kUser = 0, kRequest = 0, kMissing = 0;
  Context a = WithValue(Background(), &kUser, std::make_shared<std::string>("alice"));
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, &kRequest, std::make_shared<int>(42));
  Context d = WithValue(c, &kUser, std::make_shared<std::string>("bob"));  // shadows

  ASSERT_NE(c.ValueAs<std::string>(&kUser), nullptr);
  EXPECT_EQ(*c.ValueAs<std::string>(&kUser), "alice");
  EXPECT_EQ(*d.ValueAs<std::string>(&kUser), "bob");
  EXPECT_EQ(*a.ValueAs<std::string>(&kUser), "alice");
  ASSERT_NE(d.ValueAs<int>(&kRequest), nullptr);
  EXPECT_EQ(*d.ValueAs<int>(&kRequest), 42);
  EXPECT_EQ(a.Value(&kRequest), nullptr);
  EXPECT_EQ(d.Value(&kMissing), nullptr);
  EXPECT_EQ(d.Value(nullptr), nullptr);

  // A value context ends with its parent and reports the parent's error.
  EXPECT_OK(d.Err());
  cancel();
  EXPECT_EQ(d.Err(), ErrCanceled);
  EXPECT_EQ(*d.ValueAs<std::string>(&kUser), "bob");
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeWithdrawn) {
  auto [ctx, cancel] = WithCancel(Background());
  int ran = 0, withdrawn = 0;
  Registration r1 = ctx.OnDone([&] { ++ran; });
  Registration r2 = ctx.OnDone([&] { ++withdrawn; });
  r2.Reset();
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(withdrawn, 0);
  // Registered after the end: runs at once, on this thread.
  int late = 0;
  Registration r3 = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, CancelScopeCancelsOnDestruction) {
  auto [parent, cancel_parent] = WithCancel(Background());
  Context kept;
  {
    CancelScope scope(parent);
    kept = scope.ctx();
    EXPECT_OK(kept.Err());
  }
  EXPECT_EQ(kept.Err(), ErrCanceled);
  EXPECT_OK(parent.Err());

  CancelScope scope(parent);
  scope.Cancel();
  EXPECT_EQ(scope.ctx().Err(), ErrCanceled);

  CancelScope child(parent);
  cancel_parent();
  EXPECT_EQ(child.ctx().Err(), ErrCanceled);
}

// Cancelled or dropped contexts leave nothing behind in the deadline timer.
TEST(ContextTest, LongDeadlinesDoNotAccumulate) {
  const size_t before = internal::PendingDeadlines();
  {
    std::vector<std::pair<Context, CancelFunc>> live;
    for (int i = 0; i < 100; ++i) live.push_back(WithTimeout(Background(), 1h + i * 1ms));
    EXPECT_EQ(internal::PendingDeadlines(), before + 100);
    for (int i = 0; i < 50; ++i) live[i].second();
    EXPECT_EQ(internal::PendingDeadlines(), before + 50);
  }
  // The other 50 were dropped without cancel.
  EXPECT_EQ(internal::PendingDeadlines(), before);

  // A child whose parent has the earlier deadline needs no entry of its own.
  auto [parent, cancel] = WithTimeout(Background(), 1h);
  auto [child, cancel_child] = WithTimeout(parent, 2h);
  EXPECT_EQ(internal::PendingDeadlines(), before + 1);
  // Ending the parent ends the child; neither entry remains.
  auto [other, cancel_other] = WithTimeout(parent, 30min);
  EXPECT_EQ(internal::PendingDeadlines(), before + 2);
  cancel();
  EXPECT_EQ(other.Err(), ErrCanceled);
  EXPECT_EQ(internal::PendingDeadlines(), before);
}

// A server's calls each carry a deadline of about the same length, one
// call after the other: the timer sleeps until the first one's, and the
// later ones, each alone in the timer while its call lasts, must not wake
// it. An earlier deadline still does, and fires.
TEST(ContextTest, OnlyAnEarlierDeadlineWakesTheTimer) {
  const uint64_t before = internal::DeadlineTimerWakes();
  for (int i = 0; i < 100; ++i) {
    auto [call, cancel_call] = WithTimeout(Background(), 1h + i * 1ms);
    if (i % 2 == 0) cancel_call();  // the others are dropped uncancelled
  }
  EXPECT_LE(internal::DeadlineTimerWakes(), before + 1);

  auto [soon, cancel_soon] = WithTimeout(Background(), 5ms);
  ASSERT_TRUE(waitEnded(soon));
  EXPECT_EQ(soon.Err(), ErrDeadlineExceeded);
}

// Calls shorter than the timer thread takes to look: a call's deadline
// wakes it and is gone by the time it looks. It keeps to the time it was
// woken for, instead of waiting for the next call's deadline to wake it.
TEST(ContextTest, ADeadlineGoneBeforeTheTimerLooksLeavesItAsleep) {
  // Whether cond holds within a bound, looked at again and again.
  const auto within = [](auto cond) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!cond() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return cond();
  };
  // An entry an earlier test removed may still keep the thread to a time of
  // its own, such as a wait's bound 30 s ahead, which no call a minute ahead
  // would undercut. A deadline a millisecond ahead does; once it fired and
  // nothing else is pending, the thread sleeps until a deadline wakes it.
  {
    auto [soon, cancel_soon] = WithTimeout(Background(), 1ms);
    ASSERT_TRUE(within([&] { return soon.Done().IsSet(); }));
  }
  ASSERT_TRUE(within([] { return internal::DeadlineTimerWakeAt() == MonoTime::max(); }));

  // A call an hour ahead wakes it; the thread looks (the call may be gone
  // by then) and sleeps until that hour.
  const uint64_t looks = internal::DeadlineTimerLooks();
  const uint64_t wakes = internal::DeadlineTimerWakes();
  const MonoTime hour = std::chrono::steady_clock::now() + 1h;
  { auto [call, cancel_call] = WithDeadline(Background(), hour); }
  ASSERT_EQ(internal::DeadlineTimerWakes(), wakes + 1);
  ASSERT_TRUE(within([&] { return internal::DeadlineTimerLooks() != looks; }));
  EXPECT_EQ(internal::DeadlineTimerWakeAt(), hour);

  // Later calls, each gone before the next: none wakes it.
  for (int i = 0; i < 20; ++i) {
    auto [call, cancel_call] = WithTimeout(Background(), 2h + i * 1ms);
  }
  EXPECT_EQ(internal::DeadlineTimerWakes(), wakes + 1);
  EXPECT_EQ(internal::DeadlineTimerWakeAt(), hour);
}

// A parent does not keep its children alive: dropping a child unregisters it.
TEST(ContextTest, ChildrenDoNotLeakIntoParent) {
  auto [parent, cancel] = WithCancel(Background());
  std::weak_ptr<const void> value;
  {
    static const int key = 0;
    auto v = std::make_shared<int>(7);
    value = v;
    auto [child, cancel_child] = WithCancel(WithValue(parent, &key, std::move(v)));
  }
  EXPECT_TRUE(value.expired());
  cancel();  // runs no callback of a destroyed child
}

TEST(ContextTest, ManyThreadsCancelAndDerive) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  auto [root, cancel_root] = WithCancel(Background());
  std::vector<std::vector<Context>> made(kThreads);
  std::atomic<int> started{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        started.fetch_add(1);
        for (int i = 0; i < kPerThread; ++i) {
          // Mixed kinds, some with deadlines that fire, some cancelled.
          switch (i % 4) {
            case 0: {
              auto [c, f] = WithCancel(root);
              made[t].push_back(c);
              break;
            }
            case 1: {
              auto [c, f] = WithTimeout(root, std::chrono::microseconds(i));
              made[t].push_back(c);
              break;
            }
            case 2: {
              auto [c, f] = WithTimeout(root, 1h);
              f();
              made[t].push_back(c);
              break;
            }
            default: {
              auto [c, f] = WithTimeout(made[t].back(), 1h);
              made[t].push_back(c);
              break;
            }
          }
        }
      });
    }
    while (started.load() < kThreads / 2) std::this_thread::yield();
    cancel_root();
  }
  for (const auto& list : made) {
    for (const Context& c : list) {
      ASSERT_TRUE(waitEnded(c));
      const Error err = c.Err();
      EXPECT_TRUE(err == ErrCanceled || err == ErrDeadlineExceeded) << err.Message();
    }
  }
}

// In a death-test child: one deadline fires, another is pending at exit.
[[noreturn]] void exitWithPendingDeadline() {
  alarm(60);  // a hang fails the test instead of stalling it
  auto [fired, cancel_fired] = WithTimeout(Background(), 1ms);
  auto [later, cancel_later] = WithTimeout(Background(), 1h);
  if (!waitEnded(fired)) std::_Exit(3);
  if (fired.Err() != ErrDeadlineExceeded) std::_Exit(4);
  std::exit(0);
}

// The deadline thread neither keeps the process alive nor trips the leak
// checker at exit, whether it runs (a fresh child) or belongs to the parent
// (a forked child).
TEST(ContextDeathTest, ExitWithPendingDeadlines) {
  struct Case {
    const char* style;
  };
  const Case kCases[] = {{"threadsafe"}, {"fast"}};
  // Make sure the parent's timer thread exists before the fast child forks.
  auto [pending, cancel] = WithTimeout(Background(), 1h);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.style);
    GTEST_FLAG_SET(death_test_style, c.style);
    EXPECT_EXIT(exitWithPendingDeadline(), testing::ExitedWithCode(0), "");
  }
}

// In a fresh process (a death-test child), where no other test left a
// thread: forks while the deadline timer runs. The forked child's deadlines
// fire, and the threads it starts (its own timer's among them, joined at
// exit) are joined like any others; the parent's deadlines fire after the
// fork too. Exits with the first failure's code.
[[noreturn]] void forkWhileTimerRuns() {
  alarm(60);  // a hang fails the test instead of stalling it
  auto [pending, cancel] = WithTimeout(Background(), 1h);  // the timer runs
  // The timer's thread is past its start before the fork: a thread starting
  // up allocates, and a fork while another thread is inside the sanitizers'
  // allocator leaves its lock held in the child.
  auto [started, cancelStarted] = WithTimeout(Background(), 1ms);
  if (!waitEnded(started)) std::_Exit(8);
  const pid_t pid = fork();
  if (pid < 0) std::_Exit(2);
  if (pid == 0) {
    for (int i = 0; i < 4; ++i) std::thread([] {}).join();
    auto [fired, cancel_fired] = WithTimeout(Background(), 1ms);
    if (!waitEnded(fired)) std::_Exit(3);
    if (fired.Err() != ErrDeadlineExceeded) std::_Exit(4);
    std::exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) std::_Exit(5);
  if (WEXITSTATUS(status) != 0) std::_Exit(WEXITSTATUS(status));
  auto [fired, cancel_fired] = WithTimeout(Background(), 1ms);
  if (!waitEnded(fired)) std::_Exit(6);
  if (fired.Err() != ErrDeadlineExceeded) std::_Exit(7);
  std::exit(0);
}

// Under ThreadSanitizer a thread of the parent's left running across the
// fork would have its id given to one of the child's, and the child would
// die at that thread's join (exit code 66).
TEST(ContextDeathTest, ForkedChildKeepsDeadlinesAndJoinsItsThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(forkWhileTimerRuns(), testing::ExitedWithCode(0), "");
}

[[noreturn]] void deadlineWithoutTimerThread() {
  alarm(60);
  FailThreadStarts(1, "context deadline timer");
  auto [unkept, cancel_unkept] = WithTimeout(Background(), 1h);
  if (PendingThreadStartFailures() != 0) std::_Exit(3);  // the timer was running already
  if (!unkept.Err()) std::_Exit(4);
  if (unkept.Err().Message() !=
      "context deadline cannot be kept: start context deadline timer thread: resource temporarily unavailable") {
    std::_Exit(5);
  }
  // The next deadline starts the thread after all, and fires.
  auto [fired, cancel_fired] = WithTimeout(Background(), 1ms);
  if (!waitEnded(fired)) std::_Exit(6);
  if (fired.Err() != ErrDeadlineExceeded) std::_Exit(7);
  std::exit(0);
}

// A deadline whose timer thread cannot be started ends its context at once
// with the reason, instead of never firing. A fresh child: the timer thread
// of this process is running already.
TEST(ContextDeathTest, DeadlineWithoutTimerThreadEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(deadlineWithoutTimerThread(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
