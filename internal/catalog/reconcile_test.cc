/*
 * Checks how Reconcile merges generations that forked from one parent, and what it does when no
 * latest pointer exists. The fixture writes generation objects straight to the store, so a test
 * can set up siblings that the pointer does not name. It then runs Reconcile and compares the
 * resulting generation, the pointer's sequence and the repair counter.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/catalog/errors.h"
#include "internal/catalog/catalog_testing.h"
#include "internal/catalog/objects.h"
#include "internal/catalog/publisher.h"
#include "internal/metrics/metrics.h"
#include "internal/publication/errors.h"
#include "test/testing.h"

namespace quorvantis::catalog {
namespace {

using testing::getObject;
using testing::segmentID;
using testing::writeSegment;

class ReconcileTest : public testing::publisherTest {
 protected:
  // Each call builds a new Publisher, so two Reconcile calls in a test share only what is in
  // store_ and the counts in registry_.
  Publisher publisher() { return Publisher{store_, ns_, 0, &registry_}; }
  double repairs(std::string_view reason) {
    return registry_.Catalog.LineageRepairs.WithLabelValues({reason}).Value();
  }
  size_t generationObjects() {
    return store_->List(ctx(), ns_.Base() + "/catalogs/generations/").value().size();
  }
  // Stores a generation with parent listing the commits; returns it.
  v1::CatalogGeneration store(const v1::CatalogGeneration* parent, const std::vector<v1::SegmentCommit>& commits) {
    EntryMap entries;
    for (const auto& c : commits) entries[c.segment().segment_id()] = catalogSegmentFromCommit(ns_, c);
    auto built = buildGeneration(ns_, parent, entries);
    EXPECT_TRUE(built.has_value());
    // Only the generation object is written here. The latest pointer stays as it was, which is how
    // a test gets siblings that the pointer does not name.
    EXPECT_OK(createImmutable(ctx(), store_, ns_.GenerationKey(built->first.generation_id()), built->second));
    return built->first;
  }
};

TEST_F(ReconcileTest, WorkedForkRepairsOnceFromTheLowestSibling) {
  v1::SegmentCommit x = writeSegment(store_, ns_, {segmentID('a')});
  v1::SegmentCommit y = writeSegment(store_, ns_, {segmentID('b')});
  v1::CatalogGeneration r = store(nullptr, {});
  v1::CatalogGeneration one = store(&r, {x});
  v1::CatalogGeneration two = store(&r, {y});
  // The test does not fix which ID sorts lower, so the siblings are ordered by comparison before
  // the expected parent is chosen.
  const bool oneFirst = one.generation_id() < two.generation_id();
  const v1::CatalogGeneration& a = oneFirst ? one : two;
  const v1::CatalogGeneration& b = oneFirst ? two : one;
  // The pointer names the higher sibling, so a repair that simply extended the current latest
  // would get the wrong parent.
  ASSERT_OK(publisher().updateLatest(ctx(), std::nullopt, b));

  auto repaired = publisher().Reconcile(ctx());
  ASSERT_TRUE(repaired.has_value()) << repaired.error().Message();
  const v1::CatalogGeneration& n = repaired->Generation;
  EXPECT_EQ(n.parent_generation_id(), a.generation_id());
  ASSERT_EQ(n.segments_size(), 2);
  EXPECT_EQ(n.segments(0).segment_id(), segmentID('a'));
  EXPECT_EQ(n.segments(1).segment_id(), segmentID('b'));
  EXPECT_EQ(repaired->Latest->update_sequence(), 2u);
  EXPECT_EQ(repairs("sibling_conflict"), 1);
  // The root, its two children and the one repair make four objects.
  EXPECT_EQ(generationObjects(), 4u);

  // A second run has to find nothing to do: same pointer bytes, same version, no new object and no
  // further repair counted.
  const std::string pointer = getObject(store_, ns_.LatestKey());
  auto again = publisher().Reconcile(ctx());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->Generation.generation_id(), n.generation_id());
  EXPECT_EQ(again->Version, repaired->Version);
  EXPECT_EQ(getObject(store_, ns_.LatestKey()), pointer);
  EXPECT_EQ(generationObjects(), 4u);
  EXPECT_EQ(repairs("sibling_conflict"), 1);
  EXPECT_EQ(repairs("unconverged"), 0);
}

TEST_F(ReconcileTest, WithoutPointer) {
  auto nothing = publisher().Reconcile(ctx());
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), ErrNoCommittedSegments);

  // Commits without a pointer lead to a first generation: no parent, both segments, sequence 1. No
  // fork is involved, so the repair counter stays at 0.
  writeSegment(store_, ns_, {segmentID('a')});
  writeSegment(store_, ns_, {segmentID('b')});
  auto root = publisher().Reconcile(ctx());
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  EXPECT_TRUE(root->Generation.parent_generation_id().empty());
  EXPECT_EQ(root->Generation.segments_size(), 2);
  EXPECT_EQ(root->Latest->update_sequence(), 1u);
  EXPECT_EQ(repairs("sibling_conflict"), 0);
}

TEST_F(ReconcileTest, LatestIsLowestSiblingButOthersListMore) {
  std::vector<v1::CatalogGeneration> siblings;
  v1::CatalogGeneration r = store(nullptr, {});
  for (char c : {'a', 'b', 'c'}) siblings.push_back(store(&r, {writeSegment(store_, ns_, {segmentID(c)})}));
  std::sort(siblings.begin(), siblings.end(),
            [](const auto& p, const auto& q) { return p.generation_id() < q.generation_id(); });
  // The pointer already names the right parent, but that sibling lists one segment of three. The
  // repair must still add the other two, and count as one repair although two siblings were
  // merged.
  ASSERT_OK(publisher().updateLatest(ctx(), std::nullopt, siblings[0]));
  auto repaired = publisher().Reconcile(ctx());
  ASSERT_TRUE(repaired.has_value()) << repaired.error().Message();
  EXPECT_EQ(repaired->Generation.parent_generation_id(), siblings[0].generation_id());
  EXPECT_EQ(repaired->Generation.segments_size(), 3);
  EXPECT_EQ(repairs("sibling_conflict"), 1);
}

}  // namespace
}  // namespace quorvantis::catalog
