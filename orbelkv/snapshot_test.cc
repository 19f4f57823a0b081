#include "orbelkv/snapshot.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "orbelkv/internal/sequencer.h"

namespace orbelkv {
namespace {

using namespace std::chrono_literals;

// Sequencer with seq = nextSeq = start.
struct Seqs {
  explicit Seqs(uint64_t start, const base::Clock* clock = nullptr) : s(clock) { s.init(start); }
  Sequencer s;
};

TEST(Sequencer, OutOfOrderPublication) {
  Seqs t(3);
  // 4, 5 and 6 are in flight; 5 and 6 finish first.
  EXPECT_EQ(t.s.reserveSeq(), 4u);
  EXPECT_EQ(t.s.reserveSeq(), 5u);
  EXPECT_EQ(t.s.reserveSeq(), 6u);
  t.s.publishSeq(5);
  t.s.publishSeq(6);
  EXPECT_EQ(t.s.visible(), 3u);
  // 4 publishes: one drain moves the visible sequence across 4, 5 and 6.
  t.s.publishSeq(4);
  EXPECT_EQ(t.s.visible(), 6u);
  EXPECT_EQ(t.s.lastReserved(), 6u);
  // Nothing is left pending: the next sequence becomes visible by itself.
  EXPECT_EQ(t.s.reserveSeq(), 7u);
  t.s.publishSeq(7);
  EXPECT_EQ(t.s.visible(), 7u);
}

TEST(Sequencer, ObserveWithNothingInFlight) {
  Seqs t(10);
  t.s.observeSeq(100);
  EXPECT_EQ(t.s.lastReserved(), 100u);
  EXPECT_EQ(t.s.visible(), 100u);
  EXPECT_EQ(t.s.maxApplied(), 100u);
  EXPECT_EQ(t.s.reserveSeq(), 101u);
}

TEST(Sequencer, ObserveJumpsAfterInFlightSequences) {
  Seqs t(10);
  EXPECT_EQ(t.s.reserveSeq(), 11u);
  EXPECT_EQ(t.s.reserveSeq(), 12u);
  t.s.observeSeq(100);
  EXPECT_EQ(t.s.lastReserved(), 100u);
  EXPECT_EQ(t.s.visible(), 10u);  // 11 and 12 still in flight
  EXPECT_EQ(t.s.visibleSeqForManifest(), 100u);
  EXPECT_EQ(t.s.maxApplied(), 100u);
  t.s.publishSeq(12);
  EXPECT_EQ(t.s.visible(), 10u);
  t.s.publishSeq(11);
  EXPECT_EQ(t.s.visible(), 100u);  // through 11, 12, then the jump
  EXPECT_EQ(t.s.visibleSeqForManifest(), 100u);
  // The jump is consumed: later publications move on from 100.
  EXPECT_EQ(t.s.reserveSeq(), 101u);
  t.s.publishSeq(101);
  EXPECT_EQ(t.s.visible(), 101u);
}

TEST(Sequencer, ObserveBelowReservedOnlyRaisesApplied) {
  Seqs t(60);
  EXPECT_EQ(t.s.reserveSeq(), 61u);
  t.s.observeSeq(50);
  EXPECT_EQ(t.s.lastReserved(), 61u);
  EXPECT_EQ(t.s.visible(), 60u);
  EXPECT_EQ(t.s.visibleSeqForManifest(), 60u);
  EXPECT_GE(t.s.maxApplied(), 50u);
  t.s.publishSeq(61);
  EXPECT_EQ(t.s.visible(), 61u);
}

TEST(Sequencer, LaterObserveRaisesPendingJump) {
  Seqs t(10);
  t.s.reserveSeq();  // 11 in flight
  t.s.observeSeq(50);  // jump 11 -> 50
  t.s.observeSeq(80);  // nextSeq is 50: jump 50 -> 80
  EXPECT_EQ(t.s.visible(), 10u);
  EXPECT_EQ(t.s.visibleSeqForManifest(), 80u);
  t.s.publishSeq(11);
  EXPECT_EQ(t.s.visible(), 80u);
}

TEST(Sequencer, ReadFloorAndMaxApplied) {
  Seqs t(5);
  EXPECT_EQ(t.s.readFloor(), 5u);
  t.s.raiseMaxApplied(9);
  t.s.raiseMaxApplied(7);  // never lowers
  EXPECT_EQ(t.s.maxApplied(), 9u);
  EXPECT_EQ(t.s.readFloor(), 9u);
}

TEST(Sequencer, ConcurrentCommitsPublishEverything) {
  Seqs t(0);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < kPerThread; ++k) {
        const uint64_t s = t.s.reserveSeq();
        // A reader never sees a sequence above one still in flight.
        EXPECT_LT(t.s.visible(), s);
        t.s.raiseMaxApplied(s);
        t.s.publishSeq(s);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(t.s.visible(), uint64_t{kThreads * kPerThread});
  EXPECT_EQ(t.s.visibleSeqForManifest(), uint64_t{kThreads * kPerThread});
}

TEST(Sequencer, PinReturnsAtOnceWhenNothingIsInFlight) {
  base::FakeClock clock;
  Seqs t(0, &clock);
  const uint64_t s = t.s.reserveSeq();
  t.s.raiseMaxApplied(s);
  t.s.publishSeq(s);
  EXPECT_EQ(t.s.pinSnapshotSeq(), 1u);  // the fake clock never moves: no wait
}

TEST(Sequencer, PinWaitsForLowerCommit) {
  base::FakeClock clock;  // never advanced: only publication can end the wait
  Seqs t(0, &clock);
  const uint64_t lower = t.s.reserveSeq();
  const uint64_t upper = t.s.reserveSeq();
  t.s.raiseMaxApplied(upper);  // upper applied and returned; lower in flight
  t.s.publishSeq(upper);
  auto pin = std::async(std::launch::async, [&] { return t.s.pinSnapshotSeq(); });
  EXPECT_EQ(pin.wait_for(20ms), std::future_status::timeout);
  t.s.publishSeq(lower);
  EXPECT_EQ(pin.get(), upper);
}

TEST(Sequencer, PinGivesUpAfterOneSecond) {
  base::FakeClock clock;
  Seqs t(0, &clock);
  t.s.reserveSeq();  // never published
  const uint64_t upper = t.s.reserveSeq();
  t.s.raiseMaxApplied(upper);
  auto pin = std::async(std::launch::async, [&] { return t.s.pinSnapshotSeq(); });
  // Move time until the waiter has passed its deadline (it may read the
  // clock after any of these steps).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pin.wait_for(1ms) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    clock.Advance(600ms);
  }
  EXPECT_EQ(pin.get(), 0u);  // below maxApplied: the lower commit never came
}

TEST(SnapshotRegistry, OldestAndHolders) {
  Seqs t(20);
  SnapshotRegistry reg(t.s);
  EXPECT_EQ(reg.oldestSnapshot(), 20u);
  reg.acquireSnapshot(7);
  reg.acquireSnapshot(7);
  reg.acquireSnapshot(9);
  EXPECT_EQ(reg.oldestSnapshot(), 7u);
  reg.releaseSnapshot(7);
  EXPECT_EQ(reg.oldestSnapshot(), 7u);
  reg.releaseSnapshot(7);
  EXPECT_EQ(reg.oldestSnapshot(), 9u);
  reg.releaseSnapshot(9);
  reg.releaseSnapshot(9);  // unknown: nothing happens
  EXPECT_EQ(reg.oldestSnapshot(), 20u);
}

TEST(SnapshotRegistry, HandleReleasesOnce) {
  Seqs t(5);
  SnapshotRegistry reg(t.s);
  reg.acquireSnapshot(3);  // another holder, older
  const uint64_t s = reg.pinAndAcquire();
  EXPECT_EQ(s, 5u);
  SnapshotHandle a(&reg, s);
  reg.acquireSnapshot(s);  // a second holder of the same sequence
  SnapshotHandle b(&reg, s);
  EXPECT_EQ(a.Seq(), 5u);
  reg.releaseSnapshot(3);
  EXPECT_EQ(reg.oldestSnapshot(), 5u);
  t.s.publishSeq(t.s.reserveSeq());  // visible 6
  a.Release();
  a.Release();  // second call does nothing: b still holds 5
  EXPECT_EQ(reg.oldestSnapshot(), 5u);
  b.Release();
  EXPECT_EQ(reg.oldestSnapshot(), 6u);
}

// A compaction floor computed while a snapshot is being pinned and
// registered never lies above the sequence that snapshot gets.
TEST(SnapshotRegistry, FloorNeverPassesNewSnapshot) {
  Seqs t(0);
  SnapshotRegistry reg(t.s);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> token{0};  // non-zero while a pinAndAcquire is in progress
  std::mutex mu;
  std::vector<uint64_t> floors;  // floors computed wholly under the current token
  std::thread writer([&] {
    while (!stop.load()) {
      const uint64_t s = t.s.reserveSeq();
      t.s.raiseMaxApplied(s);
      t.s.publishSeq(s);
    }
  });
  std::thread compactor([&] {
    while (!stop.load()) {
      const uint64_t t1 = token.load();
      const uint64_t f = reg.oldestSnapshot();
      std::lock_guard lock(mu);
      if (t1 != 0 && token.load() == t1) floors.push_back(f);
    }
  });
  for (uint64_t i = 1; i <= 2000; ++i) {
    token.store(i);
    const uint64_t s = reg.pinAndAcquire();
    std::vector<uint64_t> seen;
    {
      std::lock_guard lock(mu);
      token.store(0);
      seen.swap(floors);
    }
    for (uint64_t f : seen) ASSERT_LE(f, s) << "round " << i;
    reg.releaseSnapshot(s);
  }
  stop.store(true);
  writer.join();
  compactor.join();
}

}  // namespace
}  // namespace orbelkv
