/*
 * Checks the adapters that present a worker's pinned segments and its cache manager through the
 * worker package's types. The catalog test works on literals alone, while the two fixture tests
 * share one published segment and compare an adapter's answers before and after AcquireFull
 * hydrates it. Where that call stands therefore decides which state each expectation sees.
 */
#include "internal/roles/adapters.h"

#include <gtest/gtest.h>

#include "internal/cache/manager.h"
#include "internal/publication/namespace.h"
#include "internal/worker/errors.h"
#include "orbelkv/objstore/fs.h"
#include "quorvantis/v1/search.pb.h"
#include "test/published_segment.h"
#include "test/testing.h"

namespace quorvantis::roles {
namespace {

TEST(PinnedWorkerCatalog, GenerationAndSegments) {
  // Only the lookup is tested and no query runs, so the segment's executor can be null.
  pinnedWorkerCatalog c("g1", {{"aa", worker::Segment{1, "bm25f-v1", "tf-field-length-v1", nullptr}}});
  EXPECT_EQ(c.Generation(), "g1");

  EXPECT_TRUE(c.Segment("aa"));
  auto unknown = c.Segment("bb");
  ASSERT_FALSE(unknown);
  // The error is held to its kind and to its exact text, so rewording the message breaks this test
  // too.
  EXPECT_TRUE(base::Is(unknown.error(), worker::ErrUnknownSegment));
  EXPECT_EQ(unknown.error().Message(), "worker: unknown segment: \"bb\"");
}

// A cache manager over a temporary root and one published segment, not yet
// hydrated.
class CacheAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = orbelkv::objstore::FS::NewFS(dir_.Join("objects"));
    ASSERT_OK(fs);
    store_ = std::shared_ptr<orbelkv::ObjectStore>(std::move(*fs));
    auto ns = publication::NewNamespace("indexes", "docs");
    ASSERT_OK(ns);
    auto commit = qvtest::PublishTestSegment(store_.get(), *ns, dir_.Join("work"), 1);
    ASSERT_OK(commit);
    commit_ = std::move(*commit);
    // The sum of the object sizes is stored as the commit's checkpoint_bytes and is also the
    // resident size the tests expect after hydration. It has to be set before a test copies the
    // commit into a view or passes it to AcquireFull.
    for (const auto& o : commit_.segment().objects()) bytes_ += o.size_bytes();
    commit_.mutable_segment()->set_checkpoint_bytes(bytes_);
    auto manager = cache::OpenManager(cache::ManagerOptions{.Root = dir_.Join("cache")});
    ASSERT_OK(manager);
    manager_ = std::move(*manager);
  }

  std::string id() const { return commit_.segment().segment_id(); }

  // Declared first and so destroyed last: the manager and the store, whose paths lie under it, are
  // let go before it.
  qvtest::TempDir dir_;
  std::shared_ptr<orbelkv::ObjectStore> store_;
  v1::SegmentCommit commit_;
  uint64_t bytes_ = 0;
  std::shared_ptr<cache::Manager> manager_;
};

TEST_F(CacheAdapters, CacheStateIsHydrationOfAServedSegment) {
  commitsCacheView view(manager_, {{id(), commit_}});
  struct Case {
    std::string id;
    bool hydrated;
    uint64_t bytes;
  };
  auto check = [&](std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      worker::CacheState s = view.SegmentCacheState(c.id);
      EXPECT_EQ(s.Hydrated, c.hydrated);
      EXPECT_EQ(s.ResidentBytes, c.bytes);
    }
  };
  // A served segment not yet hydrated and an ID the view doesn't know read the same: not hydrated,
  // 0 bytes.
  check({{id(), false, 0}, {"unserved", false, 0}});
  // The handle stays in scope to the end of the test, so the segment is still held during the
  // second check.
  auto handle = manager_->AcquireFull(base::Background(), store_, &commit_);
  ASSERT_OK(handle);
  // With a sum of 0 the byte count could not tell the hydrated state from the earlier one.
  ASSERT_GT(bytes_, 0u);
  check({{id(), true, bytes_}, {"unserved", false, 0}});
  EXPECT_FALSE(commitsCacheView(nullptr, {{id(), commit_}}).SegmentCacheState(id()).Hydrated);
}

TEST_F(CacheAdapters, ResidencyIsTheManagersFieldByField) {
  managerResidency residency(manager_);
  // Addresses are compared: the adapter must hand out the manager's own object, not a copy.
  EXPECT_EQ(residency.ResidencyChanged(), &manager_->ResidencyChanged());

  worker::ResidentSummary empty = residency.ResidentSummary(4);
  EXPECT_TRUE(empty.Residents.empty());
  EXPECT_EQ(empty.Hottest, manager_->GetResidentSummary(4).Hottest);

  auto handle = manager_->AcquireFull(base::Background(), store_, &commit_);
  ASSERT_OK(handle);
  (*handle).reset();  // resident, no longer pinned
  // Read after the handle is released, and nothing changes the cache from here on, so the later
  // reads can be compared with it, epoch included.
  const cache::ResidentOccupancy want = manager_->GetResidentOccupancy();
  const worker::ResidentOccupancy got = residency.ResidentOccupancy();
  EXPECT_EQ(got.Epoch, want.Epoch);
  EXPECT_EQ(got.PinnedBytes, want.PinnedBytes);
  EXPECT_EQ(got.EvictableBytes, want.EvictableBytes);
  // Keeps the equality above from passing on two zeros: the released segment must count as
  // evictable.
  EXPECT_GT(got.EvictableBytes, 0);
  EXPECT_EQ(got.FreeBytes, want.FreeBytes);

  worker::ResidentSummary summary = residency.ResidentSummary(1);
  EXPECT_EQ(summary.Epoch, want.Epoch);
  ASSERT_EQ(summary.Residents.size(), 1u);
  EXPECT_EQ(summary.Residents[0].SegmentID, id());
  const cache::ResidentSummary fromCache = manager_->GetResidentSummary(1);
  ASSERT_EQ(fromCache.Residents.size(), 1u);
  EXPECT_EQ(summary.Residents[0].MetadataDigest, fromCache.Residents[0].MetadataDigest);
  EXPECT_EQ(summary.Hottest, std::vector<std::string>{id()});
  // A limit of 0 yields no hottest segments although one is resident.
  EXPECT_TRUE(residency.ResidentSummary(0).Hottest.empty());

  // Without a manager the adapter still answers, with a null pointer, epoch 0 and no residents.
  managerResidency none(nullptr);
  EXPECT_EQ(none.ResidencyChanged(), nullptr);
  EXPECT_EQ(none.ResidentOccupancy().Epoch, 0u);
  EXPECT_TRUE(none.ResidentSummary(3).Residents.empty());
}

}  // namespace
}  // namespace quorvantis::roles
