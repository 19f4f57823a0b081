/*
 * Builds tables and writes through the read fixture, then compares the reported figures with
 * counts worked out by hand. The range-cost test installs two tables with chosen key spans, so
 * each estimate can be computed exactly. The figures test puts, deletes, flushes and puts again,
 * and its expected totals depend on that order. The last test flushes one key and waits for
 * compaction to go idle before checking that the table is still there.
 */
#include "orbelkv/stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "orbelkv/engine/compaction.h"
#include "orbelkv/errors.h"
#include "orbelkv/engine/read_testing.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using readtest::Ver;

class StatsTest : public readtest::ReadFixture {};

TEST_F(StatsTest, RangeCostInterpolatesOnTheLeadingBytes) {
  // An empty family: zeros.
  RangeCost empty = cf_->RangeCost(std::nullopt, std::nullopt);
  EXPECT_EQ(empty.EstimatedKeys, 0u);
  EXPECT_EQ(empty.TablesTouched, 0);
  EXPECT_EQ(cf_->ApproximateLen(), 0u);
  EXPECT_EQ(cf_->Stats().MaxSSTDensity, 0);

  // "a" and "z" fix the table's span, and the 998 keys between them bring it to 1000 entries.
  std::vector<Ver> az = {{"a", 1, "v"}, {"z", 1, "v"}};
  for (int i = 0; i < 998; ++i) az.push_back({base::Sprintf("b%04d", i), 1, "v"});
  ASSERT_TRUE(readtest::installTable(*db_, *cf_, 1, az));
  std::vector<Ver> same;
  // These ten keys differ only after their first eight bytes, too late for the interpolation to
  // tell them apart.
  for (int i = 0; i < 10; ++i) same.push_back({base::Sprintf("samepref%02d", i), 1, "v"});
  ASSERT_TRUE(readtest::installTable(*db_, *cf_, 2, same));

  struct Case {
    const char* name;
    keyBound lower, upper;
    uint64_t keys;
    int touched;
  };
  const Case kCases[] = {
      {"[m, open): 1 - 12/25 of 1000 keys; the same-prefix table adds all of itself", "m", std::nullopt, 520 + 10,
       2},
      {"an upper bound before both tables", std::nullopt, "0", 0, 0},
      {"bounds covering the same-prefix table add none of its keys", "samepref00", "samepref99", 0, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RangeCost rc = cf_->RangeCost(c.lower, c.upper);
    EXPECT_EQ(rc.EstimatedKeys, c.keys);
    EXPECT_EQ(rc.TablesTouched, c.touched);
  }
  // "m" lies 12 letters after "a", and "z" lies 25 after it.
  EXPECT_DOUBLE_EQ(keyToFraction("a", "z", "m"), 12.0 / 25.0);
}

TEST_F(StatsTest, FamilyAndDatabaseFigures) {
  for (int i = 0; i < 100; ++i) put(testutil::keyOf(i), "v");
  // The tombstone is an entry of its own: 100 puts and this delete make the 101 keys expected
  // below.
  del(testutil::keyOf(0));
  ASSERT_OK(db_->FlushMemtable(cf_.get()));
  // Written after the flush, so it is the one entry left in the memtable.
  put("later", "v");
  CFStats s = cf_->Stats();
  EXPECT_EQ(s.Name, "c");
  EXPECT_EQ(s.TotalSSTables, 1);
  EXPECT_EQ(s.TotalKeys, 101u);
  EXPECT_EQ(s.TotalTombstones, 1u);
  EXPECT_EQ(s.LevelFileCounts[0], 1);
  EXPECT_EQ(s.MemtableEntries, 1u);
  EXPECT_EQ(s.ApproxLen, 102u);
  EXPECT_EQ(cf_->ApproximateLen(), 102u);
  EXPECT_EQ(s.FlushCount, 1u);
  EXPECT_GT(s.FlushBytes, 0u);
  EXPECT_DOUBLE_EQ(s.MaxSSTDensity, 1.0 / 101.0);

  DBStats d = db_->Stats();
  EXPECT_EQ(d.NumColumnFamilies, 1);
  EXPECT_EQ(d.GlobalSeq, visibleSeq());

  db_->EnableReadProfiling(true);
  // No read has run since profiling was enabled, so the reset counters must add up to zero.
  ReadStats r = db_->ReadStats();
  EXPECT_EQ(r.MemtableHits + r.SSTableHits + r.BloomChecks + r.BloomNegatives + r.BlockCacheHits + r.DiskReads,
            0u);
  db_->EnableReadProfiling(false);

  // Zero selects a limit of 512, while a negative value is reported back as 0.
  db_->SetMaxOpenReaders(0);
  EXPECT_EQ(db_->TableCacheStats().MaxOpen, 512);
  db_->SetMaxOpenReaders(-5);
  EXPECT_EQ(db_->TableCacheStats().MaxOpen, 0);
}

TEST_F(StatsTest, FlushMemtable) {
  // Nothing to flush: at once, no error.
  EXPECT_OK(db_->FlushMemtable(cf_.get()));
  put("k", "v");
  ASSERT_OK(db_->FlushMemtable(cf_.get()));
  EXPECT_EQ(cf_->Stats().TotalSSTables, 1);
  // The flush wakes the compaction worker, which holds the family's slot
  // only while it finds that one table needs nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (cf_->IsCompacting() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Fails if the loop above ended at its deadline rather than because compaction went idle.
  EXPECT_FALSE(cf_->IsCompacting());
  EXPECT_EQ(cf_->Stats().TotalSSTables, 1);
}

}  // namespace
}  // namespace orbelkv
