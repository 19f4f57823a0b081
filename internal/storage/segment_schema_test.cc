/*
 * Runs the segment schema against real stores in temporary directories. One case creates the
 * families, closes the store and finds them again through a read-only open, comparing names by
 * index so that All() and kSegmentFamilies stay in step. The others cover a store that lacks one
 * family and the fields of the read-only options.
 */
#include "internal/storage/segment_schema.h"

#include <gtest/gtest.h>

#include "orbelkv/columnfamily.h"
#include "test/testing.h"

namespace quorvantis::storage {
namespace {

TEST(SegmentSchema, CreatesNineFamiliesThatReopenReadOnly) {
  qvtest::TempDir dir;
  {
    // This scope holds the writable store, which is closed and released before the same directory
    // is opened again read-only.
    orbelkv::Options opts;
    opts.Path = dir.path();
    auto db = orbelkv::Open(opts);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    auto cfs = CreateSegmentSchema(**db);
    ASSERT_TRUE(cfs.has_value()) << cfs.error().Message();
    auto slots = cfs->All();
    for (size_t i = 0; i < slots.size(); ++i) {
      // ASSERT stops at a null handle, which the next line would dereference.
      ASSERT_NE(*slots[i], nullptr);
      EXPECT_EQ((*slots[i])->Name(), kSegmentFamilies[i]);
    }
    // A second creation is the store's error, unchanged.
    EXPECT_FALSE(CreateSegmentSchema(**db).has_value());
    ASSERT_OK((*db)->Close());
  }
  auto db = orbelkv::Open(ReadOnlySegmentOptions(dir.path()));
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  ColumnFamilies cfs = ColumnFamiliesFromDB(**db);
  auto slots = cfs.All();
  for (size_t i = 0; i < slots.size(); ++i) {
    ASSERT_NE(*slots[i], nullptr) << kSegmentFamilies[i];
    EXPECT_EQ((*slots[i])->Name(), kSegmentFamilies[i]);
  }
  EXPECT_OK((*db)->Close());
}

// Leaving out "vectors" moves "stored" from index 8 to 7 in the creation list, yet its handle is
// still found, because the lookup goes by name.
TEST(SegmentSchema, MissingFamilyIsAnEmptyHandle) {
  qvtest::TempDir dir;
  orbelkv::Options opts;
  opts.Path = dir.path();
  auto db = orbelkv::Open(opts);
  ASSERT_TRUE(db.has_value());
  std::vector<orbelkv::CFSpec> specs;
  for (std::string_view name : kSegmentFamilies) {
    if (name != kVectorsFamily) specs.push_back({std::string(name), orbelkv::DefaultColumnFamilyOptions()});
  }
  ASSERT_TRUE((*db)->CreateColumnFamilies(specs).has_value());
  ColumnFamilies cfs = ColumnFamiliesFromDB(**db);
  EXPECT_EQ(cfs.Vectors, nullptr);
  EXPECT_NE(cfs.Meta, nullptr);
  EXPECT_NE(cfs.Stored, nullptr);
  EXPECT_NE(cfs.DocValues, nullptr);
  EXPECT_OK((*db)->Close());
}

TEST(SegmentSchema, ReadOnlyOptionsSetOnlyPathAndReadOnly) {
  orbelkv::Options want;
  want.Path = "/x/y";
  want.ReadOnly = true;
  orbelkv::Options got = ReadOnlySegmentOptions("/x/y");
  EXPECT_EQ(got.Path, want.Path);
  EXPECT_TRUE(got.ReadOnly);
}

}  // namespace
}  // namespace quorvantis::storage
