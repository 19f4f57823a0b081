/*
 * Exercises a Manager's AcquireFull against a test object store, from first hydration through
 * sharing, verification, refusal, quarantine and eviction. Results are judged mainly by the pins
 * and maps reached through the seams, the directory names left under the manager's roots, and the
 * store's count of object Gets. The concurrent tests install a gate before the first acquisition,
 * start AcquireFull on threads, wait until the expected waiters have joined or a Get has arrived,
 * and then open the gate or cancel a context. That step must come before the join, since a held
 * Get would keep its thread from finishing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "internal/cache/errors.h"
#include "internal/cache/cache_testing.h"
#include "internal/cache/manager_seams.h"
#include "internal/cache/full_flight.h"
#include "internal/cache/full_verify.h"
#include "internal/publication/errors.h"
#include "internal/publication/segment_records.h"
#include "internal/segment/read/open_local.h"

namespace quorvantis::cache {
namespace {

using seams = testing::managerSeams;

using testing::cacheTest;
using testing::names;

class FullTest : public cacheTest {};

// Returns -1 for a digest without an entry, so a missing entry can be told from an idle one with 0
// pins. It takes mu itself, so it must not be called from a waitFor condition, which already runs
// under mu.
int pinsOf(Manager& m, const Digest& d) {
  base::UniqueLock l(seams::mu(m));
  auto it = seams::entries(m).find(d);
  return it == seams::entries(m).end() ? -1 : it->second->pins;
}

Digest digestOf(const v1::SegmentCommit& c) { return *metadataDigest(&c); }

// Waits for cond (checked under the manager's mu) with a deadline.
bool waitFor(Manager& m, const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The lock's scope ends before the yield; holding it across iterations would keep out the
      // very threads whose progress cond waits for.
      base::UniqueLock l(seams::mu(m));
      if (cond()) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// Takes no lock: the caller must hold mu, as waitFor does around its condition. A digest with no
// running flight counts as 0 waiters.
int waitersOf(Manager& m, const Digest& d) {
  auto it = seams::inflight(m).find(d);
  return it == seams::inflight(m).end() ? 0 : it->second->waiters;
}

// A gate the object store's Gets wait at until it is opened (or the Get's
// context ends).
struct gate {
  base::Event entered;
  base::Event open;
  void install(testing::bendStore& s) {
    // The hook keeps a pointer to this gate, so the gate has to outlive the Gets that pass through
    // it; the tests join their threads before it goes out of scope.
    s.beforeGet = [this](const base::Context& ctx, std::string_view key) -> base::Error {
      // Keys without this part return an empty error at once, so the other reads still go through
      // while the gate is closed.
      if (key.find("/orbelkv/") == std::string_view::npos) return {};
      entered.Set();
      return open.Wait(ctx);
    };
  }
};

TEST_F(FullTest, HydratesVerifiesAndHitsAfterwards) {
  auto m = open();
  ASSERT_NE(m, nullptr);
  const v1::SegmentCommit& c = commit(1);
  auto h = m->AcquireFull(base::Background(), store_, &c);
  ASSERT_OK(h);
  EXPECT_EQ((*h)->Path, base::path::Join(seams::fullRoot(*m), base::HexEncode(c.segment().metadata_digest())));
  EXPECT_TRUE(m->FullCached(&c));
  auto reader = segment::OpenLocalImmutableSegment(base::Background(), (*h)->Path);
  ASSERT_OK(reader);
  ASSERT_OK((*reader)->Close());
  EXPECT_EQ(pinsOf(*m, (*h)->Digest), 1);
  ASSERT_OK((*h)->Close());
  EXPECT_EQ(pinsOf(*m, (*h)->Digest), 0);
  // A second Close succeeds without taking another pin away: the count stays 0 instead of going to
  // -1.
  ASSERT_OK((*h)->Close());  // once only
  EXPECT_EQ(pinsOf(*m, (*h)->Digest), 0);
  EXPECT_EQ(names(seams::fullRoot(*m)).size(), 1u);
  EXPECT_EQ(m->GetStats().PartialEntries, 0);

  // An idle entry is verified again but not restored again.
  const int objectGets = store_->objectGets;
  auto again = m->AcquireFull(base::Background(), store_, &c);
  ASSERT_OK(again);
  EXPECT_EQ(store_->objectGets, objectGets);
  EXPECT_EQ((*again)->Path, (*h)->Path);
}

TEST_F(FullTest, ArgumentErrors) {
  auto m = open();
  const v1::SegmentCommit& c = commit(1);
  EXPECT_TRUE(base::Is(m->AcquireFull(base::Background(), store_, nullptr).error(), ErrInvalidOrUnauthoritativeCommit));
  auto noStore = m->AcquireFull(base::Background(), nullptr, &c);
  EXPECT_EQ(noStore.error().Message(), "cache: invalid or unauthoritative segment commit: object store is required");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(m->AcquireFull(ctx, store_, &c).error(), base::ErrCanceled));
  // A commit that is not the published one.
  v1::SegmentCommit other = c;
  other.set_publisher_version("someone-else");
  // Makes sure the altered commit still passes CanonicalSegmentCommit, so the refusal below comes
  // from its difference to the published one.
  ASSERT_OK(publication::CanonicalSegmentCommit(&other));
  auto differs = m->AcquireFull(base::Background(), store_, &other);
  ASSERT_FALSE(differs.has_value());
  EXPECT_TRUE(base::Is(differs.error(), ErrInvalidOrUnauthoritativeCommit)) << differs.error().Message();
  EXPECT_TRUE(names(seams::fullRoot(*m)).empty());
}

TEST_F(FullTest, ConcurrentAcquisitionsShareOneRestore) {
  auto m = open();
  const v1::SegmentCommit& c = commit(2);
  const Digest d = digestOf(c);
  gate g;
  g.install(*store_);
  // Both start as errors, so a thread that assigned nothing would fail ASSERT_OK.
  base::Result<std::unique_ptr<FullHandle>> a = base::Err(base::Error()), b = base::Err(base::Error());
  std::thread ta([&] { a = m->AcquireFull(base::Background(), store_, &c); });
  std::thread tb([&] { b = m->AcquireFull(base::Background(), store_, &c); });
  // Both callers must be waiting before the gate opens. A late second caller could find the
  // finished entry, and the Get count would then say nothing about sharing.
  ASSERT_TRUE(waitFor(*m, [&] { return waitersOf(*m, d) == 2; }));
  g.open.Set();
  ta.join();
  tb.join();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ((*a)->Path, (*b)->Path);
  EXPECT_EQ(store_->objectGets, c.segment().objects_size());  // one restore
  // One pin for each handle. The pin the flight held for itself has been released, or this would
  // be 3.
  EXPECT_EQ(pinsOf(*m, d), 2);
  ASSERT_OK((*a)->Close());
  ASSERT_OK((*b)->Close());
  EXPECT_EQ(pinsOf(*m, d), 0);
}

TEST_F(FullTest, OnlyWaiterCancelsAndReturnsAfterThePartialIsGone) {
  auto m = open();
  const v1::SegmentCommit& c = commit(3);
  gate g;
  g.install(*store_);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<std::unique_ptr<FullHandle>> r = base::Err(base::Error());
  // The init capture gives the thread its own copy of ctx, as capturing a structured binding
  // directly is not allowed before C++20.
  std::thread t([&, ctx = ctx] { r = m->AcquireFull(ctx, store_, &c); });
  // Canceling before a Get has arrived could end the acquisition before a partial directory
  // exists, leaving no cleanup to check.
  ASSERT_OK(g.entered.Wait(base::Background()));
  EXPECT_EQ(names(seams::fullRoot(*m)).size(), 1u);  // the partial directory
  cancel();
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  // Checked right after the join, without polling, because AcquireFull must not return to its last
  // waiter until the cleanup is done.
  EXPECT_TRUE(names(seams::fullRoot(*m)).empty());
  base::UniqueLock l(seams::mu(*m));
  EXPECT_TRUE(seams::partials(*m).empty());
  EXPECT_TRUE(seams::inflight(*m).empty());
}

TEST_F(FullTest, OneOfTwoWaitersCancelsTheOtherGetsTheEntry) {
  auto m = open();
  const v1::SegmentCommit& c = commit(4);
  const Digest d = digestOf(c);
  gate g;
  g.install(*store_);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<std::unique_ptr<FullHandle>> a = base::Err(base::Error()), b = base::Err(base::Error());
  std::thread ta([&, ctx = ctx] { a = m->AcquireFull(ctx, store_, &c); });
  std::thread tb([&] { b = m->AcquireFull(base::Background(), store_, &c); });
  ASSERT_TRUE(waitFor(*m, [&] { return waitersOf(*m, d) == 2; }));
  cancel();
  // The gate is still closed here, so this join finishes only if the canceled caller leaves
  // without waiting for the hydration that the other still needs.
  ta.join();
  EXPECT_TRUE(base::Is(a.error(), base::ErrCanceled));
  g.open.Set();
  tb.join();
  ASSERT_OK(b);
  EXPECT_EQ(pinsOf(*m, d), 1);
}

TEST_F(FullTest, DifferentCommitForARunningFlightIsRefused) {
  auto m = open();
  const v1::SegmentCommit& c = commit(5);
  const Digest d = digestOf(c);
  gate g;
  g.install(*store_);
  base::Result<std::unique_ptr<FullHandle>> a = base::Err(base::Error());
  std::thread ta([&] { a = m->AcquireFull(base::Background(), store_, &c); });
  ASSERT_TRUE(waitFor(*m, [&] { return waitersOf(*m, d) == 1; }));
  v1::SegmentCommit other = c;  // same digest, another commit
  other.set_publisher_version("someone-else");
  ASSERT_OK(publication::CanonicalSegmentCommit(&other));
  // Runs on the test's own thread with the gate closed, so the refusal has to come without waiting
  // for the running flight.
  auto refused = m->AcquireFull(base::Background(), store_, &other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrInvalidOrUnauthoritativeCommit);

  // The same commit through another store object is proven there, then
  // shares the running hydration.
  auto second = std::make_shared<testing::bendStore>(fs_);
  base::Result<std::unique_ptr<FullHandle>> b = base::Err(base::Error());
  std::thread tb([&] { b = m->AcquireFull(base::Background(), second, &c); });
  ASSERT_TRUE(waitFor(*m, [&] { return waitersOf(*m, d) == 2; }));
  g.open.Set();
  ta.join();
  tb.join();
  ASSERT_OK(a);
  ASSERT_OK(b);
  // Zero shows that joining through the second store restored no object from it; the flight kept
  // reading from the store it began with.
  EXPECT_EQ(second->objectGets, 0);
}

TEST_F(FullTest, RestoreOfAnOversizedObjectLeavesNoPartial) {
  auto m = open();
  const v1::SegmentCommit& c = commit(6);
  // The extra byte makes a restored object longer than its receipt states, which must fail the
  // restore and remove what was written.
  store_->appendToObjects = "x";
  auto r = m->AcquireFull(base::Background(), store_, &c);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrCorruptFullSegment)) << r.error().Message();
  EXPECT_NE(r.error().Message().find("differs from authoritative receipt"), std::string::npos);
  EXPECT_TRUE(names(seams::fullRoot(*m)).empty());
  EXPECT_FALSE(m->FullCached(&c));
}

TEST_F(FullTest, InventoryMismatchIsRefusedBeforeRestoring) {
  auto m = open();
  const v1::SegmentCommit& c = commit(7);
  store_->extraListed = {c.segment().checkpoint_prefix() + "/cf_meta/99.klog"};
  auto r = m->AcquireFull(base::Background(), store_, &c);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrCorruptFullSegment));
  EXPECT_NE(r.error().Message().find("authoritative inventory has"), std::string::npos) << r.error().Message();
  // The listing is compared with the inventory before the first object is fetched, so a mismatch
  // costs no object Get.
  EXPECT_EQ(store_->objectGets, 0);
}

TEST_F(FullTest, DamagedIdleEntryIsQuarantinedAndHydratedAgain) {
  auto m = open();
  const v1::SegmentCommit& c = commit(8);
  std::string path;
  {
    // This handle is not closed explicitly. The test relies on its destruction dropping the pin,
    // as the entry could not become idle further down otherwise.
    auto h = m->AcquireFull(base::Background(), store_, &c);
    ASSERT_OK(h);
    path = (*h)->Path;
  }
  // A pinned entry is handed out without reading its files.
  auto holder = m->AcquireFull(base::Background(), store_, &c);
  ASSERT_OK(holder);
  const std::string manifest = base::path::Join(path, "MANIFEST");
  auto bytes = base::ReadFile(manifest);
  ASSERT_OK(bytes);
  std::string changed = *bytes;
  // Flipping one bit keeps the file's size, so the damage shows in the content and not in the
  // length.
  changed[changed.size() / 2] ^= 1;
  ASSERT_OK(base::WriteFile(manifest, changed, 0600));
  auto shared = m->AcquireFull(base::Background(), store_, &c);
  ASSERT_OK(shared);
  ASSERT_OK((*shared)->Close());
  // With both handles closed the entry is idle, so the next acquisition verifies its files and
  // finds the changed byte.
  ASSERT_OK((*holder)->Close());

  const int before = store_->objectGets;
  auto h = m->AcquireFull(base::Background(), store_, &c);
  ASSERT_OK(h);
  EXPECT_GT(store_->objectGets, before);  // hydrated again
  EXPECT_EQ(names(seams::quarantineRoot(*m)).size(), 1u);
  EXPECT_EQ(*base::ReadFile(manifest), *bytes);
}

TEST_F(FullTest, ValidFinalDirectoryOnDiskIsAdoptedWithoutRestore) {
  // A manager with another root builds the directory, so the one under test holds no entry for it
  // in memory.
  auto other = open(ManagerOptions{.Root = dir_.Join("other")});
  const v1::SegmentCommit& c = commit(9);
  std::string path;
  {
    auto h = other->AcquireFull(base::Background(), store_, &c);
    ASSERT_OK(h);
    path = (*h)->Path;
  }
  auto m = open();
  // The base name must be kept, since it is the hex digest under which the manager looks for the
  // directory.
  ASSERT_OK(base::RenameFile(path, base::path::Join(seams::fullRoot(*m), base::path::Base(path))));
  const int before = store_->objectGets;
  auto h = m->AcquireFull(base::Background(), store_, &c);
  ASSERT_OK(h);
  EXPECT_EQ(store_->objectGets, before);
  EXPECT_TRUE(m->FullCached(&c));
}

TEST_F(FullTest, SegmentLargerThanTheBudgetIsRefused) {
  auto m = open(ManagerOptions{.Full = {.MaxBytes = 1000}});
  const v1::SegmentCommit& c = commit(10);
  auto r = m->AcquireFull(base::Background(), store_, &c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), publication::ErrCapacityRejected);
  EXPECT_TRUE(names(seams::fullRoot(*m)).empty());
  // The limit is inclusive: with MaxBytes 1000, a size of 1000 is admitted and 1001 is not.
  EXPECT_FALSE(m->FullAdmissible(1001));
  EXPECT_TRUE(m->FullAdmissible(1000));
}

TEST_F(FullTest, ExhaustedAccessClockRenumbersInRecencyOrder) {
  auto m = open();
  const v1::SegmentCommit& a = commit(11);
  const v1::SegmentCommit& b = commit(12);
  ASSERT_OK(m->AcquireFull(base::Background(), store_, &a));
  ASSERT_OK(m->AcquireFull(base::Background(), store_, &b));
  {
    base::UniqueLock l(seams::mu(*m));
    // At the maximum, one more increment would wrap to 0 and make the newest access look like the
    // oldest.
    seams::accessClock(*m) = std::numeric_limits<uint64_t>::max();
  }
  ASSERT_OK(m->AcquireFull(base::Background(), store_, &a));
  // a and b become 1 and 2; the acquisition then pins a twice (inside its
  // flight and for its caller).
  base::UniqueLock l(seams::mu(*m));
  EXPECT_EQ(seams::entries(*m).at(digestOf(b))->lastAccess, 2u);
  // Renumbering leaves the clock at 2; the flight's pin then stamps a with 3 and the caller's pin
  // with 4, while b keeps 2.
  EXPECT_EQ(seams::entries(*m).at(digestOf(a))->lastAccess, 4u);
  EXPECT_EQ(seams::accessClock(*m), 4u);
}

TEST_F(FullTest, HandleClosedAfterEvictionChangesNothing) {
  auto m = open(ManagerOptions{.Full = {.MaxEntries = 1}});
  const v1::SegmentCommit& a = commit(13);
  const v1::SegmentCommit& b = commit(14);
  auto ha = m->AcquireFull(base::Background(), store_, &a);
  ASSERT_OK(ha);
  // Pinned: no room for a second entry.
  EXPECT_EQ(m->AcquireFull(base::Background(), store_, &b).error(), publication::ErrCapacityRejected);
  // Dropping the last pin makes the entry evictable, which frees the single slot for the next
  // acquisition.
  ASSERT_OK((*ha)->Close());
  auto hb = m->AcquireFull(base::Background(), store_, &b);
  ASSERT_OK(hb);
  EXPECT_FALSE(m->FullCached(&a));
  // This handle's entry has been evicted and another commit holds the slot; closing it again must
  // not touch that entry's pin, which stays 1.
  ASSERT_OK((*ha)->Close());
  EXPECT_EQ(pinsOf(*m, digestOf(b)), 1);
  EXPECT_EQ(names(seams::recoveryRoot(*m)).size(), 0u);
}

}  // namespace
}  // namespace quorvantis::cache
