/*
 * Exercises a byte ledger that grants or refuses buffered memory against a limit, registers
 * temporary files beneath configured roots, and counts runs, records, reads and writes. Exhausted
 * budgets and overflow come back as ErrResourceBudget, misuse as ErrResourceAccounting, while a
 * release the ledger cannot balance ends the process. The tests change the ledger directly or
 * through a resourceHandle, then read the shared totals back with snapshot(). A path can be
 * registered only after ownRoots has named a root above it.
 */
#include "internal/segment/build/resource_ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

using ::testing::HasSubstr;

// Callers pass values that creation accepts: the expectation records a failure without returning,
// and the dereference after it needs a ledger to be there.
std::unique_ptr<resourceLedger> newLedger(int64_t limit, int64_t doc = 0) {
  auto l = resourceLedger::newResourceLedger(limit, doc);
  EXPECT_TRUE(l.has_value()) << l.error().Message();
  return std::move(*l);
}

TEST(ResourceLedgerTest, CreationChecks) {
  struct Case {
    int64_t limit, doc;
    const char* message;
  };
  // The limit must be positive, the allowance must not be negative, and their sum must fit in
  // int64_t, since limit plus allowance is the highest total a document may reach.
  const Case kCases[] = {
      {0, 0, "segment: builder resource accounting fault: memory limit 0"},
      {10, -1, "segment: builder resource accounting fault: maximum document working bytes -1"},
      {INT64_MAX, 1,
       "segment: builder resource accounting fault: memory limit 9223372036854775807 plus document allowance 1 "
       "overflows"},
  };
  for (const auto& c : kCases) {
    auto l = resourceLedger::newResourceLedger(c.limit, c.doc);
    ASSERT_FALSE(l.has_value());
    EXPECT_TRUE(base::Is(l.error(), ErrResourceAccounting));
    EXPECT_EQ(l.error().Message(), c.message);
  }
}

TEST(ResourceLedgerTest, ReservationUpToTheLimit) {
  auto l = newLedger(100, 30);
  ASSERT_OK(l->reserveMemory(resourceKind::kPartitions, 60, false));
  ASSERT_OK(l->reserveMemory(resourceKind::kAnalysis, 40, false));  // exactly the limit
  EXPECT_EQ(l->snapshot().BufferedBytes, 100);
  // 60 + 40 has filled the limit, so one more byte would make 101. The refusal must leave the
  // total at 100, or failed attempts would slowly eat the budget.
  base::Error err = l->reserveMemory(resourceKind::kPartitions, 1, false);
  ASSERT_TRUE(base::Is(err, ErrResourceBudget));
  EXPECT_EQ(err.Message(),
            "segment: builder resource budget exhausted: partitions reservation of 1 would reach 101 over limit 100");
  EXPECT_EQ(l->snapshot().BufferedBytes, 100);

  // One document may use the allowance on top, but never more than it.
  EXPECT_OK(l->reserveMemory(resourceKind::kAnalysis, 30, true));
  // Passing true as the last argument lets the total go past the limit of 100, here to 100 + 30 =
  // 130.
  EXPECT_EQ(l->snapshot().BufferedBytes, 130);
  // Partitions reserved 60 of these bytes and analysis 70, yet analysis may give back all 130: the
  // balance is kept for the total and not for each kind.
  l->releaseMemory(resourceKind::kAnalysis, 130);
  // Nothing is buffered now, so 31 would fit under the limit. It is refused because a single
  // document reservation is measured against the allowance of 30 by itself.
  err = l->reserveMemory(resourceKind::kAnalysis, 31, true);
  EXPECT_TRUE(base::Is(err, ErrResourceBudget));
  EXPECT_EQ(err.Message(), "segment: builder resource budget exhausted: single document reservation 31 exceeds 30");

  EXPECT_OK(l->reserveMemory(resourceKind::kAnalysis, 0, false));
  l->releaseMemory(resourceKind::kAnalysis, 0);
  const ResourceStats s = l->snapshot();
  EXPECT_EQ(s.BufferedBytes, 0);
  // The peak keeps the highest total seen, 100 + 30, even though everything has been released.
  EXPECT_EQ(s.PeakBufferedBytes, 130);
}

// Reservations are not serialised by a lock: threads racing for the last
// bytes never take more than the limit between them, and every byte they
// took and gave back leaves the ledger where it started.
TEST(ResourceLedgerTest, RacingReservationsStayWithinTheLimit) {
  constexpr int64_t kLimit = 1000;
  constexpr int kThreads = 4;
  auto l = newLedger(kLimit);
  std::atomic<int64_t> held{0};
  std::atomic<bool> over{false};
  std::atomic<int64_t> refused{0};
  // Until the threads have competed for the limit (one was refused) or the
  // deadline passed: on a busy machine they may take turns for a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  {
    // The jthread destructors join at the end of this block, so the checks after it see final
    // values.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // A thread makes at least 20000 attempts and then carries on until some thread has been
        // refused.
        for (int i = 0; refused.load() == 0 || i < 20000; ++i) {
          if (i % 1024 == 0 && std::chrono::steady_clock::now() > deadline) return;
          // Sizes run from 1 to 400 and a thread holds one reservation at a time. Two threads hold
          // at most 800, so a refusal needs at least three of them to overlap.
          const int64_t bytes = 1 + (i * 7 + t * 13) % 400;
          if (l->reserveMemory(resourceKind::kPartitions, bytes, false)) {
            refused.fetch_add(1);
            continue;
          }
          // held goes up after a reservation is granted and down before it is released, so it
          // never exceeds what the ledger has granted. A sum above the limit therefore proves that
          // too much was handed out.
          if (held.fetch_add(bytes) + bytes > kLimit) over.store(true);
          held.fetch_sub(bytes);
          l->releaseMemory(resourceKind::kPartitions, bytes);
        }
      });
    }
  }
  EXPECT_FALSE(over.load());
  EXPECT_GT(refused.load(), 0);
  const ResourceStats s = l->snapshot();
  EXPECT_EQ(s.BufferedBytes, 0);
  EXPECT_LE(s.PeakBufferedBytes, kLimit);
}

TEST(ResourceLedgerTest, KindAndSizeRefusals) {
  auto l = newLedger(100);
  base::Error err = l->reserveMemory(resourceKind::kMiniRun, 1, false);
  EXPECT_EQ(err.Message(), "segment: builder resource accounting fault: mini-run cannot reserve memory");
  EXPECT_TRUE(base::Is(l->reserveMemory(resourceKind::kAnalysis, -1, false), ErrResourceAccounting));
  EXPECT_EQ(l->addWritten(resourceKind::kPartitions, 1).Message(),
            "segment: builder resource accounting fault: partitions cannot write temporary bytes");
  // A value outside the enumeration is refused with an error and printed as "unknown".
  EXPECT_EQ(l->addRun(static_cast<resourceKind>(9)).Message(),
            "segment: builder resource accounting fault: unknown cannot own runs");
  // Overflow counts as an exhausted budget, not as an accounting fault. A negative operand is
  // allowed and cannot overflow at the top.
  auto sum = checkedAdd(INT64_MAX, 1);
  ASSERT_FALSE(sum.has_value());
  EXPECT_TRUE(base::Is(sum.error(), ErrResourceBudget));
  EXPECT_EQ(*checkedAdd(INT64_MAX, -5), INT64_MAX - 5);
}

TEST(ResourceLedgerDeathTest, OverReleaseStopsTheProcess) {
  auto l = newLedger(100);
  ASSERT_OK(l->reserveMemory(resourceKind::kPartitions, 10, false));
  // EXPECT_DEATH runs its statement in a child process, so this ledger still holds its 10 bytes
  // afterwards.
  EXPECT_DEATH(l->releaseMemory(resourceKind::kPartitions, 11), "segment: negative buffered byte accounting: 10 - 11");
  EXPECT_DEATH(l->releaseMemory(resourceKind::kMiniRun, 1), "segment: mini-run cannot release memory");
  EXPECT_DEATH(l->releaseMemory(resourceKind::kPartitions, -1), "segment: negative memory release");
  resourceHandle h = l->handle(resourceKind::kPartitions, resourceKind::kMiniRun);
  ASSERT_OK(h.addBuffered(5));
  // The ledger holds 10 + 5 = 15 bytes, so taking 6 would not make its total negative. The process
  // stops because the handle itself holds just 5.
  EXPECT_DEATH(h.removeBuffered(6), "segment: negative buffered byte accounting");
}

TEST(ResourceLedgerTest, OwnedPaths) {
  qvtest::TempDir dir;
  const std::string r = dir.Join("R");
  auto l = newLedger(100);
  EXPECT_EQ(l->createdTemporary(r + "/a", resourceKind::kMiniRun, 1).Message(),
            "segment: builder resource accounting fault: no owned root is configured for " + r + "/a");
  ASSERT_OK(l->ownRoots({r + "/"}));
  // Paths are normalised before they are stored: this registers R/b, which makes the next
  // registration a duplicate. The trailing slash on the root is dropped in the same way.
  ASSERT_OK(l->createdTemporary(r + "/a/../b", resourceKind::kMiniRun, 5));
  base::Error err = l->createdTemporary(r + "/b", resourceKind::kMiniRun, 5);
  EXPECT_EQ(err.Message(), "segment: builder resource accounting fault: temporary " + r + "/b is already registered");
  // "Rx/c" begins with the same characters as the root but lies in a sibling directory, so a plain
  // prefix comparison would wrongly accept it.
  err = l->createdTemporary(r + "x/c", resourceKind::kMiniRun, 5);
  EXPECT_EQ(err.Message(), "segment: builder resource accounting fault: " + r + "x/c is outside every owned root");
  EXPECT_OK(l->createdTemporary(r, resourceKind::kDocValue, 1));  // the root itself is owned
  EXPECT_TRUE(base::Is(l->createdTemporary("", resourceKind::kMiniRun, 1), ErrResourceAccounting));
  EXPECT_TRUE(base::Is(l->ownRoots({""}), ErrResourceAccounting));
  // 5 for R/b plus 1 for the root; the refused calls added nothing.
  EXPECT_EQ(l->snapshot().TemporaryBytes, 6);

  // Relative paths resolve against the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto l2 = newLedger(100);
  ASSERT_OK(l2->ownRoots({"rel/root"}));
  EXPECT_OK(l2->createdTemporary(std::string(cwd) + "/rel/root/x", resourceKind::kMiniRun, 1));
  EXPECT_TRUE(base::Is(l2->createdTemporary("rel/x", resourceKind::kMiniRun, 1), ErrResourceAccounting));
}

TEST(ResourceLedgerTest, TemporaryRegistry) {
  qvtest::TempDir dir;
  auto l = newLedger(100);
  ASSERT_OK(l->ownRoots({dir.path()}));
  const std::string a = dir.Join("a"), b = dir.Join("b");
  ASSERT_OK(l->createdTemporary(a, resourceKind::kMiniRun, 10));
  ASSERT_OK(l->createdTemporary(b, resourceKind::kCompaction, 20));
  // Renaming onto a registered path fails and both registrations stay.
  EXPECT_TRUE(base::Is(l->renamedTemporary(a, b), ErrResourceAccounting));
  // Resizing replaces the old size instead of adding to it: 15 + 20 = 35. It also shows that the
  // failed rename left the first path registered.
  ASSERT_OK(l->resizedTemporary(a, 15));
  EXPECT_EQ(l->snapshot().TemporaryBytes, 35);
  EXPECT_EQ(l->snapshot().PeakTemporaryBytes, 35);
  ASSERT_OK(l->renamedTemporary(a, dir.Join("c")));
  EXPECT_EQ(l->resizedTemporary(a, 1).Message(),
            "segment: builder resource accounting fault: temporary " + a + " is not registered");
  EXPECT_TRUE(base::Is(l->resizedTemporary(b, -1), ErrResourceAccounting));
  ASSERT_OK(l->removedTemporary(dir.Join("c")));
  ASSERT_OK(l->removedTemporary(b));
  EXPECT_EQ(l->snapshot().TemporaryBytes, 0);
  // Removing a path twice is an error, not a silent success.
  EXPECT_TRUE(base::Is(l->removedTemporary(b), ErrResourceAccounting));
}

TEST(ResourceLedgerTest, HandleTracksWhatItHolds) {
  qvtest::TempDir dir;
  auto l = newLedger(100);
  ASSERT_OK(l->ownRoots({dir.path()}));
  // The first kind is charged for buffered memory, the second for temporary files, runs and
  // writes.
  resourceHandle h = l->handle(resourceKind::kPartitions, resourceKind::kDocValue);
  ASSERT_OK(h.createdTemporary(dir.Join("x"), 3));
  ASSERT_OK(h.createdTemporary(dir.Join("y"), 4));
  ASSERT_OK(l->removedTemporary(dir.Join("x")));  // behind the handle's back
  // The first path is no longer registered: the second is still released.
  base::Error err = h.releaseTemporaries();
  EXPECT_TRUE(base::Is(err, ErrResourceAccounting));
  EXPECT_TRUE(h.paths().empty());
  EXPECT_EQ(l->snapshot().TemporaryBytes, 0);

  ASSERT_OK(h.createdTemporary(dir.Join("z"), 1));
  ASSERT_OK(h.removedTemporary(dir.Join("q/../z")));  // the same file, spelled otherwise
  EXPECT_TRUE(h.paths().empty());

  ASSERT_OK(h.addRun());
  ASSERT_OK(l->addRun(resourceKind::kCompaction));
  ASSERT_OK(h.addWritten(7));
  ASSERT_OK(l->addWritten(resourceKind::kMiniRun, 5));
  ASSERT_OK(l->addRead(resourceKind::kCompaction, 9));
  h.addRecord();
  const ResourceStats s = h.snapshot();
  // Two runs were added, but the compaction run has its own counter and is left out of RunCount.
  EXPECT_EQ(s.RunCount, 1u);
  EXPECT_EQ(s.CompactionRunCount, 1u);
  EXPECT_EQ(s.DocValueTemporaryBytes, 7);
  EXPECT_EQ(s.FirstGenerationRunBytes, 5);
  EXPECT_EQ(s.CompactionReadBytes, 9);
  // The 7 and 5 bytes written add up to 12; the 9 bytes read by compaction do not count.
  EXPECT_EQ(s.CumulativeBuilderWriteBytes, 12);
  EXPECT_EQ(s.SpillBytes, s.CumulativeBuilderWriteBytes);
  EXPECT_EQ(s.Records, 1u);
  EXPECT_EQ(h.recordCount(), 1u);
}

TEST(ResourceLedgerTest, InventorySample) {
  qvtest::TempDir dir;
  auto l = newLedger(100);
  ASSERT_OK(l->ownRoots({dir.path()}));
  const std::string runs = dir.Join("runs"), spill = dir.Join("spill");
  EXPECT_TRUE(base::Is(l->sampleTemporaryInventory({}), ErrResourceAccounting));
  // A root that does not exist holds nothing...
  ASSERT_OK(l->sampleTemporaryInventory({runs}));
  EXPECT_EQ(l->snapshot().TemporaryBytes, 0);
  // ...unless a registered file lies beneath it.
  ASSERT_OK(l->createdTemporary(runs + "/r1", resourceKind::kMiniRun, 4));
  base::Error err = l->sampleTemporaryInventory({runs});
  EXPECT_EQ(err.Message(), "segment: builder resource accounting fault: registered temporary " + runs +
                               "/r1 is missing from the filesystem");

  ASSERT_OK(base::MakeDir(runs));
  ASSERT_OK(base::MakeDir(spill));
  ASSERT_OK(base::MakeDir(spill + "/sub"));
  ASSERT_OK(base::WriteFile(runs + "/r1", "abcd"));
  ASSERT_OK(base::WriteFile(spill + "/sub/stray", "123456"));  // unregistered: counted all the same
  ASSERT_OK(l->sampleTemporaryInventory({runs, spill}));
  // The sample takes sizes from disk: 4 bytes in r1 and 6 in the stray file.
  EXPECT_EQ(l->snapshot().TemporaryBytes, 10);
  EXPECT_EQ(l->snapshot().PeakTemporaryBytes, 10);

  // The link points at a registered file in the same directory and is still refused.
  ASSERT_EQ(::symlink("r1", (runs + "/link").c_str()), 0);
  err = l->sampleTemporaryInventory({runs});
  EXPECT_EQ(err.Message(), "segment: builder resource accounting fault: symlink " + runs + "/link beneath owned root");
  EXPECT_TRUE(base::Is(l->sampleTemporaryInventory({"/elsewhere"}), ErrResourceAccounting));
}

}  // namespace
}  // namespace quorvantis::segment
