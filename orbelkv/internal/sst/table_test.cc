// Whole tables against a sorted-map model: every codec, both index kinds,
// blob files, lookups at every version, misses between blocks, and scans and
// seeks in both directions.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orbelkv/internal/sst/sst_testing.h"
#include "test/testing.h"

namespace orbelkv::sst {
namespace {

struct TableCase {
  compress::Algorithm alg;
  bool btree;
  uint32_t keys;
};

void PrintTo(const TableCase& c, std::ostream* os) {
  *os << "algorithm " << int(c.alg) << (c.btree ? ", B-tree" : ", flat index") << ", " << c.keys << " keys";
}

// Writes the model with blob files and checks the reopened table.
void CheckTable(const TableCase& c, bool lookupsBelow, int walkOps) {
  qvtest::TempDir dir;
  const std::vector<testutil::ModelEntry> model = testutil::MakeModel({.keys = c.keys, .seed = c.keys + c.alg});
  uint64_t next = 100;
  BlobWriter blobs(dir.path(), [&next] { return next++; }, 4 << 20);
  WriterOptions o = testutil::DefaultOptions();
  o.Compression = c.alg;
  o.VlogCompression = c.alg;
  o.UseBTree = c.btree;
  o.BytewiseSeparators = true;
  o.EnableBloom = true;
  o.BloomFPR = 0.01;
  o.ExpectedEntries = static_cast<int64_t>(model.size());
  o.Blobs = &blobs;
  const std::string path = dir.Join("1.klog");
  ASSERT_OK(testutil::WriteModel(path, model, o));
  auto files = blobs.Finish();
  ASSERT_TRUE(files.has_value());
  ASSERT_FALSE(files->empty());

  testutil::Caches caches;
  caches.bc = cache::NewBlockCache(512 << 20);  // the whole table stays cached
  auto r = testutil::MustOpen(path, caches);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->NumEntries(), model.size());
  EXPECT_EQ(r->MinKey(), testutil::ModelKey(0));
  EXPECT_EQ(r->MaxKey(), testutil::ModelKey(4ull * model.back().key));
  testutil::CheckLookups(r.get(), model, lookupsBelow);
  testutil::CheckScans(r.get(), model);
  testutil::CheckRandomWalk(r.get(), model, walkOps, c.keys);
}

class CodecMatrix : public ::testing::TestWithParam<TableCase> {};

TEST_P(CodecMatrix, MatchesModel) { CheckTable(GetParam(), true, 20000); }

INSTANTIATE_TEST_SUITE_P(Tables, CodecMatrix,
                         ::testing::Values(TableCase{0, false, 10000}, TableCase{0, true, 10000},
                                           TableCase{1, false, 10000}, TableCase{1, true, 10000},
                                           TableCase{3, false, 10000}, TableCase{3, true, 10000},
                                           TableCase{5, false, 10000}, TableCase{5, true, 10000},
                                           TableCase{6, false, 10000}, TableCase{6, true, 10000}),
                         [](const auto& info) {
                           return "alg" + std::to_string(info.param.alg) + (info.param.btree ? "_btree" : "_flat");
                         });

// One table of a million keys (about 1.9 million entries, 3 % of values in
// blob files), with LZ4 and the B-tree index.
TEST(BigTable, MillionKeys) { CheckTable({6, true, 1000000}, false, 10000); }

}  // namespace
}  // namespace orbelkv::sst
