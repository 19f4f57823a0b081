/*
 * Tests table handles and the table cache against real table files in a temporary directory. A
 * fixture builds the shared services and one family; tests write small tables, wrap them in
 * handles or hand readers straight to the cache, then check reference counts, cache statistics and
 * which files are left on disk. Readers made over a counting source add to a counter when they
 * close, so a leaked or doubly closed reader shows up as a wrong number. The concurrent tests
 * compare totals only after their threads have joined, since how the work splits between threads
 * depends on timing.
 */
#include "orbelkv/internal/tablecache.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/internal/blob.h"
#include "orbelkv/internal/deletions.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/cache/block_cache.h"
#include "orbelkv/internal/cache/file_cache.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/sst/writer.h"
#include "orbelkv/internal/tiers.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using manifest::SSTMeta;

// Reduces the result of compare to -1, 0 or 1. Bytes compare as unsigned and a prefix sorts before
// the longer string, so "a" < "ab" < "b".
int Bytewise(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Looks at the path itself without following a symlink, and reads any failure of the lookup as
// absence.
bool Exists(const std::string& p) { return base::LstatPath(p).has_value(); }

// Writes a table of the given keys (value = key + "-v", sequence 1) to path
// and returns its record under id.
SSTMeta WriteTable(const std::string& path, uint64_t id, const std::vector<std::string>& keys) {
  sst::WriterOptions o;
  o.Cmp = Bytewise;
  auto w = sst::NewWriter(path, o);
  EXPECT_TRUE(w.has_value());
  // EXPECT_TRUE only records the failure and goes on, so this return keeps the code below from
  // using a writer that was not made.
  if (!w.has_value()) return {};
  for (const std::string& k : keys) EXPECT_OK((*w)->Add(k, k + "-v", 1, 0, false, false));
  auto fm = (*w)->Finish();
  EXPECT_TRUE(fm.has_value());
  // Tier, Object and BlobBytes keep their defaults, which makes this the record of a plain local
  // table; tests that need the others set them on the returned record.
  SSTMeta m;
  m.ID = id;
  m.NumEntries = fm->NumEntries;
  m.MaxSeq = fm->MaxSeq;
  m.KlogSize = fm->KlogSize;
  m.MinKey = fm->MinKey;
  m.MaxKey = fm->MaxKey;
  return m;
}

// Reads key through the reader; "" when absent or on error.
std::string Read(sst::Reader& r, std::string_view key) {
  // The largest possible sequence as the read bound lets the lookup see an entry whatever sequence
  // it was written with.
  auto g = r.Get(key, ~uint64_t{0}, 0);
  if (!g.has_value() || !g->found) return "";
  // Copies the value out, so the returned string does not depend on the lookup result or on the
  // reader's lease.
  return std::string(g->value);
}

// A table source that counts its Close calls, to see readers closed exactly
// once.
class countingSource final : public sst::Source {
 public:
  countingSource(base::File f, std::atomic<int>* closes) : f_(std::move(f)), closes_(closes) {}
  base::Error Close() override {
    // Only counts and leaves f_ alone, so a second Close would show as a count of 2 instead of
    // failing on the file.
    closes_->fetch_add(1);
    return {};
  }
  base::Result<size_t> ReadAt(const base::Context&, std::span<char> buf, uint64_t off) override {
    return f_.ReadAt(buf, static_cast<int64_t>(off));
  }
  base::Result<int64_t> Size(const base::Context&) override {
    ASSIGN_OR_RETURN(struct stat st, f_.Stat());
    return static_cast<int64_t>(st.st_size);
  }

 private:
  base::File f_;
  // Not owned: the counter has to outlive the reader that owns this source, including a reader
  // closed late by its last lease.
  std::atomic<int>* closes_;
};

class TableCacheTest : public ::testing::Test {
 protected:
  // cfDir_ is built from dir_, which works because dir_ is declared before it and so is
  // initialised first.
  TableCacheTest() : cfDir_(dir_.Join("cf_x")) {
    EXPECT_OK(base::MakeDir(cfDir_));
    // Zeros select the default bounds, 512 readers and 1 GiB, far above what these tests open; a
    // test that wants evictions by bound lowers them itself.
    svc_.tc = newTableCache(0, 0);
    svc_.fc = std::shared_ptr<cache::FileCache>(cache::NewFileCache(64));
    svc_.bc = std::shared_ptr<cache::BlockCache>(cache::NewBlockCache(1 << 20));
    svc_.dels = std::make_shared<deletionState>();
    svc_.tiers = std::make_shared<tierRegistry>();
    MakeFamily();
  }

  // The family keeps its own copy of svc_, so a test that changes a service afterwards must call
  // this again for the change to reach new handles. The blob tracker is replaced too and starts
  // with no registered blobs.
  void MakeFamily() {
    blobs_ = std::make_shared<blobTracker>(cfDir_);
    cf_ = std::make_shared<tableFamily>(svc_, "x", cfDir_, Bytewise, blobs_);
  }

  // A table "<id>.klog" in the family directory with keys a..c.
  SSTMeta Table(uint64_t id) { return WriteTable(base::path::Join(cfDir_, std::to_string(id) + ".klog"), id, {"a", "b", "c"}); }
  std::string Klog(uint64_t id) const { return base::path::Join(cfDir_, std::to_string(id) + ".klog"); }

  // A reader of table id (written if missing) over a counting source.
  std::unique_ptr<sst::Reader> Counting(uint64_t id, std::atomic<int>* closes) {
    // An existing file is left as it is, so two readers of one id can be opened over the same
    // table.
    if (!Exists(Klog(id))) Table(id);
    auto f = base::File::Open(Klog(id), O_RDONLY);
    EXPECT_TRUE(f.has_value());
    auto r = sst::OpenReaderFromContext(base::Background(), std::make_unique<countingSource>(std::move(*f), closes),
                                        Klog(id), svc_.fc.get(), svc_.bc.get(), id, Bytewise);
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? std::move(*r) : nullptr;
  }

  // Close counters by table id; they outlive the cache and its readers.
  std::atomic<int>& Closes(uint64_t id) { return closes_[id]; }

  // A map because its nodes do not move: sources keep pointers to these counters while later ids
  // are inserted. A new counter starts at 0. Declared first, so it is destroyed last, after the
  // cache in svc_ has closed its remaining readers.
  std::map<uint64_t, std::atomic<int>> closes_;
  qvtest::TempDir dir_;
  std::string cfDir_;
  tableServices svc_;
  std::shared_ptr<blobTracker> blobs_;
  std::shared_ptr<tableFamily> cf_;
};

// ---------------------------------------------------------------------------
// Handles.

TEST_F(TableCacheTest, HandleOpensItsReaderOnDemand) {
  // Without a reader argument nothing is opened here; the first call of reader below does that.
  tableRef h = newTableHandle(cf_, Table(1));
  EXPECT_EQ(h->refs(), 1);
  EXPECT_EQ(h->KlogPath(), Klog(1));
  {
    auto r = h->reader(base::Background());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(Read(**r, "b"), "b-v");
    auto again = h->reader(base::Background());
    ASSERT_TRUE(again.has_value());
    // Both leases pin the same cached entry, hence the same reader address.
    EXPECT_EQ(again->get(), r->get());
  }
  TableCacheStats st = svc_.tc->stats();
  // The first call of reader missed and opened the file, the second hit. Making the handle counted
  // as neither.
  EXPECT_EQ(st.Misses, 1u);
  EXPECT_EQ(st.Hits, 1u);
  EXPECT_EQ(st.OpenReaders, 1);
  EXPECT_GT(st.ResidentBytes, 0);

  // A reader handed over at creation is cached at once.
  tableRef h2 = newTableHandle(cf_, Table(2), Counting(2, &Closes(2)));
  EXPECT_EQ(svc_.tc->stats().OpenReaders, 2);
  ASSERT_TRUE(h2->reader(base::Background()).has_value());
  // One hit from before plus this one. Placing the handed-over reader in the cache was not a
  // lookup and changed neither count.
  EXPECT_EQ(svc_.tc->stats().Hits, 2u);
}

TEST_F(TableCacheTest, ReferencesAreReleasedExactlyOnce) {
  tableRef family = newTableHandle(cf_, Table(3));
  // A plain pointer that takes no reference; it is valid only while some tableRef below still
  // holds the handle.
  tableHandle* h = family.get();
  {
    tableRef view = family;  // a read view's copy
    EXPECT_EQ(h->refs(), 2);
    // A move passes the reference on, so the count stays at 2 and the source is left null with
    // nothing to give back.
    tableRef moved = std::move(view);
    EXPECT_FALSE(view);
    EXPECT_EQ(h->refs(), 2);
    tableRef assigned;
    // Copying into a null reference takes one more: 2 becomes 3.
    assigned = moved;
    EXPECT_EQ(h->refs(), 3);
    assigned = moved;  // same handle again: still one reference for it
    EXPECT_EQ(h->refs(), 3);
    // Assigning a null reference gives back the one held before: 3 becomes 2.
    assigned = tableRef();
    EXPECT_EQ(h->refs(), 2);
    // A reference handed out as a raw pointer is given back with decref.
    tableHandle* raw = moved.release();
    EXPECT_EQ(h->refs(), 2);
    raw->decref();
    EXPECT_EQ(h->refs(), 1);
    // share takes a reference of its own, 1 to 2, whereas adopt would take over one that the
    // caller already holds.
    tableRef shared = tableRef::share(h);
    EXPECT_EQ(h->refs(), 2);
  }
  // At the end of the block only shared still held a reference; view, moved and assigned were null
  // by then. The count therefore falls from 2 to 1.
  EXPECT_EQ(h->refs(), 1);
  EXPECT_TRUE(Exists(Klog(3)));
  family.reset();
  family.reset();  // nothing left to give back
  // The handle is freed by now and h dangles, so the check goes to the file and not to the count.
  EXPECT_FALSE(Exists(Klog(3)));
}

TEST_F(TableCacheTest, HolderKeepsTableAfterItLeavesTheFamily) {
  tableRef family = newTableHandle(cf_, Table(4));
  // The lease is a temporary and is released at the end of the statement; the reader stays cached.
  ASSERT_TRUE(family->reader(base::Background()).has_value());
  tableRef view = family;
  family.reset();  // a compaction removed the table from the levels
  ASSERT_TRUE(Exists(Klog(4)));
  {
    auto r = view->reader(base::Background());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Read(**r, "c"), "c-v");
  }
  view.reset();  // the last holder
  EXPECT_FALSE(Exists(Klog(4)));
  // The last release dropped the cached reader as well as the file, though no one called evict.
  EXPECT_EQ(svc_.tc->stats().OpenReaders, 0);
}

TEST_F(TableCacheTest, LastReleaseWaitsForPausedDeletions) {
  tableRef h = newTableHandle(cf_, Table(5));
  // The pause must be in place before the last release, otherwise the file would be deleted at
  // once.
  deletionPause pause = svc_.dels->pauseDeletions();
  h.reset();
  EXPECT_TRUE(Exists(Klog(5)));
  // The release itself has finished; only the file deletion waits in the queue, and resume carries
  // it out before it returns.
  EXPECT_EQ(svc_.dels->deletionsPaused().queued, 1);
  pause.resume();
  EXPECT_FALSE(Exists(Klog(5)));
}

TEST_F(TableCacheTest, LastReleaseReleasesBlobReferences) {
  for (uint64_t id : {7, 9}) {
    ASSERT_OK(base::WriteFile(sst::BlobPath(cfDir_, id), "blob"));
    blobs_->registerBlob(id, 4);
  }
  SSTMeta a = Table(10);
  a.BlobBytes = {{7, 100}, {9, 50}};
  SSTMeta b = Table(11);
  b.BlobBytes = {{9, 50}};
  tableRef ha = newTableHandle(cf_, a);
  tableRef hb = newTableHandle(cf_, b);
  // A table counts once for each blob file it names, whatever the byte figure: file 7 is named by
  // a alone, file 9 by both a and b.
  EXPECT_EQ(blobs_->refsOf(7), 1);
  EXPECT_EQ(blobs_->refsOf(9), 2);
  // Takes blob 7 from 1 to 0, so its file goes, and blob 9 from 2 to 1, so its file stays until hb
  // is released.
  ha.reset();
  EXPECT_FALSE(Exists(sst::BlobPath(cfDir_, 7)));
  EXPECT_TRUE(Exists(sst::BlobPath(cfDir_, 9)));
  hb.reset();
  EXPECT_FALSE(Exists(sst::BlobPath(cfDir_, 9)));
  EXPECT_FALSE(blobs_->known(9));
}

TEST_F(TableCacheTest, ClosedFamilyDeletesNothing) {
  ASSERT_OK(base::WriteFile(sst::BlobPath(cfDir_, 8), "blob"));
  blobs_->registerBlob(8, 4);
  SSTMeta m = Table(12);
  m.BlobBytes = {{8, 4}};
  tableRef h = newTableHandle(cf_, m);
  ASSERT_TRUE(h->reader(base::Background()).has_value());
  // Has to come before the reset: with the family still open, dropping the last reference would
  // delete the table file and release blob 8.
  cf_->closeTables();
  h.reset();  // the family's level reference, dropped at teardown
  EXPECT_TRUE(Exists(Klog(12)));
  EXPECT_TRUE(Exists(sst::BlobPath(cfDir_, 8)));
  EXPECT_TRUE(blobs_->known(8));
  EXPECT_EQ(svc_.tc->stats().OpenReaders, 0);  // the memory goes all the same
}

TEST_F(TableCacheTest, TieredTables) {
  std::string coldRoot = dir_.Join("cold");
  std::string sharedRoot = dir_.Join("shared");
  for (const std::string& d : {coldRoot, base::path::Join(coldRoot, "cf_x"), base::path::Join(coldRoot, "pub"), sharedRoot,
                               base::path::Join(sharedRoot, "cf_x")}) {
    ASSERT_OK(base::MakeDir(d));
  }
  // Two tiers rooted in different directories; the last field is what sets the shared one apart.
  // Assigning svc_.tiers does not reach the family made by the fixture, so MakeFamily has to
  // follow.
  svc_.tiers = std::make_shared<tierRegistry>(
      std::vector<TierDef>{{"cold", coldRoot, nullptr, false}, {"shared", sharedRoot, nullptr, true}});
  MakeFamily();

  struct Case {
    const char* name;
    std::string tier;
    std::string object;
    std::string path;
    bool deleted;
  };
  // The paths contain the ids that the loop hands out in order, 20 then 21, so reordering or
  // inserting cases means renumbering them. For the published object the path comes from Object
  // under the tier's root, "pub/t22" giving pub/t22.klog, with neither the family directory nor
  // the id in it.
  const Case kCases[] = {
      {"local unshared tier", "cold", "", base::path::Join(coldRoot, "cf_x", "20.klog"), true},
      {"shared tier", "shared", "", base::path::Join(sharedRoot, "cf_x", "21.klog"), false},
      {"published object", "cold", "pub/t22", base::path::Join(coldRoot, "pub", "t22.klog"), false},
  };
  uint64_t id = 20;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SSTMeta m = WriteTable(c.path, id++, {"k1", "k2"});
    m.Tier = c.tier;
    m.Object = c.object;
    tableRef h = newTableHandle(cf_, m);
    EXPECT_EQ(h->KlogPath(), c.path);
    {
      auto r = h->reader(base::Background());
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(Read(**r, "k2"), "k2-v");
    }
    // Drops the last reference. Only the file on the unshared tier with no object name is deleted;
    // files that others may use stay.
    h.reset();
    EXPECT_EQ(!Exists(c.path), c.deleted);
  }
}

TEST_F(TableCacheTest, RenameMovesLaterPaths) {
  tableRef h = newTableHandle(cf_, Table(30));
  std::string newDir = dir_.Join("cf_y");
  // The directory moves first and the names follow, so when the reader is first opened below the
  // new path exists already. The handle was made under the old name and is not touched.
  ASSERT_OK(base::RenameFile(cfDir_, newDir));
  cf_->setNames("y", newDir);
  EXPECT_EQ(cf_->cfName(), "y");
  EXPECT_EQ(h->KlogPath(), base::path::Join(newDir, "30.klog"));
  ASSERT_TRUE(h->reader(base::Background()).has_value());
  h.reset();
  // The deletion also derives its path at the moment of release, so it finds the file in the new
  // directory.
  EXPECT_FALSE(Exists(base::path::Join(newDir, "30.klog")));
}

TEST_F(TableCacheTest, ReadErrors) {
  // A hundred equal bytes are no valid table, so opening fails as corruption and not as a missing
  // file.
  ASSERT_OK(base::WriteFile(Klog(40), std::string(100, 'z')));
  SSTMeta bad;
  bad.ID = 40;
  tableRef h = newTableHandle(cf_, bad);
  auto r = h->reader(base::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrCorruption));
  EXPECT_TRUE(base::Is(r.error(), sst::ErrSSTCorruption));
  // Nothing is cached: the next read opens again.
  EXPECT_FALSE(h->reader(base::Background()).has_value());
  TableCacheStats st = svc_.tc->stats();
  // Each failed open counts as a miss, and neither left an entry behind.
  EXPECT_EQ(st.Misses, 2u);
  EXPECT_EQ(st.OpenReaders, 0);

  SSTMeta missing;
  missing.ID = 41;
  tableRef m = newTableHandle(cf_, missing);
  auto mr = m->reader(base::Background());
  ASSERT_FALSE(mr.has_value());
  // A missing file keeps its own error: publicReadError adds ErrCorruption only to errors that
  // carry the table package's corruption error.
  EXPECT_TRUE(base::Is(mr.error(), base::ErrNotExist));
  EXPECT_FALSE(base::Is(mr.error(), ErrCorruption));
}

TEST_F(TableCacheTest, ConcurrentHolders) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  tableRef family = newTableHandle(cf_, Table(50));
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The capture copies family on the main thread, before the new thread starts, so each thread
      // owns a reference from the outset and the reset below cannot free the handle under it.
      threads.emplace_back([&, view = family] {
        for (int i = 0; i < kRounds; ++i) {
          tableRef mine = view;
          // Declared after mine, so the lease is released before the reference that keeps the
          // table's file on disk.
          auto r = mine->reader(base::Background());
          if (!r.has_value() || Read(**r, "a") != "a-v") ++failures;
          // Forces reopens while other threads may hold leases on the same reader; r is itself
          // still pinned here.
          if (i % 10 == 0) svc_.tc->evict(50);
        }
      });
    }
    // Drops the family's reference while threads may still be reading. The threads join at the end
    // of the block, so the checks after it run once the last holder is gone.
    family.reset();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(Exists(Klog(50)));
  EXPECT_EQ(svc_.tc->stats().OpenReaders, 0);
}

TEST(TableHelpers, PublicReadError) {
  const base::Error other = base::NewError("boom");
  EXPECT_OK(publicReadError({}));
  EXPECT_EQ(publicReadError(other), other);
  for (const base::Error& e : {sst::ErrSSTCorruption, base::Errorf("block 3: %w", sst::ErrSSTCorruption)}) {
    base::Error pub = publicReadError(e);
    EXPECT_TRUE(base::Is(pub, ErrCorruption));
    EXPECT_TRUE(base::Is(pub, sst::ErrSSTCorruption));
    EXPECT_EQ(pub.Message(), "orbelkv: corruption detected: " + e.Message());
    // Publishing twice adds no second prefix, so an error may pass through more than one layer
    // that calls publicReadError.
    EXPECT_EQ(publicReadError(pub), pub);  // already public
  }
}

TEST(TableHelpers, SpanOfTables) {
  // The file and block caches can be null here only because no reader is opened; the tables are
  // bare records.
  auto svc = tableServices{newTableCache(0, 0), nullptr, nullptr, std::make_shared<deletionState>(),
                           std::make_shared<tierRegistry>(), nullptr, nullptr, ""};
  auto cf = std::make_shared<tableFamily>(svc, "x", "/nonexistent/cf_x", Bytewise,
                                          std::make_shared<blobTracker>("/nonexistent/cf_x"));
  cf->closeTables();  // these tables have no files
  auto table = [&](uint64_t id, std::string lo, std::string hi) {
    SSTMeta m;
    m.ID = id;
    m.MinKey = std::move(lo);
    m.MaxKey = std::move(hi);
    return newTableHandle(cf, m);
  };
  std::vector<tableRef> tables = {table(1, "c", "f"), table(2, "a", "d")};
  auto span = spanOfTables(Bytewise, tables);
  ASSERT_TRUE(span.has_value());
  // The two ends are chosen independently: "a" comes from the second table and "f" from the first,
  // and no single table covers a to f.
  EXPECT_EQ(span->first, "a");
  EXPECT_EQ(span->second, "f");
  // Compares addresses, not text: the span borrows from the handle's record and is valid only
  // while that handle lives.
  EXPECT_EQ(span->first.data(), tables[1]->meta().MinKey.data());  // the table's own string
  EXPECT_FALSE(spanOfTables(Bytewise, {}).has_value());
}

// ---------------------------------------------------------------------------
// The cache.

TEST(TableCacheBasics, ShardsAndBounds) {
  // For id 1 the product is the multiplier itself; shifted right by 32 it leaves 0x9E3779B9, whose
  // low four bits are 9.
  EXPECT_EQ(tableCache::shardFor(1), 9);
  for (uint64_t id = 0; id < 1000; ++id) {
    int s = tableCache::shardFor(id);
    EXPECT_GE(s, 0);
    EXPECT_LT(s, tableCache::kShards);
  }
  struct Case {
    int64_t in;
    int64_t open, bytes;
  };
  // Zero selects the default, any negative value becomes 0 for no bound, and a positive value
  // passes unchanged.
  const Case kCases[] = {{0, 512, int64_t{1} << 30}, {-1, 0, 0}, {-100, 0, 0}, {7, 7, 7}};
  for (const Case& c : kCases) {
    EXPECT_EQ(normalizeMaxOpenReaders(static_cast<int>(c.in)), c.open) << c.in;
    EXPECT_EQ(normalizeMaxReaderBytes(c.in), c.bytes) << c.in;
  }
}

TEST_F(TableCacheTest, OpenErrorIsReturnedAndNotCached) {
  int opens = 0;
  auto failing = [&]() -> base::Result<std::unique_ptr<sst::Reader>> {
    ++opens;
    return base::Err(base::NewError("no"));
  };
  EXPECT_FALSE(svc_.tc->acquire(60, failing).has_value());
  EXPECT_FALSE(svc_.tc->acquire(60, failing).has_value());
  // The failure is not remembered, so the second acquire runs the open function again.
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(svc_.tc->stats().OpenReaders, 0);
}

TEST_F(TableCacheTest, SingleFlightOpen) {
  constexpr int kThreads = 4;
  std::atomic<int>& closes = Closes(61);
  std::mutex mu;
  std::condition_variable cv;
  bool gate = false;
  // All three are guarded by mu. opening counts the opens in progress and maxOpening keeps its
  // highest value, so two overlapping opens would leave a 2 there.
  int opening = 0, maxOpening = 0, opens = 0;
  auto open = [&]() -> base::Result<std::unique_ptr<sst::Reader>> {
    {
      std::unique_lock<std::mutex> l(mu);
      ++opens;
      maxOpening = std::max(maxOpening, ++opening);
      cv.notify_all();
      // Holds the open in progress until the main thread sets gate, which gives the other threads
      // time to ask for the same id.
      cv.wait(l, [&] { return gate; });
      --opening;
    }
    return Counting(61, &closes);
  };
  Table(61);
  // Sized before the threads start, so each writes its own element and the vector does not
  // reallocate under them.
  std::vector<tableCache::lease> leases(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto r = svc_.tc->acquire(61, open);
        ASSERT_TRUE(r.has_value());
        leases[t] = std::move(*r);
      });
    }
    // Declared after threads, so it unlocks mu at the end of the block before the threads are
    // joined; in the other order an opener waking from its wait could not take mu back and the
    // join would hang.
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return opens >= 1; }));
    gate = true;
    cv.notify_all();
  }
  EXPECT_EQ(maxOpening, 1);  // opens of one table never overlap
  for (const auto& l : leases) EXPECT_EQ(l.get(), leases[0].get());
  // A reader opened in the window before the first was cached is closed.
  EXPECT_EQ(closes.load(), opens - 1);
  TableCacheStats st = svc_.tc->stats();
  // Each acquire counts once, as a hit or a miss; how the four divide depends on timing, so only
  // the sum is checked.
  EXPECT_EQ(st.Hits + st.Misses, static_cast<uint64_t>(kThreads));
  EXPECT_EQ(st.OpenReaders, 1);
}

TEST_F(TableCacheTest, ClockEvictsWithSecondChanceAndReopens) {
  svc_.tc->setMaxOpen(1);
  const uint64_t a = 1;
  // The loop below raises b to the first id above 1 that falls in another shard than a, so making
  // room for B means evicting from a shard other than its own.
  uint64_t b = 2;
  while (tableCache::shardFor(b) == tableCache::shardFor(a)) ++b;
  std::atomic<int>& closesA = Closes(a);
  std::atomic<int>& closesB = Closes(b);
  int opensA = 0;
  auto openA = [&]() -> base::Result<std::unique_ptr<sst::Reader>> {
    ++opensA;
    return Counting(a, &closesA);
  };
  ASSERT_TRUE(svc_.tc->acquire(a, openA).has_value());  // released at once
  // Admitting B makes two readers against a bound of 1. B is pinned by lb, so only A can go.
  auto lb = svc_.tc->acquire(b, [&]() -> base::Result<std::unique_ptr<sst::Reader>> { return Counting(b, &closesB); });
  ASSERT_TRUE(lb.has_value());
  TableCacheStats st = svc_.tc->stats();
  EXPECT_EQ(st.Evictions, 1u);
  EXPECT_EQ(st.OpenReaders, 1);
  EXPECT_EQ(closesA.load(), 1);  // A went, B (pinned) stays
  EXPECT_EQ(closesB.load(), 0);
  EXPECT_EQ(Read(**lb, "a"), "a-v");
  lb->release();

  // A is opened again on its next use, and B, unpinned, makes way for it.
  auto again = svc_.tc->acquire(a, openA);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(opensA, 2);
  EXPECT_EQ(Read(**again, "b"), "b-v");
  st = svc_.tc->stats();
  EXPECT_EQ(st.Evictions, 2u);
  EXPECT_EQ(st.OpenReaders, 1);
  EXPECT_EQ(closesB.load(), 1);
}

TEST_F(TableCacheTest, EvictWhilePinned) {
  std::atomic<int>& closes = Closes(62);
  svc_.tc->install(62, Counting(62, &closes));
  // This open function fails on purpose: the acquire can succeed only by hitting the installed
  // reader.
  auto l = svc_.tc->acquire(62, []() -> base::Result<std::unique_ptr<sst::Reader>> { return base::Err(base::NewError("unused")); });
  ASSERT_TRUE(l.has_value());
  svc_.tc->evict(62);
  // The statistics describe what is cached, so they drop to 0 at once although the pinned reader
  // is still open.
  EXPECT_EQ(svc_.tc->stats().OpenReaders, 0);
  EXPECT_EQ(svc_.tc->stats().ResidentBytes, 0);
  EXPECT_EQ(svc_.tc->stats().Evictions, 0u);  // an explicit evict is not counted
  EXPECT_EQ(closes.load(), 0);
  EXPECT_EQ(Read(**l, "a"), "a-v");
  l->release();
  EXPECT_EQ(closes.load(), 1);
  // A second release finds the lease empty and does nothing, so the count stays at 1.
  l->release();
  svc_.tc->evict(62);  // gone already
  EXPECT_EQ(closes.load(), 1);
}

TEST_F(TableCacheTest, InstallOfACachedTableClosesTheGivenReader) {
  // The two readers share table 63 but need separate counters; 1063 is just a spare key in the
  // counter map, not a table.
  std::atomic<int> &first = Closes(63), &second = Closes(1063);
  svc_.tc->install(63, Counting(63, &first));
  svc_.tc->install(63, Counting(63, &second));
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);
  EXPECT_EQ(svc_.tc->stats().OpenReaders, 1);
  svc_.tc->evict(63);
  EXPECT_EQ(first.load(), 1);
}

TEST_F(TableCacheTest, BoundsEvictUnpinnedReaders) {
  std::map<uint64_t, std::atomic<int>>& closes = closes_;
  std::vector<tableCache::lease> pinned;
  for (uint64_t id = 70; id < 74; ++id) svc_.tc->install(id, Counting(id, &closes[id]));
  EXPECT_EQ(svc_.tc->stats().OpenReaders, 4);

  // Zero is not "no bound": it restores the default of 512, while -1 removes the bound, which
  // stats reports as 0.
  svc_.tc->setMaxOpen(0);
  EXPECT_EQ(svc_.tc->stats().MaxOpen, 512);
  svc_.tc->setMaxOpen(-1);
  EXPECT_EQ(svc_.tc->stats().MaxOpen, 0);

  // Pin two; a bound of 1 evicts the two unpinned ones and stays above it.
  for (uint64_t id : {70, 71}) {
    auto l = svc_.tc->acquire(id, []() -> base::Result<std::unique_ptr<sst::Reader>> { return base::Err(base::NewError("unused")); });
    ASSERT_TRUE(l.has_value());
    pinned.push_back(std::move(*l));
  }
  svc_.tc->setMaxOpen(1);
  TableCacheStats st = svc_.tc->stats();
  // Of four readers only 72 and 73 are unpinned. Evicting them leaves 2, still above the bound of
  // 1, and the call returns without waiting for leases.
  EXPECT_EQ(st.OpenReaders, 2);
  EXPECT_EQ(st.Evictions, 2u);
  EXPECT_EQ(closes[72].load() + closes[73].load(), 2);
  EXPECT_EQ(closes[70].load() + closes[71].load(), 0);
  EXPECT_TRUE(svc_.tc->overBound());
  // Released readers go on the next bound check.
  pinned.clear();
  svc_.tc->evictToBound();
  EXPECT_EQ(svc_.tc->stats().OpenReaders, 1);

  // The byte bound: room for one reader's cost only.
  svc_.tc->setMaxOpen(-1);
  svc_.tc->install(74, Counting(74, &closes[74]));
  // Two readers over tables with the same keys are resident here, so half the total leaves room
  // for one.
  int64_t one = svc_.tc->stats().ResidentBytes / 2;
  svc_.tc->setMaxBytes(one);
  st = svc_.tc->stats();
  EXPECT_EQ(st.MaxBytes, one);
  EXPECT_EQ(st.OpenReaders, 1);
  EXPECT_LE(st.ResidentBytes, one);
}

TEST_F(TableCacheTest, CloseDropsEveryEntry) {
  std::atomic<int> &a = Closes(80), &b = Closes(81);
  svc_.tc->install(80, Counting(80, &a));
  svc_.tc->install(81, Counting(81, &b));
  auto l = svc_.tc->acquire(81, []() -> base::Result<std::unique_ptr<sst::Reader>> { return base::Err(base::NewError("unused")); });
  ASSERT_TRUE(l.has_value());
  svc_.tc->close();
  TableCacheStats st = svc_.tc->stats();
  EXPECT_EQ(st.OpenReaders, 0);
  EXPECT_EQ(st.ResidentBytes, 0);
  EXPECT_EQ(a.load(), 1);
  // Reader 81 is out of the cache but pinned by l, so it closes at the release below and not in
  // close.
  EXPECT_EQ(b.load(), 0);
  EXPECT_EQ(Read(**l, "c"), "c-v");
  l->release();
  EXPECT_EQ(b.load(), 1);
}

TEST_F(TableCacheTest, EveryReaderClosesExactlyOnceUnderLoad) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  constexpr uint64_t kTables = 24;
  svc_.tc->setMaxOpen(6);
  // Counting would write a missing table itself; writing them all here keeps file creation out of
  // the threads.
  for (uint64_t id = 1; id <= kTables; ++id) Table(id);
  // One counter for all tables, under the unused id 0. It is looked up before the threads start
  // because inserting into the map is not synchronised.
  std::atomic<int>& closes = Closes(0);
  std::atomic<int> opens{0};
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Steps of 5 modulo 24 visit each table once in 24 rounds, and the offset of 7 per
          // thread spreads the threads out. For t = 1 and i = 2 this gives 1 + 17 = 18.
          uint64_t id = 1 + (static_cast<uint64_t>(t) * 7 + static_cast<uint64_t>(i) * 5) % kTables;
          auto l = svc_.tc->acquire(id, [&]() -> base::Result<std::unique_ptr<sst::Reader>> {
            opens.fetch_add(1);
            return Counting(id, &closes);
          });
          if (!l.has_value() || Read(**l, "b") != "b-v") ++failures;
          if (i % 17 == 0) svc_.tc->evict(id);
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Pinned readers may have held the cache above its bound during the run. With the leases gone,
  // one more pass can bring it down to 6.
  svc_.tc->evictToBound();
  TableCacheStats st = svc_.tc->stats();
  EXPECT_LE(st.OpenReaders, 6);
  EXPECT_EQ(st.Hits + st.Misses, static_cast<uint64_t>(kThreads * kRounds));
  svc_.tc->close();
  // No lease is left and the cache is empty, so each successful open must have been matched by one
  // close.
  EXPECT_EQ(closes.load(), opens.load());
}

// Leases are given back without a cache lock while other threads evict the
// same entries (explicitly and by the bound): a reader is never closed under
// a lease, and each closes exactly once.
TEST_F(TableCacheTest, LeasesGivenBackWhileOthersEvict) {
  constexpr int kReaders = 4;
  constexpr int kRounds = 300;
  constexpr uint64_t kTables = 3;
  svc_.tc->setMaxOpen(1);
  for (uint64_t id = 1; id <= kTables; ++id) Table(id);
  std::atomic<int>& closes = Closes(0);
  std::atomic<int> opens{0};
  std::atomic<int> failures{0};
  // Tells the evicting thread when to stop; a reader lowers it after its loop, which a failed
  // acquire does not leave early.
  std::atomic<int> running{kReaders};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kReaders; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // In round 0 the four threads take tables 1, 2, 3 and 1, so in each round two threads
          // share a table while the others use different ones.
          const uint64_t id = 1 + static_cast<uint64_t>(t + i) % kTables;
          auto l = svc_.tc->acquire(id, [&]() -> base::Result<std::unique_ptr<sst::Reader>> {
            opens.fetch_add(1);
            return Counting(id, &closes);
          });
          if (!l.has_value()) {
            ++failures;
            continue;
          }
          std::this_thread::yield();  // let the evictor act while the lease is held
          if (Read(**l, "b") != "b-v") ++failures;
        }
        running.fetch_sub(1);
      });
    }
    threads.emplace_back([&] {
      // Cycles through 1, 2, 3 and back to 1, evicting for as long as a reader thread is still
      // running.
      for (uint64_t id = 1; running.load() > 0; id = id % kTables + 1) {
        svc_.tc->evict(id);
        svc_.tc->evictToBound();
      }
    });
  }
  EXPECT_EQ(failures.load(), 0);
  svc_.tc->close();
  EXPECT_EQ(closes.load(), opens.load());
}

}  // namespace
}  // namespace orbelkv
