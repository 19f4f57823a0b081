#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/get.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "orbelkv/errors.h"
#include "orbelkv/engine/read_testing.h"
#include "orbelkv/engine/test_seams.h"

namespace orbelkv {
namespace {

using readtest::installTable;
using readtest::Ver;

int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
const int64_t kHour = int64_t{3600} * 1'000'000'000;

class GetTest : public readtest::ReadFixture {
 protected:
  // The value at readSeq (0: the newest visible), or the error.
  base::Result<std::string> get(std::string_view k, uint64_t readSeq = 0) {
    std::string v;
    if (base::Error err = engineOf(cf_)->getIntoContext(base::Background(), k, readSeq ? readSeq : visibleSeq(), &v)) {
      return base::Err(err);
    }
    return v;
  }
  static bool notFound(const base::Result<std::string>& r) { return !r && base::Is(r.error(), ErrNotFound); }
};

// The same history read from the memtable and, flushed, from a table.
TEST_F(GetTest, VersionsDeletesAndExpiryInEveryLayer) {
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "table" : "memtable");
    const std::string p = flushed ? "t/" : "m/";
    const uint64_t put10 = put(p + "k", "v10");
    const uint64_t del12 = del(p + "k");
    put(p + "ttl", "older");
    put(p + "ttl", "expired", wallNow() - kHour);
    put(p + "later", "fine", wallNow() + kHour);
    put(p + "blob", std::string(2000, 'b'));
    put(p + "single", "x");
    del(p + "single", true);
    if (flushed) flush();

    EXPECT_TRUE(notFound(get(p + "k", put10 - 1)));
    EXPECT_EQ(get(p + "k", put10).value_or("?"), "v10");
    EXPECT_EQ(get(p + "k", del12 - 1).value_or("?"), "v10");
    EXPECT_TRUE(notFound(get(p + "k", del12)));
    EXPECT_TRUE(notFound(get(p + "k")));
    EXPECT_TRUE(notFound(get(p + "ttl")));  // an expired put hides the older one
    EXPECT_EQ(get(p + "later").value_or("?"), "fine");
    EXPECT_EQ(get(p + "blob").value_or("?"), std::string(2000, 'b'));
    EXPECT_TRUE(notFound(get(p + "single")));
    EXPECT_TRUE(notFound(get(p + "absent")));
  }
}

TEST_F(GetTest, HighestSequenceWinsWhateverTheLayer) {
  const uint64_t s = put("k", "memtable");
  // A deeper table holding a newer version (as a bulk ingestion can).
  ASSERT_TRUE(installTable(*db_, *cf_, 1, {{"k", s + 2, "level1"}}));
  EXPECT_EQ(get("k").value_or("?"), "level1");
  EXPECT_EQ(get("k", s).value_or("?"), "memtable");
  // And an older table never beats the memtable.
  ASSERT_TRUE(installTable(*db_, *cf_, 2, {{"j", 1, "level2"}}));
  put("j", "newer");
  EXPECT_EQ(get("j").value_or("?"), "newer");
}

TEST_F(GetTest, BloomFiltersAndRangesSkipTables) {
  ASSERT_TRUE(installTable(*db_, *cf_, 1, {{"a", 1, "v"}, {"c", 1, "v"}}));
  ASSERT_TRUE(installTable(*db_, *cf_, 1, {{"x", 1, "v"}, {"y", 1, "v"}, {"z", 1, "v"}}));
  tableHandle* l0 = installTable(*db_, *cf_, 0, {{"b", 2, "v"}, {"y", 2, "v"}});
  ASSERT_TRUE(l0);
  // A key in the level-0 table's range that its filter refuses.
  std::string refused;
  {
    auto r = l0->reader(base::Background());
    ASSERT_TRUE(r.has_value());
    for (int i = 0; i < 1000 && refused.empty(); ++i) {
      const std::string k = base::Sprintf("m%d", i);
      if (!(*r)->MayContain(k)) refused = k;
    }
  }
  ASSERT_FALSE(refused.empty());

  // The counters as the statistics sum them (each reading thread keeps its
  // share in its own slot).
  auto st = [&] { return cf_->Stats(); };
  const uint64_t probes = st().SSTProbes, skips = st().BloomSkips, reads = st().PointReads;
  // Between the two level-1 tables: no level-1 table is looked at.
  EXPECT_TRUE(notFound(get(refused)));
  EXPECT_EQ(st().BloomSkips, skips + 1);
  EXPECT_EQ(st().SSTProbes, probes);
  // Found at sequence 2 in level 0: level 1's [x..z], whose versions are
  // all at sequence 1, cannot change the answer and is not searched.
  EXPECT_EQ(get("y").value_or("?"), "v");
  EXPECT_EQ(st().SSTProbes, probes + 1);
  // Not in level 0's filter: level 1's [x..z] is searched.
  EXPECT_EQ(get("z").value_or("?"), "v");
  EXPECT_EQ(st().SSTProbes, probes + 2);
  EXPECT_EQ(st().PointReads, reads + 3);
}

TEST_F(GetTest, DamagedTableMatchesBothCorruptionErrors) {
  std::vector<Ver> vers;
  for (int i = 0; i < 200; ++i) vers.push_back({base::Sprintf("k%04d", i), 1, std::string(40, 'v')});
  tableHandle* t = installTable(*db_, *cf_, 1, vers, 512);
  ASSERT_TRUE(t);
  readtest::damageByte(engineOf(cf_)->klogPath(t->meta().ID), 700);  // inside the second block
  int damaged = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string k = base::Sprintf("k%04d", i);
    std::string dst = "keep";
    base::Error err = engineOf(cf_)->getIntoContext(base::Background(), k, visibleSeq(), &dst);
    if (!err) {
      EXPECT_EQ(dst, "keep" + std::string(40, 'v'));
      continue;
    }
    ++damaged;
    EXPECT_TRUE(base::Is(err, ErrCorruption)) << err.Message();
    EXPECT_TRUE(base::Is(err, sst::ErrSSTCorruption)) << err.Message();
    EXPECT_EQ(dst, "keep");  // nothing partial
    // The database's single read reports it the same way.
    auto r = db_->Get(cf_.get(), k);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrCorruption) && base::Is(r.error(), sst::ErrSSTCorruption));
  }
  EXPECT_GT(damaged, 0);
  EXPECT_LT(damaged, 200);
}

// Tables are read through a mapping of their file: a file shortened under
// the open store must fail the reads of what it lost, as a short read does,
// and never take the process down.
TEST_F(GetTest, TableShortenedUnderTheStoreFailsReadsOfTheLostPart) {
  if (qvtest::kThreadSanitizer) GTEST_SKIP() << "faults on purpose: not passed to the handler under ThreadSanitizer";
  // Values that do not compress, so the file spans a few pages.
  std::vector<Ver> vers;
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 400; ++i) {
    std::string v(40, 0);
    for (char& c : v) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>('a' + x % 26);
    }
    vers.push_back({base::Sprintf("k%04d", i), 1, v});
  }
  tableHandle* t = installTable(*db_, *cf_, 1, vers, 512);
  ASSERT_TRUE(t);
  const std::string path = engineOf(cf_)->klogPath(t->meta().ID);
  auto first = get("k0000");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  std::error_code ec;
  ASSERT_GT(std::filesystem::file_size(path, ec), 12000u);
  std::filesystem::resize_file(path, 4096, ec);
  ASSERT_FALSE(ec) << ec.message();

  int lost = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string k = base::Sprintf("k%04d", i);
    auto r = get(k);
    if (r.has_value()) {
      EXPECT_EQ(*r, vers[static_cast<size_t>(i)].value);
      EXPECT_LT(i, 100) << k;  // only the first page's blocks remain
      continue;
    }
    ++lost;
    EXPECT_TRUE(base::Is(r.error(), ErrCorruption)) << r.error().Message();
    EXPECT_TRUE(base::Is(r.error(), sst::ErrSSTCorruption)) << r.error().Message();
  }
  EXPECT_GT(lost, 300);
  // The database's single read reports it the same way.
  auto r = db_->Get(cf_.get(), "k0399");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), sst::ErrSSTCorruption)) << r.error().Message();
}

TEST_F(GetTest, DestinationAndContext) {
  put("k", "value");
  std::string dst = "prefix:";
  ASSERT_OK(engineOf(cf_)->getIntoContext(base::Background(), "k", visibleSeq(), &dst));
  EXPECT_EQ(dst, "prefix:value");
  EXPECT_TRUE(base::Is(engineOf(cf_)->getIntoContext(base::Background(), "absent", visibleSeq(), &dst), ErrNotFound));
  EXPECT_EQ(dst, "prefix:value");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(engineOf(cf_)->getIntoContext(ctx, "k", visibleSeq(), &dst), base::ErrCanceled));
}

TEST_F(GetTest, ProfilingCountsHitsPerLayer) {
  put("m", "1");
  ASSERT_TRUE(installTable(*db_, *cf_, 1, {{"t", 1, "v"}}));
  seams::countReadHits(*db_, true);
  const uint64_t mem = seams::readHitCounts(*db_).memtable, sst = seams::readHitCounts(*db_).table;
  EXPECT_TRUE(get("m"));
  EXPECT_TRUE(get("t"));
  EXPECT_EQ(seams::readHitCounts(*db_).memtable, mem + 1);
  EXPECT_EQ(seams::readHitCounts(*db_).table, sst + 1);
}

// Point reads race memtable rotations and table installs: every read pins a
// live view and finds the value.
TEST_F(GetTest, ReadsRaceRotationsAndInstalls) {
  constexpr int kKeys = 64, kReaders = 4, kRounds = 40;
  for (int i = 0; i < kKeys; ++i) put(base::Sprintf("k%03d", i), "v");
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int i = r; !stop.load(std::memory_order_relaxed); i = (i + 7) % kKeys) {
        auto v = db_->Get(cf_.get(), base::Sprintf("k%03d", i));
        ASSERT_TRUE(v) << v.error().Message();
        ASSERT_EQ(*v, "v");
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    put(base::Sprintf("k%03d", round % kKeys), "v");
    engineOf(cf_)->rotateMemtable(true);  // a new view now, another at the install
    if (round % 4 == 3) { ASSERT_TRUE(testutil::waitFlushed(*cf_)); }
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
}

// A reader paused between loading the current view and raising its count:
// a rotation cannot retire that view under it.
TEST_F(GetTest, RotationWaitsForAReaderAcquiringTheView) {
  put("a", "1");
  std::mutex mu;
  std::condition_variable cv;
  bool paused = false, go = false;
  std::thread::id reader;
  seams::hooks(*cf_).viewAcquire = [&] {
    std::unique_lock l(mu);
    if (std::this_thread::get_id() != reader || paused) return;
    paused = true;
    cv.notify_all();
    cv.wait(l, [&] { return go; });
  };
  std::thread r([&] {
    {
      std::lock_guard l(mu);
      reader = std::this_thread::get_id();
    }
    auto v = db_->Get(cf_.get(), "a");
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, "1");
  });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return paused; }));
  }
  std::promise<void> rotated;
  std::future<void> done = rotated.get_future();
  std::thread rot([&] {
    engineOf(cf_)->rotateMemtable(true);
    rotated.set_value();
  });
  // The swap waits for the reader; it must not finish while it is paused.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  {
    std::lock_guard l(mu);
    go = true;
  }
  cv.notify_all();
  r.join();
  rot.join();
  seams::hooks(*cf_).viewAcquire = nullptr;
  EXPECT_EQ(*db_->Get(cf_.get(), "a"), "1");
}

// A reader thread keeps the view of its last read in its slot between
// reads; installing a new view takes it back at once, so a table removed
// from the family is deleted while that thread sits idle.
TEST_F(GetTest, IdleReaderThreadKeepsNoReplacedView) {
  put("a", "v");
  flush();
  ASSERT_EQ(seams::level(*cf_, 0).size(), 1u);
  std::promise<void> readOnce, readAgain;
  std::future<void> didRead = readOnce.get_future();
  std::shared_future<void> mayReadAgain = readAgain.get_future().share();
  base::Result<std::string> second = base::Err(ErrClosed);
  std::thread reader([&] {
    auto v = db_->Get(cf_.get(), "a");
    EXPECT_EQ(v.value_or("?"), "v");
    readOnce.set_value();
    mayReadAgain.wait();
    second = db_->Get(cf_.get(), "a");
  });
  ASSERT_EQ(didRead.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::string path = seams::dropOldestLevel0(*cf_);
  EXPECT_FALSE(std::filesystem::exists(path));
  readAgain.set_value();
  reader.join();
  EXPECT_TRUE(notFound(second));
}

// More reader threads than there are slots, all alive at once: the ones
// without a slot read and count through the family's shared counters, and
// no read is lost from the statistics.
TEST_F(GetTest, EveryReadCountedWithMoreThreadsThanSlots) {
  put("a", "v");
  flush();
  constexpr int kThreads = kViewSlots + 16, kReads = 50;
  const uint64_t before = cf_->Stats().PointReads;
  std::atomic<int> started{0}, bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      started.fetch_add(1);
      // Every thread holds its slot (or none) until all have started.
      while (started.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kReads; ++i) {
        auto v = db_->Get(cf_.get(), "a");
        if (!v || *v != "v") bad.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(cf_->Stats().PointReads - before, uint64_t{kThreads} * kReads);
}

// Eight threads read one table through a block cache that holds a few of
// its blocks: nearly every read misses, makes a block from memory other
// threads' evictions freed and offers it to the cache while other threads
// evict; half the threads read the same few keys, the others all of them.
// Every read gives the key's value.
TEST_F(GetTest, ManyMissingReadersGetTheirValues) {
  qvtest::TempDir dir;
  Options o = testutil::dbOptions(dir.path());
  o.BlockCacheSize = 16 * 1024;
  std::unique_ptr<DB> db = testutil::mustOpen(o);
  ASSERT_TRUE(db);
  ColumnFamilyOptions co = testutil::smallCF();
  co.EnableBloomFilter = true;
  auto cf = db->CreateColumnFamily("c", co);
  ASSERT_TRUE(cf);
  constexpr int kKeys = 3000, kThreads = 8, kReads = 3000;
  auto value = [](int i) { return base::Sprintf("value-%05d-", i) + std::string(static_cast<size_t>(i % 40), 'v'); };
  std::vector<Ver> vers;
  for (int i = 0; i < kKeys; ++i) vers.push_back({base::Sprintf("key%05d", i), 1, value(i)});
  ASSERT_NE(installTable(*db, **cf, 1, std::move(vers), 512), nullptr);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      uint64_t x = static_cast<uint64_t>(t + 1) * 0x9E3779B97F4A7C15ull;
      std::string out;
      for (int i = 0; i < kReads; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const int k = static_cast<int>(t % 2 == 0 ? x % 16 : x % kKeys);
        out.clear();
        if (db->GetInto(cf->get(), base::Sprintf("key%05d", k), &out) || out != value(k)) bad.fetch_add(1);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
  const DBStats st = db->Stats();
  EXPECT_GT(st.BlockCacheHits, 0u);
  EXPECT_LE(st.BlockCacheBytes, 16 * 1024);
  cf->reset();
  EXPECT_OK(db->Close());
}

// A read view keeps open the table readers its point reads opened, so later
// reads through the view take no table-cache lease; evictReader, a new view
// or a table cache without room ends that.
TEST_F(GetTest, ViewKeepsTheReadersOfItsReads) {
  put("a", "v");
  flush();
  auto leases = [&] {
    const TableCacheStats s = db_->TableCacheStats();
    return s.Hits + s.Misses;
  };
  auto read = [&] { EXPECT_EQ(db_->Get(cf_.get(), "a").value_or("?"), "v"); };
  read();
  uint64_t before = leases();
  read();
  read();
  EXPECT_EQ(leases(), before);  // the view's kept reader served both

  seams::level(*cf_, 0)[0]->evictReader();
  before = leases();
  read();
  read();
  EXPECT_EQ(leases(), before + 2);  // the kept reader predates the eviction

  // A new view (a table of "b" installed; reads of "a" do not probe it).
  put("b", "v");
  ASSERT_TRUE(seams::flushNow(*cf_));
  read();
  before = leases();
  read();
  EXPECT_EQ(leases(), before);

  db_->SetMaxOpenReaders(1);  // a cache at its bound: nothing more is kept
  put("c", "v");
  ASSERT_TRUE(seams::flushNow(*cf_));
  read();
  before = leases();
  read();
  read();
  EXPECT_EQ(leases(), before + 2);
}

TEST(FindOverlappingTest, PicksTheOneTableHoldingTheKey) {
  // Only the keys of the records matter here; the handles are never read.
  qvtest::TempDir dir;
  std::unique_ptr<DB> db = testutil::mustOpen(testutil::dbOptions(dir.path()));
  ASSERT_TRUE(db);
  auto cf = db->CreateColumnFamily("c", testutil::smallCF());
  ASSERT_TRUE(cf);
  std::vector<tableRef> level;
  for (auto [lo, hi] : {std::pair{"b", "d"}, {"f", "h"}, {"j", "j"}}) {
    manifest::SSTMeta m;
    m.ID = engineOf(*db).nextID();
    m.Level = 1;
    m.MinKey = lo;
    m.MaxKey = hi;
    level.push_back(seams::newTable(**cf, m));
  }
  struct Case {
    const char* key;
    int table;  // -1: none
  };
  const Case kCases[] = {{"a", -1}, {"b", 0}, {"c", 0}, {"d", 0}, {"e", -1}, {"f", 1},
                         {"h", 1},  {"i", -1}, {"j", 2}, {"ja", -1}, {"z", -1}};
  const keyOrder cmp;
  for (const Case& c : kCases) {
    const tableRef* t = findOverlapping(cmp, level, c.key);
    EXPECT_EQ(t == nullptr ? -1 : static_cast<int>(t - level.data()), c.table) << c.key;
    for (size_t i = 0; i < level.size(); ++i) {
      EXPECT_EQ(keyInRange(cmp, level[i]->meta(), c.key), static_cast<int>(i) == c.table) << c.key;
    }
  }
  level.clear();
  cf->reset();
  EXPECT_OK(db->Close());
}

}  // namespace
}  // namespace orbelkv
