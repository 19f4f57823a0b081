// The crash tests' forked children: a child's own result, a kill on
// purpose, and every other end, which must fail the test that ran it.
#include "orbelkv/engine/db_testing.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace orbelkv::testutil {
namespace {

TEST(RunChild, PassesTheResultAndAKillOnPurpose) {
  EXPECT_EQ(runChild([] { return 7; }), 7);
  EXPECT_EQ(runChild([] {
              ::kill(::getpid(), SIGKILL);
              return 0;
            }),
            -1);
}

TEST(RunChild, AnyOtherEndFailsTheTest) {
  EXPECT_NONFATAL_FAILURE((void)runChild([]() -> int { crashExit(3); }), "the forked child exited with status 3");
  EXPECT_NONFATAL_FAILURE((void)runChild([]() -> int { std::abort(); }), "the forked child died of signal 6");
}

#if defined(__SANITIZE_THREAD__)
volatile int racedOn = 0;  // never read: volatile keeps its writes

// Two writes with nothing ordering them. Its report appears in the log
// (the child's), on purpose.
int childSanitizerFault() {
  std::atomic<bool> written{false};
  std::thread t([&] {
    racedOn = 1;
    written.store(true, std::memory_order_relaxed);
  });
  while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
  racedOn = 2;
  t.join();
  return 0;
}
constexpr const char* kSanitizerFault = "a sanitizer reported in the forked child";
#elif defined(__SANITIZE_ADDRESS__)
// A read of freed memory: the report ends the child (its abort, or the
// sanitizer's exit status). It appears in the log, on purpose.
int childSanitizerFault() {
  int* p = new int(1);
  int* volatile freed = p;
  delete p;
  return *freed;
}
constexpr const char* kSanitizerFault = "the forked child";
#endif

// A child that returns normally after a sanitizer's report, which its
// crash-like end (no exit-time check) would otherwise hide.
TEST(RunChild, ASanitizerReportInTheChildFailsTheTest) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  EXPECT_NONFATAL_FAILURE((void)runChild(childSanitizerFault), kSanitizerFault);
#else
  GTEST_SKIP() << "built without a sanitizer";
#endif
}

}  // namespace
}  // namespace orbelkv::testutil
