/*
 * Checks which entries eviction picks, when it stops and what it refuses. The first three tests
 * skip hydration: they add entries by hand, set limits through the seams and call makeBudgetRoom
 * directly. The last goes through AcquireFull and a second open, so the access order has to
 * survive on disk. Reads of the map take mu and must let it go before makeBudgetRoom, which takes
 * it itself.
 */
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "internal/cache/errors.h"
#include "internal/cache/cache_testing.h"
#include "internal/cache/manager_seams.h"
#include "internal/publication/errors.h"

namespace quorvantis::cache {
namespace {

using seams = testing::managerSeams;

using testing::cacheTest;
using testing::names;

class EvictionTest : public cacheTest {
 protected:
  // A resident entry backed by a real directory, as admission leaves it.
  Digest addEntry(Manager& m, uint8_t tag, int64_t size, uint64_t lastAccess, int pins = 0) {
    // Only the first byte differs between these digests, so the tag alone decides their order.
    Digest d{};
    d[0] = tag;
    const std::string path = base::path::Join(seams::fullRoot(m), digestHex(d));
    EXPECT_OK(base::MakeDir(path, 0700));
    EXPECT_OK(base::WriteFile(base::path::Join(path, "data"), std::string(static_cast<size_t>(size), 'd'), 0600));
    base::UniqueLock l(seams::mu(m));
    m.addEntryLocked(d, path, "seg-" + std::to_string(tag), size, lastAccess)->pins = pins;
    return d;
  }
  bool resident(Manager& m, const Digest& d) {
    base::UniqueLock l(seams::mu(m));
    return seams::entries(m).contains(d);
  }
};

TEST_F(EvictionTest, LeastRecentlyUsedGoFirstUntilTheAdmissionFits) {
  auto m = open();
  seams::options(*m).Full.MaxBytes = 20;
  const Digest a = addEntry(*m, 1, 4, 1);
  const Digest b = addEntry(*m, 2, 4, 2);
  const Digest c = addEntry(*m, 3, 8, 3);
  Digest incoming{};
  incoming[0] = 9;
  // 16 resident bytes plus 12 make 28; without a it is 24, and without b exactly 20, which fits,
  // so c stays.
  ASSERT_OK(m->makeBudgetRoom(12, incoming));
  EXPECT_FALSE(resident(*m, a));
  EXPECT_FALSE(resident(*m, b));
  EXPECT_TRUE(resident(*m, c));
  EXPECT_EQ(names(seams::fullRoot(*m)).size(), 1u);
  EXPECT_TRUE(names(seams::recoveryRoot(*m)).empty());
  // Larger than the whole budget: refused before anything is evicted.
  EXPECT_EQ(m->makeBudgetRoom(21, incoming), publication::ErrCapacityRejected);
  EXPECT_TRUE(resident(*m, c));
  // Exactly the budget fits once the rest is gone.
  ASSERT_OK(m->makeBudgetRoom(20, incoming));
  EXPECT_FALSE(resident(*m, c));
}

TEST_F(EvictionTest, OrderIsSequenceThenDigestAndPinnedEntriesStay) {
  auto m = open();
  const Digest seven = addEntry(*m, 1, 1, 7);
  const Digest threeHigh = addEntry(*m, 5, 1, 3);
  const Digest threeLow = addEntry(*m, 4, 1, 3);
  const Digest never = addEntry(*m, 8, 1, 0);
  const Digest pinned = addEntry(*m, 2, 1, 1, /*pins=*/1);
  std::vector<Digest> got;
  {
    base::UniqueLock l(seams::mu(*m));
    for (const auto& [d, e] : m->orderedEvictionCandidatesLocked(nullptr)) got.push_back(d);
  }
  // Sequence 0 comes first, and the tie at 3 goes to the lower digest, tag 4. The pinned entry has
  // sequence 1 but is no candidate.
  EXPECT_EQ(got, (std::vector<Digest>{never, threeLow, threeHigh, seven}));
  // With a limit of 1 the newcomer needs a count of 0, but the pin stops eviction at 1.
  seams::options(*m).Full.MaxEntries = 1;
  Digest incoming{};
  incoming[0] = 9;
  // Everything evictable goes and the pinned one still fills the tier.
  EXPECT_EQ(m->makeBudgetRoom(1, incoming), publication::ErrCapacityRejected);
  EXPECT_TRUE(resident(*m, pinned));
  EXPECT_FALSE(resident(*m, seven));
}

TEST_F(EvictionTest, UnboundedTierNeverEvicts) {
  auto m = open();
  const Digest a = addEntry(*m, 1, 1000, 1);
  Digest incoming{};
  incoming[0] = 9;
  ASSERT_OK(m->makeBudgetRoom(int64_t{1} << 60, incoming));
  EXPECT_TRUE(resident(*m, a));
}

TEST_F(EvictionTest, RecoveredTierOverBudgetIsTrimmedAtOpen) {
  {
    auto m = open();
    for (uint8_t i = 1; i <= 3; i++) ASSERT_OK(m->AcquireFull(base::Background(), store_, &commit(i)));
    // The first is used again, so the second is the least recently used.
    ASSERT_OK(m->AcquireFull(base::Background(), store_, &commit(1)));
  }
  // From the least recently used the order is 2, 3, 1, and a limit of 2 costs one eviction.
  // Nothing is being admitted here, so a count equal to the limit is enough.
  auto m = open(ManagerOptions{.Full = {.MaxEntries = 2}});
  EXPECT_TRUE(m->FullCached(&commit(1)));
  EXPECT_FALSE(m->FullCached(&commit(2)));
  EXPECT_TRUE(m->FullCached(&commit(3)));
  EXPECT_EQ(names(seams::fullRoot(*m)).size(), 2u);
}

}  // namespace
}  // namespace quorvantis::cache
