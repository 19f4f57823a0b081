#include "orbelkv/internal/wal/wal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "orbelkv/internal/wal/wal_testing.h"

namespace orbelkv::wal {
namespace {

using namespace waltest;  // NOLINT
using std::chrono::milliseconds;

TEST_F(WALTest, AppendThenReplayReturnsEveryRecordAndHighestSequence) {
  auto w = MustOpen(path_, SyncNone);
  const std::vector<std::vector<Record>> batches = {
      {{.Key = "a", .Value = "1", .Seq = 5}, {.Key = "b", .Value = "2", .Seq = 5}},
      {{.Key = "a", .Seq = 9, .Tombstone = true}},
      {},
      {{.Key = "c", .Value = "3", .Seq = 7, .TTL = -42}},
      {{.Key = "d", .Seq = 8, .Tombstone = true, .SingleDelete = true}},
  };
  int64_t want = 0;
  for (const auto& b : batches) {
    ASSERT_OK(w->AppendBatch(b));
    want += static_cast<int64_t>(batchSize(b));
    EXPECT_EQ(w->Size(), want);
  }
  ASSERT_OK(w->Close());
  EXPECT_EQ(FileSize(path_), want);

  Replayed got = ReplayAll(path_);
  ASSERT_OK(got.res.err) << got.res.err.Message();
  EXPECT_EQ(got.res.max_seq, 9u);  // the highest, not the last
  std::vector<Owned> want_recs;
  for (const auto& b : batches)
    for (const auto& r : b) want_recs.push_back(Own(r));
  EXPECT_EQ(got.recs, want_recs);

  // Reopening appends after what is there, and Size starts from it.
  w = MustOpen(path_, SyncFull);
  EXPECT_EQ(w->Size(), want);
  ASSERT_OK(w->Append({.Key = "e", .Value = "5", .Seq = 10}));
  ASSERT_OK(w->Close());
  got = ReplayAll(path_);
  EXPECT_EQ(got.recs.size(), want_recs.size() + 1);
  EXPECT_EQ(got.res.max_seq, 10u);
}

// Every commit that queues behind a group goes out in the very next group,
// with one fsync for all of them. The first round of commits pins that
// down: its leader writes alone, and its fsync is held until the other seven
// writers have queued, so the next group carries all seven (two fsyncs for
// eight commits). After that round the writers run free; however they are
// scheduled, no group leaves behind a commit that was queued while the group
// before it was being synced, and every group is synced once.
TEST_F(WALTest, GroupCommitCoalescesConcurrentSyncFullAppends) {
  std::atomic<uint64_t> syncs{0};
  auto w = MustOpen(path_, SyncFull);
  ASSERT_NE(w, nullptr);
  w->SetSyncCounter(&syncs);
  constexpr int kThreads = 8, kPerThread = 100, kRecords = 2;
  constexpr uint64_t kCommits = kThreads * kPerThread;

  // One entry per group, in the order the groups are synced. The hook runs
  // under the log's file lock, so one thread at a time writes here.
  struct groupSeen {
    size_t members = 0;
    size_t queuedBehind = 0;  // commits queued when the group's fsync began
  };
  std::vector<groupSeen> groups;
  bool firstHeld = false;
  seams::setBeforeGroupSync(*w, [&](size_t members) {
    if (groups.empty()) firstHeld = seams::waitQueued(*w, kThreads - 1);
    groups.push_back({members, seams::queued(*w)});
  });
  // No writer starts its second commit before every first one returned, so
  // the second group is exactly the first round's followers.
  uint64_t syncsAfterFirstRound = 0;
  std::barrier firstRound(kThreads, [&]() noexcept { syncsAfterFirstRound = syncs.load(); });

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t seq = uint64_t(i) * kThreads + t + 1;
        const std::string k0 = std::to_string(seq) + "/0", k1 = std::to_string(seq) + "/1";
        const Record b[kRecords] = {{.Key = k0, .Value = "value", .Seq = seq},
                                    {.Key = k1, .Seq = seq, .Tombstone = true}};
        EXPECT_OK(w->AppendBatch(b));
        if (i == 0) firstRound.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_TRUE(firstHeld) << "the first round's followers did not all queue";
  ASSERT_GE(groups.size(), 2u);
  EXPECT_EQ(groups[0].members, 1u);
  EXPECT_EQ(groups[1].members, size_t{kThreads - 1});
  EXPECT_EQ(syncsAfterFirstRound, 2u);
  uint64_t members = 0;
  std::vector<size_t> leftBehind;  // groups missing a commit queued behind the group before
  for (size_t g = 0; g < groups.size(); ++g) {
    members += groups[g].members;
    if (g + 1 < groups.size() && groups[g + 1].members < groups[g].queuedBehind) leftBehind.push_back(g + 1);
  }
  if (!leftBehind.empty()) {
    const size_t g = leftBehind[0];
    ADD_FAILURE() << leftBehind.size() << " of " << groups.size()
                  << " groups missed commits queued behind the group before; group " << g << " carried "
                  << groups[g].members << ", " << groups[g - 1].queuedBehind << " were queued";
  }
  EXPECT_EQ(members, kCommits);
  EXPECT_EQ(syncs.load(), groups.size());
  ASSERT_OK(w->Close());

  Replayed got = ReplayAll(path_);
  ASSERT_OK(got.res.err);
  EXPECT_EQ(got.res.max_seq, kCommits);
  ASSERT_EQ(got.recs.size(), kCommits * kRecords);
  // Batches are never interleaved: each one's records are adjacent.
  std::vector<int> seen(kCommits + 1);
  for (size_t i = 0; i < got.recs.size(); i += kRecords) {
    const uint64_t seq = got.recs[i].seq;
    ASSERT_TRUE(seq >= 1 && seq <= kCommits);
    EXPECT_EQ(got.recs[i].key, std::to_string(seq) + "/0");
    EXPECT_EQ(got.recs[i + 1].key, std::to_string(seq) + "/1");
    EXPECT_EQ(got.recs[i + 1].seq, seq);
    ++seen[seq];
  }
  for (uint64_t s = 1; s <= kCommits; ++s) EXPECT_EQ(seen[s], 1) << s;
}

// Appends that lead alone, appends that join groups, Sync, FlushBuffer and
// Size at once, and Close while appenders still run: every acknowledged
// batch is in the file exactly once, every later one is refused with
// ErrFileClosed, and the size the log counted is the file's.
TEST_F(WALTest, AppendsSyncsAndCloseRaceWithoutLosingAcknowledgedBatches) {
  for (int64_t wbuf : {int64_t{0}, int64_t{4096}}) {
    SCOPED_TRACE(wbuf);
    const std::string path = dir_.Join("race-" + std::to_string(wbuf) + ".log");
    auto w = MustOpen(path, SyncNone, wbuf);
    constexpr int kThreads = 4, kPerThread = 400;
    std::vector<std::vector<uint64_t>> acked(kThreads);
    std::atomic<int> appended{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const uint64_t seq = uint64_t(i) * kThreads + t + 1;
          const std::string key = std::to_string(seq);
          const base::Error err = w->Append({.Key = key, .Value = "v", .Seq = seq});
          if (err) {
            EXPECT_EQ(err, ErrFileClosed) << err.Message();
            return;
          }
          acked[t].push_back(seq);
          appended.fetch_add(1);
          // Some threads pause now and then, so that both the lone and the
          // group path run.
          if (t % 2 == 0 && i % 8 == 0) std::this_thread::yield();
        }
      });
    }
    std::thread syncer([&] {
      int64_t last = 0;
      while (!stop.load()) {
        const base::Error err = (last % 2 == 0) ? w->Sync() : w->FlushBuffer();
        if (err) {
          EXPECT_EQ(err, ErrFileClosed) << err.Message();
        }
        const int64_t size = w->Size();
        EXPECT_GE(size, last);  // never shrinks
        last = size;
      }
    });
    // Close once about half the appends went through.
    while (appended.load() < kThreads * kPerThread / 2) std::this_thread::yield();
    ASSERT_OK(w->Close());
    for (auto& t : threads) t.join();
    stop.store(true);
    syncer.join();
    EXPECT_EQ(w->Append({.Key = "late", .Seq = 1}), ErrFileClosed);
    EXPECT_EQ(FileSize(path), w->Size());

    Replayed got = ReplayAll(path);
    ASSERT_OK(got.res.err);
    std::vector<int> seen(kThreads * kPerThread + 1);
    for (const Owned& r : got.recs) {
      ASSERT_TRUE(r.seq >= 1 && r.seq <= uint64_t(kThreads) * kPerThread);
      EXPECT_EQ(r.key, std::to_string(r.seq));
      ++seen[r.seq];
    }
    size_t ackedCount = 0;
    for (const auto& a : acked) {
      ackedCount += a.size();
      for (uint64_t seq : a) EXPECT_EQ(seen[seq], 1) << seq;
    }
    // A batch written by a group whose members had not yet returned when
    // Close ran may be in the file without being acknowledged, never the
    // reverse.
    EXPECT_GE(got.recs.size(), ackedCount);
    for (int s : seen) EXPECT_LE(s, 1);
  }
}

TEST_F(WALTest, EveryMemberOfAFailedGroupGetsTheError) {
  auto w = MustOpen("/dev/full", SyncNone);
  ASSERT_NE(w, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (w->Append({.Key = "k", .Seq = 1})) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 80);
}

TEST_F(WALTest, ClosedLog) {
  auto w = MustOpen(path_, SyncInterval);
  int poisoned = 0;
  w->SetPoison([&](const base::Error&) { ++poisoned; });
  ASSERT_OK(w->Append({.Key = "a", .Seq = 1}));
  ASSERT_OK(w->Close());
  EXPECT_OK(w->Close());  // a second Close succeeds and does nothing
  EXPECT_EQ(w->Append({.Key = "b", .Seq = 2}), ErrFileClosed);
  EXPECT_EQ(w->AppendBatch({}), ErrFileClosed);
  EXPECT_EQ(w->Sync(), ErrFileClosed);
  EXPECT_EQ(w->FlushBuffer(), ErrFileClosed);
  EXPECT_EQ(poisoned, 0);
  EXPECT_EQ(ReplayAll(path_).recs.size(), 1u);
}

TEST_F(WALTest, RefusesBatchTooLargeToFrameBeforeWritingAnything) {
  auto w = MustOpen(path_, SyncFull);
  int poisoned = 0;
  w->SetPoison([&](const base::Error&) { ++poisoned; });
  ASSERT_OK(w->Append({.Key = "a", .Seq = 1}));
  const int64_t before = w->Size();
  // Records borrow their bytes, so a 4 GiB body costs 1 MiB here. The body
  // is one byte longer than a frame can describe.
  const std::string mib(1 << 20, 'x');
  std::vector<Record> recs(4095, Record{.Key = "k", .Value = mib, .Seq = 2});
  const uint64_t want = kMaxBodySize + 1 - (batchSize(recs) - kFrameHeaderSize);
  Record last{.Key = "k", .Seq = 2};
  for (size_t n = want - 16; recordBodySize(last) != want; ++n)
    last.Value = std::string_view(mib).substr(0, n);
  recs.push_back(last);
  ASSERT_EQ(batchSize(recs) - kFrameHeaderSize, kMaxBodySize + 1);
  base::Error err = w->AppendBatch(recs);
  EXPECT_TRUE(base::Is(err, ErrSizeLimit)) << err.Message();
  EXPECT_NE(err.Message().find("orbelkv: data exceeds size limit: "), std::string::npos) << err.Message();
  EXPECT_EQ(w->Size(), before);
  EXPECT_EQ(poisoned, 0);
  // The log is still fine.
  ASSERT_OK(w->Append({.Key = "b", .Seq = 3}));
  ASSERT_OK(w->Close());
  EXPECT_EQ(FileSize(path_), w->Size());
  EXPECT_EQ(ReplayAll(path_).recs.size(), 2u);
}

TEST_F(WALTest, SyncFullFsyncsEveryGroupAndIgnoresTheWriteBuffer) {
  std::atomic<uint64_t> syncs{0};
  auto w = MustOpen(path_, SyncFull, /*wbuf=*/1 << 20);
  w->SetSyncCounter(&syncs);
  for (uint64_t i = 1; i <= 3; ++i) {
    ASSERT_OK(w->Append({.Key = "k", .Value = "v", .Seq = i}));
    EXPECT_EQ(syncs.load(), i);
    EXPECT_EQ(FileSize(path_), w->Size());  // nothing held back in a buffer
  }
  ASSERT_OK(w->Sync());
  EXPECT_EQ(syncs.load(), 4u);
  ASSERT_OK(w->Close());
  EXPECT_EQ(syncs.load(), 5u);
}

TEST_F(WALTest, WriteBufferHoldsBytesUntilFullOrFlushed) {
  std::atomic<uint64_t> syncs{0};
  base::FakeClock clock;  // never advanced: no tick interferes
  const Record r{.Key = "key", .Value = std::string_view("0123456789"), .Seq = 1};
  const int64_t frame = static_cast<int64_t>(batchSize(std::span<const Record>(&r, 1)));
  auto w = MustOpen(path_, SyncNone, /*wbuf=*/3 * frame, &clock);
  w->SetSyncCounter(&syncs);
  ASSERT_OK(w->Append(r));
  ASSERT_OK(w->Append(r));
  EXPECT_EQ(w->Size(), 2 * frame);
  EXPECT_EQ(FileSize(path_), 0);
  ASSERT_OK(w->Append(r));  // reaches the capacity: written out
  EXPECT_EQ(FileSize(path_), 3 * frame);
  ASSERT_OK(w->Append(r));
  EXPECT_EQ(FileSize(path_), 3 * frame);
  ASSERT_OK(w->FlushBuffer());
  EXPECT_EQ(FileSize(path_), 4 * frame);
  EXPECT_EQ(syncs.load(), 0u);
  ASSERT_OK(w->Append(r));
  ASSERT_OK(w->Close());  // writes out the rest
  EXPECT_EQ(FileSize(path_), 5 * frame);
  EXPECT_EQ(syncs.load(), 1u);
  EXPECT_EQ(ReplayAll(path_).recs.size(), 5u);
}

TEST_F(WALTest, IntervalTaskSyncsOnlyWhenSomethingWasWritten) {
  base::FakeClock clock;
  std::atomic<uint64_t> syncs{0};
  auto w = MustOpen(path_, SyncInterval, /*wbuf=*/0, &clock, milliseconds(50));
  w->SetSyncCounter(&syncs);
  const base::Context& bg = base::Background();
  ASSERT_OK(clock.WaitForSleepers(bg, 1));

  // A tick: Advance wakes the task; once it sleeps again the tick is done.
  auto tick = [&] {
    clock.Advance(milliseconds(50));
    ASSERT_OK(clock.WaitForSleepers(bg, 1));
  };
  tick();
  EXPECT_EQ(syncs.load(), 0u);  // nothing written yet
  ASSERT_OK(w->Append({.Key = "a", .Seq = 1}));
  EXPECT_EQ(syncs.load(), 0u);  // SyncInterval does not fsync per commit
  tick();
  EXPECT_EQ(syncs.load(), 1u);
  tick();
  EXPECT_EQ(syncs.load(), 1u);  // clean since the last fsync
  ASSERT_OK(w->Close());
  EXPECT_EQ(clock.Sleepers(), 0);  // Close stopped and joined the task
}

TEST_F(WALTest, IntervalTaskWritesOutTheBufferInOtherModes) {
  base::FakeClock clock;
  std::atomic<uint64_t> syncs{0};
  auto w = MustOpen(path_, SyncNone, /*wbuf=*/1 << 20, &clock, milliseconds(50));
  w->SetSyncCounter(&syncs);
  ASSERT_OK(clock.WaitForSleepers(base::Background(), 1));
  ASSERT_OK(w->Append({.Key = "a", .Seq = 1}));
  EXPECT_EQ(FileSize(path_), 0);
  clock.Advance(milliseconds(50));
  ASSERT_OK(clock.WaitForSleepers(base::Background(), 1));
  EXPECT_EQ(FileSize(path_), w->Size());
  EXPECT_EQ(syncs.load(), 0u);  // written out, not fsynced
  ASSERT_OK(w->Close());
}

TEST_F(WALTest, NoTaskWithoutIntervalModeOrBuffer) {
  base::FakeClock clock;
  auto w = MustOpen(path_, SyncNone, /*wbuf=*/0, &clock);
  ASSERT_OK(w->Append({.Key = "a", .Seq = 1}));
  EXPECT_EQ(clock.Sleepers(), 0);
  ASSERT_OK(w->Close());
}

TEST_F(WALTest, UnknownSyncModeIsRefused) {
  auto w = WAL::Open(path_, static_cast<SyncMode>(3), {}, 0);
  EXPECT_FALSE(w.has_value());
}

TEST_F(WALTest, WriteFailureReachesCallerAndPoisonAndLeavesLogFailed) {
  // Every write to /dev/full fails with ENOSPC.
  auto w = MustOpen("/dev/full", SyncNone);
  ASSERT_NE(w, nullptr);
  std::vector<base::Error> poisoned;
  w->SetPoison([&](const base::Error& e) { poisoned.push_back(e); });
  const base::Error first = w->Append({.Key = "a", .Seq = 1});
  ASSERT_TRUE(first);
  EXPECT_NE(first.Message().find("no space left on device"), std::string::npos) << first.Message();
  ASSERT_EQ(poisoned.size(), 1u);
  EXPECT_EQ(poisoned[0], first);
  // Later calls do not write behind a possibly torn frame.
  for (base::Error err : {w->Append({.Key = "b", .Seq = 2}), w->Sync(), w->FlushBuffer()}) {
    EXPECT_TRUE(base::Is(err, first)) << err.Message();
  }
  EXPECT_TRUE(base::Is(w->Close(), first));
}

}  // namespace
}  // namespace orbelkv::wal
