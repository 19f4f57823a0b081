// The public-ID sorter: in-memory and spilled proofs, duplicates across
// runs, run-file damage and the finished state.
#include "internal/codec/bigendian.h"
#include "internal/segment/build/public_id_sorter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "internal/segment/build/run_format.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

const base::Context& ctx = base::Background();

std::unique_ptr<publicIDSorter> make(const std::string& dir, int64_t budget, resourceLedger* ledger = nullptr) {
  auto s = publicIDSorter::newPublicIDSorter(dir, budget, false, ledger, resourceKind::kPublicID);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

TEST(PublicIDSorter, MergeShape) {
  const struct {
    int64_t budget, fanIn, block;
  } cases[] = {{16, 2, 1}, {4096, 32, 4}, {1 << 20, 32, 512}};
  for (const auto& c : cases) {
    const publicIDMergeShape s = publicIDMergeShapeFor(c.budget);
    EXPECT_EQ(s.fanIn, c.fanIn) << c.budget;
    EXPECT_EQ(s.block, c.block) << c.budget;
  }
}

TEST(PublicIDSorter, InMemoryProofWritesNoFile) {
  qvtest::TempDir dir;
  auto s = make(dir.path(), 1 << 20);
  // High word 1, low 0 sorts after high 0, low 2^64-1.
  ASSERT_OK(s->add(ctx, 1, 0));
  ASSERT_OK(s->add(ctx, 0, UINT64_MAX));
  ASSERT_OK(s->add(ctx, 0, 3));
  EXPECT_TRUE(s->runs().empty());
  auto [stats, err] = s->finish(ctx);
  EXPECT_OK(err);
  EXPECT_EQ(stats.BufferedBytes, 0);
  EXPECT_TRUE(base::ListDir(dir.path())->empty());
  EXPECT_EQ(s->add(ctx, 9, 9), ErrSorterFinished);
  EXPECT_EQ(s->finish(ctx).second, ErrSorterFinished);
}

TEST(PublicIDSorter, SpillsRunsUnderASmallBudget) {
  // A budget of 3,200 bytes holds 100 IDs: 250 IDs give runs of 100, 100, 50.
  // Fan-in 25, so they merge in one pass.
  qvtest::TempDir dir;
  auto s = make(dir.path(), 3200);
  for (uint64_t i = 0; i < 250; ++i) ASSERT_OK(s->add(ctx, i % 7, 1000 - i));
  auto [stats, err] = s->finish(ctx);
  EXPECT_OK(err);
  EXPECT_EQ(stats.RunCount, 3u);
  EXPECT_EQ(stats.TemporaryBytes, 0);
  EXPECT_EQ(stats.BufferedBytes, 0);
  EXPECT_TRUE(base::ListDir(dir.path())->empty());
}

TEST(PublicIDSorter, GroupMergesAndFindsADuplicateAcrossRuns) {
  // Budget 64: limit 2 IDs per run, fan-in 2, block 1: many runs merged
  // group by group before the last pass.
  qvtest::TempDir dir;
  auto s = make(dir.path(), 64);
  for (uint64_t i = 1; i <= 9; ++i) ASSERT_OK(s->add(ctx, 1, 100 + i));
  ASSERT_OK(s->add(ctx, 1, 42));
  for (uint64_t i = 1; i <= 5; ++i) ASSERT_OK(s->add(ctx, 1, 200 + i));
  ASSERT_OK(s->add(ctx, 1, 42));
  EXPECT_GT(s->runs().size(), 2u);
  auto [stats, err] = s->finish(ctx);
  EXPECT_TRUE(base::Is(err, ErrDuplicateDocumentID));
  EXPECT_EQ(err.Message(), "segment: duplicate document id: 0000000000000001000000000000002a");
  EXPECT_GT(stats.RunCount, 0u);
  EXPECT_TRUE(base::ListDir(dir.path())->empty());
}

TEST(PublicIDSorter, DuplicateInMemory) {
  qvtest::TempDir dir;
  auto s = make(dir.path(), 1 << 20);
  ASSERT_OK(s->add(ctx, 0, 7));
  ASSERT_OK(s->add(ctx, 0, 7));
  EXPECT_EQ(s->finish(ctx).second.Message(), "segment: duplicate document id: 00000000000000000000000000000007");
}

// The sort finds a duplicate however many bytes of the IDs differ (the
// passes over bytes every ID shares are skipped, so the number of passes
// run is odd or even), in memory and across spilled runs.
TEST(PublicIDSorter, FindsTheDuplicateWhateverBytesTheIDsShare) {
  const struct {
    const char* name;
    uint64_t highMask, lowMask;  // the bits the IDs may differ in
  } cases[] = {
      {"one low byte", 0, 0xff},
      {"two low bytes", 0, 0xffff},
      {"one byte of each word", 0xff00, 0xff},
      {"every byte", ~uint64_t{0}, ~uint64_t{0}},
  };
  for (const auto& c : cases) {
    for (const int64_t budget : {int64_t{1} << 20, int64_t{1600}}) {  // in memory; runs of 50
      SCOPED_TRACE(std::string(c.name) + " budget " + std::to_string(budget));
      // 200 distinct IDs in a scrambled order, then the first one again.
      std::vector<std::pair<uint64_t, uint64_t>> ids;
      for (uint64_t i = 0; i < 200; ++i) {
        const uint64_t x = (i * 0x9E3779B97F4A7C15ull) ^ (i << 1);
        ids.emplace_back((x & c.highMask) | 0x0100000000000000ull, ((x >> 7) & c.lowMask & ~uint64_t{0xff}) | i);
      }
      for (const bool duplicate : {false, true}) {
        qvtest::TempDir dir;
        auto s = make(dir.path(), budget);
        for (const auto& [high, low] : ids) ASSERT_OK(s->add(ctx, high, low));
        if (duplicate) {
          ASSERT_OK(s->add(ctx, ids[37].first, ids[37].second));
        }
        base::Error err = s->finish(ctx).second;
        if (!duplicate) {
          EXPECT_OK(err);
          continue;
        }
        ASSERT_TRUE(base::Is(err, ErrDuplicateDocumentID)) << err.Message();
        char want[33];
        std::snprintf(want, sizeof want, "%016llx%016llx", static_cast<unsigned long long>(ids[37].first),
                      static_cast<unsigned long long>(ids[37].second));
        EXPECT_EQ(err.Message(), std::string("segment: duplicate document id: ") + want);
      }
    }
  }
}

// IDs added in rising order need no sort; a repeat or a step back in the
// order still goes through the sort and its verdict, in memory and across
// spilled runs.
TEST(PublicIDSorter, RisingIDsAndBreaksInTheRise) {
  const struct {
    const char* name;
    std::vector<uint64_t> tail;  // low words added after 1 … 120 (high word 3)
    bool duplicate;
  } cases[] = {
      {"rising throughout", {121, 500}, false},
      {"the last one again", {120}, true},
      {"an earlier one again", {121, 7}, true},
      {"a step back to a new one", {0, 600}, false},
      {"a far larger one", {UINT64_MAX}, false},
  };
  for (const auto& c : cases) {
    for (const int64_t budget : {int64_t{1} << 20, int64_t{1600}}) {  // in memory; runs of 50
      SCOPED_TRACE(std::string(c.name) + " budget " + std::to_string(budget));
      qvtest::TempDir dir;
      auto s = make(dir.path(), budget);
      for (uint64_t i = 1; i <= 120; ++i) ASSERT_OK(s->add(ctx, 3, i));
      for (const uint64_t low : c.tail) ASSERT_OK(s->add(ctx, 3, low));
      base::Error err = s->finish(ctx).second;
      if (c.duplicate) {
        EXPECT_TRUE(base::Is(err, ErrDuplicateDocumentID)) << err.Message();
      } else {
        EXPECT_OK(err);
      }
      EXPECT_TRUE(base::ListDir(dir.path())->empty());
    }
  }
}

TEST(PublicIDSorter, DamagedRunFiles) {
  const struct {
    const char* name;
    std::function<void(std::string*)> damage;
  } cases[] = {
      {"magic", [](std::string* b) { (*b)[0] = 'X'; }},
      {"count 0", [](std::string* b) { codec::StoreUint32BE(b->data() + 4, 0); }},
      {"count 513", [](std::string* b) { codec::StoreUint32BE(b->data() + 4, 513); }},
      {"missing checksum", [](std::string* b) { b->resize(b->size() - 2); }},
      {"flipped record", [](std::string* b) { (*b)[10] ^= 1; }},
  };
  for (const auto& c : cases) {
    qvtest::TempDir dir;
    auto s = make(dir.path(), 3200);
    for (uint64_t i = 0; i < 150; ++i) ASSERT_OK(s->add(ctx, 0, i));
    ASSERT_EQ(s->runs().size(), 1u);
    const std::string path = s->runs()[0].path;
    std::string bytes = base::ReadFile(path).value();
    c.damage(&bytes);
    ASSERT_OK(base::WriteFile(path, bytes));
    EXPECT_TRUE(base::Is(s->finish(ctx).second, ErrCorruptSpillRun)) << c.name;
  }
}

TEST(PublicIDSorter, Refusals) {
  EXPECT_EQ(publicIDSorter::newPublicIDSorter("", 64, false, nullptr, resourceKind::kPublicID).error().Message(),
            "segment: spill directory is required");
  qvtest::TempDir dir;
  EXPECT_EQ(publicIDSorter::newPublicIDSorter(dir.path(), 15, false, nullptr, resourceKind::kPublicID).error().Message(),
            "segment: memory budget 15 is below one public ID record");
}

}  // namespace
}  // namespace quorvantis::segment
