#include "orbelkv/internal/poison.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "orbelkv/errors.h"

namespace orbelkv {
namespace {

// Counts callback runs and lets a test wait for a count with a deadline.
class Counter {
 public:
  Poison::Callback Fn() {
    return [this] {
      std::lock_guard lock(mu_);
      ++n_;
      cv_.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return n_ >= n; });
  }
  int Get() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(Poison, UntrippedAndEmptySet) {
  Poison p;
  EXPECT_FALSE(p.Check());
  p.Set(base::Error());
  EXPECT_FALSE(p.Check());
  auto [tripped, reason] = p.Poisoned();
  EXPECT_FALSE(tripped);
  EXPECT_FALSE(reason);
}

TEST(Poison, FirstSetWinsAndCallbackRunsOnce) {
  Poison p;
  Counter c;
  p.OnTrip(c.Fn());
  const base::Error a = base::NewError("wal: sync failed");
  const base::Error b = base::NewError("manifest: save failed");
  p.Set(a);
  p.Set(b);
  auto [tripped, reason] = p.Poisoned();
  EXPECT_TRUE(tripped);
  EXPECT_TRUE(reason == a);
  ASSERT_TRUE(c.WaitFor(1));
  p.Join();
  EXPECT_EQ(c.Get(), 1);

  base::Error err = p.Check();
  EXPECT_EQ(err.Message(), "orbelkv: poisoned (fail-stop after durability failure): wal: sync failed");
  EXPECT_TRUE(base::Is(err, ErrPoisoned));
  EXPECT_FALSE(base::Is(err, a));  // the reason is text only
}

TEST(Poison, OnTripAfterTripStartsAtOnce) {
  Poison p;
  p.Set(base::NewError("flush failed"));
  Counter c;
  p.OnTrip(c.Fn());
  ASSERT_TRUE(c.WaitFor(1));
  p.Join();
  EXPECT_EQ(c.Get(), 1);
  p.OnTrip(nullptr);  // clearing starts nothing
  p.Join();
  EXPECT_EQ(c.Get(), 1);
}

TEST(Poison, ConcurrentSettersAgreeOnOneReason) {
  Poison p;
  Counter c;
  p.OnTrip(c.Fn());
  std::vector<base::Error> errs;
  for (int i = 0; i < 8; ++i) errs.push_back(base::NewError("e" + std::to_string(i)));
  std::vector<std::thread> ts;
  std::atomic<int> sawReason{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      p.Set(errs[i]);
      // Whoever sees the latch tripped also sees a reason.
      auto [tripped, reason] = p.Poisoned();
      if (tripped && reason) sawReason.fetch_add(1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(sawReason.load(), 8);
  ASSERT_TRUE(c.WaitFor(1));
  p.Join();
  EXPECT_EQ(c.Get(), 1);
}

TEST(Poison, SetUnderCallersLockDoesNotDeadlock) {
  // The callback takes the same lock the tripping thread holds: it runs on
  // its own task, so Set returns and the callback completes afterwards. When
  // that task's thread cannot start, the callback waits for the owner's
  // RunDeferred (or Join), which runs it exactly once.
  struct Clear {
    ~Clear() { base::FailThreadStarts(0); }
  } clear;
  enum class runs { ownTask, runDeferred, join };
  for (const runs how : {runs::ownTask, runs::runDeferred, runs::join}) {
    SCOPED_TRACE(static_cast<int>(how));
    Poison p;
    std::mutex dbMu;
    Counter c;
    auto inner = c.Fn();
    p.OnTrip([&] {
      std::lock_guard lock(dbMu);
      inner();
    });
    if (how != runs::ownTask) base::FailThreadStarts(1, "poison callback");
    {
      std::lock_guard lock(dbMu);
      p.Set(base::NewError("rotation failed"));
    }
    EXPECT_EQ(base::PendingThreadStartFailures(), 0);
    if (how == runs::ownTask) {
      ASSERT_TRUE(c.WaitFor(1));
    } else {
      EXPECT_EQ(c.Get(), 0);
      if (how == runs::join) {
        p.Join();
      } else {
        p.RunDeferred();
      }
      EXPECT_EQ(c.Get(), 1);
    }
    p.RunDeferred();
    p.Join();
    EXPECT_EQ(c.Get(), 1);
  }
}

}  // namespace
}  // namespace orbelkv
