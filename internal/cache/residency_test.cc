#include <chrono>
#include <gtest/gtest.h>

#include "base/path.h"
#include "internal/cache/cache_testing.h"
#include "internal/cache/manager_seams.h"
#include "internal/metrics/metrics.h"

namespace quorvantis::cache {
namespace {

using seams = testing::managerSeams;

using testing::cacheTest;

class ResidencyTest : public cacheTest {
 protected:
  // A resident entry record (no files: the views only read the maps).
  Digest addEntry(Manager& m, uint8_t tag, const std::string& segmentID, int64_t size, uint64_t lastAccess,
                  int pins = 0) {
    Digest d{};
    d[0] = tag;
    base::UniqueLock l(seams::mu(m));
    m.addEntryLocked(d, base::path::Join(seams::fullRoot(m), digestHex(d)), segmentID, size, lastAccess)->pins = pins;
    return d;
  }
};

TEST(HottestResidents, BoundedHeapOrder) {
  std::vector<ResidentSegment> residents = {{"P", {}}, {"Q", {}}, {"R", {}}};
  std::vector<uint64_t> sequences = {5, 9, 9};
  EXPECT_EQ(hottestResidents(residents, sequences, 2), (std::vector<std::string>{"Q", "R"}));
  EXPECT_EQ(hottestResidents(residents, sequences, 3), (std::vector<std::string>{"Q", "R", "P"}));
  EXPECT_TRUE(hottestResidents(residents, sequences, 0).empty());
  EXPECT_TRUE(hottestResidents({}, {}, 4).empty());
}

TEST_F(ResidencyTest, SummaryOccupancyAndAdmissibility) {
  auto m = open(ManagerOptions{.Full = {.MaxBytes = 100}, .Blocks = {.MaxBytes = 50}});
  const uint64_t epoch = m->GetResidentOccupancy().Epoch;
  while (m->ResidencyChanged().TryReceive()) {
  }
  const Digest p = addEntry(*m, 1, "P", 60, 5, /*pins=*/1);
  addEntry(*m, 2, "R", 30, 9);
  // Two changes without a reader leave one signal pending.
  EXPECT_TRUE(m->ResidencyChanged().TryReceive().has_value());
  EXPECT_FALSE(m->ResidencyChanged().TryReceive().has_value());
  ResidentSummary s = m->GetResidentSummary(5);
  EXPECT_EQ(s.Epoch, epoch + 2);
  EXPECT_EQ(s.PinnedBytes, 60);
  EXPECT_EQ(s.EvictableBytes, 30);
  EXPECT_EQ(s.FreeBytes, 10 + 50);  // unbounded or full tiers add nothing
  EXPECT_EQ(s.Hottest, (std::vector<std::string>{"R", "P"}));
  EXPECT_EQ(s.Residents.size(), 2u);
  EXPECT_TRUE(m->GetResidentSummary(-5).Hottest.empty());
  // 60 bytes pinned of 100: 40 fits, 41 does not, whatever is evictable.
  EXPECT_TRUE(m->FullAdmissible(40));
  EXPECT_FALSE(m->FullAdmissible(41));
  EXPECT_FALSE(m->FullAdmissible(-1));
  // P's one pin is room when its holder would give it up; with a second
  // pin (someone else's) it is not.
  const std::vector<Digest> releasable = {p};
  EXPECT_TRUE(m->FullAdmissible(100, releasable));
  {
    base::UniqueLock l(seams::mu(*m));
    seams::entries(*m).at(p)->pins = 2;
  }
  EXPECT_FALSE(m->FullAdmissible(41, releasable));
  {
    base::UniqueLock l(seams::mu(*m));
    seams::entries(*m).at(p)->pins = 1;
  }
  Stats st = m->GetStats();
  EXPECT_EQ(st.UsedBytes, 90);
  EXPECT_EQ(st.PinnedEntries, 1);
  EXPECT_EQ(st.EvictableEntries, 1);
}

TEST_F(ResidencyTest, RemovalKeepsOrderDenseAndResetsTheScrubCursor) {
  auto m = open();
  const Digest a = addEntry(*m, 1, "A", 1, 1);
  const Digest b = addEntry(*m, 2, "B", 1, 2);
  const Digest c = addEntry(*m, 3, "C", 1, 3);
  base::UniqueLock l(seams::mu(*m));
  seams::scrubCursor(*m) = 2;
  m->removeEntryLocked(c);  // the last position: the others stay
  EXPECT_EQ(seams::order(*m), (std::vector<Digest>{a, b}));
  EXPECT_EQ(seams::scrubCursor(*m), 2u);
  m->removeEntryLocked(a);  // before the cursor: the next scrub starts over
  EXPECT_EQ(seams::order(*m), (std::vector<Digest>{b}));
  EXPECT_EQ(seams::orderIndex(*m).at(b), 0u);
  EXPECT_EQ(seams::scrubCursor(*m), 0u);
}

TEST_F(ResidencyTest, MetricsCountAndPublishOccupancy) {
  auto registry = metrics::New("query-worker");
  ASSERT_OK(registry);
  auto m = open(ManagerOptions{.Metrics = &registry->Cache});
  ASSERT_NE(seams::metrics(*m), nullptr);
  ASSERT_OK(m->AcquireFull(base::Background(), store_, &commit(1)));
  ASSERT_OK(m->AcquireFull(base::Background(), store_, &commit(1)));
  EXPECT_EQ(seams::metrics(*m)->fullMiss.Value(), 1);
  EXPECT_EQ(seams::metrics(*m)->fullHit.Value(), 1);
  EXPECT_EQ(seams::metrics(*m)->fullAdmitted.Value(), 1);
  EXPECT_GT(seams::metrics(*m)->fullRestoredBytes.Value(), 0);
  // Within a second of the last publication nothing is published again. The
  // publication is stamped afresh here: on a loaded machine more than a second
  // can pass between the acquisitions above and this call.
  const int64_t last =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  seams::metrics(*m)->occupancyPublished.store(last);
  m->maybePublishOccupancy();
  EXPECT_EQ(seams::metrics(*m)->occupancyPublished.load(), last);
  seams::metrics(*m)->occupancyPublished.store(last - 2000000000);
  m->maybePublishOccupancy();
  EXPECT_GT(seams::metrics(*m)->occupancyPublished.load(), last - 2000000000);
}

}  // namespace
}  // namespace quorvantis::cache
