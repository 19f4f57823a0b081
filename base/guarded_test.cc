/*
 * Exercises Guarded through its handles: access under the lock, early release, contention between
 * threads, and shared locks with a condition variable.
 */
#include "base/guarded.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(GuardedTest, HandleReachesTheValueUnderTheLock) {
  Guarded<std::map<std::string, int>> g(std::map<std::string, int>{{"a", 1}});
  g.lock()->emplace("b", 2);
  {
    // The named handle keeps the mutex until the block ends; the lock() calls on g outside the
    // block need it released.
    auto m = g.lock();
    EXPECT_TRUE(m.lock().owns_lock());
    (*m)["a"] += 10;
    EXPECT_EQ(m->size(), 2u);
  }
  EXPECT_EQ(g.lock()->at("a"), 11);
}

TEST(GuardedTest, UnlockReleasesEarly) {
  Guarded<int> g(0);
  auto h = g.lock();
  *h = 5;
  h.unlock();
  EXPECT_FALSE(h.lock().owns_lock());
  EXPECT_EQ(*g.lock(), 5);  // would deadlock if the handle still held it
}

TEST(GuardedTest, ConcurrentIncrementsAreNotLost) {
  Guarded<int> g(0);
  constexpr int kThreads = 4, kEach = 10000;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      // The temporary handle lives until the end of the statement, so read, add and write happen
      // under one lock.
      for (int j = 0; j < kEach; ++j) ++*g.lock();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(*g.lock(), kThreads * kEach);
}

TEST(GuardedTest, SharedReadersAndAConditionWait) {
  Guarded<std::vector<int>, std::shared_mutex> g;
  std::condition_variable_any cv;
  std::thread writer([&] {
    auto v = g.lock();
    v->push_back(7);
    cv.notify_all();
  });
  {
    auto v = g.lock();
    // The predicate covers both orders: if the writer ran first, wait returns at once and the
    // earlier notification isn't needed.
    cv.wait(v.lock(), [&] { return !v->empty(); });
    EXPECT_EQ(v->front(), 7);
  }
  writer.join();
  auto r1 = g.lockShared();
  auto r2 = g.lockShared();  // two readers at once
  EXPECT_EQ(r1->size(), r2->size());
}

}  // namespace
}  // namespace base
