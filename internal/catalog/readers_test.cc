#include "internal/catalog/readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"

namespace quorvantis::catalog {
namespace {

using namespace std::chrono_literals;

// Every task of a batch runs exactly once before RunAll returns, with
// fewer threads than tasks (the caller takes what is left), as many, and
// for batches of one and none.
TEST(ReaderPool, RunsEveryTaskOnceBeforeReturning) {
  struct Case {
    int threads;
    size_t tasks;
  };
  for (const Case& c : {Case{1, 0}, Case{1, 1}, Case{1, 10}, Case{3, 10}, Case{16, 10}}) {
    SCOPED_TRACE(base::Sprintf("%d threads, %d tasks", c.threads, c.tasks));
    readerPool pool(c.threads);
    for (int round = 0; round < 3; round++) {
      std::vector<std::atomic<int>> ran(c.tasks);
      std::vector<std::function<void()>> tasks;
      for (size_t i = 0; i < c.tasks; i++) tasks.emplace_back([&ran, i] { ran[i]++; });
      pool.RunAll(tasks);
      for (size_t i = 0; i < c.tasks; i++) EXPECT_EQ(ran[i].load(), 1) << i;
    }
    EXPECT_LE(pool.Threads(), static_cast<size_t>(c.threads));
  }
}

// With threads enough, every task of a batch runs at the same time: each
// waits until all have started (the deadline only bounds a failure).
TEST(ReaderPool, TasksOfABatchRunAtOnce) {
  constexpr size_t kTasks = 9;
  readerPool pool(8);
  std::mutex mu;
  std::condition_variable cv;
  size_t started = 0;
  size_t sawAll = 0;
  std::vector<std::function<void()>> tasks(kTasks, [&] {
    std::unique_lock lock(mu);
    started++;
    cv.notify_all();
    if (cv.wait_for(lock, 30s, [&] { return started == kTasks; })) sawAll++;
  });
  pool.RunAll(tasks);
  EXPECT_EQ(sawAll, kTasks);
}

// Batches from several threads at once share the pool, each finishing all
// of its own tasks, also when the pool has fewer threads than they need.
TEST(ReaderPool, ConcurrentBatchesEachRunTheirOwn) {
  readerPool pool(4);
  constexpr int kCallers = 6;
  constexpr size_t kTasks = 7;
  std::vector<int> wrong(kCallers, 0);
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; c++) {
      callers.emplace_back([&, c] {
        for (int round = 0; round < 50; round++) {
          std::vector<std::atomic<int>> ran(kTasks);
          std::vector<std::function<void()>> tasks;
          for (size_t i = 0; i < kTasks; i++) tasks.emplace_back([&ran, i] { ran[i]++; });
          pool.RunAll(tasks);
          for (size_t i = 0; i < kTasks; i++) wrong[c] += ran[i].load() == 1 ? 0 : 1;
        }
      });
    }
  }
  for (int c = 0; c < kCallers; c++) EXPECT_EQ(wrong[c], 0) << c;
  EXPECT_LE(pool.Threads(), 4u);
}

}  // namespace
}  // namespace quorvantis::catalog
