/*
 * Commits to a real database in a temporary directory, then checks the outcome through reads and
 * test seams that expose the visible sequence, log generation and memtables. WriteTest opens a new
 * database for each test, while PacingTest checks delay arithmetic alone. Several tests depend on
 * their order of steps, since rotation needs a memtable with entries and a refusal needs the
 * database closed or poisoned first.
 */
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/write.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/engine/test_seams.h"
#include "orbelkv/errors.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using namespace testutil;

constexpr int64_t kMiB = 1 << 20;

TEST(PacingTest, Delay) {
  struct Case {
    int64_t soft, hard, debt, want;
  };
  // The delay rises linearly from the soft limit and is capped at 10'000'000. A hard limit ends
  // the ramp: soft 100, hard 400, debt 175 gives 75/300 of the cap, 2'500'000. Without one, the
  // ramp spans another soft limit: 150 MiB over soft 100 MiB gives half.
  const Case cases[] = {
      {100 * kMiB, 0, 150 * kMiB, 5'000'000},
      {100 * kMiB, 0, 250 * kMiB, 10'000'000},
      {100 * kMiB, 0, 100 * kMiB, 0},
      {100 * kMiB, 300 * kMiB, 200 * kMiB, 5'000'000},
      {100 * kMiB, 300 * kMiB, 301 * kMiB, 10'000'000},
      {0, 300 * kMiB, 301 * kMiB, 0},  // hard limit only: never sleeps
      {100, 400, 175, 2'500'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pacingDelay(c.debt, c.soft, c.hard), c.want) << c.soft << " " << c.hard << " " << c.debt;
  }
}

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = mustOpen(dbOptions(dir_.path()));
    ASSERT_TRUE(db_);
  }
  std::shared_ptr<ColumnFamily> create(const std::string& name, const ColumnFamilyOptions& o) {
    auto cf = db_->CreateColumnFamily(name, o);
    EXPECT_TRUE(cf);
    return cf ? *cf : nullptr;
  }
  uint64_t walGen(ColumnFamily& cf) { return seams::logs(cf).gen; }

  // Declared before db_, so the database is destroyed before its directory object.
  qvtest::TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(WriteTest, BatchAcrossFamiliesIsOneSequence) {
  auto a = create("a", smallCF());
  auto b = create("b", smallCF());
  testutil::batch batch;
  batch.Put(a.get(), "k", "va");
  batch.Put(b.get(), "k", "vb");
  batch.Delete(a.get(), "gone");
  auto seq = batch.commit(*db_);
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 1u);
  EXPECT_EQ(seams::sequencer(*db_).visible(), 1u);
  EXPECT_EQ(*engineOf(a)->getInternal("k", 1), "va");
  EXPECT_EQ(*engineOf(b)->getInternal("k", 1), "vb");
  EXPECT_TRUE(base::Is(engineOf(a)->getInternal("k", 0).error(), ErrNotFound));  // invisible below its sequence
  // Counts a's records only: key k (1), value va (2) and the deleted key gone (4), which carries
  // no value.
  EXPECT_EQ(seams::userBytes(*a), 1u + 2u + 4u);

  batch.Clear();
  batch.Put(a.get(), "k", "newer");
  batch.Put(a.get(), "t", "ttl", /*ttl=*/1);  // expired long ago
  ASSERT_TRUE(batch.commit(*db_));
  EXPECT_EQ(*get(*db_, a.get(), "k"), "newer");
  // The overwrite took sequence 2, so a read at 1 still finds the older version.
  EXPECT_EQ(*engineOf(a)->getInternal("k", 1), "va");
  EXPECT_TRUE(base::Is(get(*db_, a.get(), "t").error(), ErrNotFound));

  EXPECT_EQ(seams::sequencer(*db_).visible(), 2u);
}

TEST_F(WriteTest, RotationStartsTheNextGeneration) {
  auto cf = create("c", smallCF(64 << 10));
  // An empty memtable is not rotated, even by force.
  engineOf(cf)->rotateMemtable(true);
  EXPECT_EQ(walGen(*cf), 0u);

  testutil::batch b;
  const std::string big(70 << 10, 'x');
  b.Put(cf.get(), "big", big);
  ASSERT_TRUE(b.commit(*db_));
  // The commit pushed the memtable past the write buffer: it rotated after
  // its own insert.
  EXPECT_EQ(walGen(*cf), 1u);
  ASSERT_OK(put(*db_, cf.get(), "small", "1"));
  // Only the small put is here; the big value left with the frozen memtable.
  EXPECT_EQ(seams::memtableEntries(*cf), 1);
  EXPECT_EQ(seams::logs(*cf).pending, std::vector<std::string>{engineOf(cf)->walPath(1)});
  ASSERT_TRUE(waitFlushed(*cf));
  EXPECT_EQ(*get(*db_, cf.get(), "big"), big);
  EXPECT_FALSE(base::StatPath(engineOf(cf)->walPath(0)));  // flushed and deleted
}

TEST_F(WriteTest, WritersStallOnFrozenMemtables) {
  ColumnFamilyOptions o = smallCF();
  o.L0StallThreshold = 2;
  auto cf = create("c", o);
  // Two frozen memtables that no flush will take.
  seams::holdFrozen(*cf, 2);
  auto done = std::async(std::launch::async, [&] { return put(*db_, cf.get(), "k", "v"); });
  // Two frozen memtables reach the threshold of 2, so the put must still be waiting after 100 ms;
  // dropping one releases it.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  seams::dropFrozen(*cf, 1);
  EXPECT_OK(done.get());
  EXPECT_EQ(*get(*db_, cf.get(), "k"), "v");
  seams::dropFrozen(*cf, -1);
}

TEST_F(WriteTest, FailedLogReopenPoisonsEveryFamily) {
  auto a = create("a", smallCF());
  auto b = create("b", smallCF());
  // Gives a's memtable an entry: an empty one would not rotate, and the blocked log path would go
  // untried.
  ASSERT_OK(put(*db_, a.get(), "k", "v"));
  ASSERT_OK(base::MakeDir(engineOf(a)->walPath(1)));  // the next generation cannot open
  engineOf(a)->rotateMemtable(true);
  EXPECT_TRUE(db_->Poisoned().first);
  // The failure was in a's log, yet b must refuse writes too, because the latch covers the whole
  // database.
  for (ColumnFamily* cf : {a.get(), b.get()}) {
    base::Error err = put(*db_, cf, "k2", "v");
    EXPECT_TRUE(base::Is(err, ErrPoisoned)) << err.Message();
  }
  EXPECT_TRUE(waitFlushed(*a));
  EXPECT_EQ(*get(*db_, a.get(), "k"), "v");
}

TEST_F(WriteTest, ConcurrentWritersAndRotations) {
  auto cf = create("c", smallCF(32 << 10));
  constexpr int kThreads = 4, kPer = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Thread t writes keys t * 500 to t * 500 + 499, so no two writers share a key.
      for (int i = 0; i < kPer; ++i) EXPECT_OK(put(*db_, cf.get(), keyOf(t * kPer + i), valueOf(i, 100)));
    });
  }
  for (auto& t : ts) t.join();
  // 4 * 500 puts take one sequence each, so exactly 2,000 are visible.
  EXPECT_EQ(seams::sequencer(*db_).visible(), static_cast<uint64_t>(kThreads * kPer));
  EXPECT_GT(walGen(*cf), 2u);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPer; ++i) ASSERT_EQ(*get(*db_, cf.get(), keyOf(t * kPer + i)), valueOf(i, 100));
  }
}

TEST_F(WriteTest, ClosedAndReadOnlyRefuseWrites) {
  auto cf = create("c", smallCF());
  ASSERT_OK(db_->Close());
  EXPECT_EQ(put(*db_, cf.get(), "k", "v"), ErrClosed);
  db_ = mustOpen(dbOptions(dir_.path(), true));
  auto ro = db_->GetColumnFamily("c");
  EXPECT_EQ(put(*db_, ro.get(), "k", "v"), ErrReadOnly);
}

}  // namespace
}  // namespace orbelkv
