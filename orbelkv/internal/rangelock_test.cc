/*
 * Exercises the range lock through its public calls: the overlap rule on a table of spans, how
 * bounds and grant ids are kept, a reversed comparator, and blocking acquisition with several
 * threads or a context that ends. Tests mostly take a span, try a second one, and read heldSpans
 * to see what is left registered. Grants live in local variables, so their scope decides when a
 * span is freed, and a grant that is only tested in an expectation is released at the end of that
 * statement.
 */
#include "orbelkv/internal/rangelock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context.h"

namespace orbelkv {
namespace {

// Clamps the result to -1, 0 or 1, as compare promises only a sign; this also makes negating it
// safe for the reversed comparator below.
int Bytewise(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

const keyBound kAbsent = std::nullopt;

// Each test gets a fresh lock, so its grant ids start at 1. The comparator is set in SetUp because
// acquiring without one panics.
class RangeLockTest : public ::testing::Test {
 protected:
  void SetUp() override { lock_.init(Bytewise); }
  rangeLock lock_;
};

TEST_F(RangeLockTest, Overlap) {
  struct Case {
    const char* name;
    keyBound heldStart, heldEnd, start, end;
    bool conflict;
  };
  // The conflict column follows from inclusive ends: with [b, d] held, a request for [d, f]
  // conflicts since d does not sort after d, while [e, f] is free since e does.
  const Case kCases[] = {
      {"shared end key", "b", "d", "d", "f", true},
      {"after the held span", "b", "d", "e", "f", false},
      {"before the held span", "c", "d", "a", "b", false},
      {"inside", "a", "z", "m", "n", true},
      {"covering", "m", "n", "a", "z", true},
      {"open start held", kAbsent, "c", "a", "b", true},
      {"open start held, request after", kAbsent, "c", "d", "e", false},
      {"open end held", "m", kAbsent, "x", "y", true},
      {"whole family held", kAbsent, kAbsent, "a", "b", true},
      {"whole family requested", "q", "r", kAbsent, kAbsent, true},
      {"open-ended request before", "q", "r", kAbsent, "p", false},
      {"open-ended request reaching", "q", "r", kAbsent, "q", true},
      {"empty present start reaches the smallest key", "a", "b", "", "a", true},
      // A zero-length bound is held as absent, so it is checked as absent.
      {"empty end key is unbounded", "a", "z", "m", "", true},
      {"both bounds empty cover the family", "b", "c", "", "", true},
      {"empty end key after the held span", "a", "c", "d", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    rangeLock l;
    l.init(Bytewise);
    // Declared after the lock, so the grant is destroyed, and releases, while its lock still
    // exists.
    std::optional<spanGrant> held = l.tryAcquireFor("held", c.heldStart, c.heldEnd);
    ASSERT_TRUE(held.has_value());
    std::optional<spanGrant> got = l.tryAcquireFor("req", c.start, c.end);
    EXPECT_EQ(!got.has_value(), c.conflict);
    // A refused request holds nothing.
    EXPECT_EQ(l.heldSpans().size(), c.conflict ? 1u : 2u);
  }
}

TEST_F(RangeLockTest, ZeroLengthBoundIsHeldAsAbsent) {
  std::optional<spanGrant> g = lock_.tryAcquireFor("fifo eviction", "m", "");
  ASSERT_TRUE(g.has_value());
  auto spans = lock_.heldSpans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].start, "m");
  EXPECT_FALSE(spans[0].end.has_value());
  EXPECT_EQ(spans[0].owner, "fifo eviction");
  // The span reaches from "m" with no upper limit, so even "zz" falls inside it, while "a" to "l"
  // ends before "m".
  EXPECT_FALSE(lock_.tryAcquireFor("x", "zz", "zzz").has_value());
  EXPECT_TRUE(lock_.tryAcquireFor("x", "a", "l").has_value());
}

TEST_F(RangeLockTest, HeldSpanOwnsItsBounds) {
  std::string start = "b", end = "d";
  std::optional<spanGrant> g = lock_.tryAcquireFor("compact range", start, end);
  ASSERT_TRUE(g.has_value());
  // Overwrites the caller's strings after the grant. Had the lock kept views of them, it would now
  // see [x, y]: "c" would be free and the second request below refused.
  start = "x";
  end = "y";
  EXPECT_FALSE(lock_.tryAcquireFor("other", "c", "c").has_value());
  EXPECT_TRUE(lock_.tryAcquireFor("other", "x", "y").has_value());
}

TEST_F(RangeLockTest, ReleaseActsOnceAndIDsAdvance) {
  std::optional<spanGrant> a = lock_.tryAcquireFor("a", "a", "b");
  std::optional<spanGrant> b = lock_.tryAcquireFor("b", "c", "d");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id(), 1u);
  EXPECT_EQ(b->id(), 2u);
  // Only the first of these three calls finds a lock pointer; it clears the pointer, so the others
  // return before reaching the lock.
  a->release();
  a->release();
  (*a)();
  auto spans = lock_.heldSpans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].id, 2u);
  EXPECT_EQ(spans[0].owner, "b");
  std::optional<spanGrant> c = lock_.tryAcquireFor("c", "a", "b");
  ASSERT_TRUE(c.has_value());
  // The same bounds as the first grant get a new id, because ids are counted up and not reused
  // after a release.
  EXPECT_EQ(c->id(), 3u);
  // A moved grant releases once, from its new home.
  spanGrant moved = std::move(*c);
  EXPECT_FALSE(c->held());
  // Destroys the moved-from grant, which no longer points at the lock, so both spans stay held.
  c.reset();
  EXPECT_EQ(lock_.heldSpans().size(), 2u);
  // Move assignment releases the span held so far before taking over the empty grant, leaving only
  // b's span.
  moved = spanGrant();
  EXPECT_EQ(lock_.heldSpans().size(), 1u);
}

TEST_F(RangeLockTest, UsesTheFamilyComparator) {
  rangeLock rev;
  rev.init([](std::string_view a, std::string_view b) { return -Bytewise(a, b); });
  // In reverse order "d" comes before "b".
  std::optional<spanGrant> g = rev.tryAcquireFor("x", "d", "b");
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(rev.tryAcquireFor("y", "c", "c").has_value());
  // Reversed, "a" sorts after the held end "b", so this span is free.
  EXPECT_TRUE(rev.tryAcquireFor("y", "a", "a").has_value());
}

TEST_F(RangeLockTest, BlockingWaitsForTheOverlappingHolder) {
  std::optional<spanGrant> held = lock_.tryAcquireFor("part move", "a", "n");
  ASSERT_TRUE(held.has_value());
  std::atomic<bool> released{false};
  std::atomic<bool> sawRelease{false};
  std::jthread waiter([&] {
    base::Result<spanGrant> g = lock_.acquireBlockingFor(base::Background(), "blob gc rewrite", "k", "m");
    ASSERT_TRUE(g.has_value());
    sawRelease = released.load();
  });
  // A disjoint span is granted meanwhile.
  EXPECT_TRUE(lock_.tryAcquireFor("background compaction", "x", "y").has_value());
  // Must be set before the release: the waiter can be granted its span only afterwards and so has
  // to read true. In the other order it could read false although the lock worked.
  released = true;
  held->release();
  waiter.join();
  EXPECT_TRUE(sawRelease.load());
  EXPECT_TRUE(lock_.heldSpans().empty());
}

TEST_F(RangeLockTest, OverlappingHoldersExcludeEachOther) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> inside{0};
  std::atomic<int> violations{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Every span contains "m"; half of them are whole-family spans.
        keyBound s = (t % 2 == 0) ? kAbsent : keyBound("c");
        keyBound e = (t % 2 == 0) ? kAbsent : keyBound("p");
        base::Result<spanGrant> g = lock_.acquireBlockingFor(base::Background(), "t", s, e);
        if (!g.has_value()) {
          ++violations;
          return;
        }
        // A non-zero previous count means another thread holds its span at the same time. The
        // count is lowered again while the grant is still held, since the grant is destroyed at
        // the end of the round.
        if (inside.fetch_add(1) != 0) ++violations;
        inside.fetch_sub(1);
      }
    });
  }
  // Destroying the jthreads joins them, so the counters and the lock are final when read below.
  threads.clear();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_TRUE(lock_.heldSpans().empty());
}

TEST_F(RangeLockTest, CancelledWaitHoldsNothing) {
  std::optional<spanGrant> held = lock_.tryAcquireFor("detach", "a", "z");
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<spanGrant> got;
  std::jthread waiter([&, c = ctx] { got = lock_.acquireBlockingFor(c, "attach", kAbsent, kAbsent); });
  // May run before or after the waiter blocks. Either way the waiter tests the context's error
  // before each wait and is woken when the context ends.
  cancel();
  waiter.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_EQ(lock_.heldSpans().size(), 1u);

  auto [tctx, tcancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(5));
  // The "detach" span covers "b" and is not released here, so only the deadline can end this wait.
  base::Result<spanGrant> timed = lock_.acquireBlockingFor(tctx, "mount", "b", "b");
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(base::Is(timed.error(), base::ErrDeadlineExceeded));
  tcancel();
  EXPECT_EQ(lock_.heldSpans().size(), 1u);

  // A span that is free is granted without waiting, whatever the context.
  base::Result<spanGrant> free = lock_.acquireBlockingFor(ctx, "part move", "zz", kAbsent);
  // The context is already cancelled, but the first conflict test comes before it is consulted,
  // and "zz" sorts after the held end "z".
  EXPECT_TRUE(free.has_value());
}

TEST(RangeLockDeathTest, UseBeforeInit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rangeLock l;
  EXPECT_DEATH((void)l.tryAcquireFor("x", "a", "b"), "orbelkv: rangeLock used before init \\(no comparator\\)");
}

}  // namespace
}  // namespace orbelkv
