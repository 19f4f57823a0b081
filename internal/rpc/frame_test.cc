// The bridge's stretch of ignored accesses after a reactor's OnDone (under
// ThreadSanitizer): it hides what runs in it, and nothing after it.
#include "internal/rpc/frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/tsan.h"
#include "test/testing.h"

namespace quorvantis::rpc::internal {
namespace {

volatile int racedOn = 0;  // never read: volatile keeps its writes

// In a fresh process (a death-test child): writes that race with another
// thread's write, inside the stretch and after it. Exits with the first
// failure's code.
[[noreturn]] void raceAroundTheStretch() {
  alarm(60);  // a hang fails the test instead of stalling it
  std::atomic<bool> written{false}, done{false};
  std::thread other([&] {
    racedOn = 1;
    written.store(true, std::memory_order_relaxed);
    while (!done.load(std::memory_order_relaxed)) std::this_thread::yield();
  });
  while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
  leftToGrpc();
  racedOn = 2;  // ignored
  enteredFromGrpc();
  if (qvtest::SanitizerReports() != 0) std::_Exit(3);
  racedOn = 3;  // checked again: reported (on purpose, in the child's log)
  if (qvtest::SanitizerReports() != 1) std::_Exit(4);
  // A thread that ends inside the stretch ends it: ThreadSanitizer would
  // stop the process at a thread that ends ignoring.
  std::thread([] { leftToGrpc(); }).join();
  done.store(true, std::memory_order_relaxed);
  other.join();
  std::_Exit(0);
}

TEST(BridgeDeathTest, AccessesAreIgnoredOnlyFromOnDoneToTheNextEntry) {
  if (!base::kUnderTsan) GTEST_SKIP() << "only ThreadSanitizer builds ignore accesses";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(raceAroundTheStretch(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvantis::rpc::internal
