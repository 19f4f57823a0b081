#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/flush.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/engine/test_seams.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using namespace testutil;

class FlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = mustOpen(dbOptions(dir_.path()));
    ASSERT_TRUE(db_);
  }
  void flush(ColumnFamily& cf) {
    engineOf(cf).rotateMemtable(true);
    ASSERT_TRUE(waitFlushed(cf));
  }

  qvtest::TempDir dir_;
  std::unique_ptr<DB> db_;
};

// A flush refused because its family is being dropped or cleared is no
// failure: the fail-stop latch stays clear, the family records no flush
// error, and the other families go on flushing.
TEST(FlushRefusal, RetiringFamilyTripsNoLatch) {
  qvtest::TempDir dir;
  Options o = dbOptions(dir.path());
  o.NumFlushThreads = 1;  // flushes run in the order queued
  auto db = mustOpen(o);
  ASSERT_TRUE(db);
  auto c = db->CreateColumnFamily("c", smallCF());
  auto other = db->CreateColumnFamily("o", smallCF());
  ASSERT_OK(c);
  ASSERT_OK(other);
  ASSERT_OK(put(*db, c->get(), "a", "1"));
  ASSERT_OK(put(*db, other->get(), "a", "1"));
  seams::setRetiring(**c, true);
  engineOf(**c).rotateMemtable(true);
  // Queued behind the refused one.
  ASSERT_TRUE(seams::flushNow(**other));
  EXPECT_FALSE(db->Poisoned().first) << db->Poisoned().second.Message();
  EXPECT_FALSE(seams::flushFailure(**c));
  ASSERT_OK(put(*db, other->get(), "b", "2"));
  ASSERT_TRUE(seams::flushNow(**other));
  c->reset();
  ASSERT_OK(db->DropColumnFamily("c"));
  other->reset();
  ASSERT_OK(db->Close());
}

TEST_F(FlushTest, KeepsEveryVersionAndTombstone) {
  auto cf = db_->CreateColumnFamily("c", smallCF());
  ASSERT_TRUE(cf);
  ColumnFamily& c = **cf;
  for (const char* v : {"1", "2", "3"}) ASSERT_OK(put(*db_, &c, "a", v));
  testutil::batch b;
  b.Put(&c, "b", "x");
  ASSERT_TRUE(b.commit(*db_));
  b.Clear();
  b.Delete(&c, "b");
  ASSERT_TRUE(b.commit(*db_));
  const std::string wal0 = engineOf(c).walPath(0);
  flush(c);

  const std::vector<tableRef> l0 = seams::level(c, 0);
  ASSERT_EQ(l0.size(), 1u);
  const manifest::SSTMeta& m = l0[0]->meta();
  EXPECT_EQ(m.NumEntries, 5u);
  EXPECT_EQ(m.NumTombstones, 1u);
  EXPECT_EQ(m.MaxSeq, 5u);
  EXPECT_EQ(m.MinKey, "a");
  EXPECT_EQ(m.MaxKey, "b");
  EXPECT_EQ(seams::flushCount(c), 1u);
  EXPECT_OK(seams::flushFailure(c));
  EXPECT_FALSE(base::StatPath(wal0));  // the log went after the manifest
  EXPECT_EQ(*engineOf(c).getInternal("a", 2), "2");
  EXPECT_EQ(*engineOf(c).getInternal("b", 4), "x");
  EXPECT_TRUE(base::Is(engineOf(c).getInternal("b", 5).error(), ErrNotFound));
  auto disk = manifest::Load(manifest::Path(dir_.path()));
  ASSERT_TRUE(disk);
  ASSERT_EQ(disk->CFs[0].SSTables.size(), 1u);
  EXPECT_EQ(disk->CFs[0].SSTables[0], m);
}

TEST_F(FlushTest, LargeValuesGoToBlobFiles) {
  ColumnFamilyOptions o = smallCF();
  o.KlogValueThreshold = 64;
  auto cf = db_->CreateColumnFamily("c", o);
  ASSERT_TRUE(cf);
  std::string big;
  uint64_t x = 88172645463325252ull;  // incompressible bytes
  for (int i = 0; i < 1000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    big.push_back(static_cast<char>(x));
  }
  ASSERT_OK(put(*db_, cf->get(), "big", big));
  ASSERT_OK(put(*db_, cf->get(), "small", "s"));
  flush(**cf);
  ASSERT_OK(db_->Close());
  auto m = manifest::Load(manifest::Path(dir_.path()));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->CFs[0].Blobs.size(), 1u);
  const manifest::BlobMeta blob = m->CFs[0].Blobs[0];
  EXPECT_GT(blob.Size, 1000);
  EXPECT_GE(blob.LiveBytes, 1000);
  EXPECT_TRUE(base::StatPath(base::path::Join(dir_.path(), "cf_c", base::Sprintf("%d.blob", blob.ID))));

  db_ = mustOpen(dbOptions(dir_.path()));
  auto c = db_->GetColumnFamily("c");
  EXPECT_EQ(*get(*db_, c.get(), "big"), big);
  EXPECT_EQ(*get(*db_, c.get(), "small"), "s");
}

TEST_F(FlushTest, TwoFamiliesFlushAtOnce) {
  auto cfs = db_->CreateColumnFamilies({{"a", smallCF()}, {"b", smallCF()}});
  ASSERT_TRUE(cfs);
  for (auto& cf : *cfs) ASSERT_OK(put(*db_, cf.get(), "k", cf->Name()));
  for (auto& cf : *cfs) engineOf(cf)->rotateMemtable(true);
  for (auto& cf : *cfs) {
    ASSERT_TRUE(waitFlushed(*cf));
    EXPECT_EQ(seams::flushCount(*cf), 1u);
    EXPECT_EQ(seams::level(*cf, 0).size(), 1u);
  }
  for (auto& cf : *cfs) EXPECT_EQ(*get(*db_, cf.get(), "k"), cf->Name());
}

TEST_F(FlushTest, WriterOptionsFollowTheFamily) {
  struct Case {
    const char* name;
    std::vector<Compression> perLevel;
    int64_t level;
    std::string comparator;
    compress::Algorithm block, vlog;
    bool bytewise;
  };
  const Case cases[] = {
      {"per level beyond the list",
       {CompressionNone, CompressionZstd},
       5,
       "memcmp",
       compress::kZstd,
       compress::kZstd,
       true},
      {"level 0",
       {CompressionNone, CompressionZstd},
       0,
       "lexicographic",
       compress::kNone,
       compress::kZstd,
       true},
      {"code 2 is LZ4", {Compression(2)}, 0, "reverse", compress::kLZ4, compress::kLZ4, false},
      {"no list", {}, 3, "uint64", compress::kSnappy, compress::kSnappy, false},
  };
  for (const Case& c : cases) {
    ColumnFamilyOptions o = smallCF();
    o.Compression = CompressionSnappy;
    o.CompressionPerLevel = c.perLevel;
    o.Comparator = BuiltinComparator(c.comparator);
    o.CompressionRules = {{"p/", Compression(4)}};
    o.EnableBloomFilter = true;
    ColumnFamilyEngine cf(engineOf(db_.get()), "w", dir_.Join("w"), o.withDefaults());
    const sst::WriterOptions w = engineOf(cf).writerOptions(c.level, 77);
    EXPECT_EQ(w.Compression, c.block) << c.name;
    EXPECT_EQ(w.VlogCompression, c.vlog) << c.name;
    EXPECT_EQ(w.BytewiseSeparators, c.bytewise) << c.name;
    EXPECT_EQ(w.ExpectedEntries, 77) << c.name;
    EXPECT_TRUE(w.EnableBloom);
    ASSERT_EQ(w.CompressionRules.size(), 1u);
    EXPECT_EQ(w.CompressionRules[0].Alg, compress::kLZ4);
    EXPECT_EQ(w.Blobs, nullptr);
  }
}

TEST_F(FlushTest, CloseFlushesOnTheClosingThread) {
  auto cf = db_->CreateColumnFamily("c", smallCF());
  ASSERT_TRUE(cf);
  ASSERT_OK(put(*db_, cf->get(), "k", "v"));
  ASSERT_OK(db_->Close());
  EXPECT_EQ(seams::flushCount(**cf), 1u);
  auto m = manifest::Load(manifest::Path(dir_.path()));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->CFs[0].SSTables.size(), 1u);
  EXPECT_FALSE(base::StatPath(engineOf((*cf))->walPath(0)));
}

// A rotation queues the frozen memtable's flush before it closes the old
// log: the flush can finish while the log is still being closed, and the
// log's file goes only after both.
TEST_F(FlushTest, FlushRunsWhileTheOldLogClosesAndTheLogGoesAfter) {
  auto cf = db_->CreateColumnFamily("c", smallCF());
  ASSERT_TRUE(cf);
  ColumnFamily& c = **cf;
  for (int i = 0; i < 100; ++i) ASSERT_OK(put(*db_, &c, keyOf(i), valueOf(i)));
  const std::string wal0 = engineOf(c).walPath(0);
  std::atomic<bool> closing{false}, release{false};
  seams::hooks(c).beforeLogClose = [&] {
    closing = true;
    closing.notify_all();
    release.wait(false);
  };
  std::jthread rotation([&] { engineOf(c).rotateMemtable(true); });
  // Destroyed before the thread is joined: a failed assertion below still
  // lets the rotation end.
  struct releaseAtExit {
    std::atomic<bool>& r;
    ~releaseAtExit() {
      r = true;
      r.notify_all();
    }
  } releaser{release};
  closing.wait(false);

  // The flush goes ahead up to a durable manifest that lists its table.
  auto listed = [&] {
    auto m = manifest::Load(manifest::Path(dir_.path()));
    return m && !m->CFs.empty() && m->CFs[0].SSTables.size() == 1;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!listed() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(listed());
  ASSERT_EQ(seams::level(c, 0).size(), 1u);
  EXPECT_EQ(seams::level(c, 0)[0]->meta().NumEntries, 100u);
  EXPECT_EQ(seams::logs(c).gen, 1u);
  for (int i = 0; i < 100; i += 9) EXPECT_EQ(*get(*db_, &c, keyOf(i)), valueOf(i));
  // The old log is still open for its close: its file stays.
  EXPECT_TRUE(base::StatPath(wal0));
  EXPECT_TRUE(engineOf(c).IsFlushing());

  release = true;
  release.notify_all();
  rotation.join();
  ASSERT_TRUE(waitFlushed(c));
  EXPECT_FALSE(base::StatPath(wal0));
  seams::hooks(c).beforeLogClose = nullptr;
  ASSERT_OK(put(*db_, &c, "after", "rotation"));
  cf->reset();
  ASSERT_OK(db_->Close());

  db_ = mustOpen(dbOptions(dir_.path()));
  ASSERT_TRUE(db_);
  auto again = db_->GetColumnFamily("c");
  ASSERT_TRUE(again);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(*get(*db_, again.get(), keyOf(i)), valueOf(i));
  EXPECT_EQ(*get(*db_, again.get(), "after"), "rotation");
}

// A flush that fails after its table and blob files are finished removes
// them at once: they are in no manifest, and otherwise only the next
// read-write open's sweep would take them away.
TEST_F(FlushTest, FailedFlushRemovesTheFilesItWrote) {
  ColumnFamilyOptions o = smallCF();
  o.KlogValueThreshold = 64;  // the big value goes to a blob file
  auto cf = db_->CreateColumnFamily("c", o);
  ASSERT_TRUE(cf);
  ColumnFamily& c = **cf;
  const std::string big(5000, 'b');
  ASSERT_OK(put(*db_, &c, "big", big));
  ASSERT_OK(put(*db_, &c, "small", "s"));
  auto dataFiles = [&] {
    std::vector<std::string> out;
    auto names = base::ListDir(engineOf(c).cfDir());
    EXPECT_TRUE(names) << names.error().Message();
    if (names) {
      for (const std::string& n : *names) {
        if (n.ends_with(".klog") || n.ends_with(".blob")) out.push_back(n);
      }
    }
    return out;
  };
  std::vector<std::string> opened;  // the files the flush had finished
  seams::hooks(c).flushOpenReader = [&](const std::string& path,
                                           uint64_t) -> base::Result<std::unique_ptr<sst::Reader>> {
    opened = dataFiles();
    return base::Err(base::NewError("reader refused"));
  };
  engineOf(c).rotateMemtable(true);
  ASSERT_TRUE(seams::waitFlushFailure(c));
  EXPECT_EQ(seams::flushFailure(c).Message(), "reader refused");
  // One table and one blob file were finished.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(std::count_if(opened.begin(), opened.end(), [](const std::string& n) { return n.ends_with(".klog"); }),
            1);
  EXPECT_EQ(std::count_if(opened.begin(), opened.end(), [](const std::string& n) { return n.ends_with(".blob"); }),
            1);
  EXPECT_TRUE(dataFiles().empty());
  EXPECT_TRUE(seams::level(c, 0).empty());
  // The frozen memtable still serves reads, and its log keeps the data.
  EXPECT_EQ(*get(*db_, &c, "big"), big);
  EXPECT_EQ(*get(*db_, &c, "small"), "s");
  seams::hooks(c).flushOpenReader = nullptr;
  cf->reset();
  (void)db_->Close();  // the latch is tripped: its outcome does not matter here

  db_ = mustOpen(dbOptions(dir_.path()));
  ASSERT_TRUE(db_);
  auto again = db_->GetColumnFamily("c");
  ASSERT_TRUE(again);
  EXPECT_EQ(*get(*db_, again.get(), "big"), big);
  EXPECT_EQ(*get(*db_, again.get(), "small"), "s");
}

// However many workers end a job at once, one per interval releases the
// heaps' free pages; a later time in the next interval gets its turn.
TEST(HeapReleaseTurn, OneCallerPerInterval) {
  heapReleaseTurn turn;
  constexpr int64_t kT0 = int64_t{5'000'000'000};
  std::atomic<int> claimed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        if (turn.claim(kT0)) claimed.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_FALSE(turn.claim(kT0 + kHeapReleaseInterval - 1));
  EXPECT_TRUE(turn.claim(kT0 + kHeapReleaseInterval));
  EXPECT_FALSE(turn.claim(kT0));
  // The release itself, from several threads at once.
  threads.clear();
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { releaseFreeHeapPages(); });
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace orbelkv
