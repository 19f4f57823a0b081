/*
 * Exercises dropping, clearing, cloning and renaming column families against real directories,
 * checking the in-memory handles, the manifest and the files on disk side by side. Most tests fill
 * a family with overlapping flushed and unflushed data, run one operation, compare the visible
 * contents with a map kept by the test, and often reopen the database to see that the result was
 * persisted. Failures and races are made deterministic by blocking the manifest file, moving a
 * table aside, or running a rival operation from a hook. Further tests pin refusal messages,
 * follow the objects in a mirrored store, and check the refusals under the unified memtable and in
 * read-only mode.
 */
#include "orbelkv/engine/maintenance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/comparator.h"
#include "orbelkv/engine/orbelkv_testing.h"
#include "orbelkv/errors.h"
#include "orbelkv/ingest.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/objmirror.h"
#include "orbelkv/objstore/fs.h"
#include "orbelkv/engine/test_seams.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using testutil::contents;
using testutil::contentsMap;
using testutil::dataSet;
using testutil::merged;
using testutil::writeAll;

// Looks at the entry itself through lstat. An error of any kind reads as absent.
bool exists(const std::string& path) { return base::LstatPath(path).has_value(); }

// A directory that cannot be listed gives the same empty set as an empty directory; exists() tells
// the two apart.
std::set<std::string> names(const std::string& dir) {
  auto n = base::ListDir(dir);
  return n ? std::set<std::string>(n->begin(), n->end()) : std::set<std::string>{};
}

// A directory entry that makes the next manifest write fail.
void blockManifest(const std::string& dir) { ASSERT_OK(base::MakeDir(base::path::Join(dir, "MANIFEST.tmp"))); }
// Has to run before the next step that must save a manifest, because the blocking directory stays
// in place until it is removed.
void unblockManifest(const std::string& dir) { ASSERT_OK(base::RemoveAll(base::path::Join(dir, "MANIFEST.tmp"))); }

// Gives each test a fresh temporary directory with an open database in it. Handles taken before
// reopen() belong to the old database object, so tests look families up again by name afterwards.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // An ASSERT in here leaves only this function, not the calling test, which would go on with a
  // null db_.
  void open() {
    db_ = testutil::mustOpen(testutil::dbOptions(dir_.path()));
    ASSERT_TRUE(db_);
  }
  // Closes explicitly so that a close error fails the test, then destroys the object before a
  // second one opens the same directory.
  void reopen() {
    ASSERT_OK(db_->Close());
    db_.reset();
    open();
  }
  // The directory is the name behind a "cf_" prefix: family "d" lives in cf_d directly under the
  // database directory.
  std::string cfDir(std::string_view name) const { return base::path::Join(dir_.path(), base::Sprintf("cf_%s", name)); }

  // A family with a few level-0 tables and unflushed writes: a, then b on
  // top, flushed; c in the memtable.
  std::shared_ptr<ColumnFamily> filled(const std::string& name, contentsMap* all,
                                       ColumnFamilyOptions o = testutil::smallCF()) {
    // Uses EXPECT rather than ASSERT throughout, since ASSERT cannot be used in a function that
    // returns a value. A failed creation returns null, which callers check with ASSERT_TRUE.
    auto cf = db_->CreateColumnFamily(name, o);
    EXPECT_TRUE(cf.has_value());
    if (!cf) return nullptr;
    // The ranges overlap from 200 to 300 and from 450 to 500, so reading the sources in the wrong
    // order, or losing one of them, changes the contents and not just the key count.
    const contentsMap a = dataSet(0, 300, "a"), b = dataSet(200, 500, "b"), c = dataSet(450, 600, "c");
    EXPECT_OK(writeAll(*db_, cf->get(), a));
    EXPECT_OK(db_->FlushMemtable(cf->get()));
    EXPECT_OK(writeAll(*db_, cf->get(), b));
    EXPECT_OK(db_->FlushMemtable(cf->get()));
    EXPECT_OK(writeAll(*db_, cf->get(), c));
    *all = merged(merged(a, b), c);
    // The caller shares ownership of the family object, so it outlives a drop or clear for as long
    // as the handle is held.
    return *cf;
  }

  qvtest::TempDir dir_;
  std::unique_ptr<DB> db_;
};

// ---- Drop ----

TEST_F(MaintenanceTest, DropRemovesFamilyFilesAndManifestEntry) {
  contentsMap all;
  auto cf = filled("d", &all);
  ASSERT_TRUE(cf);
  contentsMap keep;
  // A second family shows that the drop touches nothing but its own files and manifest entry.
  auto other = filled("other", &keep);
  ASSERT_OK(db_->DropColumnFamily("d"));
  EXPECT_EQ(db_->GetColumnFamily("d"), nullptr);
  EXPECT_FALSE(exists(cfDir("d")));
  EXPECT_TRUE(base::Is(db_->DropColumnFamily("d"), ErrNotFound));
  // Reads the manifest from disk while the database is still open, so the drop must have saved it
  // already and not left that to Close.
  auto m = manifest::Load(manifest::Path(dir_.path()));
  ASSERT_OK(m);
  ASSERT_EQ(m->CFs.size(), 1u);
  EXPECT_EQ(m->CFs[0].Name, "other");
  reopen();
  EXPECT_EQ(db_->ListColumnFamilies(), std::vector<std::string>{"other"});
  EXPECT_EQ(contents(*db_, *db_->GetColumnFamily("other")), keep);
}

// A failed manifest write leaves the directory as it was: the manifest on
// disk still names the family, and after a reopen it is all there.
TEST_F(MaintenanceTest, DropWithFailingManifestKeepsTheFamily) {
  contentsMap all;
  auto cf = filled("d", &all);
  ASSERT_TRUE(cf);
  // Taken before the drop, so the comparison below catches a file removed, added or renamed by the
  // failed attempt.
  const std::set<std::string> before = names(cfDir("d"));
  blockManifest(dir_.path());
  base::Error err = db_->DropColumnFamily("d");
  EXPECT_TRUE(err) << "drop succeeded without a manifest";
  EXPECT_EQ(names(cfDir("d")), before);
  unblockManifest(dir_.path());
  // Lets go of the old object first, so that what is read after the reopen can come only from the
  // files.
  cf.reset();
  reopen();
  auto back = db_->GetColumnFamily("d");
  ASSERT_TRUE(back);
  EXPECT_EQ(contents(*db_, *back), all);
}

// A directory outliving its family (a drop killed after its manifest write)
// is emptied before a family of that name is made: its logs are not
// replayed into the new family, neither now nor at the next open.
TEST_F(MaintenanceTest, FamilyCreatedUnderADroppedNameIsEmpty) {
  contentsMap all;
  auto cf = filled("d", &all);
  ASSERT_TRUE(cf);
  // What the crash would leave: the family's files, not named by the
  // manifest.
  qvtest::TempDir saved;
  // The copies have to be taken before the drop, which deletes the directory they come from.
  for (const std::string& n : names(cfDir("d"))) {
    ASSERT_OK(copyFile(base::path::Join(cfDir("d"), n), base::path::Join(saved.path(), n)));
  }
  cf.reset();
  ASSERT_OK(db_->DropColumnFamily("d"));
  // The drop removed the directory, so it is made again by hand to hold the leftovers.
  ASSERT_OK(base::MakeDir(cfDir("d")));
  for (const std::string& n : names(saved.path())) {
    ASSERT_OK(copyFile(base::path::Join(saved.path(), n), base::path::Join(cfDir("d"), n)));
  }
  // Checks the setup: without leftovers in the directory, the emptiness checks below would prove
  // nothing.
  ASSERT_TRUE(names(cfDir("d")).contains("wal-0.log") || names(cfDir("d")).size() > 1);

  auto fresh = db_->CreateColumnFamily("d", testutil::smallCF());
  ASSERT_OK(fresh);
  EXPECT_TRUE(contents(*db_, **fresh).empty());
  // Exactly one file, the first log of the new family. Old tables and logs must be gone from the
  // disk, not just ignored, or a later open could pick them up.
  EXPECT_EQ(names(cfDir("d")), std::set<std::string>{"wal-0.log"});
  ASSERT_OK(db_->Put(fresh->get(), "new", "1"));
  // Resets the handle inside the result, not the result itself.
  fresh->reset();
  reopen();
  // The second half of the rule: log replay at the next open brings back only the one new write.
  EXPECT_EQ(contents(*db_, *db_->GetColumnFamily("d")), (contentsMap{{"new", "1"}}));
}

// ---- Clear ----

TEST_F(MaintenanceTest, ClearGivesAnEmptyFamilyWithTheSameOptions) {
  // The comparator and the filter rate are set by hand so that a clear which rebuilt the family
  // from other options would show up in the checks on kept.
  ColumnFamilyOptions o = testutil::smallCF();
  o.Comparator = BuiltinComparator("reverse");
  o.BloomFPR = 0.02;
  contentsMap all;
  auto cf = filled("c", &all, o);
  ASSERT_TRUE(cf);
  ASSERT_EQ(contents(*db_, *cf), all);

  auto fresh = db_->ClearColumnFamily(cf.get());
  ASSERT_OK(fresh);
  // Clear does not empty the object in place. It returns a new one and registers that under the
  // old name.
  ASSERT_NE(fresh->get(), cf.get());
  EXPECT_EQ(db_->GetColumnFamily("c"), *fresh);
  EXPECT_TRUE(contents(*db_, **fresh).empty());
  const CFStats s = (*fresh)->Stats();
  EXPECT_EQ(s.NumLevels, 1);
  EXPECT_EQ(s.TotalSSTables, 0);
  // The new family starts over at log generation 0, and its only pending log is the one it writes
  // to. A leftover path from the old object here would point to a deleted file.
  const seams::logState logs = seams::logs(**fresh);
  EXPECT_TRUE(logs.open);
  EXPECT_EQ(logs.gen, 0u);
  EXPECT_EQ(logs.pending, std::vector<std::string>{base::path::Join(cfDir("c"), "wal-0.log")});
  EXPECT_EQ(names(cfDir("c")), std::set<std::string>{"wal-0.log"});
  const ColumnFamilyOptions kept = seams::options(**fresh);
  EXPECT_EQ(kept.Comparator->Name(), "reverse");
  EXPECT_EQ(kept.BloomFPR, 0.02);

  // The old object is retired; a second clear through it finds nothing.
  EXPECT_TRUE(base::Is(db_->ClearColumnFamily(cf.get()).error(), ErrNotFound));

  // These writes are not flushed by the test, so after the reopen they must come back from the new
  // log, under the comparator kept in the store.
  ASSERT_OK(db_->Put(fresh->get(), "z", "1"));
  ASSERT_OK(db_->Put(fresh->get(), "y", "2"));
  cf.reset();
  fresh->reset();
  reopen();
  auto back = db_->GetColumnFamily("c");
  ASSERT_TRUE(back);
  EXPECT_EQ(contents(*db_, *back), (contentsMap{{"y", "2"}, {"z", "1"}}));
  EXPECT_EQ(seams::options(*back).Comparator->Name(), "reverse");
}

// Drop and clear of one family: whichever takes the database lock second
// finds the name gone or held by another object, returns ErrNotFound and
// removes nothing.
TEST_F(MaintenanceTest, DropRacingClearReturnsNotFound) {
  // One row for each order in which the two operations can overtake each other.
  struct Case {
    const char* name;
    bool dropFirst;  // the drop's look-up, then a whole clear, then the drop goes on
  };
  const Case kCases[] = {{"clear replaces the family under a drop", true},
                         {"drop removes the family under a clear", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cf = db_->CreateColumnFamily("r", testutil::smallCF());
    ASSERT_OK(cf);
    // Flushed data gives the family table files, so the winner has something to remove besides the
    // log.
    ASSERT_OK(writeAll(*db_, cf->get(), dataSet(0, 50, "x")));
    ASSERT_OK(db_->FlushMemtable(cf->get()));
    base::Error inner;
    std::shared_ptr<ColumnFamily> cleared;
    bool fired = false;
    // The hook runs after the outer operation has looked the family up and before it takes the
    // database lock. Running the rival operation to its end right there gives the race on one
    // thread, with the same interleaving each time.
    seams::hooks(**cf).beforeRetireLock = [&] {
      // The first call finds fired false, sets it and goes on. The rival operation then reaches
      // the same hook, finds it true and returns. Without this the two would call each other
      // without end.
      if (std::exchange(fired, true)) return;  // the inner operation passes here too
      if (c.dropFirst) {
        auto r = db_->ClearColumnFamily(cf->get());
        inner = r ? base::Error() : r.error();
        // Kept outside the hook so that the new family can be inspected once the outer drop has
        // returned.
        if (r) cleared = *r;
      } else {
        inner = db_->DropColumnFamily("r");
      }
    };
    if (c.dropFirst) {
      // The outer drop still holds the object it looked up, but "r" now belongs to the cleared
      // one. It must compare the objects and not just the name, or it would delete a family it
      // never looked up.
      EXPECT_TRUE(base::Is(db_->DropColumnFamily("r"), ErrNotFound));
      ASSERT_OK(inner);
      ASSERT_TRUE(cleared);
      EXPECT_EQ(db_->GetColumnFamily("r"), cleared);
      EXPECT_EQ(names(cfDir("r")), std::set<std::string>{"wal-0.log"});
      ASSERT_OK(db_->Put(cleared.get(), "k", "v"));
      EXPECT_EQ(contents(*db_, *cleared), (contentsMap{{"k", "v"}}));
      cleared.reset();
      // Frees the name, because the next row creates "r" again. The other branch ends with the
      // name already free.
      ASSERT_OK(db_->DropColumnFamily("r"));
    } else {
      // Here the rival drop has removed "r" altogether, so the outer clear must not recreate the
      // family or its directory.
      auto r = db_->ClearColumnFamily(cf->get());
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(base::Is(r.error(), ErrNotFound));
      ASSERT_OK(inner);
      EXPECT_EQ(db_->GetColumnFamily("r"), nullptr);
      EXPECT_FALSE(exists(cfDir("r")));
    }
  }
}

// ---- Clone ----

TEST_F(MaintenanceTest, CloneIsIndependentOfItsSource) {
  ColumnFamilyOptions o = testutil::smallCF();
  o.KlogValueThreshold = 64;  // the "big" values go to blob files
  contentsMap all;
  auto src = filled("s", &all, o);
  ASSERT_TRUE(src);
  contentsMap big;
  // Each value is 200 bytes long, well over the threshold of 64. The letter varies with the key:
  // big000 is all A, big025 all Z, and big026 all A again.
  for (int i = 0; i < 40; ++i) big[base::Sprintf("big%03d", i)] = std::string(200, static_cast<char>('A' + i % 26));
  ASSERT_OK(writeAll(*db_, src.get(), big));
  all = merged(all, big);
  ASSERT_OK(db_->Compact(src.get()));  // tables beyond level 0
  // Written after the compaction and not flushed by the test, so the clone also has to carry over
  // the most recent writes.
  ASSERT_OK(writeAll(*db_, src.get(), dataSet(1000, 1010, "late")));
  all = merged(all, dataSet(1000, 1010, "late"));

  auto cl = db_->CloneColumnFamily("s", "k");
  ASSERT_OK(cl);
  EXPECT_EQ(contents(*db_, **cl), all);
  // The clone takes over the level layout as it is; its tables are not all put into level 0.
  EXPECT_EQ((*cl)->Stats().NumLevels, src->Stats().NumLevels);
  // Blob ids are shared: the same id names a blob file in each directory.
  const auto srcBlobs = seams::blobs(*src).snapshotSizes();
  ASSERT_FALSE(srcBlobs.empty());
  // Checks both the bookkeeping and the disk: the id must be known to the clone and its file must
  // exist in the clone's own directory.
  for (const auto& [id, size] : srcBlobs) {
    EXPECT_TRUE(seams::blobs(**cl).known(id)) << id;
    EXPECT_TRUE(exists(sst::BlobPath(cfDir("k"), id))) << id;
  }
  // The log is not shared. The clone starts its own sequence at 0, whatever generation the source
  // has reached.
  EXPECT_EQ(seams::logs(**cl).gen, 0u);

  // The source moves on: new writes, a full compaction that deletes its old
  // tables and blob files. The clone keeps every file it was given.
  ASSERT_OK(writeAll(*db_, src.get(), dataSet(0, 600, "after")));
  ASSERT_OK(db_->FlushMemtable(src.get()));
  // Keys 0 to 600 were just overwritten, so this compaction makes the source's older tables and
  // values obsolete. A clone relying on files in the source's directory would lose data here.
  ASSERT_OK(db_->Compact(src.get()));
  EXPECT_EQ(contents(*db_, **cl), all);
  // Independence the other way round: a write to the clone must not appear in the source.
  ASSERT_OK(db_->Put(cl->get(), "only-in-clone", "1"));
  EXPECT_FALSE(db_->Get(src.get(), "only-in-clone").has_value());

  src.reset();
  cl->reset();
  reopen();
  contentsMap want = merged(all, contentsMap{{"only-in-clone", "1"}});
  EXPECT_EQ(contents(*db_, *db_->GetColumnFamily("k")), want);
}

// Each refusal has to come before anything is created on disk.
TEST_F(MaintenanceTest, CloneRefusals) {
  contentsMap all;
  auto src = filled("s", &all);
  ASSERT_TRUE(src);
  auto other = db_->CreateColumnFamily("o", testutil::smallCF());
  ASSERT_OK(other);
  // Taken once both "s" and "o" exist, so that a later difference can only come from a refused
  // clone.
  const std::set<std::string> top = names(dir_.path());
  struct Case {
    const char* name;
    const char* src;
    std::string dst;
    base::Error want;
  };
  const Case kCases[] = {
      {"existing destination", "s", "o", ErrAlreadyExists},
      {"missing source", "nope", "n", ErrNotFound},
      {"destination name too long", "s", std::string(129, 'n'), ErrInvalidArguments},
      {"destination outside the store", "s", "../n", ErrInvalidArguments},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = db_->CloneColumnFamily(c.src, c.dst);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().Message();
    EXPECT_EQ(names(dir_.path()), top);  // no directory made
  }
}

// A clone that fails part-way leaves no directory and no handle behind, and
// a retry starts clean.
TEST_F(MaintenanceTest, FailedCloneCleansUp) {
  contentsMap all;
  auto src = filled("s", &all);
  ASSERT_TRUE(src);
  const std::vector<tableRef> l0 = seams::level(*src, 0);
  // At least two tables, so that a failing clone has more to deal with than the missing file.
  ASSERT_GE(l0.size(), 2u);
  const std::string table = l0.back()->KlogPath();
  const std::string aside = table + ".aside";
  // Moves the file while the source has the table in use. The clone goes to the path and finds
  // nothing there, which gives a failure in the middle of the work without a hook.
  ASSERT_OK(base::RenameFile(table, aside));
  auto r = db_->CloneColumnFamily("s", "k");
  ASSERT_FALSE(r.has_value());
  // The file system's own error must still be recognisable through whatever the clone wraps around
  // it.
  EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist)) << r.error().Message();
  EXPECT_FALSE(exists(cfDir("k")));
  EXPECT_EQ(db_->GetColumnFamily("k"), nullptr);
  // Put back before the retry, which then has to succeed under the same name. That works only if
  // the failed attempt left neither a directory nor a registered family.
  ASSERT_OK(base::RenameFile(aside, table));
  auto again = db_->CloneColumnFamily("s", "k");
  ASSERT_OK(again);
  EXPECT_EQ(contents(*db_, **again), all);
}

// ---- Rename ----

TEST_F(MaintenanceTest, RenameMovesTheFamilyAndItsDirectory) {
  contentsMap all;
  auto cf = filled("old", &all);
  ASSERT_TRUE(cf);
  // The rename flushes first (a new log generation), then keeps the
  // generation it has.
  ASSERT_OK(db_->FlushMemtable(cf.get()));
  // Leaves something for the rename's own flush to write out.
  ASSERT_OK(db_->Put(cf.get(), "unflushed", "u"));
  all["unflushed"] = "u";
  // One more than the present generation: if it is 3 now, the flush inside the rename makes it 4,
  // and it must still be 4 once the directory has moved.
  const uint64_t gen = seams::logs(*cf).gen + 1;
  ASSERT_OK(db_->RenameColumnFamily("old", "new"));
  // Unlike clear, rename changes the object in place, so a handle taken earlier stays valid and
  // reports the new name.
  EXPECT_EQ(cf->Name(), "new");
  EXPECT_EQ(db_->GetColumnFamily("new"), cf);
  EXPECT_EQ(db_->GetColumnFamily("old"), nullptr);
  EXPECT_FALSE(exists(cfDir("old")));
  EXPECT_TRUE(exists(cfDir("new")));
  const seams::logState logs = seams::logs(*cf);
  EXPECT_TRUE(logs.open);
  EXPECT_EQ(logs.gen, gen);
  // The log paths kept in memory must follow the directory. A path still under cf_old would name a
  // file that is no longer there.
  for (const std::string& p : logs.pending) EXPECT_EQ(base::path::Dir(p), cfDir("new"));
  EXPECT_EQ(contents(*db_, *cf), all);
  // Writes, a flush and a compaction after the rename land in the new
  // directory.
  ASSERT_OK(db_->Put(cf.get(), "after", "1"));
  all["after"] = "1";
  // Reads tables through their paths and writes new ones, so a table still carrying the old
  // directory would fail here.
  ASSERT_OK(db_->Compact(cf.get()));
  ASSERT_OK(db_->Put(cf.get(), "after2", "2"));
  all["after2"] = "2";
  EXPECT_EQ(contents(*db_, *cf), all);
  cf.reset();
  reopen();
  EXPECT_EQ(db_->ListColumnFamilies(), std::vector<std::string>{"new"});
  EXPECT_EQ(contents(*db_, *db_->GetColumnFamily("new")), all);
  // The old name is free again, and empty.
  auto again = db_->CreateColumnFamily("old", testutil::smallCF());
  ASSERT_OK(again);
  EXPECT_TRUE(contents(*db_, **again).empty());
}

// The rows share one database and their order matters: the last one really renames "a", so those
// that need "a" to exist come before it.
TEST_F(MaintenanceTest, RenameNames) {
  ASSERT_OK(db_->CreateColumnFamily("a", testutil::smallCF()));
  ASSERT_OK(db_->CreateColumnFamily("b", testutil::smallCF()));
  struct Case {
    const char* name;
    std::string from, to;
    base::Error want;  // empty: success
  };
  const Case kCases[] = {
      // Renaming to the same name succeeds without looking the family up.
      {"same name, no such family", "ghost", "ghost", {}},
      {"too long", "a", std::string(129, 'x'), ErrInvalidArguments},
      {"empty", "a", "", ErrInvalidArguments},
      {"path component", "a", "x/y", ErrInvalidArguments},
      {"taken", "a", "b", ErrAlreadyExists},
      {"missing", "ghost", "g2", ErrNotFound},
      {"longest name", "a", std::string(128, 'x'), {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Error err = db_->RenameColumnFamily(c.from, c.to);
    // An empty Error converts to false, so a row without an expected error is one that must
    // succeed.
    if (!c.want) {
      EXPECT_OK(err);
    } else {
      EXPECT_TRUE(base::Is(err, c.want)) << (err ? err.Message() : "success");
    }
  }
  // Only the last row changed anything: "a" now goes by 128 x's. With the 129-character row
  // refused, this pins the limit at exactly 128.
  EXPECT_EQ(db_->ListColumnFamilies(), (std::vector<std::string>{"b", std::string(128, 'x')}));
}

// An ingestion writes its tables into the directory it started in: the
// family is not renamed under it.
TEST_F(MaintenanceTest, RenameWaitsForNoIngestion) {
  auto cf = db_->CreateColumnFamily("i", testutil::smallCF());
  ASSERT_OK(cf);
  auto ing = db_->StartIngestion(cf->get());
  ASSERT_OK(ing);
  // The ingestion is left open with a table under way while the rename is tried.
  ASSERT_OK((*ing)->Write("a", "1"));
  // Returns ErrBusy at once and does not wait. Waiting would hang here, as the same thread has to
  // finish the ingestion.
  base::Error err = db_->RenameColumnFamily("i", "j");
  EXPECT_TRUE(base::Is(err, ErrBusy)) << (err ? err.Message() : "renamed");
  ASSERT_OK((*ing)->Finish());
  ASSERT_OK(db_->RenameColumnFamily("i", "j"));
  // Read through the handle from before the rename, which now stands for family "j".
  EXPECT_EQ(*db_->Get(cf->get(), "a"), "1");
}

// Commits running while the family is renamed back and forth are all kept:
// the log is swapped while no writer holds it.
TEST_F(MaintenanceTest, RenameUnderConcurrentCommits) {
  constexpr int kPerWriter = 2000;
  auto cf = db_->CreateColumnFamily("a", testutil::smallCF(32 << 10));
  ASSERT_OK(cf);
  // Counts the writers still at work; the rename loop below runs until it reaches zero.
  std::atomic<int> running{2};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // The writer number is captured by value because the loop changes w while the threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        if (base::Error err = db_->Put(cf->get(), base::Sprintf("w%d-%06d", w, i), testutil::valueOf(i, 100))) {
          ADD_FAILURE() << err.Message();
          break;
        }
      }
      // Reached after a failed Put as well, since the loop above breaks and does not return.
      // Otherwise the rename loop would never end.
      running.fetch_sub(1);
    });
  }
  int renames = 0;
  // The first pass renames a to b, the next b to a, and so on. The direction flips only after a
  // success, so the source name is the current one each time.
  for (bool toB = true; running.load() > 0; toB = !toB, ++renames) {
    base::Error err = db_->RenameColumnFamily(toB ? "a" : "b", toB ? "b" : "a");
    if (err) {
      ADD_FAILURE() << err.Message();
      break;
    }
  }
  // Also reached after a failed rename, because that breaks out of the loop. Destroying a thread
  // that was not joined would terminate the process.
  for (std::thread& t : writers) t.join();
  // If the writers were done before the first rename, nothing ran concurrently and the test would
  // prove nothing.
  EXPECT_GT(renames, 0);
  // The final name depends on timing: "b" after an odd number of renames, "a" after an even one.
  const std::string name = cf->get()->Name();
  cf->reset();
  reopen();
  EXPECT_EQ(db_->ListColumnFamilies(), std::vector<std::string>{name});
  auto back = db_->GetColumnFamily(name);
  ASSERT_TRUE(back);
  // Each writer has its own key prefix, w0 or w1, so no key overwrites another and 2 times 2000
  // gives 4000 entries. A smaller count means a commit was lost in a log swap.
  EXPECT_EQ(contents(*db_, *back).size(), static_cast<size_t>(2 * kPerWriter));
}

// ---- Messages ----

// The exact messages of the maintenance refusals.
TEST_F(MaintenanceTest, PinnedMessages) {
  // A family with one table moved onto a local storage tier by hand.
  contentsMap all;
  {
    // The inner scope releases the family handle before the database is closed.
    auto t = filled("t", &all);
    ASSERT_TRUE(t);
    // Puts the rest of the data into tables too, before the files are moved by hand.
    ASSERT_OK(db_->FlushMemtable(t.get()));
  }
  ASSERT_OK(db_->Close());
  db_.reset();
  qvtest::TempDir tierDir, out;
  {
    auto m = manifest::Load(manifest::Path(dir_.path()));
    ASSERT_OK(m);
    // A reference into the loaded manifest, so that setting the tier changes what is saved below.
    manifest::SSTMeta& t = m->CFs[0].SSTables[0];
    t.Tier = "cold";
    m->ForceV3 = true;
    ASSERT_OK(base::MkdirAll(base::path::Join(tierDir.path(), "cf_t")));
    const std::string name = base::Sprintf("%d.klog", t.ID);
    // The file must lie under the same cf_t subdirectory in the tier as it did in the store. Table
    // file and manifest entry are both changed while the database is closed, so the next open sees
    // them agree.
    ASSERT_OK(base::RenameFile(base::path::Join(cfDir("t"), name), base::path::Join(tierDir.path(), "cf_t", name)));
    ASSERT_OK(manifest::Save(*m, manifest::Path(dir_.path())));
  }
  Options o = testutil::dbOptions(dir_.path());
  // The name has to equal the tier written into the manifest, which is how the table is found at
  // open.
  o.Tiers.push_back(TierDef{"cold", tierDir.path(), nullptr, false});
  db_ = testutil::mustOpen(o);
  ASSERT_TRUE(db_);
  auto t = db_->GetColumnFamily("t");
  ASSERT_TRUE(t);
  const std::string tiered =
      "orbelkv: invalid arguments: column family \"t\" has tables on storage tier \"cold\"; move them back to the "
      "default tier before checkpoint/backup/clone";
  // Each of the three option sets changes a single field, so that each update runs into the one
  // refusal whose message is expected.
  ColumnFamilyOptions otherCmp;
  otherCmp.Comparator = BuiltinComparator("reverse");
  ColumnFamilyOptions otherLevels;
  otherLevels.SkipListMaxLevel = 7;
  ColumnFamilyOptions otherThreshold;
  otherThreshold.KlogValueThreshold = 99;
  struct Case {
    const char* name;
    std::function<base::Error()> op;
    std::string want;
  };
  // Turns a result into a plain error so that it fits the table; success becomes an empty error,
  // which the loop rejects.
  auto clone = [&] {
    auto r = db_->CloneColumnFamily("t", "t2");
    return r ? base::Error() : r.error();
  };
  auto clearNil = [&] {
    auto r = db_->ClearColumnFamily(nullptr);
    return r ? base::Error() : r.error();
  };
  const Case kCases[] = {
      {"clone of a tiered family", clone, tiered},
      {"checkpoint of a tiered family", [&] { return db_->Checkpoint(base::path::Join(out.path(), "c")); }, tiered},
      {"backup of a tiered family", [&] { return db_->Backup(base::path::Join(out.path(), "b")); }, tiered},
      {"clear of no family", clearNil, "orbelkv: invalid arguments: nil column family"},
      {"rename to a long name", [&] { return db_->RenameColumnFamily("t", std::string(129, 'x')); },
       "orbelkv: invalid arguments: invalid column family name"},
      {"new comparator", [&] { return t->UpdateConfig(otherCmp, false); },
       "orbelkv: invalid arguments: comparator cannot be changed at runtime"},
      {"new skip-list height", [&] { return t->UpdateConfig(otherLevels, false); },
       "orbelkv: invalid arguments: skip-list parameters cannot be changed at runtime"},
      {"new klog value threshold", [&] { return t->UpdateConfig(otherThreshold, false); },
       "orbelkv: invalid arguments: klog value threshold cannot be changed at runtime"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.op();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, ErrInvalidArguments));
    // Compares the whole text, so a change of wording in the engine has to be made here as well.
    EXPECT_EQ(err.Message(), c.want);
  }
  // Refused before anything was made.
  EXPECT_FALSE(exists(cfDir("t2")));
  // Checks the family's subdirectory and not the destination itself.
  EXPECT_FALSE(exists(base::path::Join(out.path(), "c", "cf_t")));
  EXPECT_FALSE(exists(base::path::Join(out.path(), "b", "cf_t")));
}

// ---- The object-store mirror ----

// Drop and clear delete the family's objects, rename moves them under the
// new name, a clone mirrors nothing of itself.
TEST(MaintenanceMirrorTest, ObjectsFollowTheFamilies) {
  qvtest::TempDir dbDir, objDir;
  auto fs = objstore::FS::NewFS(objDir.path());
  ASSERT_OK(fs);
  // The test keeps a share of the store, so it can list and download objects while the database
  // uses it.
  std::shared_ptr<ObjectStore> store(std::move(*fs));
  Options o = testutil::dbOptions(dbDir.path());
  o.ObjectStore = store;
  auto db = testutil::mustOpen(o);
  ASSERT_TRUE(db);
  for (const char* name : {"d", "r", "c"}) {
    auto cf = db->CreateColumnFamily(name, testutil::smallCF());
    ASSERT_OK(cf);
    ASSERT_OK(writeAll(*db, cf->get(), dataSet(0, 50, name)));
    ASSERT_OK(db->FlushMemtable(cf->get()));
  }
  // A failed listing yields an empty list, which would pass the emptiness checks below; the
  // EXPECT_OK makes the test fail all the same. The slash that ends each prefix keeps longer
  // family names from matching.
  auto keys = [&](std::string_view prefix) {
    auto l = store->List(base::Background(), prefix);
    EXPECT_OK(l);
    return l ? *l : std::vector<std::string>{};
  };
  // Objects must be there to begin with, or finding none later would mean nothing.
  for (const char* p : {"cf_d/", "cf_r/", "cf_c/"}) ASSERT_FALSE(keys(p).empty()) << p;

  ASSERT_OK(db->DropColumnFamily("d"));
  EXPECT_TRUE(keys("cf_d/").empty());

  // Counted before the rename, so that an object lost or left out on the way to the new prefix
  // shows up.
  const size_t objects = keys("cf_r/").size();
  ASSERT_OK(db->RenameColumnFamily("r", "n"));
  EXPECT_TRUE(keys("cf_r/").empty());
  EXPECT_EQ(keys("cf_n/").size(), objects);

  ASSERT_OK(db->CloneColumnFamily("n", "k"));
  EXPECT_TRUE(keys("cf_k/").empty());

  // The temporary shared pointer lives until the end of the whole call, which keeps the raw
  // pointer valid.
  ASSERT_OK(db->ClearColumnFamily(db->GetColumnFamily("c").get()));
  EXPECT_TRUE(keys("cf_c/").empty());

  auto mirrored = base::MakeTempDir("orbelkv-mirrored-");
  ASSERT_OK(mirrored);
  // Fetches the manifest from the object store into a directory of its own, so the check below
  // sees the mirrored copy and not the local one.
  ASSERT_OK(downloadObject(base::Background(), *store, "MANIFEST", manifest::Path(*mirrored)));
  auto m = manifest::Load(manifest::Path(*mirrored));
  ASSERT_OK(m);
  std::vector<std::string> cfs;
  for (const manifest::CFManifest& cf : m->CFs) cfs.push_back(cf.Name);
  // "d" is dropped, "r" has become "n", and the cleared "c" stays. The clone "k" is listed
  // although it has no objects under its prefix.
  EXPECT_EQ(cfs, (std::vector<std::string>{"c", "k", "n"}));
  (void)base::RemoveAll(*mirrored);
  ASSERT_OK(db->Close());
}

// Under the unified layout a family's unflushed writes live in the shared
// memtable and log under an id derived from its name: clear and rename are
// refused (renaming to the same name still succeeds at once).
TEST(MaintenanceUnifiedTest, ClearAndRenameRefused) {
  qvtest::TempDir dir;
  Options o = testutil::dbOptions(dir.path());
  o.UnifiedMemtable = true;
  auto opened = Open(o);
  // Until the unified layout exists (open refuses it as not supported yet);
  // any other failure fails the test.
  if (!opened && opened.error().Message().find("not supported yet") != std::string::npos) {
    GTEST_SKIP() << opened.error().Message();
  }
  ASSERT_OK(opened);
  std::unique_ptr<DB> db = std::move(*opened);
  auto cf = db->CreateColumnFamily("u", testutil::smallCF());
  ASSERT_OK(cf);
  ASSERT_OK(db->Put(cf->get(), "k", "v"));
  // Succeeds because equal names are accepted before the layout is looked at.
  EXPECT_OK(db->RenameColumnFamily("u", "u"));
  auto cleared = db->ClearColumnFamily(cf->get());
  ASSERT_FALSE(cleared.has_value());
  EXPECT_TRUE(base::Is(cleared.error(), ErrInvalidArguments));
  EXPECT_EQ(cleared.error().Message(),
            "orbelkv: invalid arguments: ClearColumnFamily is not supported under Options.UnifiedMemtable: column "
            "family \"u\" keeps its unflushed writes in the shared memtable under an id derived from its name, and "
            "there is no way to erase just those, so the family returned would not be empty; drop and recreate it "
            "instead");
  base::Error renamed = db->RenameColumnFamily("u", "w");
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(base::Is(renamed, ErrInvalidArguments));
  EXPECT_EQ(renamed.Message(),
            "orbelkv: invalid arguments: RenameColumnFamily is not supported under Options.UnifiedMemtable: a "
            "family's id is the hash of its name and prefixes every one of its keys in the shared memtable and WAL, "
            "so renaming \"u\" would have to rewrite all of them; that rewrite is not implemented");
  // Neither refusal may have disturbed the unflushed write or the handle.
  EXPECT_EQ(*db->Get(cf->get(), "k"), "v");
  ASSERT_OK(db->Close());
}

// ---- Read-only refusals ----

TEST_F(MaintenanceTest, ReadOnlyStoreRefusesChanges) {
  contentsMap all;
  // The returned handle is a temporary that is gone by the end of this statement, so nothing holds
  // the family when the database closes.
  ASSERT_TRUE(filled("f", &all));
  ASSERT_OK(db_->Close());
  // The assignment destroys the old object only after the new one has opened, so the Close above
  // has to come first.
  db_ = testutil::mustOpen(testutil::dbOptions(dir_.path(), true));
  ASSERT_TRUE(db_);
  auto cf = db_->GetColumnFamily("f");
  ASSERT_TRUE(cf);
  // The names are chosen so that no other refusal fits: "f" exists and "g" is free, which leaves
  // read-only mode as the reason.
  const std::vector<std::pair<const char*, std::function<base::Error()>>> ops = {
      {"drop", [&] { return db_->DropColumnFamily("f"); }},
      {"clear", [&] { auto r = db_->ClearColumnFamily(cf.get()); return r ? base::Error() : r.error(); }},
      {"clone", [&] { auto r = db_->CloneColumnFamily("f", "g"); return r ? base::Error() : r.error(); }},
      {"rename", [&] { return db_->RenameColumnFamily("f", "g"); }},
      {"sync", [&] { return db_->SyncWAL(cf.get()); }},
      {"sync all", [&] { return db_->SyncAllWALs(); }},
      {"purge family", [&] { return db_->PurgeColumnFamily(cf.get()); }},
      {"purge", [&] { return db_->Purge(); }},
      {"update config", [&] { return cf->UpdateConfig(ColumnFamilyOptions{}, true); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(base::Is(op(), ErrReadOnly));
  }
  // Not a change to the store, so it is allowed in read-only mode as well.
  EXPECT_OK(db_->CancelBackgroundWork());
}

}  // namespace
}  // namespace orbelkv
