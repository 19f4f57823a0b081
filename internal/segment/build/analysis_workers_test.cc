#include "internal/segment/build/analysis_workers.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "base/thread.h"

namespace quorvantis::segment {
namespace {

// Every slot of every batch runs exactly once, on one worker index at a
// time, and its results are visible to the caller once wait returns; the
// caller's own work between start and wait overlaps the batch. Batches of
// one slot, of fewer slots than threads and of many; with no thread at all
// the caller does everything.
TEST(AnalysisWorkersTest, EverySlotOnceAndVisibleAfterWait) {
  for (const size_t threads : {size_t{0}, size_t{1}, size_t{3}, size_t{8}}) {
    SCOPED_TRACE(threads);
    constexpr size_t kMaxSlots = 64;
    std::vector<uint64_t> seen(kMaxSlots, 0);          // written by the slot's worker only
    std::vector<size_t> worker(kMaxSlots, 0);          // likewise
    std::vector<std::atomic<int>> busy(threads + 1);   // a worker index in use twice at once shows here
    std::atomic<bool> overlap{false};
    uint64_t batch = 0;
    analysisWorkers pool(threads, [&](size_t w, size_t slot) {
      if (busy[w].fetch_add(1) != 0) overlap = true;
      seen[slot] = batch * 1000 + slot;
      worker[slot] = w;
      busy[w].fetch_sub(1);
    });
    for (batch = 1; batch <= 300; ++batch) {
      const size_t n = 1 + (batch * 7) % kMaxSlots;
      if (batch % 2 == 0) {
        pool.run(n);
      } else {
        pool.start(n);
        pool.wait();
      }
      for (size_t slot = 0; slot < n; ++slot) {
        ASSERT_EQ(seen[slot], batch * 1000 + slot) << "batch " << batch;
        ASSERT_LE(worker[slot], threads);
      }
    }
    EXPECT_FALSE(overlap.load());
  }
}

// A pool whose threads never received a batch, or sleep after one, is
// joined by its destructor.
TEST(AnalysisWorkersTest, JoinsIdleThreads) {
  { analysisWorkers idle(4, [](size_t, size_t) {}); }
  std::atomic<int> runs{0};
  {
    analysisWorkers pool(4, [&](size_t, size_t) { runs.fetch_add(1); });
    pool.run(16);
  }
  EXPECT_EQ(runs.load(), 16);
}

// The threads run as batch threads, which do not preempt the caller that
// wakes them; the caller keeps its own policy.
TEST(AnalysisWorkersTest, ThreadsRunAsBatchThreads) {
  constexpr size_t kThreads = 2;
  constexpr size_t kSlots = 64;
  const int callerPolicy = ::sched_getscheduler(0);
  std::vector<int> policy(kSlots, -1);
  std::vector<size_t> worker(kSlots, kThreads);
  analysisWorkers pool(kThreads, [&](size_t w, size_t slot) {
    policy[slot] = ::sched_getscheduler(0);
    worker[slot] = w;
  });
  // The caller takes what no thread has taken yet: batches until a thread
  // ran a slot.
  bool threadRan = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!threadRan && std::chrono::steady_clock::now() < deadline) {
    pool.run(kSlots);
    for (size_t slot = 0; slot < kSlots; ++slot) {
      threadRan = threadRan || worker[slot] < kThreads;
      ASSERT_EQ(policy[slot], worker[slot] < kThreads ? SCHED_BATCH : callerPolicy) << "slot " << slot;
    }
  }
  EXPECT_TRUE(threadRan);
  EXPECT_EQ(::sched_getscheduler(0), callerPolicy);
}

// Threads that cannot be started are workers fewer: the caller analyses
// every slot no thread took, and nothing is thrown.
TEST(AnalysisWorkersTest, ThreadsThatCannotStartLeaveTheWorkToTheCaller) {
  struct Clear {
    ~Clear() { base::FailThreadStarts(0); }
  } clear;
  constexpr size_t kThreads = 4;
  base::FailThreadStarts(1, "analysis worker");
  std::vector<size_t> worker(32, kThreads + 1);
  {
    analysisWorkers pool(kThreads, [&](size_t w, size_t slot) { worker[slot] = w; });
    EXPECT_EQ(base::PendingThreadStartFailures(), 0);
    pool.run(worker.size());
  }
  // The caller's index is the number of threads running: none.
  for (size_t w : worker) EXPECT_EQ(w, 0u);
}

}  // namespace
}  // namespace quorvantis::segment
