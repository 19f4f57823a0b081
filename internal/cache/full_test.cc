#include <gtest/gtest.h>

#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "internal/cache/errors.h"
#include "internal/cache/fixture_test.h"
#include "internal/cache/full_verify.h"
#include "internal/publication/errors.h"
#include "internal/segment/open_local.h"

namespace quorvantis::cache {
namespace {

using testing::cacheTest;
using testing::names;

class FullTest : public cacheTest {};

int pinsOf(Manager& m, const Digest& d) {
  std::lock_guard<std::mutex> l(m.mu);
  auto it = m.entries.find(d);
  return it == m.entries.end() ? -1 : it->second->pins;
}

TEST_F(FullTest, HydratesVerifiesAndHitsAfterwards) {
  auto m = open();
  ASSERT_NE(m, nullptr);
  const v1::SegmentCommit& c = commit(1);
  auto h = m->AcquireFull(base::Background(), store_, &c);
  ASSERT_OK(h);
  EXPECT_EQ((*h)->Path, base::path::Join(m->fullRoot, base::HexEncode(c.segment().metadata_digest())));
  EXPECT_TRUE(m->FullCached(&c));
  // The directory opens as a segment by its path.
  auto reader = segment::OpenLocalImmutableSegment(base::Background(), (*h)->Path);
  ASSERT_OK(reader);
  ASSERT_OK((*reader)->Close());
  EXPECT_EQ(pinsOf(*m, (*h)->Digest), 1);
  ASSERT_OK((*h)->Close());
  EXPECT_EQ(pinsOf(*m, (*h)->Digest), 0);
  ASSERT_OK((*h)->Close());  // once only
  EXPECT_EQ(pinsOf(*m, (*h)->Digest), 0);
  EXPECT_EQ(names(m->fullRoot).size(), 1u);

  const int objectGets = store_->objectGets;
  auto again = m->AcquireFull(base::Background(), store_, &c);
  ASSERT_OK(again);
  EXPECT_EQ(store_->objectGets, objectGets);  // no second restore
  EXPECT_EQ((*again)->Path, (*h)->Path);
}

}  // namespace
}  // namespace quorvantis::cache
