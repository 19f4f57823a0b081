/*
 * Exercises StartThread both with real threads and with injected refusals, checking the error
 * text, the errno and the count left pending. That count is process-wide, so the tests that set it
 * hold a ClearInjected to leave nothing behind for later tests. Joining before reading a flag
 * makes the thread's write visible.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace base {
namespace {

// Being a destructor, this also runs when a failed ASSERT returns from the test early.
struct ClearInjected {
  ~ClearInjected() { FailThreadStarts(0); }
};

TEST(StartThreadTest, RunsTheFunction) {
  std::atomic<int> ran = 0;
  Result<std::jthread> t = StartThread("test", [&] { ran = 1; });
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  t->join();
  EXPECT_EQ(ran.load(), 1);
}

TEST(StartThreadTest, PassesTheStopToken) {
  Result<std::jthread> t = StartThread("test", [](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::yield();
  });
  ASSERT_TRUE(t.has_value());
  // The function loops until this request, so join would otherwise never return.
  t->request_stop();
  t->join();
}

TEST(StartThreadTest, InjectedFailuresAreErrorsNamingTheThread) {
  ClearInjected clear;
  struct Case {
    const char* filter;  // which thread fails
    const char* start;   // which thread is started
    bool fails;
  };
  const Case kCases[] = {
      {"", "any", true},
      {"worker", "worker", true},
      {"worker", "timer", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.filter) + "/" + c.start);
    FailThreadStarts(1, c.filter);
    std::atomic<bool> ran = false;
    Result<std::jthread> t = StartThread(c.start, [&] { ran = true; });
    if (!c.fails) {
      ASSERT_TRUE(t.has_value());
      t->join();
      EXPECT_TRUE(ran.load());
      // The filter "worker" did not match "timer", so the failure was not consumed.
      EXPECT_EQ(PendingThreadStartFailures(), 1);
      continue;
    }
    ASSERT_FALSE(t.has_value());
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(t.error().Message(), std::string("start ") + c.start + " thread: resource temporarily unavailable");
    const SysError* se = As<SysError>(t.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->errnum(), EAGAIN);
    EXPECT_EQ(PendingThreadStartFailures(), 0);
  }
}

TEST(StartThreadTest, FailsExactlyTheNextNStarts) {
  ClearInjected clear;
  FailThreadStarts(2);
  EXPECT_FALSE(StartThread("a", [] {}).has_value());
  EXPECT_FALSE(StartThread("b", [] {}).has_value());
  // The two refusals took the count from 2 to 0, so this start goes through.
  Result<std::jthread> third = StartThread("c", [] {});
  EXPECT_TRUE(third.has_value());
  FailThreadStarts(3);
  FailThreadStarts(0);  // cleared
  EXPECT_TRUE(StartThread("d", [] {}).has_value());
}

}  // namespace
}  // namespace base
