/*
 * Exercises the scoped locks over Mutex and SharedMutex, their held-assertions, and waiting on a
 * condition variable through UniqueLock. Ownership is probed with try_lock, which succeeds only
 * when the mutex is free, so a successful probe is followed by an unlock. The death tests are
 * built only without NDEBUG.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace base {
namespace {

TEST(Mutex, ScopedLocksHoldAndRelease) {
  Mutex mu;
  {
    UniqueLock l(mu);
    EXPECT_TRUE(l.owns_lock());
    mu.AssertHeld();
    l.unlock();
    EXPECT_FALSE(l.owns_lock());
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
    l.lock();
    mu.AssertHeld();
  }
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();

  SharedMutex smu;
  {
    SharedLock r1(smu);
    SharedLock r2(smu);
    smu.AssertReaderHeld();
    EXPECT_FALSE(smu.try_lock());
  }
  {
    UniqueLock w(smu);
    smu.AssertHeld();
    smu.AssertReaderHeld();  // the write side covers reading
    EXPECT_FALSE(smu.try_lock_shared());
  }
  // With defer_lock the constructor does not lock smu, so the destructor has nothing to release.
  UniqueLock deferred(smu, std::defer_lock);
  EXPECT_FALSE(deferred.owns_lock());
}

TEST(Mutex, WaitsOnAConditionWithTheScopedLock) {
  SharedMutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::jthread t([&] {
    UniqueLock l(mu);
    ready = true;
    cv.notify_all();
  });
  // Either thread may lock first. If t has already set ready, the predicate holds on entry and
  // wait returns without sleeping, so an early notify is not lost.
  UniqueLock l(mu);
  cv.wait(l, [&] {
    mu.AssertHeld();  // the wait gives the lock back to this thread
    return ready;
  });
  EXPECT_TRUE(ready);
}

#ifndef NDEBUG
TEST(MutexDeathTest, AssertHeldFailsWithoutTheLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Mutex mu;
        mu.AssertHeld();
      },
      "does not hold the mutex");
  EXPECT_DEATH(
      {
        SharedMutex mu;
        mu.AssertHeld();
      },
      "does not hold the shared mutex");
  // Held by another thread is not held by this one.
  EXPECT_DEATH(
      {
        SharedMutex mu;
        mu.lock();
        std::jthread t([&] { mu.AssertReaderHeld(); });
      },
      "for reading");
}
#endif

}  // namespace
}  // namespace base
