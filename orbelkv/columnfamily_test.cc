/*
 * Runs column families through creation, reload, reading and table removal against real stores in
 * temporary directories. Most tests start from a store the fixture has opened and go through a
 * close and a new open to see what was persisted. Where a state is hard to reach by normal use,
 * the test takes the store down first, then edits the manifest or writes log files by hand and
 * opens it again. Levels, logs and sequence numbers are inspected through the test seams.
 */
#include "orbelkv/engine/columnfamily_engine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/file.h"
#include "base/path.h"
#include "orbelkv/internal/config.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/internal/deletions.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/lock.h"
#include "orbelkv/engine/test_seams.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using namespace testutil;

// A failed stat of whatever kind counts as absent.
bool exists(const std::string& p) { return base::StatPath(p).has_value(); }

class ColumnFamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = mustOpen(dbOptions(dir_.path()));
    ASSERT_TRUE(db_);
  }
  // Closes explicitly so that a close error fails the test, then drops the old handle before the
  // same directory is opened again. A test that has already reset db_ may call it too.
  void reopen(bool readOnly = false) {
    if (db_) {
      ASSERT_OK(db_->Close());
    }
    db_.reset();
    db_ = mustOpen(dbOptions(dir_.path(), readOnly));
    ASSERT_TRUE(db_);
  }

  // The store lives one level down, so that the checks for a name escaping it look in a folder that is
  // this test's own rather than in the shared temporary folder.
  struct StoreDir {
    qvtest::TempDir root;
    std::string path() const { return base::path::Join(root.path(), "store"); }
  } dir_;
  // Declared after dir_, so it is destroyed first, while the directory object is still alive.
  std::unique_ptr<DB> db_;
};

TEST_F(ColumnFamilyTest, NamesAreCheckedOnCreate) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The length limit is tested on both sides: 128 bytes pass, 129 do not. The name with a zero
  // byte needs its explicit length, since a plain literal would end at the zero and become the
  // valid name "a". "..x" shows that only the exact dot names are refused, not a leading pair of
  // dots.
  const Case cases[] = {
      {std::string(128, 'n'), true},
      {"plain-name_1", true},
      {"", false},
      {std::string(129, 'n'), false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {".", false},
      {"..", false},
      {"..x", true},
  };
  for (const Case& c : cases) {
    auto cf = db_->CreateColumnFamily(c.name, smallCF());
    EXPECT_EQ(cf.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(base::Is(cf.error(), ErrInvalidArguments)) << cf.error().Message();
    }
    if (c.ok) continue;
    // The valid name comes first, so a batch that registered families one by one would leave
    // "fine" behind when it reached the bad one.
    auto batch = db_->CreateColumnFamilies({{"fine", smallCF()}, {c.name, smallCF()}});
    ASSERT_FALSE(batch) << c.name;
    EXPECT_TRUE(base::Is(batch.error(), ErrInvalidArguments)) << c.name;
    EXPECT_FALSE(db_->GetColumnFamily("fine"));
  }
  EXPECT_FALSE(exists(base::path::Join(base::path::Dir(dir_.path()), "b")));
}

TEST_F(ColumnFamilyTest, CreateRefusals) {
  ASSERT_TRUE(db_->CreateColumnFamily("a", smallCF()));
  auto dup = db_->CreateColumnFamily("a", smallCF());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), ErrAlreadyExists);

  auto batchDup = db_->CreateColumnFamilies({{"x", smallCF()}, {"x", smallCF()}});
  ASSERT_FALSE(batchDup);
  EXPECT_TRUE(base::Is(batchDup.error(), ErrAlreadyExists));
  EXPECT_FALSE(db_->GetColumnFamily("x"));
  EXPECT_FALSE(exists(base::path::Join(dir_.path(), "cf_x")));

  // "y" is free and stands before the taken "a"; the error has to name the family at fault, and
  // "y" must not stay registered.
  auto registered = db_->CreateColumnFamilies({{"y", smallCF()}, {"a", smallCF()}});
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().Message(), "orbelkv: already exists: column family \"a\"");
  EXPECT_FALSE(db_->GetColumnFamily("y"));

  // An empty batch is a success with no families, not an invalid argument.
  auto empty = db_->CreateColumnFamilies({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  reopen(/*readOnly=*/true);
  EXPECT_EQ(db_->CreateColumnFamily("b", smallCF()).error(), ErrReadOnly);
  EXPECT_EQ(db_->CreateColumnFamilies({{"b", smallCF()}}).error(), ErrReadOnly);
}

TEST(ColumnFamilyBatchTest, FailedBatchLeavesNoTrace) {
  // A store so deep in the tree that the directory of a family with a
  // 128-byte name is a path longer than the system takes: the third
  // family's directory cannot be made. (A leftover directory would not do:
  // creation empties a directory no family owns.)
  qvtest::TempDir top;
  // Each step adds a separator and at most 200 bytes, below the usual limit for one path
  // component, and the path ends at 4000 or 4001 bytes. From 4001, "/cf_a" gives 4006, which fits
  // under Linux's 4096, while "/cf_" and 128 bytes of name give 4133, which does not.
  std::string dir = top.path();
  while (dir.size() < 4000) dir = base::path::Join(dir, std::string(std::min<size_t>(200, 4000 - dir.size()), 'd'));
  ASSERT_OK(base::MkdirAll(dir));
  auto db = mustOpen(dbOptions(dir));
  ASSERT_TRUE(db);
  // 128 bytes is still a valid name, so the batch passes the name check and fails only at the
  // directory.
  const std::string c(128, 'c');
  auto r = db->CreateColumnFamilies({{"a", smallCF()}, {"b", smallCF()}, {c, smallCF()}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(db->ListColumnFamilies().empty());
  for (const std::string& n : {std::string("cf_a"), std::string("cf_b")}) {
    EXPECT_FALSE(exists(base::path::Join(dir, n))) << n;
  }
  // Nothing was persisted either.
  ASSERT_OK(db->Close());
  // The new store is opened before the assignment destroys the old handle, so Close alone must
  // have freed the directory.
  db = mustOpen(dbOptions(dir));
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->ListColumnFamilies().empty());
  ASSERT_OK(db->Close());
}

TEST_F(ColumnFamilyTest, CreatedFamiliesPersistWithTheirOptions) {
  ColumnFamilyOptions o = smallCF(123456);
  o.Comparator = BuiltinComparator("reverse");
  auto cfs = db_->CreateColumnFamilies({{"r", o}, {"m", smallCF()}});
  ASSERT_TRUE(cfs);
  ASSERT_EQ(cfs->size(), 2u);
  // Results come in the order requested, r before m, unlike the manifest, which sorts by name.
  EXPECT_EQ((*cfs)[0]->Name(), "r");
  EXPECT_TRUE(exists(base::path::Join(dir_.path(), "cf_r", "wal-0.log")));
  // Creation persisted the manifest at once.
  auto m = manifest::Load(manifest::Path(dir_.path()));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->CFs.size(), 2u);
  EXPECT_EQ(m->CFs[0].Name, "m");  // ascending names
  EXPECT_EQ(m->CFs[1].Name, "r");

  ASSERT_OK(put(*db_, (*cfs)[0].get(), "a", "1"));
  ASSERT_OK(put(*db_, (*cfs)[0].get(), "b", "2"));
  reopen();
  auto r = db_->GetColumnFamily("r");
  ASSERT_TRUE(r);
  // The open is given no family options, so these values can only come from the manifest.
  EXPECT_EQ(seams::options(*r).WriteBufferSize, 123456);
  EXPECT_EQ(seams::options(*r).Comparator->Name(), "reverse");
  EXPECT_EQ(*get(*db_, r.get(), "a"), "1");
  // The table is in reverse order.
  const std::vector<tableRef> l0 = seams::level(*r, 0);
  // Closing the store flushed both puts into a single table.
  ASSERT_EQ(l0.size(), 1u);
  // With the reverse comparator "b" sorts before "a", so the table's smallest key is "b";
  // ascending order would give "a".
  EXPECT_EQ(l0[0]->meta().MinKey, "b");

  // The persisted configuration, as the database reports it.
  auto conf = db_->ColumnFamilyConfig("r");
  ASSERT_OK(conf);
  EXPECT_EQ(conf->WriteBufferSize, 123456);
  EXPECT_EQ(conf->Comparator->Name(), "reverse");
  auto missing = db_->ColumnFamilyConfig("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrNotFound);  // the sentinel itself
}

TEST_F(ColumnFamilyTest, LoadReplaysEveryLogGeneration) {
  auto cf = db_->CreateColumnFamily("c", smallCF());
  ASSERT_TRUE(cf);
  reopen();
  const std::string cfDir = base::path::Join(dir_.path(), "cf_c");
  // Leave generations 0 and 7 (and a stray name) as a crash would.
  db_.reset();
  // Clears the logs left by the creation and the reopen, so that only the files written below are
  // replayed. Either may be absent, hence the ignored result.
  for (const char* n : {"wal-0.log", "wal-1.log"}) (void)base::RemoveFile(base::path::Join(cfDir, n));
  auto writeLog = [&](uint64_t gen, std::string_view key, uint64_t seq) {
    auto w = wal::WAL::Open(base::path::Join(cfDir, base::Sprintf("wal-%d.log", gen)), SyncFull, {}, 0);
    ASSERT_TRUE(w);
    wal::Record r{key, "v", seq};
    ASSERT_OK((*w)->Append(r));
    ASSERT_OK((*w)->Close());
  };
  writeLog(0, "k0", 50);
  // The gap between 0 and 7 makes sure that loading goes by the files it finds and does not count
  // up from 0 until one is missing.
  writeLog(7, "k7", 60);
  // A name without a numeric generation must neither fail the open nor turn up among the pending
  // logs.
  ASSERT_OK(base::WriteFile(base::path::Join(cfDir, "wal-x.log"), "junk"));
  db_ = mustOpen(dbOptions(dir_.path()));
  auto c = db_->GetColumnFamily("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(*get(*db_, c.get(), "k0"), "v");
  EXPECT_EQ(*get(*db_, c.get(), "k7"), "v");
  {
    const seams::logState logs = seams::logs(*c);
    // The new log takes the generation after the highest one found, 7 + 1 = 8, so it cannot
    // collide with a log still on disk.
    EXPECT_EQ(logs.gen, 8u);
    EXPECT_EQ(logs.pending, (std::vector<std::string>{base::path::Join(cfDir, "wal-0.log"),
                                                      base::path::Join(cfDir, "wal-7.log"),
                                                      base::path::Join(cfDir, "wal-8.log")}));
  }
  // Sequences continue above the replayed ones.
  EXPECT_GE(seams::sequencer(*db_).visible(), 60u);
  testutil::batch b;
  b.Put(c.get(), "n", "1");
  auto seq = b.commit(*db_);
  ASSERT_TRUE(seq);
  // The highest replayed sequence is 60, so the first new commit gets 61. A lower number would
  // rank a new write below older ones.
  EXPECT_EQ(*seq, 61u);
}

TEST_F(ColumnFamilyTest, ReadOnlyLoadOpensNoLog) {
  auto cf = db_->CreateColumnFamily("c", smallCF());
  ASSERT_TRUE(cf);
  ASSERT_OK(put(*db_, cf->get(), "k", "v"));
  reopen(/*readOnly=*/true);
  auto c = db_->GetColumnFamily("c");
  // A read-only store has no log to append to, yet still reads what was put before the close.
  EXPECT_FALSE(seams::logs(*c).open);
  EXPECT_EQ(*get(*db_, c.get(), "k"), "v");
  EXPECT_TRUE(base::Is(put(*db_, c.get(), "k", "w"), ErrReadOnly));
}

// Rewrites the manifest on disk with f applied.
void editManifest(const std::string& dir, const std::function<void(manifest::Manifest&)>& f) {
  // A failed assertion leaves only this helper, and the calling test goes on. The store must be
  // closed at this point, as an open one would not see the edit.
  auto m = manifest::Load(manifest::Path(dir));
  ASSERT_TRUE(m);
  f(*m);
  ASSERT_OK(manifest::Save(*m, manifest::Path(dir)));
}

TEST_F(ColumnFamilyTest, UnsafeManifestsAreRefused) {
  ASSERT_TRUE(db_->CreateColumnFamily("c", smallCF()));
  ASSERT_OK(db_->Close());
  db_.reset();
  struct Case {
    const char* what;
    std::function<void(manifest::Manifest&)> edit;
    // An empty error skips the check of the cause, as in the bad config case, which is judged by
    // its message prefix.
    base::Error want;
    // An empty prefix matches any message, so the name cases are judged by their cause alone.
    std::string prefix;
  };
  const Case cases[] = {
      {"parent directory", [](manifest::Manifest& m) { m.CFs[0].Name = ".."; }, ErrInvalidArguments, ""},
      {"path separator", [](manifest::Manifest& m) { m.CFs[0].Name = "../escape"; }, ErrInvalidArguments, ""},
      {"empty name", [](manifest::Manifest& m) { m.CFs[0].Name = ""; }, ErrInvalidArguments, ""},
      {"bad config", [](manifest::Manifest& m) { m.CFs[0].Config = "{not json"; }, {}, "cf c config: "},
      {"missing table",
       [](manifest::Manifest& m) {
         // No file for table 99 exists, so the open has to fail instead of quietly loading the
         // family without it.
         manifest::SSTMeta t;
         t.ID = 99;
         m.CFs[0].SSTables.push_back(t);
       },
       base::ErrNotExist, "cf c sstable 99: "},
  };
  auto original = manifest::Load(manifest::Path(dir_.path()));
  ASSERT_TRUE(original);
  for (const Case& c : cases) {
    editManifest(dir_.path(), c.edit);
    auto r = Open(dbOptions(dir_.path()));
    ASSERT_FALSE(r) << c.what;
    if (c.want) {
      EXPECT_TRUE(base::Is(r.error(), c.want)) << c.what << ": " << r.error().Message();
    }
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << r.error().Message();
    // The failed open released the directory.
    auto lock = acquireDirLock(dir_.path(), false);
    ASSERT_TRUE(lock) << c.what;
    // The lock was taken only as a probe; held any longer, it would block the next open.
    releaseDirLock(*lock);
    // Puts the good manifest back, otherwise the next case would edit one that is already broken.
    ASSERT_OK(manifest::Save(*original, manifest::Path(dir_.path())));
  }
  EXPECT_FALSE(exists(base::path::Join(base::path::Dir(dir_.path()), "escape")));
  EXPECT_TRUE(mustOpen(dbOptions(dir_.path())));
}

TEST_F(ColumnFamilyTest, DeepLevelsLoadAndAreRead) {
  auto cf = db_->CreateColumnFamily("c", smallCF());
  ASSERT_TRUE(cf);
  for (int i = 0; i < 50; ++i) ASSERT_OK(put(*db_, cf->get(), keyOf(i), valueOf(i)));
  ASSERT_OK(db_->Close());
  db_.reset();
  // Only the table's record moves to level 3; its file stays as the close wrote it.
  editManifest(dir_.path(), [](manifest::Manifest& m) { m.CFs[0].SSTables[0].Level = 3; });
  db_ = mustOpen(dbOptions(dir_.path()));
  auto c = db_->GetColumnFamily("c");
  const std::vector<std::vector<tableRef>> levels = seams::levels(*c);
  // The vector is indexed by level number, so a table at level 3 needs four entries, 0 to 3.
  ASSERT_EQ(levels.size(), 4u);
  ASSERT_EQ(levels[3].size(), 1u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(*get(*db_, c.get(), keyOf(i)), valueOf(i));
  EXPECT_TRUE(base::Is(get(*db_, c.get(), keyOf(50)).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(get(*db_, c.get(), "a").error(), ErrNotFound));  // below every table
}

TEST_F(ColumnFamilyTest, LevelZeroSortsNewestFirst) {
  auto cf = db_->CreateColumnFamily("c", smallCF());
  ASSERT_TRUE(cf);
  ColumnFamily& c = **cf;
  // The higher MaxSeq comes first and the higher id breaks a tie: table 1 leads with 12, then 7
  // goes before 4, both having 9. Sorting by id alone would give 7, 4, 1.
  const std::pair<uint64_t, uint64_t> tables[] = {{4, 9}, {7, 9}, {1, 12}};  // id, MaxSeq
  std::vector<manifest::SSTMeta> metas;
  for (auto [id, seq] : tables) {
    manifest::SSTMeta m;
    m.ID = id;
    m.MaxSeq = seq;
    metas.push_back(m);
  }
  std::vector<uint64_t> ids = seams::level0OrderWith(c, metas);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 7, 4}));
}

TEST_F(ColumnFamilyTest, PinnedViewKeepsRemovedTableFiles) {
  auto cf = db_->CreateColumnFamily("c", smallCF());
  ASSERT_TRUE(cf);
  ColumnFamily& c = **cf;
  // Puts one key into a level-0 table of its own. Without the wait, a view taken next could still
  // lack that table.
  auto flushOne = [&](std::string_view k) {
    ASSERT_OK(put(*db_, &c, k, "v"));
    engineOf(c).rotateMemtable(true);
    ASSERT_TRUE(waitFlushed(c));
  };
  // Removes the oldest level-0 table from the family, as a compaction
  // would, and returns its path.
  auto removeOldest = [&] { return seams::dropOldestLevel0(c); };

  flushOne("a");
  {
    viewRef pinned = engineOf(c).currentView();
    const std::string path = removeOldest();
    EXPECT_TRUE(exists(path));
    // A fresh lookup uses the family's current view, which has lost the table, though the file is
    // still there.
    EXPECT_TRUE(base::Is(engineOf(c).getInternal("a", seams::sequencer(*db_).readFloor()).error(), ErrNotFound));
    // The pinned view still reads the table.
    ASSERT_EQ(pinned->levels[0].size(), 1u);
    {
      // The reader gets its own block so that it is gone before the view is dropped, leaving the
      // view as the test's last hold on the table.
      auto r = pinned->levels[0][0]->reader(base::Background());
      ASSERT_TRUE(r);
      auto g = (*r)->Get("a", UINT64_MAX, 0);
      ASSERT_TRUE(g);
      EXPECT_TRUE(g->found);
      EXPECT_EQ(g->value, "v");
    }
    EXPECT_TRUE(exists(path));
    // Dropping the view deletes the file on the spot; the check below does not wait.
    pinned = viewRef();
    EXPECT_FALSE(exists(path));
  }

  flushOne("b");
  {
    viewRef pinned = engineOf(c).currentView();
    const std::string path = removeOldest();
    // The pause must begin before the view is dropped, or the file would be deleted at once
    // instead of queued.
    deletionPause pause = seams::deletions(*db_).pauseDeletions();
    pinned = viewRef();
    EXPECT_TRUE(exists(path));  // deletions are paused (a checkpoint runs)
    EXPECT_EQ(seams::deletions(*db_).deletionsPaused().queued, 1);
    // Resuming carries out the queued deletion before it returns.
    pause.resume();
    EXPECT_FALSE(exists(path));
  }
}

TEST_F(ColumnFamilyTest, SSTablesSince) {
  auto cf = db_->CreateColumnFamily("c", smallCF());
  ASSERT_TRUE(cf);
  ASSERT_OK(put(*db_, cf->get(), "a", "1"));
  engineOf((*cf))->rotateMemtable(true);
  ASSERT_TRUE(waitFlushed(**cf));
  auto all = db_->SSTablesSince(0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].CF, "c");
  // The bound is exclusive: a table whose MaxSeq equals the given sequence is left out.
  EXPECT_TRUE(db_->SSTablesSince(all[0].MaxSeq).empty());
}

}  // namespace
}  // namespace orbelkv
