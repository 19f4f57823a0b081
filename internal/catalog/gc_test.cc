/*
 * Checks a dry garbage collection from end to end against a small published catalog. The fixture
 * publishes two generations and plants loose objects around them; the tests then run DryRun on the
 * same store and read its marks and proposals. Observation times are derived from modification
 * times the store reports, so an age limit can be hit to the nanosecond without sleeping. The
 * tests cover the stored record, the age limits at their edges, unknown times and refused input.
 */
#include "internal/catalog/gc.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/catalog/errors.h"
#include "internal/catalog/catalog_testing.h"
#include "internal/catalog/publisher.h"
#include "internal/metrics/metrics.h"
#include "internal/publication/catalog_records.h"
#include "internal/publication/errors.h"
#include "test/testing.h"

namespace quorvantis::catalog {
namespace {

using namespace std::chrono_literals;
using testing::putObject;
using testing::segmentID;
using testing::writeSegment;

class DryRunTest : public testing::publisherTest {
 protected:
  void SetUp() override {
    publisherTest::SetUp();
    if (HasFatalFailure()) return;

    // Two generations: g1 lists a and b, g2 (latest) adds c.
    v1::SegmentCommit a = writeSegment(store_, ns_, {segmentID('a')});
    // Written but not announced: announcing a also collects the committed segments it discovers,
    // which is how b enters g1.
    writeSegment(store_, ns_, {segmentID('b')});
    g1_ = Publisher{store_, ns_}.Announce(ctx(), &a, "").value().State.Generation;
    v1::SegmentCommit c = writeSegment(store_, ns_, {segmentID('c')});
    g2_ = Publisher{store_, ns_}.Announce(ctx(), &c, "").value().State.Generation;

    // Segment d gets a manifest but no commit, which makes it an incomplete upload and not a plain
    // stray.
    incomplete_ = ns_.SegmentPrefix(segmentID('d')) + "/orbelkv/MANIFEST";
    stray_ = ns_.Base() + "/stray";
    putObject(store_, incomplete_, "partial");
    putObject(store_, stray_, "stray");
    // An earlier run record and an object outside the namespace are bait: the count of three
    // proposals in the first test holds only if both are left out.
    putObject(store_, ns_.Base() + "/gc/runs/old.pb", "old run");
    putObject(store_, "indexes/indexes/docs2/stray", "another index");
  }
  base::WallTime modTime(const std::string& key) {
    auto* cs = dynamic_cast<orbelkv::contract::ConditionalObjectStore*>(store_);
    return cs->Stat(ctx(), key).value().ModTime;
  }
  std::map<std::string, std::string> proposed(const v1::GCDryRun& run) {
    // Keyed by prefix, so the map's size counts distinct proposals, and looking up an absent key
    // with [] gives an empty reason that fails the comparison.
    std::map<std::string, std::string> out;
    for (const auto& o : run.proposed_orphans()) out[o.prefix()] = o.reason();
    return out;
  }
  bool marked(const v1::GCDryRun& run, const std::string& key) {
    return std::find(run.marked_prefixes().begin(), run.marked_prefixes().end(), key) != run.marked_prefixes().end();
  }

  v1::CatalogGeneration g1_, g2_;
  std::string incomplete_, stray_;
};

TEST_F(DryRunTest, WritesOneSealedRecordAndDeletesNothing) {
  const GCRetention retention{0, 1h, 1min, 10min};
  const auto before = store_->List(ctx(), "").value();
  // 100 hours exceed both the 10 minute upload age and the 61 minute stream horizon (1h plus
  // 1min), so age protects nothing here.
  const base::WallTime observed = modTime(stray_) + 100h;
  auto run = DryRun(ctx(), store_, retention, &registry_, ns_, observed);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_OK(publication::ValidateGCDryRun(&*run));
  ASSERT_EQ(run->run_id().size(), 32u);
  EXPECT_TRUE(publication::isSegmentID(run->run_id()));
  EXPECT_EQ(run->latest_generation_id(), g2_.generation_id());
  EXPECT_EQ(run->maximum_stream_lifetime_millis(), 3600000u);
  EXPECT_EQ(run->grace_millis(), 60000u);

  auto after = store_->List(ctx(), "").value();
  ASSERT_EQ(after.size(), before.size() + 1);
  const std::string runKey = ns_.GCRunKey(run->run_id());
  EXPECT_EQ(runKey, ns_.Base() + "/gc/runs/" + run->run_id() + ".pb");
  v1::GCDryRun stored;
  ASSERT_TRUE(stored.ParseFromString(testing::getObject(store_, runKey)));
  EXPECT_EQ(stored.SerializeAsString(), run->SerializeAsString());

  // With no retained ancestors and a latest generation far older than the
  // stream horizon, g1 is no longer reachable.
  auto p = proposed(*run);
  EXPECT_EQ(p[incomplete_], "incomplete_upload");
  EXPECT_EQ(p[stray_], "unreferenced");
  EXPECT_EQ(p[ns_.GenerationKey(g1_.generation_id())], "unreferenced");
  EXPECT_EQ(p.size(), 3u);
  EXPECT_TRUE(marked(*run, ns_.LatestKey()));
  EXPECT_TRUE(marked(*run, ns_.GenerationKey(g2_.generation_id())));
  EXPECT_TRUE(marked(*run, ns_.SegmentPrefix(segmentID('a')) + "/orbelkv/MANIFEST"));
  EXPECT_EQ(registry_.Catalog.GCProposals.WithLabelValues({"unreferenced"}).Value(), 2);
  EXPECT_EQ(registry_.Catalog.GCProposals.WithLabelValues({"incomplete_upload"}).Value(), 1);

  // One retained ancestor keeps g1 whatever its age.
  auto retained = DryRun(ctx(), store_, {1, 1h, 1min, 10min}, nullptr, ns_, observed);
  ASSERT_TRUE(retained.has_value()) << retained.error().Message();
  EXPECT_TRUE(marked(*retained, ns_.GenerationKey(g1_.generation_id())));
  // g1 is marked now, so the incomplete upload and the stray remain. The record stored by the
  // first run is in the namespace by this time and is not proposed either.
  EXPECT_EQ(proposed(*retained).size(), 2u);
}

TEST_F(DryRunTest, MinimumAgesAreInclusive) {
  const GCRetention retention{0, 1h, 1min, 10min};
  // The upload edge is the minimum age alone, 10 minutes, without the 1 minute of grace. At
  // exactly that age the object is proposed; one nanosecond earlier it is not.
  const base::WallTime exact = modTime(incomplete_) + retention.MinimumUploadAge;
  auto atAge = DryRun(ctx(), store_, retention, nullptr, ns_, exact);
  ASSERT_TRUE(atAge.has_value()) << atAge.error().Message();
  EXPECT_EQ(proposed(*atAge)[incomplete_], "incomplete_upload");

  auto younger = DryRun(ctx(), store_, retention, nullptr, ns_, exact - 1ns);
  ASSERT_TRUE(younger.has_value()) << younger.error().Message();
  EXPECT_FALSE(proposed(*younger).contains(incomplete_));

  // The latest generation exactly at the stream horizon still keeps g1.
  const base::WallTime horizon = modTime(ns_.GenerationKey(g2_.generation_id())) + 1h + 1min;
  auto kept = DryRun(ctx(), store_, retention, nullptr, ns_, horizon);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(marked(*kept, ns_.GenerationKey(g1_.generation_id())));
  auto dropped = DryRun(ctx(), store_, retention, nullptr, ns_, horizon + 1ns);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_FALSE(marked(*dropped, ns_.GenerationKey(g1_.generation_id())));
}

TEST_F(DryRunTest, UnknownModificationTimesAreNeverOldEnough) {
  testing::wrapStore zeroTimes(store_);
  // Stat is altered in the wrapper alone; modTime still reads the real time through store_. With
  // the whole retention at zero, the unknown time is the one thing left that can hold an object
  // back.
  zeroTimes.onStat = [](std::string_view, base::Result<orbelkv::ObjectMetadata>* md) {
    if (md->has_value()) (*md)->ModTime = base::WallTime{};
  };
  auto run = DryRun(ctx(), &zeroTimes, {0, 0s, 0s, 0s}, nullptr, ns_, modTime(stray_) + 1000h);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(run->proposed_orphans_size(), 0);
  // A zero time also keeps the walk going.
  EXPECT_TRUE(marked(*run, ns_.GenerationKey(g1_.generation_id())));
}

TEST_F(DryRunTest, Refusals) {
  auto negative = DryRun(ctx(), store_, {-1}, nullptr, ns_, base::WallTime{});
  ASSERT_FALSE(negative.has_value());
  EXPECT_TRUE(base::Is(negative.error(), publication::ErrInvalidEnvelope));

  auto other = publication::NewNamespace("indexes", "empty").value();
  auto noPointer = DryRun(ctx(), store_, {}, nullptr, other, base::WallTime{});
  ASSERT_FALSE(noPointer.has_value());
  EXPECT_TRUE(base::Is(noPointer.error(), ErrLatestPointerNotFound));

  // A parent that fails to load is marked and ends the walk.
  ASSERT_OK(store_->Delete(ctx(), ns_.GenerationKey(g1_.generation_id())));
  // Five ancestors are allowed though g2 has one, so the walk stops at the failed load and not at
  // the limit.
  auto broken = DryRun(ctx(), store_, {5}, nullptr, ns_, modTime(stray_));
  ASSERT_TRUE(broken.has_value()) << broken.error().Message();
  EXPECT_TRUE(marked(*broken, ns_.GenerationKey(g1_.generation_id())));
}

}  // namespace
}  // namespace quorvantis::catalog
