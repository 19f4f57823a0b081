// Iterator::Prefetch over a remotely opened checkpoint: what it fetches is
// what the walk then reads without a request, at most the asked number of
// requests are in flight at once, a cancelled prefetch leaves nothing in
// flight, and a damaged frame is left to the walk, which fails as it would
// without a prefetch.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "orbelkv/db.h"
#include "orbelkv/errors.h"
#include "orbelkv/iterator.h"
#include "orbelkv/engine/objstore_testing.h"
#include "orbelkv/remote.h"
#include "orbelkv/txn.h"
#include "test/inflight_store.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using testutil::dbOptions;
using testutil::keyOf;
using testutil::mustOpen;

constexpr int kKeys = 400;
// Values of 2 KiB that do not compress, all in blob files: every twentieth
// key's value lies far enough from the next one asked for to need a
// request of its own.
std::string bigValue(int i) {
  std::mt19937_64 rng(static_cast<uint64_t>(i));
  std::string v = "value-" + std::to_string(i) + "-";
  while (v.size() < 2048) v.push_back(static_cast<char>(rng()));
  return v;
}

constexpr auto kWait = std::chrono::seconds(30);

class PrefetchTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    inner_ = testutil::newTestStore(GetParam(), objDir_.path());
    ASSERT_NE(inner_, nullptr);
    {
      std::unique_ptr<DB> src = mustOpen(dbOptions(srcDir_.path()));
      ASSERT_NE(src, nullptr);
      ColumnFamilyOptions o = testutil::smallCF(16 << 20);
      o.KlogValueThreshold = 128;
      auto cf = src->CreateColumnFamily("p", o);
      ASSERT_OK(cf);
      for (int i = 0; i < kKeys; i++) ASSERT_OK(src->Put(cf->get(), keyOf(i), bigValue(i)));
      ASSERT_OK(src->FlushMemtable(cf->get()));
      ASSERT_OK(src->CheckpointToObjectStoreWithReceipts(base::Background(), inner_.get(), "segs/p", nullptr));
      ASSERT_OK(src->Close());
    }
    store_ = std::make_shared<qvtest::InflightStore>(inner_);
  }

  // A fresh remote open: nothing of it is cached.
  std::unique_ptr<DB> open() {
    auto db = OpenRemoteCheckpoint(base::Background(), store_, "segs/p",
                                   dbOptions(work_.Join("r" + std::to_string(opens_++)), true));
    EXPECT_OK(db);
    return db ? std::move(*db) : nullptr;
  }

  // Every twentieth key, as point ranges.
  static std::vector<PrefetchRange> everyTwentieth() {
    std::vector<PrefetchRange> out;
    for (int i = 0; i < kKeys; i += 20) out.push_back({keyOf(i), keyOf(i), false});
    return out;
  }

  qvtest::TempDir srcDir_, objDir_, work_;
  std::shared_ptr<ObjectStore> inner_;
  std::shared_ptr<qvtest::InflightStore> store_;
  int opens_ = 0;
};

// Reads keys [from, to] with an iterator of txn, checking every value.
void walk(Txn& txn, ColumnFamily& cf, int from, int to, const base::Context& ctx = base::Background()) {
  IteratorOptions o;
  o.Context = ctx;
  o.LowerBound = keyOf(from);
  o.UpperBound = keyOf(to);
  o.UpperInclusive = true;
  o.CacheAllReads = true;
  auto it = txn.NewIteratorOpts(cf, o);
  int i = from;
  for (it->SeekToFirst(); it->Valid(); it->Next(), i++) {
    ASSERT_EQ(it->Key(), keyOf(i));
    ASSERT_EQ(it->Value(), bigValue(i));
  }
  ASSERT_OK(it->Err());
  EXPECT_EQ(i, to + 1);
}

TEST_P(PrefetchTest, TheWalkReadsWhatWasFetchedWithoutARequest) {
  std::unique_ptr<DB> db = open();
  ASSERT_NE(db, nullptr);
  auto cf = db->GetColumnFamily("p");
  auto txn = db->Begin();
  ASSERT_OK(txn);
  IteratorOptions o;
  o.CacheAllReads = true;
  auto it = (*txn)->NewIteratorOpts(*cf, o);
  const std::vector<PrefetchRange> ranges = {{keyOf(150), keyOf(230), false}, {keyOf(10), keyOf(40), false}};
  const int64_t opened = store_->Reads();  // the table's footer and index
  const PrefetchStats st = it->Prefetch(ranges, 4);
  EXPECT_GT(st.Requests, 0);
  // 112 values and the table blocks holding them, in far fewer requests:
  // neighbouring frames come in one.
  EXPECT_GE(st.Frames, 112);
  EXPECT_LT(st.Requests, 40);
  EXPECT_EQ(store_->Reads() - opened, st.Requests);
  const int64_t before = store_->Reads();
  ASSERT_NO_FATAL_FAILURE(walk(**txn, *cf, 10, 40));
  ASSERT_NO_FATAL_FAILURE(walk(**txn, *cf, 150, 230));
  EXPECT_EQ(store_->Reads(), before);
  // A second prefetch of the same keys finds them all cached.
  EXPECT_EQ(it->Prefetch(ranges, 4).Requests, 0);

  // A floor: the last key at or before a key that is not there.
  const std::string between = keyOf(300) + "x";
  ASSERT_GT(it->Prefetch(std::vector<PrefetchRange>{{between, between, true}}, 4).Frames, 0);
  const int64_t floorBefore = store_->Reads();
  auto back = (*txn)->NewIteratorOpts(*cf, o);
  back->SeekForPrev(between);
  ASSERT_TRUE(back->Valid());
  EXPECT_EQ(back->Key(), keyOf(300));
  EXPECT_EQ(back->Value(), bigValue(300));
  EXPECT_EQ(store_->Reads(), floorBefore);
  it.reset();
  back.reset();
  ASSERT_OK((*txn)->Rollback());
  ASSERT_OK(db->Close());
}

// A key that the table's filter rules out: an iterator bounded to it and a
// prefetch of it read no block; a key that is there is read as before.
TEST_P(PrefetchTest, OneKeyTheFilterRulesOutReadsNothing) {
  std::unique_ptr<DB> db = open();
  ASSERT_NE(db, nullptr);
  auto cf = db->GetColumnFamily("p");
  auto txn = db->Begin();
  ASSERT_OK(txn);
  IteratorOptions o;
  o.CacheAllReads = true;
  auto it = (*txn)->NewIteratorOpts(*cf, o);  // opens the table
  auto bounded = [&](const std::string& key) {
    IteratorOptions b = o;
    b.LowerBound = key;
    b.UpperBound = key;
    b.UpperInclusive = true;
    return (*txn)->NewIteratorOpts(*cf, b);
  };
  const int64_t opened = store_->Reads();
  for (int i = 0; i < kKeys; i += 40) {
    const std::string absent = keyOf(i) + "-absent";  // inside the table's key range
    EXPECT_EQ(it->Prefetch(std::vector<PrefetchRange>{{absent, absent, false}}, 4).Requests, 0) << absent;
    auto one = bounded(absent);
    one->Seek(absent);
    EXPECT_FALSE(one->Valid()) << absent;
    ASSERT_OK(one->Err());
  }
  EXPECT_EQ(store_->Reads(), opened);
  auto present = bounded(keyOf(123));
  present->Seek(keyOf(123));
  ASSERT_TRUE(present->Valid());
  EXPECT_EQ(present->Value(), bigValue(123));
  EXPECT_GT(store_->Reads(), opened);
  it.reset();
  present.reset();
  ASSERT_OK((*txn)->Rollback());
  ASSERT_OK(db->Close());
}

TEST_P(PrefetchTest, AtMostTheAskedNumberOfRequestsAreInFlight) {
  std::unique_ptr<DB> db = open();
  ASSERT_NE(db, nullptr);
  auto cf = db->GetColumnFamily("p");
  auto txn = db->Begin();
  ASSERT_OK(txn);
  // The table blocks first (an iterator that does not cache values fetches
  // only those), so that what follows is twenty separate blob reads.
  ASSERT_GT((*txn)->NewIteratorOpts(*cf, IteratorOptions{})->Prefetch(everyTwentieth(), 4).Frames, 0);
  IteratorOptions o;
  o.CacheAllReads = true;
  auto it = (*txn)->NewIteratorOpts(*cf, o);
  store_->Reset();
  store_->Hold();
  PrefetchStats st;
  std::jthread prefetch([&] { st = it->Prefetch(everyTwentieth(), 3); });
  // Three reads wait at once: they were issued together, none answered.
  EXPECT_EQ(store_->WaitForHeld(3, std::chrono::steady_clock::now() + kWait), 3);
  store_->Release();
  prefetch.join();
  EXPECT_EQ(st.Requests, kKeys / 20);
  EXPECT_EQ(st.Frames, kKeys / 20);
  EXPECT_EQ(store_->MaxInFlight(), 3);
  it.reset();
  ASSERT_OK((*txn)->Rollback());
  ASSERT_OK(db->Close());
}

TEST_P(PrefetchTest, ACancelledPrefetchLeavesNothingInFlight) {
  std::unique_ptr<DB> db = open();
  ASSERT_NE(db, nullptr);
  auto cf = db->GetColumnFamily("p");
  auto txn = db->Begin();
  ASSERT_OK(txn);
  ASSERT_GT((*txn)->NewIteratorOpts(*cf, IteratorOptions{})->Prefetch(everyTwentieth(), 4).Frames, 0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  IteratorOptions o;
  o.Context = ctx;
  o.CacheAllReads = true;
  auto it = (*txn)->NewIteratorOpts(*cf, o);
  store_->Reset();
  store_->Hold();
  PrefetchStats st;
  std::jthread prefetch([&] { st = it->Prefetch(everyTwentieth(), 4); });
  ASSERT_EQ(store_->WaitForHeld(4, std::chrono::steady_clock::now() + kWait), 4);
  cancel();
  prefetch.join();
  // The held reads ended with the context; no other was started.
  EXPECT_EQ(store_->InFlight(), 0);
  EXPECT_EQ(store_->Reads(), 4);
  EXPECT_EQ(st.Frames, 0);
  store_->Release();
  it.reset();
  // What was not fetched is read by the walk.
  ASSERT_NO_FATAL_FAILURE(walk(**txn, *cf, 0, kKeys - 1));
  ASSERT_OK((*txn)->Rollback());
  ASSERT_OK(db->Close());
}

INSTANTIATE_TEST_SUITE_P(Stores, PrefetchTest, ::testing::Values("fs", "s3"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// What one prefetch keeps is bounded (16 MiB), so that it stays in the
// block cache until the walk reads it: the walk reads the rest itself.
TEST(PrefetchBudget, APrefetchKeepsAtMostSixteenMiB) {
  qvtest::TempDir srcDir, objDir, work;
  constexpr int kMany = 10000;  // 20 MiB of values
  auto fs = testutil::newTestStore("fs", objDir.path());
  ASSERT_NE(fs, nullptr);
  {
    std::unique_ptr<DB> src = mustOpen(dbOptions(srcDir.path()));
    ASSERT_NE(src, nullptr);
    ColumnFamilyOptions o = testutil::smallCF(64 << 20);
    o.KlogValueThreshold = 128;
    auto cf = src->CreateColumnFamily("p", o);
    ASSERT_OK(cf);
    for (int i = 0; i < kMany; i++) ASSERT_OK(src->Put(cf->get(), keyOf(i), bigValue(i)));
    ASSERT_OK(src->FlushMemtable(cf->get()));
    ASSERT_OK(src->CheckpointToObjectStoreWithReceipts(base::Background(), fs.get(), "segs/p", nullptr));
    ASSERT_OK(src->Close());
  }
  auto store = std::make_shared<qvtest::InflightStore>(fs);
  Options opts = dbOptions(work.Join("r"), true);
  opts.BlockCacheSize = 64 << 20;
  auto db = OpenRemoteCheckpoint(base::Background(), store, "segs/p", opts);
  ASSERT_OK(db);
  auto cf = (*db)->GetColumnFamily("p");
  auto txn = (*db)->Begin();
  ASSERT_OK(txn);
  IteratorOptions io;
  io.CacheAllReads = true;
  auto it = (*txn)->NewIteratorOpts(*cf, io);
  const PrefetchStats st = it->Prefetch(std::vector<PrefetchRange>{{keyOf(0), keyOf(kMany - 1), false}}, 8);
  // The table blocks and the values that fit: fewer than all of them.
  EXPECT_GT(st.Frames, 6000);
  EXPECT_LT(st.Frames, kMany);
  const int64_t before = store->Reads();
  ASSERT_NO_FATAL_FAILURE(walk(**txn, *cf, 0, kMany - 1));
  EXPECT_GT(store->Reads(), before);
  it.reset();
  ASSERT_OK((*txn)->Rollback());
  ASSERT_OK((*db)->Close());
}

class DamagedPrefetchTest : public PrefetchTest {};

// A value whose frame does not check is not kept: the walk reads it itself
// and fails exactly as a walk without a prefetch does.
TEST_P(DamagedPrefetchTest, ADamagedValueFailsTheWalkAsWithoutAPrefetch) {
  // Flip a byte inside the stored bytes of key 60's value in its blob file.
  std::string blobFile;
  for (const auto& e : std::filesystem::recursive_directory_iterator(objDir_.path())) {
    if (e.path().extension() == ".blob") blobFile = e.path().string();
  }
  ASSERT_FALSE(blobFile.empty());
  {
    std::fstream f(blobFile, std::ios::in | std::ios::out | std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t at = all.find(bigValue(60).substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    f.seekp(static_cast<std::streamoff>(at + 10));
    f.put(static_cast<char>(all[at + 10] ^ 0x5a));
  }
  auto failure = [&](bool prefetch) -> std::string {
    std::unique_ptr<DB> db = open();
    EXPECT_NE(db, nullptr);
    if (db == nullptr) return "";
    auto cf = db->GetColumnFamily("p");
    auto txn = db->Begin();
    EXPECT_OK(txn);
    IteratorOptions o;
    o.CacheAllReads = true;
    o.LowerBound = keyOf(40);
    o.UpperBound = keyOf(80);
    auto it = (*txn)->NewIteratorOpts(*cf, o);
    if (prefetch) {
      const PrefetchStats st = it->Prefetch(std::vector<PrefetchRange>{{keyOf(40), keyOf(80), false}}, 4);
      EXPECT_GT(st.Frames, 40);
    }
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
    }
    std::string msg = it->Err() ? it->Err().Message() : "";
    EXPECT_TRUE(base::Is(it->Err(), sst::ErrSSTCorruption)) << msg;
    it.reset();
    EXPECT_OK((*txn)->Rollback());
    EXPECT_OK(db->Close());
    return msg;
  };
  const std::string without = failure(false);
  EXPECT_FALSE(without.empty());
  EXPECT_EQ(failure(true), without);
}

INSTANTIATE_TEST_SUITE_P(Stores, DamagedPrefetchTest, ::testing::Values("fs"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace orbelkv
