#include "base/sched.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// Runs fn on a thread of its own, whose scheduling settings end with it.
void onFreshThread(const std::function<void()>& fn) { std::thread(fn).join(); }

struct ClearRefusals {
  ~ClearRefusals() { internal::RefuseThreadSlices(0); }
};

// Whether this kernel keeps a slice asked for (Linux 6.12 on); older ones
// take the call and report no slice, or refuse it.
bool kernelKeepsSlices() {
  bool kept = false;
  onFreshThread([&] { kept = SetThreadSlice(300us) && ThreadSlice() == 300us; });
  internal::RefuseThreadSlices(0);  // a refusal here is asked about again
  return kept;
}

TEST(ThreadSlice, TheSliceAskedForIsKeptWithTheNiceValueAndGivenBack) {
  if (!kernelKeepsSlices()) GTEST_SKIP() << "this kernel keeps no slice of a thread's own";
  onFreshThread([] {
    ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, 3), 0);  // raising it needs no privilege
    const Duration before = ThreadSlice();
    EXPECT_GT(before, Duration::zero());
    ASSERT_TRUE(SetThreadSlice(100us));
    EXPECT_EQ(ThreadSlice(), 100us);
    EXPECT_EQ(ThreadSlice(static_cast<int>(::gettid())), 100us);
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), 3);
    EXPECT_EQ(errno, 0);
    // Zero: the kernel's default again.
    ASSERT_TRUE(SetThreadSlice(Duration::zero()));
    EXPECT_EQ(ThreadSlice(), before);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), 3);
  });
}

// Neither the thread that started it nor those it starts share a thread's
// slice.
TEST(ThreadSlice, OnlyTheCallingThreadsSliceChanges) {
  if (!kernelKeepsSlices()) GTEST_SKIP() << "this kernel keeps no slice of a thread's own";
  const Duration mine = ThreadSlice();
  onFreshThread([&] {
    ASSERT_TRUE(SetThreadSlice(2ms));
    Duration started = Duration::zero();
    onFreshThread([&] { started = ThreadSlice(); });
    EXPECT_EQ(started, mine);
    EXPECT_EQ(ThreadSlice(), 2ms);
  });
  EXPECT_EQ(ThreadSlice(), mine);
}

// A refusal leaves the thread as it was and is not asked again: the later
// calls answer false at once, until the refusal is cleared.
TEST(ThreadSlice, ARefusedSliceIsHarmlessAndAskedOnce) {
  ClearRefusals clear;
  const bool keeps = kernelKeepsSlices();
  onFreshThread([&] {
    const Duration before = ThreadSlice();
    internal::RefuseThreadSlices(EINVAL);
    EXPECT_FALSE(SetThreadSlice(100us));
    EXPECT_EQ(ThreadSlice(), before);
    EXPECT_FALSE(SetThreadSlice(100us));  // nothing injected any more: not asked
    EXPECT_EQ(ThreadSlice(), before);
    internal::RefuseThreadSlices(0);
    const bool took = SetThreadSlice(100us);
    if (keeps) {
      EXPECT_TRUE(took);
      EXPECT_EQ(ThreadSlice(), 100us);
    }
  });
}

}  // namespace
}  // namespace base
