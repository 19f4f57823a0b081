#include "orbelkv/engine/unified.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/file.h"
#include "base/path.h"
#include "orbelkv/comparator.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/cache/file_cache.h"
#include "orbelkv/ingest.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/sst/reader.h"
#include "orbelkv/iterator.h"
#include "orbelkv/engine/test_seams.h"
#include "orbelkv/txn.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

Options unifiedOptions(const std::string& path) {
  Options o = dbOptions(path);
  o.UnifiedMemtable = true;
  return o;
}

ColumnFamilyOptions reverseCF() {
  ColumnFamilyOptions o = smallCF();
  o.Comparator = BuiltinComparator("reverse");
  return o;
}

unifiedStore& storeOf(DB& db) { return *engineOf(db).unified(); }

// Whether the key reads as absent (ErrNotFound).
::testing::AssertionResult absent(DB& db, ColumnFamily* cf, std::string_view key) {
  base::Result<std::string> v = db.Get(cf, key);
  if (v) return ::testing::AssertionFailure() << key << " reads " << *v;
  if (!base::Is(v.error(), ErrNotFound)) return ::testing::AssertionFailure() << v.error().Message();
  return ::testing::AssertionSuccess();
}

// Every visible key and value of the family, in its iterator's order.
std::vector<std::pair<std::string, std::string>> scan(DB& db, ColumnFamily& cf, IteratorOptions opts = {}) {
  std::vector<std::pair<std::string, std::string>> out;
  std::unique_ptr<SnapshotHandle> snap = db.AcquireSnapshot();
  std::unique_ptr<Iterator> it = snap->NewIteratorOpts(cf, opts);
  for (it->SeekToFirst(); it->Valid(); it->Next()) out.emplace_back(it->Key(), it->Value());
  return out;
}

// The log files of the given kind in dir.
std::vector<std::string> logsIn(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  base::Result<std::vector<std::string>> names = base::ListDir(dir);
  if (!names) return out;
  for (const std::string& n : *names) {
    if (n.starts_with(prefix) && n.ends_with(".log")) out.push_back(n);
  }
  return out;
}

TEST(UnifiedKeysTest, FamilyIDBigEndianThenUserKey) {
  const std::string k = prefixedKey(0x0102030405060708ull, "user");
  EXPECT_EQ(k, std::string("\x01\x02\x03\x04\x05\x06\x07\x08user", 12));
  EXPECT_EQ(keyCFID(k), 0x0102030405060708ull);
  EXPECT_EQ(keyUserKey(k), "user");
  // Ids compare as numbers: a family's keys stay together.
  EXPECT_LT(prefixedKey(1, "zzz"), prefixedKey(2, ""));
}

TEST(UnifiedKeysTest, GenerationsNumericAndOthersIgnored) {
  qvtest::TempDir dir;
  for (const char* n : {"unified-wal-10.log", "unified-wal-2.log", "unified-wal-x.log", "unified-wal-.log",
                        "unified-wal-3.log.tmp", "wal-1.log", "unified-wal-0.log"}) {
    ASSERT_OK(base::WriteFile(base::path::Join(dir.path(), n), ""));
  }
  base::Result<std::vector<uint64_t>> gens = unifiedWALGens(dir.path());
  ASSERT_TRUE(gens) << gens.error().Message();
  EXPECT_EQ(*gens, (std::vector<uint64_t>{0, 2, 10}));
  EXPECT_EQ(unifiedWALPath(dir.path(), 7), base::path::Join(dir.path(), "unified-wal-7.log"));
}

class UnifiedTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open(Options o) {
    db_ = mustOpen(o);
    ASSERT_TRUE(db_);
    ASSERT_NE(engineOf(*db_).unified(), nullptr);
  }
  void open() { open(unifiedOptions(dir_.path())); }
  void reopen() {
    a_.reset();
    b_.reset();
    c_.reset();
    ASSERT_OK(db_->Close());
    db_.reset();
    open();
    a_ = db_->GetColumnFamily("a");
    b_ = db_->GetColumnFamily("b");
    c_ = db_->GetColumnFamily("c");
  }
  void makeFamilies() {
    auto a = db_->CreateColumnFamily("a", smallCF());
    auto b = db_->CreateColumnFamily("b", smallCF());
    auto c = db_->CreateColumnFamily("c", reverseCF());
    ASSERT_TRUE(a && b && c);
    a_ = *a;
    b_ = *b;
    c_ = *c;
  }
  std::string cfDir(std::string_view name) { return base::path::Join(dir_.path(), "cf_" + std::string(name)); }

  qvtest::TempDir dir_;
  std::unique_ptr<DB> db_;
  std::shared_ptr<ColumnFamily> a_, b_, c_;
};

// A new database starts at generation 0; families open no log of their own.
TEST_F(UnifiedTest, FreshStoreLogsToGenerationZeroOnly) {
  makeFamilies();
  EXPECT_EQ(logsIn(dir_.path(), "unified-wal-"), std::vector<std::string>{"unified-wal-0.log"});
  for (const char* n : {"a", "b", "c"}) EXPECT_TRUE(logsIn(cfDir(n), "wal-").empty()) << n;
  auto [gen, pending] = storeOf(*db_).logState();
  EXPECT_EQ(gen, 0u);
  EXPECT_EQ(pending.size(), 1u);
}

// Opens and closes without writes leave no trail of empty generations.
TEST_F(UnifiedTest, IdleReopensKeepOneLogFile) {
  makeFamilies();
  for (int i = 0; i < 3; ++i) reopen();
  EXPECT_EQ(logsIn(dir_.path(), "unified-wal-").size(), 1u);
  ASSERT_OK(db_->Put(a_.get(), "k", "v"));
  reopen();
  EXPECT_EQ(*db_->Get(a_.get(), "k"), "v");
  EXPECT_EQ(logsIn(dir_.path(), "unified-wal-").size(), 1u);
}

// One commit over three families is one log append, read back from each
// family, also after a reopen (replay of the shared log).
TEST_F(UnifiedTest, CommitOverThreeFamiliesIsOneAppend) {
  makeFamilies();
  const uint64_t before = storeOf(*db_).appends();
  auto txn = db_->Begin();
  ASSERT_TRUE(txn);
  for (ColumnFamily* cf : {a_.get(), b_.get(), c_.get()}) {
    ASSERT_OK((*txn)->Put(cf, "k1", "v-" + cf->Name()));
    ASSERT_OK((*txn)->Put(cf, "k2", "w-" + cf->Name()));
  }
  ASSERT_OK((*txn)->Commit());
  EXPECT_EQ(storeOf(*db_).appends() - before, 1u);
  // An empty commit touches nothing.
  auto empty = db_->Begin();
  ASSERT_OK((*empty)->Commit());
  EXPECT_OK(storeOf(*db_).applyGuarded({}, nullptr));
  EXPECT_EQ(storeOf(*db_).appends() - before, 1u);

  // Families hold no unflushed entries of their own; the shared memtable
  // holds all six.
  EXPECT_EQ(seams::memtableEntries(*a_), 0);
  EXPECT_EQ(db_->Stats().UnifiedMemtableEntries, 6u);
  EXPECT_GT(db_->Stats().UnifiedMemtableBytes, 0);

  reopen();  // Close flushed them into each family's tables
  EXPECT_EQ(db_->Stats().UnifiedMemtableEntries, 0u);
  for (ColumnFamily* cf : {a_.get(), b_.get(), c_.get()}) {
    EXPECT_EQ(seams::level(*cf, 0).size(), 1u) << cf->Name();
    EXPECT_EQ(*db_->Get(cf, "k1"), "v-" + cf->Name());
    EXPECT_EQ(*db_->Get(cf, "k2"), "w-" + cf->Name());
  }
  // The reopened store continues after the highest sequence.
  ASSERT_OK(db_->Put(a_.get(), "k1", "later"));
  EXPECT_EQ(*db_->Get(a_.get(), "k1"), "later");
}

// A flush splits the shared memtable into one level-0 table per family with
// one manifest write, re-sorts the reverse family, writes the newer of two
// versions first, and deletes the flushed log files.
TEST_F(UnifiedTest, FlushWritesOneTablePerFamilyAndOneManifest) {
  makeFamilies();
  for (ColumnFamily* cf : {a_.get(), b_.get(), c_.get()}) {
    for (const char* k : {"b", "a", "c"}) ASSERT_OK(db_->Put(cf, k, std::string(k) + "1"));
  }
  ASSERT_OK(db_->Put(c_.get(), "b", "b2"));  // a second version
  const uint64_t manifests = seams::manifestSnapshots(*db_);
  ASSERT_OK(db_->FlushMemtable(a_.get()));
  EXPECT_EQ(seams::manifestSnapshots(*db_) - manifests, 1u);
  for (ColumnFamily* cf : {a_.get(), b_.get(), c_.get()}) {
    ASSERT_EQ(seams::level(*cf, 0).size(), 1u) << cf->Name();
    EXPECT_EQ(cf->Stats().FlushCount, 1u) << cf->Name();
  }
  EXPECT_EQ(db_->Stats().UnifiedMemtableEntries, 0u);
  // Generation 0 went with its memtable; generation 1 is active.
  EXPECT_EQ(logsIn(dir_.path(), "unified-wal-"), std::vector<std::string>{"unified-wal-1.log"});

  const manifest::SSTMeta& fwd = seams::level(*a_, 0)[0]->meta();
  EXPECT_EQ(fwd.MinKey, "a");
  EXPECT_EQ(fwd.MaxKey, "c");
  const manifest::SSTMeta& rev = seams::level(*c_, 0)[0]->meta();
  EXPECT_EQ(rev.MinKey, "c");
  EXPECT_EQ(rev.MaxKey, "a");
  EXPECT_EQ(rev.NumEntries, 4u);

  // The table itself, read in file order: descending keys, and of "b" the
  // newer version first.
  std::shared_ptr<cache::FileCache> fc = cache::NewFileCache(4);
  auto reader = sst::OpenReader(seams::level(*c_, 0)[0]->KlogPath(), fc.get(), nullptr, 1,
                                [](std::string_view x, std::string_view y) { return -x.compare(y); });
  ASSERT_TRUE(reader) << reader.error().Message();
  std::vector<std::pair<std::string, uint64_t>> seen;
  {
    auto it = (*reader)->NewIterator();
    for (it->SeekToFirst(); it->Valid(); it->Next()) seen.emplace_back(std::string(it->UserKey()), it->Seq());
  }
  reader->reset();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, "c");
  EXPECT_EQ(seen[1].first, "b");
  EXPECT_EQ(seen[2].first, "b");
  EXPECT_GT(seen[1].second, seen[2].second);
  EXPECT_EQ(seen[3].first, "a");

  EXPECT_EQ(scan(*db_, *c_), (std::vector<std::pair<std::string, std::string>>{{"c", "c1"}, {"b", "b2"}, {"a", "a1"}}));
  reopen();
  EXPECT_EQ(*db_->Get(c_.get(), "b"), "b2");
  EXPECT_EQ(seams::level(*c_, 0).size(), 1u);
}

// Entries of a family that is no longer registered are replayed and then
// discarded by the flush: no table, no error, and their logs go.
TEST_F(UnifiedTest, EntriesOfAGoneFamilyProduceNoTable) {
  makeFamilies();
  ASSERT_OK(db_->Put(a_.get(), "k", "a"));
  ASSERT_OK(db_->Put(b_.get(), "k", "b"));
  a_.reset();
  b_.reset();
  c_.reset();
  ASSERT_OK(db_->Close());
  db_.reset();
  // Close flushed; write b's entry again into the shared log of a store whose
  // manifest no longer lists b, as a drop leaves it after a crash.
  {
    auto m = manifest::Load(manifest::Path(dir_.path()));
    ASSERT_TRUE(m);
    std::erase_if(m->CFs, [](const manifest::CFManifest& c) { return c.Name == "b"; });
    ASSERT_OK(manifest::Save(*m, manifest::Path(dir_.path())));
    ASSERT_OK(base::RemoveAll(cfDir("b")));
    auto w = wal::WAL::Open(unifiedWALPath(dir_.path(), 40), SyncFull, {}, 0);
    ASSERT_TRUE(w);
    const std::string kb = prefixedKey(cfID("b"), "late"), ka = prefixedKey(cfID("a"), "late");
    const wal::Record recs[] = {{kb, "gone", 1000, 0, false, false}, {ka, "kept", 1000, 0, false, false}};
    ASSERT_OK((*w)->AppendBatch(recs));
    ASSERT_OK((*w)->Close());
  }
  open();
  a_ = db_->GetColumnFamily("a");
  ASSERT_TRUE(a_);
  EXPECT_EQ(db_->GetColumnFamily("b"), nullptr);
  const size_t tablesBefore = seams::level(*a_, 0).size();
  ASSERT_OK(db_->FlushMemtable(a_.get()));
  EXPECT_EQ(seams::level(*a_, 0).size(), tablesBefore + 1);
  EXPECT_EQ(*db_->Get(a_.get(), "late"), "kept");
  EXPECT_FALSE(base::StatPath(cfDir("b")));
  EXPECT_FALSE(db_->Poisoned().first);
  EXPECT_TRUE(logsIn(dir_.path(), "unified-wal-40").empty());
}

// Generations replay in numeric order: of two records with the same key and
// sequence, the one of unified-wal-10 (replayed last) wins over
// unified-wal-2's, and the next generation is 11.
TEST_F(UnifiedTest, ReplayIsNumericGenerationOrder) {
  makeFamilies();
  a_.reset();
  b_.reset();
  c_.reset();
  ASSERT_OK(db_->Close());
  db_.reset();
  const std::string k = prefixedKey(cfID("a"), "k");
  for (auto [gen, value] : {std::pair<uint64_t, const char*>{2, "from-2"}, {10, "from-10"}}) {
    auto w = wal::WAL::Open(unifiedWALPath(dir_.path(), gen), SyncFull, {}, 0);
    ASSERT_TRUE(w);
    const wal::Record r{k, value, 500, 0, false, false};
    ASSERT_OK((*w)->Append(r));
    ASSERT_OK((*w)->Close());
  }
  open();
  a_ = db_->GetColumnFamily("a");
  EXPECT_EQ(*db_->Get(a_.get(), "k"), "from-10");
  EXPECT_EQ(storeOf(*db_).logState().first, 11u);
  EXPECT_GE(seams::sequencer(*db_).visible(), 500u);
}

// Reads combine the shared memtables with the family's tables: a deletion in
// the active memtable hides an older value of a frozen one and of a table;
// iterators see the family's slice (bounded only for bytewise families)
// and stay readable after the memtables they came from are flushed.
TEST_F(UnifiedTest, ReadsThroughSharedMemtablesAndTables) {
  makeFamilies();
  ASSERT_OK(db_->Put(a_.get(), "t", "table"));
  ASSERT_OK(db_->Put(a_.get(), "x", "old"));
  ASSERT_OK(db_->FlushMemtable(a_.get()));
  ASSERT_OK(db_->Put(a_.get(), "x", "frozen"));
  ASSERT_OK(db_->Put(a_.get(), "y", "frozen"));
  ASSERT_OK(db_->Put(b_.get(), "x", "other family"));
  // Frozen and held: the flush waits at its start until released.
  std::atomic<bool> hold{true};
  seams::hooks(*a_).flushStart = [&] {
    while (hold.load()) std::this_thread::yield();
  };
  storeOf(*db_).rotate(true);
  ASSERT_EQ(storeOf(*db_).readSources()->imm.size(), 1u);
  ASSERT_OK(db_->Delete(a_.get(), "x"));
  EXPECT_TRUE(absent(*db_, a_.get(), "x"));
  EXPECT_EQ(*db_->Get(a_.get(), "y"), "frozen");
  EXPECT_EQ(*db_->Get(a_.get(), "t"), "table");
  EXPECT_EQ(*db_->Get(b_.get(), "x"), "other family");
  const unifiedHit h = storeOf(*db_).lookup(cfID("a"), "x", UINT64_MAX, 0);
  EXPECT_TRUE(h.l.Found && h.l.Deleted);

  // materializeCF: no high key copies the whole family; a high key equal
  // to an existing key includes it.
  {
    unifiedSlice all = storeOf(*db_).materializeCF(cfID("a"), nullptr, "", std::nullopt);
    ASSERT_TRUE(all.mem);
    EXPECT_EQ(all.mem->NumEntries(), 3);  // x (value, deletion), y
    unifiedSlice upToX = storeOf(*db_).materializeCF(cfID("a"), nullptr, "", std::string_view("x"));
    ASSERT_TRUE(upToX.mem);
    EXPECT_EQ(upToX.mem->NumEntries(), 2);
    EXPECT_FALSE(storeOf(*db_).materializeCF(cfID("a"), nullptr, "z", std::nullopt).mem);
  }

  IteratorOptions bounded;
  bounded.LowerBound = "u";
  bounded.UpperBound = "y";
  bounded.UpperInclusive = true;
  std::unique_ptr<SnapshotHandle> snap = db_->AcquireSnapshot();
  std::unique_ptr<Iterator> it = snap->NewIteratorOpts(*a_, bounded);
  // The memtables it was made from go to a table meanwhile.
  hold = false;
  ASSERT_OK(db_->FlushMemtable(a_.get()));
  EXPECT_TRUE(storeOf(*db_).readSources()->imm.empty());
  std::vector<std::string> keys;
  for (it->SeekToFirst(); it->Valid(); it->Next()) keys.emplace_back(std::string(it->Key()) + "=" + std::string(it->Value()));
  EXPECT_EQ(keys, std::vector<std::string>{"y=frozen"});
  EXPECT_EQ(scan(*db_, *a_), (std::vector<std::pair<std::string, std::string>>{{"t", "table"}, {"y", "frozen"}}));

  // A reverse family scans in its own order with bounds in its order.
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_OK(db_->Put(c_.get(), k, k));
  IteratorOptions rb;
  rb.LowerBound = "c";
  rb.UpperBound = "a";
  std::vector<std::string> rev;
  for (auto& [k, v] : scan(*db_, *c_, rb)) rev.push_back(k);
  EXPECT_EQ(rev, (std::vector<std::string>{"c", "b"}));
}

// A deletion ingested above a version still in the shared memtable survives
// a bottom compaction: dropping it would bring the older value back.
TEST_F(UnifiedTest, CompactionKeepsDeletionAboveSharedMemtable) {
  makeFamilies();
  ASSERT_OK(db_->Put(a_.get(), "k", "old"));
  auto ing = db_->StartIngestion(a_.get());
  ASSERT_TRUE(ing);
  ASSERT_OK((*ing)->WriteTombstone("k"));
  ASSERT_TRUE((*ing)->Finish());
  EXPECT_TRUE(absent(*db_, a_.get(), "k"));
  ASSERT_OK(db_->Compact(a_.get()));
  EXPECT_TRUE(absent(*db_, a_.get(), "k"));
  // Flushed below the compacted tables' deletion, the old value stays hidden.
  ASSERT_OK(db_->FlushMemtable(a_.get()));
  ASSERT_OK(db_->Compact(a_.get()));
  EXPECT_TRUE(absent(*db_, a_.get(), "k"));
}

// A family dropped while its writes are still in the shared memtable leaves
// nothing to a family created later under its name (same id), also after
// a reopen.
TEST_F(UnifiedTest, RecreatedFamilyAfterDropIsEmpty) {
  makeFamilies();
  ASSERT_OK(db_->Put(b_.get(), "k", "old"));
  ASSERT_OK(db_->Put(a_.get(), "k", "kept"));
  b_.reset();
  ASSERT_OK(db_->DropColumnFamily("b"));
  auto b = db_->CreateColumnFamily("b", smallCF());
  ASSERT_TRUE(b);
  b_ = *b;
  EXPECT_TRUE(absent(*db_, b_.get(), "k"));
  EXPECT_TRUE(scan(*db_, *b_).empty());
  reopen();
  EXPECT_TRUE(absent(*db_, b_.get(), "k"));
  EXPECT_EQ(*db_->Get(a_.get(), "k"), "kept");
}

// A transaction's conflict check sees versions in the shared memtable.
TEST_F(UnifiedTest, ConflictCheckSeesSharedMemtable) {
  makeFamilies();
  auto t1 = db_->Begin();
  ASSERT_TRUE(t1);
  ASSERT_OK(db_->Put(b_.get(), "k", "first"));
  ASSERT_OK((*t1)->Put(b_.get(), "k", "second"));
  EXPECT_TRUE(base::Is((*t1)->Commit(), ErrTxnConflict));
  EXPECT_EQ(*db_->Get(b_.get(), "k"), "first");
}

// A commit to a family being dropped is refused by the guard, and nothing of
// it is logged or applied.
TEST_F(UnifiedTest, CommitToRetiringFamilyRefused) {
  makeFamilies();
  seams::setRetiring(*b_, true);
  const uint64_t before = storeOf(*db_).appends();
  auto txn = db_->Begin();
  ASSERT_OK((*txn)->Put(a_.get(), "k", "v"));
  ASSERT_OK((*txn)->Put(b_.get(), "k", "v"));
  const base::Error err = (*txn)->Commit();
  EXPECT_TRUE(base::Is(err, ErrNotFound));
  EXPECT_EQ(err.Message(), "orbelkv: not found: column family \"b\" has been dropped");
  EXPECT_EQ(storeOf(*db_).appends(), before);
  EXPECT_TRUE(absent(*db_, a_.get(), "k"));
  seams::setRetiring(*b_, false);
}

// A flush whose table cannot be opened fails, removes its table file, trips
// the latch and returns the error to the waiter; the log keeps the entries
// for the next open.
TEST_F(UnifiedTest, FailedReaderOpenRemovesTable) {
  makeFamilies();
  ASSERT_OK(db_->Put(a_.get(), "k", "v"));
  const base::Error boom = base::Errorf("%w: reader refused", ErrCorruption);
  std::string failedPath;
  seams::hooks(*a_).flushOpenReader = [&](const std::string& path, uint64_t) {
    failedPath = path;
    return base::Result<std::unique_ptr<sst::Reader>>(base::Err(boom));
  };
  const base::Error err = db_->FlushMemtable(a_.get());
  EXPECT_TRUE(base::Is(err, ErrCorruption)) << (err ? err.Message() : "ok");
  ASSERT_FALSE(failedPath.empty());
  EXPECT_FALSE(base::StatPath(failedPath));
  EXPECT_TRUE(seams::level(*a_, 0).empty());
  EXPECT_TRUE(db_->Poisoned().first);
  EXPECT_TRUE(db_->Put(a_.get(), "k2", "v"));
  a_.reset();
  b_.reset();
  c_.reset();
  (void)db_->Close();
  db_.reset();
  open();
  a_ = db_->GetColumnFamily("a");
  EXPECT_EQ(*db_->Get(a_.get(), "k"), "v");
}

// Writers wait at the stall threshold until a flush finishes; a failed
// flush ends their wait with its error.
TEST_F(UnifiedTest, StalledWriterGetsFlushFailure) {
  db_.reset();
  Options o = unifiedOptions(dir_.path());
  o.UnifiedStallThreshold = 1;
  open(o);
  makeFamilies();
  std::atomic<bool> release{false};
  seams::hooks(*a_).flushStart = [&] {
    while (!release.load()) std::this_thread::yield();
  };
  ASSERT_OK(db_->Put(a_.get(), "k", "v"));
  storeOf(*db_).rotate(true);  // one frozen memtable: the threshold
  // The failure must find the writer stalled: one that came after it would
  // meet the tripped latch at its door instead.
  base::Event stalled;
  storeOf(*db_).admissionWait = [&] { stalled.Set(); };
  std::atomic<bool> done{false};
  base::Error got;
  std::thread writer([&] {
    got = db_->Put(b_.get(), "k", "v");
    done = true;
  });
  ASSERT_OK(stalled.Wait(base::WithTimeout(base::Background(), 30s).first));
  EXPECT_FALSE(done.load());
  seams::hooks(*a_).flushOpenReader = [](const std::string&, uint64_t) {
    return base::Result<std::unique_ptr<sst::Reader>>(base::Err(base::Errorf("%w: no reader", ErrCorruption)));
  };
  release = true;
  writer.join();
  EXPECT_TRUE(base::Is(got, ErrCorruption)) << (got ? got.Message() : "ok");
}

// Without a failure the stalled writer goes on once the flush is done.
TEST_F(UnifiedTest, StalledWriterResumesAfterFlush) {
  db_.reset();
  Options o = unifiedOptions(dir_.path());
  o.UnifiedStallThreshold = 1;
  open(o);
  makeFamilies();
  ASSERT_OK(db_->Put(a_.get(), "k", "v"));
  storeOf(*db_).rotate(true);
  ASSERT_OK(db_->Put(b_.get(), "k", "v"));
  EXPECT_EQ(*db_->Get(b_.get(), "k"), "v");
  EXPECT_OK(storeOf(*db_).flushAllAndWait());
  // Nothing frozen, nothing active: returns at once.
  EXPECT_OK(storeOf(*db_).flushAllAndWait());
}

// Many writers over three families with a small rotation size: every commit
// readable afterwards, and reopening finds them all.
TEST_F(UnifiedTest, ConcurrentCommitsWithRotations) {
  db_.reset();
  Options o = unifiedOptions(dir_.path());
  o.UnifiedWriteBufferSize = 64 << 10;
  open(o);
  makeFamilies();
  constexpr int kThreads = 4, kPer = 400;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        auto txn = db_->Begin();
        const std::string k = keyOf(t * kPer + i);
        for (ColumnFamily* cf : {a_.get(), b_.get(), c_.get()}) ASSERT_OK((*txn)->Put(cf, k, valueOf(i, 100)));
        ASSERT_OK((*txn)->Commit());
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_GT(a_->Stats().FlushCount, 0u);
  reopen();
  for (int i = 0; i < kThreads * kPer; ++i) {
    for (ColumnFamily* cf : {a_.get(), b_.get(), c_.get()}) {
      auto v = db_->Get(cf, keyOf(i));
      ASSERT_TRUE(v) << cf->Name() << " " << i;
      EXPECT_EQ(*v, valueOf(i % kPer, 100));
    }
  }
}

// A read-only open replays the shared log of a crashed store without
// opening a log; promotion opens the next generation and writes go on.
TEST(UnifiedReadOnlyTest, ReplayThenPromote) {
  qvtest::TempDir dir;
  ASSERT_EQ(runChild([&] {
              Options o = unifiedOptions(dir.path());
              o.UnifiedSync = SyncFull;
              auto db = Open(o);
              if (!db) return 1;
              auto cf = (*db)->CreateColumnFamily("a", smallCF());
              if (!cf || (*db)->Put(cf->get(), "k", "v")) return 2;
              (void)db->release();  // a crash: nothing flushed or closed
              return 0;
            }),
            0);
  Options ro = unifiedOptions(dir.path());
  ro.ReadOnly = true;
  auto db = mustOpen(ro);
  ASSERT_TRUE(db);
  auto a = db->GetColumnFamily("a");
  EXPECT_EQ(*db->Get(a.get(), "k"), "v");
  EXPECT_TRUE(base::Is(db->Put(a.get(), "k", "w"), ErrReadOnly));
  const uint64_t gen = storeOf(*db).logState().first;
  EXPECT_FALSE(base::StatPath(unifiedWALPath(dir.path(), gen)));
  ASSERT_OK(db->PromoteToPrimary());
  ASSERT_OK(db->Put(a.get(), "k", "w"));
  EXPECT_EQ(*db->Get(a.get(), "k"), "w");
  EXPECT_TRUE(base::StatPath(unifiedWALPath(dir.path(), gen)));
  // The replayed generation stays listed with the memtable holding it.
  EXPECT_EQ(storeOf(*db).logState().second.size(), 2u);
  ASSERT_OK(db->FlushMemtable(a.get()));
  a.reset();
  ASSERT_OK(db->Close());
  db = mustOpen(unifiedOptions(dir.path()));
  EXPECT_EQ(*db->Get(db->GetColumnFamily("a").get(), "k"), "w");
}

// A forked child commits transactions across three families and is killed
// at random moments (fixed seed), with full sync, and unsynced behind a log
// write buffer. After each reopen no transaction is in some families only,
// and the store holds a prefix of the commits: with full sync every
// acknowledged one.
class UnifiedCrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(UnifiedCrashTest, MultiFamilyCommitsAllOrNothing) {
  const bool fullSync = GetParam();
  qvtest::TempDir dir;
  std::mt19937_64 rng(fullSync ? 0x5eed0050 : 0x5eed0051);
  constexpr int kRounds = 6;
  int next = 0;  // the first key of the next round
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int first = next;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      Options o = unifiedOptions(dir.path());
      o.UnifiedSync = fullSync ? SyncFull : SyncNone;
      o.UnifiedWALWriteBufferSize = fullSync ? 0 : 16 << 10;
      o.UnifiedWriteBufferSize = 32 << 10;  // rotations and flushes while killed
      auto db = Open(o);
      if (!db) _exit(2);
      std::shared_ptr<ColumnFamily> cfs[3];
      const char* names[3] = {"a", "b", "c"};
      for (int i = 0; i < 3; ++i) {
        cfs[i] = (*db)->GetColumnFamily(names[i]);
        if (!cfs[i]) {
          auto c = (*db)->CreateColumnFamily(names[i], i == 2 ? reverseCF() : smallCF());
          if (!c) _exit(3);
          cfs[i] = *c;
        }
      }
      for (int i = first;; ++i) {
        auto txn = (*db)->Begin();
        if (!txn) _exit(4);
        for (int f = 0; f < 3; ++f) {
          if ((*txn)->Put(cfs[f].get(), keyOf(i), valueOf(i, 64 + 40 * f))) _exit(5);
        }
        if ((*txn)->Commit()) _exit(6);
        (void)!write(fds[1], &i, sizeof i);
      }
    }
    close(fds[1]);
    const int target = first + 10 + static_cast<int>(rng() % 200);
    int acked = first - 1, got;
    while (acked < target && read(fds[0], &got, sizeof got) == sizeof got) acked = got;
    // A random moment after the target: within the next commits.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    close(fds[0]);
    ASSERT_GE(acked, target) << "round " << round;

    auto db = mustOpen(unifiedOptions(dir.path()));
    ASSERT_TRUE(db);
    std::shared_ptr<ColumnFamily> cfs[3] = {db->GetColumnFamily("a"), db->GetColumnFamily("b"),
                                            db->GetColumnFamily("c")};
    ASSERT_TRUE(cfs[0] && cfs[1] && cfs[2]);
    int last = first - 1;
    bool ended = false;
    for (int i = first; i < acked + 2000; ++i) {
      int present = 0;
      for (int f = 0; f < 3; ++f) {
        auto v = db->Get(cfs[f].get(), keyOf(i));
        if (v) {
          ++present;
          EXPECT_EQ(*v, valueOf(i, 64 + 40 * f));
        }
      }
      ASSERT_TRUE(present == 0 || present == 3) << "round " << round << ": commit " << i << " in " << present
                                                 << " of 3 families";
      if (fullSync && i <= acked) {
        ASSERT_EQ(present, 3) << "round " << round << ": acknowledged commit " << i;
      }
      if (present == 3) {
        ASSERT_FALSE(ended) << "round " << round << ": commit " << i << " survived a lost earlier one";
        last = i;
      } else {
        ended = true;
      }
    }
    next = last + 1;
    ASSERT_OK(db->Close());
  }
}

INSTANTIATE_TEST_SUITE_P(Sync, UnifiedCrashTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Full" : "Buffered"; });

}  // namespace
}  // namespace orbelkv
