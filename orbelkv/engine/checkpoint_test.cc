/*
 * Checks that a checkpoint, a backup and the two file transfers under them yield a store that
 * opens with the right contents and leave the live store's bytes alone. The fixture builds a store
 * holding both flushed and unflushed writes, records what a reader should see, and each of its
 * tests copies the store into a separate output directory. Inode numbers tell a hard link from a
 * byte copy, and hashes of the whole live tree show whether a refused copy changed anything. The
 * read-only tests first let a child process leave logs behind without closing, since a writable
 * store would flush them into tables before copying.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/engine/maintenance.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/engine/orbelkv_testing.h"
#include "orbelkv/engine/test_seams.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using testutil::contents;
using testutil::contentsMap;
using testutil::dataSet;
using testutil::merged;
using testutil::writeAll;

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) { return base::LstatPath(path).has_value(); }

// Two names with one inode on the same filesystem are hard links to the same bytes. A failed stat
// gives 0.
ino_t inodeOf(const std::string& path) {
  auto st = base::StatPath(path);
  return st ? st->st_ino : 0;
}

// Every regular file below dir (relative path -> hash of its bytes).
std::map<std::string, size_t> hashTree(const std::string& dir, const std::string& rel = "") {
  // Keys stay relative to the top directory through the recursion, so trees can be compared whole
  // and the entries merged from a subdirectory cannot clash with its siblings.
  std::map<std::string, size_t> out;
  auto names = base::ListDir(base::path::Join(dir, rel));
  if (!names) return out;
  for (const std::string& n : *names) {
    const std::string r = rel.empty() ? n : base::path::Join(rel, n);
    auto st = base::LstatPath(base::path::Join(dir, r));
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      out.merge(hashTree(dir, r));
    } else if (S_ISREG(st->st_mode)) {
      auto data = base::ReadFile(base::path::Join(dir, r));
      // A file that cannot be read still gets an entry, with hash 0, so its presence counts in a
      // comparison.
      out[r] = data ? std::hash<std::string>{}(*data) : 0;
    }
  }
  return out;
}

// A store with two families: tables (some with blob values) and unflushed
// writes in each.
class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o = testutil::dbOptions(dir_.path());
    // A shared tier gives the store an instance nonce; no table is on it.
    o.Tiers.push_back(TierDef{"shared", tierDir_.path(), nullptr, true});
    db_ = testutil::mustOpen(o);
    ASSERT_TRUE(db_);
    ColumnFamilyOptions co = testutil::smallCF();
    // The 300-byte values written below exceed this threshold of 64, which is what gives each
    // family blob files to copy.
    co.KlogValueThreshold = 64;
    for (const char* name : {"a", "b"}) {
      auto cf = db_->CreateColumnFamily(name, co);
      ASSERT_OK(cf);
      contentsMap& want = want_[name];
      want = dataSet(0, 200, name);
      // Twenty distinct values, from 300 times 'a' for big00 to 300 times 't' for big19, so a
      // mix-up between blobs shows as wrong contents.
      for (int i = 0; i < 20; ++i) want[base::Sprintf("big%02d", i)] = std::string(300, static_cast<char>('a' + i));
      ASSERT_OK(writeAll(*db_, cf->get(), want));
      ASSERT_OK(db_->FlushMemtable(cf->get()));
      // Written after the flush and not flushed again: Checkpoint and Backup have to flush these
      // themselves. The range starts at 150, inside the first one that ends at 200.
      const contentsMap late = dataSet(150, 260, std::string(name) + "late");
      ASSERT_OK(writeAll(*db_, cf->get(), late));
      want = merged(want, late);
    }
  }

  // Opens dir read-only and checks that it holds want_ (or want).
  void expectCopy(const std::string& dir, const std::map<std::string, contentsMap>& want) {
    // A read-only open starts no new log and sweeps no blob files, so the check leaves the copy as
    // it found it.
    auto copy = testutil::mustOpen(testutil::dbOptions(dir, true));
    ASSERT_TRUE(copy);
    std::vector<std::string> names;
    // Map iteration yields the names sorted, the order in which ListColumnFamilies returns them.
    for (const auto& [name, m] : want) names.push_back(name);
    EXPECT_EQ(copy->ListColumnFamilies(), names);
    for (const auto& [name, m] : want) {
      auto cf = copy->GetColumnFamily(name);
      ASSERT_TRUE(cf) << name;
      EXPECT_EQ(contents(*copy, *cf), m) << name;
    }
    ASSERT_OK(copy->Close());
  }

  // Members are destroyed in reverse order, so db_ goes before the directories its files are in.
  qvtest::TempDir dir_, tierDir_, out_;
  std::unique_ptr<DB> db_;
  std::map<std::string, contentsMap> want_;
};

TEST_F(CheckpointTest, CheckpointOpensWithTheSameDataAndNoNonce) {
  const std::string d = base::path::Join(out_.path(), "ckpt");
  ASSERT_OK(db_->Checkpoint(d));
  // Written after the copy: not part of it.
  ASSERT_OK(db_->Put(db_->GetColumnFamily("a").get(), "after", "x"));

  auto live = manifest::Load(manifest::Path(dir_.path()));
  ASSERT_OK(live);
  // The source must have a nonce, or its absence from the copy would prove nothing.
  ASSERT_TRUE(live->HasInstanceNonce);
  auto m = manifest::Load(manifest::Path(d));
  ASSERT_OK(m);
  EXPECT_FALSE(m->HasInstanceNonce);
  EXPECT_EQ(m->InstanceNonce, 0u);
  // Only tables, blob files and, in some backups, logs are transferred, so the source's lock file
  // stays behind.
  EXPECT_FALSE(exists(base::path::Join(d, "LOCK")));
  // Tables and blob files are links to the live files; no log is copied
  // (the flush put everything in tables).
  for (const manifest::CFManifest& cf : m->CFs) {
    const std::string src = base::path::Join(dir_.path(), "cf_" + cf.Name), dst = base::path::Join(d, "cf_" + cf.Name);
    // Without tables and blobs the loops below would pass without comparing anything.
    ASSERT_FALSE(cf.SSTables.empty());
    ASSERT_FALSE(cf.Blobs.empty());
    for (const manifest::SSTMeta& t : cf.SSTables) {
      const std::string name = base::Sprintf("%d.klog", t.ID);
      // Equal inodes need both temporary directories on one filesystem; across two, linkOrCopy
      // falls back to copying.
      EXPECT_EQ(inodeOf(base::path::Join(dst, name)), inodeOf(base::path::Join(src, name))) << name;
    }
    for (const manifest::BlobMeta& b : cf.Blobs) {
      EXPECT_EQ(inodeOf(sst::BlobPath(dst, b.ID)), inodeOf(sst::BlobPath(src, b.ID))) << b.ID;
    }
    const auto listed = base::ListDir(dst);
    ASSERT_OK(listed);
    for (const std::string& n : *listed) EXPECT_FALSE(n.ends_with(".log")) << n;
  }
  // The key "after" is not in want_, so a copy that had picked up the later write would fail here.
  expectCopy(d, want_);
  // The copy is a store of its own: writable, and it mints no nonce of the
  // source's.
  auto copy = testutil::mustOpen(testutil::dbOptions(d));
  ASSERT_TRUE(copy);
  // The tables are shared by inode, but a new write goes to the copy's own memtable and log, so
  // the source must not see it.
  ASSERT_OK(copy->Put(copy->GetColumnFamily("b").get(), "in-copy", "1"));
  ASSERT_OK(copy->Close());
  EXPECT_FALSE(db_->Get(db_->GetColumnFamily("b").get(), "in-copy").has_value());
}

TEST_F(CheckpointTest, BackupCopiesBytes) {
  const std::string d = base::path::Join(out_.path(), "backup");
  ASSERT_OK(db_->Backup(d));
  auto m = manifest::Load(manifest::Path(d));
  ASSERT_OK(m);
  EXPECT_FALSE(m->HasInstanceNonce);
  for (const manifest::CFManifest& cf : m->CFs) {
    for (const manifest::SSTMeta& t : cf.SSTables) {
      const std::string name = base::Sprintf("%d.klog", t.ID);
      // Backup goes through copyFile even where a link would work, so every table must have an
      // inode of its own.
      EXPECT_NE(inodeOf(base::path::Join(d, "cf_" + cf.Name, name)),
                inodeOf(base::path::Join(dir_.path(), "cf_" + cf.Name, name)));
    }
  }
  expectCopy(d, want_);
}

// A directory that already holds a copy, whole or partial, is never written
// through: every live file keeps its bytes.
TEST_F(CheckpointTest, SecondCopyIntoTheSameDirectoryFails) {
  const std::string d = base::path::Join(out_.path(), "ckpt");
  ASSERT_OK(db_->Checkpoint(d));
  // Taken after the first checkpoint, because its flush changes the live files. Nothing is written
  // to the store afterwards, so the hashes must hold to the end.
  const std::map<std::string, size_t> live = hashTree(dir_.path());
  ASSERT_FALSE(live.empty());

  // The MANIFEST check comes before any flush or directory creation, so this call ends there with
  // the path in its message.
  base::Error again = db_->Checkpoint(d);
  ASSERT_TRUE(again);
  EXPECT_TRUE(base::Is(again, ErrAlreadyExists)) << again.Message();
  EXPECT_NE(again.Message().find(manifest::Path(d)), std::string::npos) << again.Message();

  // Without its MANIFEST the directory still holds links to live files.
  ASSERT_OK(base::RemoveFile(manifest::Path(d)));
  struct Case {
    const char* name;
    std::function<base::Error()> op;
  };
  // Both cases use the same directory. A refused transfer does not remove the existing name, so
  // the backup still meets the links the checkpoint met.
  const Case kCases[] = {
      {"checkpoint", [&] { return db_->Checkpoint(d); }},
      {"backup", [&] { return db_->Backup(d); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.op();
    ASSERT_TRUE(err);
    // This error comes from the transfer itself: link reports EEXIST, and copyFile's exclusive
    // open refuses the name. The MANIFEST check would give ErrAlreadyExists.
    EXPECT_TRUE(base::Is(err, base::ErrExist)) << err.Message();
    EXPECT_NE(err.Message().find(d), std::string::npos) << err.Message();
    // The MANIFEST is saved last, so a copy that stops at a transfer leaves none.
    EXPECT_FALSE(exists(manifest::Path(d)));
    EXPECT_EQ(hashTree(dir_.path()), live);
  }
  // The live store is intact.
  for (const auto& [name, m] : want_) EXPECT_EQ(contents(*db_, *db_->GetColumnFamily(name)), m);
}

TEST(CheckpointEmptyTest, StoreWithoutFamilies) {
  qvtest::TempDir dir, out;
  auto db = testutil::mustOpen(testutil::dbOptions(dir.path()));
  ASSERT_TRUE(db);
  // Neither x nor x/y exists yet: the copy has to create the parents too.
  const std::string d = base::path::Join(out.path(), "x", "y");
  ASSERT_OK(db->Checkpoint(d));
  // With no families there is nothing to transfer, and saving the MANIFEST must leave no other
  // file beside it.
  EXPECT_EQ(*base::ListDir(d), std::vector<std::string>{"MANIFEST"});
  auto m = manifest::Load(manifest::Path(d));
  ASSERT_OK(m);
  EXPECT_TRUE(m->CFs.empty());
  ASSERT_OK(db->Close());
}

// A read-only store cannot flush: Backup takes its logs along, Checkpoint
// only the tables.
TEST(CheckpointReadOnlyTest, BackupHoldsTheLogs) {
  qvtest::TempDir dir, out;
  const contentsMap flushed = dataSet(0, 100, "t"), logged = dataSet(50, 150, "l");
  // A child writes and ends without closing: the logged writes stay in
  // the logs.
  const int rc = testutil::runChild([&] {
    auto db = Open(testutil::dbOptions(dir.path()));
    if (!db) return 1;
    auto cf = (*db)->CreateColumnFamily("f", testutil::smallCF());
    if (!cf) return 2;
    if (writeAll(**db, cf->get(), flushed) || (*db)->FlushMemtable(cf->get())) return 3;
    // The sync puts the logged records on disk, as no close follows that would write them out.
    if (writeAll(**db, cf->get(), logged) || (*db)->SyncWAL(cf->get())) return 4;
    (void)db->release();  // no close: as a crash leaves it
    return 0;
  });
  ASSERT_EQ(rc, 0);
  auto db = testutil::mustOpen(testutil::dbOptions(dir.path(), true));
  ASSERT_TRUE(db);
  const std::string backup = base::path::Join(out.path(), "backup"), ckpt = base::path::Join(out.path(), "ckpt");
  ASSERT_OK(db->Backup(backup));
  ASSERT_OK(db->Checkpoint(ckpt));
  // Lists the family's own logs, which lie beside its tables in cf_f.
  auto logsIn = [](const std::string& d) {
    std::vector<std::string> logs;
    const auto listed = base::ListDir(base::path::Join(d, "cf_f"));
    if (!listed) return logs;
    for (const std::string& n : *listed) {
      if (n.ends_with(".log")) logs.push_back(n);
    }
    return logs;
  };
  EXPECT_FALSE(logsIn(backup).empty());
  EXPECT_TRUE(logsIn(ckpt).empty());
  ASSERT_OK(db->Close());

  // The backup replays its logs over the tables and shows both sets of writes. The checkpoint has
  // the tables alone, so it shows the state at the flush.
  for (const auto& [d, want] :
       std::vector<std::pair<std::string, contentsMap>>{{backup, merged(flushed, logged)}, {ckpt, flushed}}) {
    SCOPED_TRACE(d);
    auto copy = testutil::mustOpen(testutil::dbOptions(d, true));
    ASSERT_TRUE(copy);
    EXPECT_EQ(contents(*copy, *copy->GetColumnFamily("f")), want);
    ASSERT_OK(copy->Close());
  }
}

// With the unified layout the unflushed writes of every family are in the
// shared logs in the store directory: a read-only Backup takes those along.
TEST(CheckpointReadOnlyTest, BackupHoldsTheUnifiedLogs) {
  qvtest::TempDir dir, out;
  Options uo = testutil::dbOptions(dir.path());
  uo.UnifiedMemtable = true;
  {
    auto probe = Open(uo);
    // Until the unified layout exists (open refuses it as not supported
    // yet); any other failure fails the test.
    if (!probe && probe.error().Message().find("not supported yet") != std::string::npos) {
      GTEST_SKIP() << probe.error().Message();
    }
    ASSERT_OK(probe);
    // Closed before the child opens the same directory.
    ASSERT_OK((*probe)->Close());
  }
  const contentsMap flushed = dataSet(0, 100, "t"), logged = dataSet(50, 150, "l");
  const int rc = testutil::runChild([&] {
    auto db = Open(uo);
    if (!db) return 1;
    auto cf = (*db)->CreateColumnFamily("f", testutil::smallCF());
    if (!cf) return 2;
    if (writeAll(**db, cf->get(), flushed) || (*db)->FlushMemtable(cf->get())) return 3;
    if (writeAll(**db, cf->get(), logged) || (*db)->SyncWAL(cf->get())) return 4;
    (void)db->release();  // no close: as a crash leaves it
    return 0;
  });
  ASSERT_EQ(rc, 0);
  // Keeps the unified setting and changes only the access mode, so the open finds the layout the
  // child wrote.
  Options ro = uo;
  ro.ReadOnly = true;
  auto db = testutil::mustOpen(ro);
  ASSERT_TRUE(db);
  const std::string backup = base::path::Join(out.path(), "backup"), ckpt = base::path::Join(out.path(), "ckpt");
  ASSERT_OK(db->Backup(backup));
  ASSERT_OK(db->Checkpoint(ckpt));
  ASSERT_OK(db->Close());
  // Looks in the top directory, not in cf_f, because the shared logs belong to no single family.
  auto unifiedLogs = [](const std::string& d) {
    std::vector<std::string> logs;
    const auto listed = base::ListDir(d);
    if (!listed) return logs;
    for (const std::string& n : *listed) {
      if (n.starts_with("unified-wal-") && n.ends_with(".log")) logs.push_back(n);
    }
    return logs;
  };
  EXPECT_FALSE(unifiedLogs(backup).empty());
  EXPECT_TRUE(unifiedLogs(ckpt).empty());
  for (const auto& [d, want] :
       std::vector<std::pair<std::string, contentsMap>>{{backup, merged(flushed, logged)}, {ckpt, flushed}}) {
    SCOPED_TRACE(d);
    Options co = testutil::dbOptions(d, true);
    // The copied MANIFEST records the unified layout, so the copy is opened with the matching
    // option.
    co.UnifiedMemtable = true;
    auto copy = testutil::mustOpen(co);
    ASSERT_TRUE(copy);
    EXPECT_EQ(contents(*copy, *copy->GetColumnFamily("f")), want);
    ASSERT_OK(copy->Close());
  }
}

// The two transfers: a link where one can be made, else a synced copy;
// never through an existing name.
TEST(LinkOrCopyTest, Transfers) {
  qvtest::TempDir dir;
  const std::string src = base::path::Join(dir.path(), "src");
  ASSERT_OK(base::WriteFile(src, "live bytes"));
  const std::string existing = base::path::Join(dir.path(), "existing");
  ASSERT_OK(base::WriteFile(existing, "keep me"));
  const std::string linkToLive = base::path::Join(dir.path(), "link");
  ASSERT_OK(linkOrCopy(src, linkToLive));
  EXPECT_EQ(inodeOf(linkToLive), inodeOf(src));

  struct Case {
    const char* name;
    std::function<base::Error(const std::string&, const std::string&)> op;
    std::string dst;
    bool ok;
    // Whether dst shares the source's inode after the call. For a refused transfer this is the
    // state from before it.
    bool sameInode;
  };
  const Case kCases[] = {
      {"link to a new name", linkOrCopy, base::path::Join(dir.path(), "l2"), true, true},
      {"copy to a new name", copyFile, base::path::Join(dir.path(), "c2"), true, false},
      {"link onto an existing file", linkOrCopy, existing, false, false},
      {"copy onto an existing file", copyFile, existing, false, false},
      {"copy onto a link to the source", copyFile, linkToLive, false, true},
      {"link onto a link to the source", linkOrCopy, linkToLive, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // For a new name this holds an error. It is dereferenced only in the failure branch, where dst
    // already existed.
    const auto before = base::ReadFile(c.dst);
    base::Error err = c.op(src, c.dst);
    if (c.ok) {
      ASSERT_OK(err);
      EXPECT_EQ(*base::ReadFile(c.dst), "live bytes");
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::Is(err, base::ErrExist)) << err.Message();
      EXPECT_NE(err.Message().find(c.dst), std::string::npos) << err.Message();
      EXPECT_EQ(*base::ReadFile(c.dst), *before);
    }
    EXPECT_EQ(inodeOf(c.dst) == inodeOf(src), c.sameInode);
  }
  // Writing through linkToLive would have changed these bytes, since both names share one inode.
  EXPECT_EQ(*base::ReadFile(src), "live bytes");

  // Another filesystem: the link fails and the bytes are copied.
  auto shm = base::StatPath("/dev/shm");
  auto here = base::StatPath(dir.path());
  // On the same device the link would succeed and the fallback would not be exercised.
  if (!shm || !here || shm->st_dev == here->st_dev) GTEST_SKIP() << "no second filesystem at /dev/shm";
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/dev/shm/orbelkv-link-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "cannot make a directory in /dev/shm";
  const std::string other = tmpl;
  const std::string dst = base::path::Join(other, "copy");
  // Any link failure other than EEXIST leads to copyFile. EXPECT lets the test go on to remove the
  // directory if this fails.
  EXPECT_OK(linkOrCopy(src, dst));
  EXPECT_EQ(*base::ReadFile(dst), "live bytes");
  EXPECT_NE(inodeOf(dst), inodeOf(src));
  (void)base::RemoveAll(other);
}

}  // namespace
}  // namespace orbelkv
