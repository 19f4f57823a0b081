#include "orbelkv/engine/parts_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/internal/deletions.h"
#include "orbelkv/internal/durablefile.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/filename/filename.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/engine/objstore_testing.h"
#include "orbelkv/internal/part_files.h"
#include "orbelkv/engine/test_seams.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using namespace std::chrono_literals;

// Every other value is long enough for a blob file.
std::string valueAt(int i) { return testutil::valueOf(i, i % 2 == 0 ? 300 : 24); }
std::string keyAt(char p, int i) { return base::Sprintf("%c/%05d", p, i); }

ColumnFamilyOptions partCF(const std::string& aName = "pa", const std::string& bName = "pb") {
  ColumnFamilyOptions o = testutil::smallCF();
  o.KlogValueThreshold = 128;
  o.TargetFileSize = 4096;  // a part of several tables sharing a blob file
  o.PartitionRules = {{"a/", aName}, {"b/", bName}, {"c/", "pc"}};
  return o;
}

// A directory of tables that share one blob file: the bottom of a family
// without partitions (whose compactions carry blob references along),
// copied out of another database. Keys c/0..n-1.
std::string sharedBlobPart(const qvtest::TempDir& root, int n = 200) {
  const std::string path = root.Join("src");
  {
    auto db = testutil::mustOpen(testutil::dbOptions(path));
    ColumnFamilyOptions o = testutil::smallCF();
    o.KlogValueThreshold = 128;
    o.TargetFileSize = 4096;
    auto cf = db->CreateColumnFamily("s", o);
    EXPECT_OK(cf);
    for (int i = 0; i < n; ++i) EXPECT_OK(db->Put(cf->get(), keyAt('c', i), valueAt(i)));
    EXPECT_OK(db->FlushMemtable(cf->get()));
    EXPECT_OK(db->Compact(cf->get()));
    EXPECT_OK(db->Close());
  }
  const std::string out = root.Join("part");
  EXPECT_OK(base::MkdirAll(out));
  for (const std::string& name : base::ListDir(path + "/cf_s").value_or(std::vector<std::string>{})) {
    if (!name.ends_with(".klog") && !name.ends_with(".blob")) continue;
    EXPECT_OK(copyFileDurableExcl(path + "/cf_s/" + name, out + "/" + name));
  }
  return out;
}

// Fills the partitions a/ (keys 0..n-1) and b/ from separate flushes, so
// that each part owns its blob files, then compacts to the bottom, which
// stamps the tables.
void fillParts(DB& db, ColumnFamily* cf, int n = 200, bool blobs = true) {
  for (char p : {'a', 'b'}) {
    for (int i = 0; i < n; ++i) {
      ASSERT_OK(db.Put(cf, keyAt(p, i), blobs ? valueAt(i) : testutil::valueOf(i, 24)));
    }
    ASSERT_OK(db.FlushMemtable(cf));
  }
  ASSERT_OK(db.Compact(cf));
}

std::vector<manifest::SSTMeta> tablesOf(ColumnFamily& cf, std::string_view part) {
  std::vector<manifest::SSTMeta> out;
  for (const auto& level : seams::levels(cf)) {
    for (const tableRef& t : level) {
      if (t->meta().Partition == part) out.push_back(t->meta());
    }
  }
  return out;
}

void expectKeys(DB& db, ColumnFamily* cf, char p, int n, bool present, bool blobs = true) {
  for (int i = 0; i < n; ++i) {
    auto v = db.Get(cf, keyAt(p, i));
    if (present) {
      ASSERT_OK(v) << keyAt(p, i);
      ASSERT_EQ(*v, blobs ? valueAt(i) : testutil::valueOf(i, 24)) << keyAt(p, i);
    } else {
      ASSERT_TRUE(!v && base::Is(v.error(), ErrNotFound)) << keyAt(p, i);
    }
  }
}

class PartOps : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    Options o = testutil::dbOptions(dir_.path());
    o.PartMoverInterval = -1ns;
    db_ = testutil::mustOpen(o);
    ASSERT_TRUE(db_);
    cf_ = db_->GetColumnFamily("t");
    if (!cf_) {
      auto cf = db_->CreateColumnFamily("t", partCF());
      ASSERT_OK(cf);
      cf_ = *cf;
    }
  }
  void reopen() {
    cf_.reset();
    if (db_) {
      ASSERT_OK(db_->Close());
    }
    db_.reset();
    open();
  }
  qvtest::TempDir dir_;
  std::unique_ptr<DB> db_;
  std::shared_ptr<ColumnFamily> cf_;
};

TEST_F(PartOps, DetachThenAttachRestoresThePart) {
  fillParts(*db_, cf_.get());
  std::vector<manifest::SSTMeta> before = tablesOf(*cf_, "pa");
  ASSERT_GE(before.size(), 2u);

  auto d = db_->DetachPart(cf_.get(), "pa");
  ASSERT_OK(d);
  EXPECT_EQ(d->Partition, "pa");
  EXPECT_EQ(d->Dir, base::path::Join(dir_.path(), "cf_t/detached/pa"));
  EXPECT_EQ(d->TableIDs.size(), before.size());
  EXPECT_FALSE(base::StatPath(base::path::Join(d->Dir, kDetachIncompleteMarker)).has_value());
  expectKeys(*db_, cf_.get(), 'a', 200, false);
  expectKeys(*db_, cf_.get(), 'b', 200, true);
  EXPECT_TRUE(tablesOf(*cf_, "pa").empty());

  // The detach survives a reopen.
  reopen();
  expectKeys(*db_, cf_.get(), 'a', 200, false);

  ASSERT_OK(db_->AttachPart(cf_.get(), d->Dir));
  expectKeys(*db_, cf_.get(), 'a', 200, true);
  expectKeys(*db_, cf_.get(), 'b', 200, true);
  // New table ids, stamped again with their partition in the bottom level.
  std::vector<manifest::SSTMeta> after = tablesOf(*cf_, "pa");
  ASSERT_EQ(after.size(), before.size());
  for (const auto& m : after) {
    EXPECT_EQ(std::count(d->TableIDs.begin(), d->TableIDs.end(), m.ID), 0);
    EXPECT_GE(m.Level, 1);
  }
  reopen();
  expectKeys(*db_, cf_.get(), 'a', 200, true);
}

TEST_F(PartOps, SharedBlobFileIsLinkedOnceAndAttachedOnce) {
  fillParts(*db_, cf_.get());
  qvtest::TempDir src;
  const std::string part = sharedBlobPart(src);
  ASSERT_OK(db_->AttachPart(cf_.get(), part));
  expectKeys(*db_, cf_.get(), 'c', 200, true);
  std::vector<manifest::SSTMeta> tables = tablesOf(*cf_, "pc");
  ASSERT_GE(tables.size(), 2u);
  std::set<uint64_t> blobs;
  for (const auto& m : tables) {
    for (const auto& [id, bytes] : m.BlobBytes) blobs.insert(id);
  }
  ASSERT_EQ(blobs.size(), 1u);
  const uint64_t blob = *blobs.begin();

  // The same directory again: its blob id is live now.
  base::Error err = db_->AttachPart(cf_.get(), part);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrInvalidArguments));
  EXPECT_EQ(err.Message(), base::Sprintf("orbelkv: invalid arguments: blob id %d is already live in column family "
                                         "\"t\"; blob ids are embedded in klog entries and cannot be renumbered, so "
                                         "this part appears to be attached already (or its ids were reused)",
                                         blob));

  auto d = db_->DetachPart(cf_.get(), "pc");
  ASSERT_OK(d);
  // One link of the shared blob file, right after the first table's file.
  ASSERT_EQ(d->Files.size(), tables.size() + 1);
  EXPECT_EQ(d->Files[1], sst::BlobPath(d->Dir, blob));
  expectKeys(*db_, cf_.get(), 'c', 200, false);
  ASSERT_OK(db_->AttachPart(cf_.get(), d->Dir));
  expectKeys(*db_, cf_.get(), 'c', 200, true);
}

TEST_F(PartOps, DetachRefusals) {
  fillParts(*db_, cf_.get(), 20, false);
  struct Case {
    const char* name;
    ColumnFamily* cf;
    std::string part;
    const base::Error* sentinel;
    std::string message;
  };
  const Case cases[] = {
      {"no family", nullptr, "pa", &ErrInvalidArguments, "orbelkv: invalid arguments: nil column family"},
      {"default partition", cf_.get(), "", &ErrInvalidArguments,
       "orbelkv: invalid arguments: the implicit default partition is not a detachable part"},
      {"path separator", cf_.get(), "../x", &ErrInvalidArguments,
       "orbelkv: invalid arguments: partition \"../x\" must not contain a path separator or NUL (it becomes a "
       "directory component)"},
      {"no such part", cf_.get(), "pz", &ErrNotFound,
       "orbelkv: not found: column family \"t\" has no materialized partition \"pz\""},
  };
  for (const Case& c : cases) {
    auto d = db_->DetachPart(c.cf, c.part);
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_TRUE(base::Is(d.error(), *c.sentinel)) << c.name;
    EXPECT_EQ(d.error().Message(), c.message) << c.name;
  }
  EXPECT_FALSE(base::StatPath(base::path::Join(dir_.path(), "cf_t/detached")).has_value());

  // A finished detach's directory is never replaced.
  const std::string dir = base::path::Join(dir_.path(), "cf_t/detached/pa");
  ASSERT_OK(base::MkdirAll(dir));
  ASSERT_OK(base::WriteFile(base::path::Join(dir, "9.klog"), "only copy"));
  auto d = db_->DetachPart(cf_.get(), "pa");
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(base::Is(d.error(), ErrAlreadyExists));
  EXPECT_EQ(base::ReadFile(base::path::Join(dir, "9.klog")).value_or(""), "only copy");
  expectKeys(*db_, cf_.get(), 'a', 20, true, false);
}

// A detach killed between linking and removing the marker leaves a
// directory that attach refuses and a retried detach replaces.
TEST_F(PartOps, DetachKilledWhileLinking) {
  fillParts(*db_, cf_.get());
  cf_.reset();
  ASSERT_OK(db_->Close());
  db_.reset();
  const std::string path = dir_.path();
  const int r = testutil::runChild([&] {
    Options o = testutil::dbOptions(path);
    o.PartMoverInterval = -1ns;
    auto db = Open(o);
    if (!db) return 1;
    partOps::hooks().detachLinked = [] { ::kill(::getpid(), SIGKILL); };
    (void)(*db)->DetachPart((*db)->GetColumnFamily("t").get(), "pa");
    return 2;
  });
  EXPECT_EQ(r, -1);  // killed: no result came back
  const std::string dir = base::path::Join(path, "cf_t/detached/pa");
  ASSERT_TRUE(base::StatPath(base::path::Join(dir, kDetachIncompleteMarker)).has_value());
  const std::vector<std::string> linked = base::ListDir(dir).value_or(std::vector<std::string>{});
  EXPECT_TRUE(std::any_of(linked.begin(), linked.end(), [](const std::string& n) { return n.ends_with(".klog"); }));

  open();
  expectKeys(*db_, cf_.get(), 'a', 200, true);
  base::Error err = db_->AttachPart(cf_.get(), dir);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "orbelkv: invalid arguments: the detach that produced " + dir +
                               " never completed (.detach-incomplete is present), so this directory may hold "
                               "only part of the part");
  auto d = db_->DetachPart(cf_.get(), "pa");
  ASSERT_OK(d);
  expectKeys(*db_, cf_.get(), 'a', 200, false);
  ASSERT_OK(db_->AttachPart(cf_.get(), d->Dir));
  expectKeys(*db_, cf_.get(), 'a', 200, true);
}

// A failed manifest write after the directory is complete trips the latch;
// after a reopen the part is live again and its directory is a stalled
// detach, which a retried detach refuses and leaves alone.
TEST_F(PartOps, DetachWithAFailedManifestWriteStalls) {
  fillParts(*db_, cf_.get(), 50, false);
  const std::string blocker = base::path::Join(dir_.path(), "MANIFEST.tmp");
  ASSERT_OK(base::MakeDir(blocker));
  auto d = db_->DetachPart(cf_.get(), "pa");
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(db_->Poisoned().first);
  const std::string dir = base::path::Join(dir_.path(), "cf_t/detached/pa");
  EXPECT_FALSE(base::StatPath(base::path::Join(dir, kDetachIncompleteMarker)).has_value());
  const std::vector<std::string> files = base::ListDir(dir).value_or(std::vector<std::string>{});
  EXPECT_FALSE(files.empty());
  ASSERT_OK(base::RemoveAll(blocker));
  cf_.reset();
  (void)db_->Close();
  db_.reset();
  open();
  expectKeys(*db_, cf_.get(), 'a', 50, true, false);
  auto again = db_->DetachPart(cf_.get(), "pa");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrAlreadyExists));
  EXPECT_EQ(base::ListDir(dir).value_or(std::vector<std::string>{}), files);
  expectKeys(*db_, cf_.get(), 'a', 50, true, false);
}

// An attach killed after its copies and before its install leaves files no
// manifest names; the next read-write open sweeps them, and the attach can
// be made again.
TEST_F(PartOps, AttachKilledAfterCopyingIsSwept) {
  fillParts(*db_, cf_.get());
  auto d = db_->DetachPart(cf_.get(), "pa");
  ASSERT_OK(d);
  const std::string cfDir = base::path::Join(dir_.path(), "cf_t");
  // The table and blob files of the family directory that its levels and
  // blob tracker do not name.
  auto unnamed = [&] {
    std::set<uint64_t> tables;
    for (const auto& level : seams::levels(*cf_)) {
      for (const tableRef& t : level) tables.insert(t->meta().ID);
    }
    std::vector<std::string> out;
    for (const std::string& n : base::ListDir(cfDir).value_or(std::vector<std::string>{})) {
      uint64_t id = 0;
      filename::FileKind kind;
      if (!filename::ParseDataFileName(n, &id, &kind)) continue;
      if (kind == filename::FileKind::kTable ? !tables.contains(id) : !seams::blobs(*cf_).known(id)) out.push_back(n);
    }
    return out;
  };
  std::vector<std::string> partBlobs;
  for (const std::string& n : base::ListDir(d->Dir).value_or(std::vector<std::string>{})) {
    if (n.ends_with(".blob")) partBlobs.push_back(n);
  }
  ASSERT_FALSE(partBlobs.empty());
  // The store settles first: a compaction the reopened store started would
  // have outputs in flight that no level names yet.
  ASSERT_OK(db_->Compact(cf_.get()));
  cf_.reset();
  ASSERT_OK(db_->Close());
  db_.reset();
  const std::string path = dir_.path(), part = d->Dir;
  const int r = testutil::runChild([&] {
    Options o = testutil::dbOptions(path);
    o.PartMoverInterval = -1ns;
    auto db = Open(o);
    if (!db) return 1;
    partOps::hooks().attachCopied = [] { ::kill(::getpid(), SIGKILL); };
    (void)(*db)->AttachPart((*db)->GetColumnFamily("t").get(), part);
    return 2;
  });
  EXPECT_EQ(r, -1);
  for (const std::string& n : partBlobs) {
    EXPECT_TRUE(base::StatPath(base::path::Join(cfDir, n)).has_value()) << n << " was copied";
  }

  open();
  EXPECT_EQ(unnamed(), std::vector<std::string>{});
  for (const std::string& n : partBlobs) EXPECT_FALSE(base::StatPath(base::path::Join(cfDir, n)).has_value()) << n;
  expectKeys(*db_, cf_.get(), 'a', 200, false);
  ASSERT_OK(db_->AttachPart(cf_.get(), part));
  expectKeys(*db_, cf_.get(), 'a', 200, true);
}

TEST_F(PartOps, AttachRefusals) {
  fillParts(*db_, cf_.get(), 20, false);
  qvtest::TempDir src;
  ASSERT_OK(base::WriteFile(src.Join("x.klog"), ""));
  ASSERT_OK(base::WriteFile(src.Join("007.klog"), ""));
  qvtest::TempDir empty;
  struct Case {
    const char* name;
    std::string dir;
    std::string message;
  };
  const std::string cfDir = base::path::Join(dir_.path(), "cf_t");
  const Case cases[] = {
      {"no directory", "", "orbelkv: invalid arguments: AttachPart needs a directory holding the part's files"},
      {"own directory", cfDir + "/",
       "orbelkv: invalid arguments: " + cfDir + "/ is column family \"t\"'s own directory, not a detached part"},
      {"empty", empty.path(),
       "orbelkv: invalid arguments: " + empty.path() + " holds no .klog files, so there is no part to attach"},
      {"odd names", src.path(),
       "orbelkv: invalid arguments: " + src.path() +
           " holds 2 .klog file(s), none named <id>.klog, so there is no part to attach"},
  };
  for (const Case& c : cases) {
    base::Error err = db_->AttachPart(cf_.get(), c.dir);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(base::Is(err, ErrInvalidArguments)) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
  }
  base::Error err = db_->AttachPart(cf_.get(), empty.Join("missing"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("orbelkv: invalid arguments: reading " + empty.Join("missing") + ": ", 0), 0u)
      << err.Message();
}

// A table written by another database with sequences above this one's.
TEST_F(PartOps, AttachRefusesSequencesAboveTheFloor) {
  qvtest::TempDir other;
  {
    auto db = testutil::mustOpen(testutil::dbOptions(other.path()));
    auto cf = db->CreateColumnFamily("t", partCF());
    ASSERT_OK(cf);
    for (int i = 0; i < 500; ++i) ASSERT_OK(db->Put(cf->get(), keyAt('a', i), "v"));
    ASSERT_OK(db->FlushMemtable(cf->get()));
    ASSERT_OK(db->Compact(cf->get()));
    auto d = db->DetachPart(cf->get(), "pa");
    ASSERT_OK(d);
    ASSERT_OK(db->Close());
    base::Error err = db_->AttachPart(cf_.get(), d->Dir);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, ErrInvalidArguments));
    EXPECT_NE(err.Message().find("above this database's visible sequence 0"), std::string::npos) << err.Message();
  }
  // Nothing was copied into the family.
  const std::vector<std::string> names = base::ListDir(base::path::Join(dir_.path(), "cf_t")).value();
  for (const std::string& n : names) {
    EXPECT_FALSE(n.ends_with(".klog")) << n;
  }
}

TEST_F(PartOps, FreezeOpensAsAStore) {
  fillParts(*db_, cf_.get());
  qvtest::TempDir out;
  const std::string dest = out.Join("frozen");
  ASSERT_OK(db_->FreezePart(cf_.get(), "pa", dest));
  EXPECT_FALSE(base::StatPath(base::path::Join(dest, ".freeze-incomplete")).has_value());
  // The source is unchanged.
  expectKeys(*db_, cf_.get(), 'a', 200, true);
  {
    auto frozen = testutil::mustOpen(testutil::dbOptions(dest));
    ASSERT_TRUE(frozen);
    auto cf = frozen->GetColumnFamily("t");
    ASSERT_TRUE(cf);
    expectKeys(*frozen, cf.get(), 'a', 200, true);
    expectKeys(*frozen, cf.get(), 'b', 5, false);
    ASSERT_OK(frozen->Close());
  }
  base::Error err = db_->FreezePart(cf_.get(), "pa", dest);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrAlreadyExists));
  EXPECT_EQ(err.Message(),
            "orbelkv: already exists: " + dest + " already holds a MANIFEST; freeze into a fresh directory");
}

// A freeze killed before its marker went leaves a directory that open
// refuses; freezing into it again completes it.
TEST_F(PartOps, FreezeKilledLeavesAMarkedDirectory) {
  fillParts(*db_, cf_.get());
  qvtest::TempDir out;
  const std::string dest = out.Join("frozen");
  cf_.reset();
  ASSERT_OK(db_->Close());
  db_.reset();
  const std::string path = dir_.path();
  const int r = testutil::runChild([&] {
    auto db = Open(testutil::dbOptions(path));
    if (!db) return 1;
    partOps::hooks().freezeLinked = [] { ::kill(::getpid(), SIGKILL); };
    (void)(*db)->FreezePart((*db)->GetColumnFamily("t").get(), "pa", dest);
    return 2;
  });
  EXPECT_EQ(r, -1);
  auto refused = Open(testutil::dbOptions(dest));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalidArguments));
  EXPECT_EQ(refused.error().Message(),
            "orbelkv: invalid arguments: " + dest +
                " holds .freeze-incomplete: a FreezePart into it never completed, so it is a directory of links to "
                "another database's files rather than a database — remove it, or retry the freeze into it (which "
                "is safe and idempotent)");
  open();
  ASSERT_OK(db_->FreezePart(cf_.get(), "pa", dest));
  auto frozen = testutil::mustOpen(testutil::dbOptions(dest));
  ASSERT_TRUE(frozen);
  expectKeys(*frozen, frozen->GetColumnFamily("t").get(), 'a', 200, true);
  ASSERT_OK(frozen->Close());
}

TEST_F(PartOps, ExportDigestFollowsContentNotIdentity) {
  fillParts(*db_, cf_.get());
  auto m1 = db_->ExportPart(cf_.get(), "pa");
  ASSERT_OK(m1);
  EXPECT_EQ(m1->CF, "t");
  EXPECT_EQ(m1->Partition, "pa");
  ASSERT_GE(m1->Tables.size(), 2u);
  auto again = db_->ExportPart(cf_.get(), "pa");
  ASSERT_OK(again);
  EXPECT_EQ(*again, *m1);
  for (size_t i = 1; i < m1->Tables.size(); ++i) EXPECT_LT(m1->Tables[i - 1].MinKey, m1->Tables[i].MinKey);
  EXPECT_GT(m1->Tables[0].BlobSize, 0);

  // The same tables under other ids, another family and another partition
  // name: the same digest.
  auto d = db_->DetachPart(cf_.get(), "pa");
  ASSERT_OK(d);
  auto u = db_->CreateColumnFamily("u", partCF("qa", "qb"));
  ASSERT_OK(u);
  ASSERT_OK(db_->AttachPart(u->get(), d->Dir));
  auto m2 = db_->ExportPart(u->get(), "qa");
  ASSERT_OK(m2);
  EXPECT_EQ(m2->CF, "u");
  EXPECT_NE(m2->Tables[0].ID, m1->Tables[0].ID);
  EXPECT_EQ(m2->DigestHex(), m1->DigestHex());
  EXPECT_EQ(m2->SizeBytes(), m1->SizeBytes());

  // Another order of the same tables: another digest.
  std::vector<PartTable> swapped = m2->Tables;
  std::swap(swapped[0], swapped[1]);
  EXPECT_NE(partDigest(swapped), m2->Digest);

  auto none = db_->ExportPart(cf_.get(), "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "orbelkv: invalid arguments: the implicit default partition is not an exportable part");
}

TEST_F(PartOps, ExportOfAMissingFileNamesTheTable) {
  fillParts(*db_, cf_.get(), 20, true);
  std::vector<manifest::SSTMeta> tables = tablesOf(*cf_, "pa");
  ASSERT_FALSE(tables.empty());
  // The lowest id is hashed first.
  std::sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  ASSERT_FALSE(tables[0].BlobBytes.empty());
  ASSERT_OK(base::RemoveFile(base::path::Join(dir_.path(), base::Sprintf("cf_t/%d.klog", tables[0].ID))));
  auto m = db_->ExportPart(cf_.get(), "pa");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message().rfind(base::Sprintf("export \"pa\": table %d: ", tables[0].ID), 0), 0u)
      << m.error().Message();
}

// Freezing and exporting read the part only: both work on a store opened
// read-only.
TEST_F(PartOps, FreezeAndExportOnAReadOnlyStore) {
  fillParts(*db_, cf_.get(), 50);
  auto before = db_->ExportPart(cf_.get(), "pa");
  ASSERT_OK(before);
  cf_.reset();
  ASSERT_OK(db_->Close());
  db_ = testutil::mustOpen(testutil::dbOptions(dir_.path(), true));
  ASSERT_TRUE(db_);
  cf_ = db_->GetColumnFamily("t");
  auto m = db_->ExportPart(cf_.get(), "pa");
  ASSERT_OK(m);
  EXPECT_EQ(m->DigestHex(), before->DigestHex());
  qvtest::TempDir out;
  ASSERT_OK(db_->FreezePart(cf_.get(), "pa", out.Join("f")));
  auto d = db_->DetachPart(cf_.get(), "pa");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), ErrReadOnly);
  EXPECT_EQ(db_->AttachPart(cf_.get(), out.path()), ErrReadOnly);
}

// A blob path taken by a file the family does not track (a retired file
// whose deletion waits, or an orphan) refuses the attach with ErrBusy and
// removes what it copied.
TEST_F(PartOps, AttachIntoAnOccupiedBlobPath) {
  fillParts(*db_, cf_.get(), 50);
  qvtest::TempDir src;
  const std::string part = sharedBlobPart(src, 50);
  uint64_t blob = 0;
  const std::vector<std::string> names = base::ListDir(part).value();
  for (const std::string& n : names) {
    filename::FileKind kind;
    if (filename::ParseDataFileName(n, &blob, &kind) && kind == filename::FileKind::kBlob) break;
  }
  const std::string cfDir = base::path::Join(dir_.path(), "cf_t");
  const std::string taken = sst::BlobPath(cfDir, blob);
  ASSERT_OK(base::WriteFile(taken, "someone else's"));
  const std::vector<std::string> filesBefore = base::ListDir(cfDir).value();
  base::Error err = db_->AttachPart(cf_.get(), part);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrBusy));
  EXPECT_EQ(err.Message().rfind(base::Sprintf("orbelkv: busy: blob id %d's path %s is occupied. ", blob, taken), 0),
            0u)
      << err.Message();
  EXPECT_EQ(base::ListDir(cfDir).value(), filesBefore);
  EXPECT_EQ(base::ReadFile(taken).value_or(""), "someone else's");
}

// The only copy of a detached part lies in the family directory: drop and
// clear refuse to take it with them, rename carries it along, and a failed
// detach leaves no empty "detached" behind.
TEST_F(PartOps, DetachedPartsOutliveDropClearAndRename) {
  fillParts(*db_, cf_.get());
  auto d = db_->DetachPart(cf_.get(), "pa");
  ASSERT_OK(d);
  auto listing = [](const std::string& dir) {
    std::vector<std::string> names = base::ListDir(dir).value_or(std::vector<std::string>{});
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> files = listing(d->Dir);
  ASSERT_FALSE(files.empty());
  const std::string refused = "orbelkv: busy: column family \"t\" holds detached parts (\"pa\") in " +
                              base::path::Join(dir_.path(), "cf_t/detached") +
                              ", which may be their only copy; attach them back, or move them out of the family "
                              "directory, before ";
  auto cleared = db_->ClearColumnFamily(cf_.get());
  ASSERT_FALSE(cleared.has_value());
  EXPECT_TRUE(base::Is(cleared.error(), ErrBusy));
  EXPECT_EQ(cleared.error().Message(), refused + "clearing it");
  base::Error err = db_->DropColumnFamily("t");
  EXPECT_TRUE(base::Is(err, ErrBusy));
  EXPECT_EQ(err.Message(), refused + "dropping it");
  EXPECT_EQ(listing(d->Dir), files);
  // The family is as it was, and takes commits.
  expectKeys(*db_, cf_.get(), 'b', 200, true);
  ASSERT_OK(db_->Put(cf_.get(), "b/x", "y"));

  ASSERT_OK(db_->RenameColumnFamily("t", "u"));
  const std::string moved = base::path::Join(dir_.path(), "cf_u/detached/pa");
  EXPECT_EQ(listing(moved), files);
  EXPECT_FALSE(base::LstatPath(base::path::Join(dir_.path(), "cf_t")).has_value());
  ASSERT_OK(db_->RenameColumnFamily("u", "t"));
  reopen();
  EXPECT_EQ(listing(d->Dir), files);
  expectKeys(*db_, cf_.get(), 'a', 200, false);
  ASSERT_OK(db_->AttachPart(cf_.get(), d->Dir));
  expectKeys(*db_, cf_.get(), 'a', 200, true);

  // Once the part is elsewhere, drop goes ahead.
  ASSERT_OK(base::RemoveAll(base::path::Join(dir_.path(), "cf_t/detached")));
  ASSERT_OK(db_->DropColumnFamily("t"));
  cf_.reset();

  // A directory no family names keeps the detached parts it holds (a crash
  // in a rename can leave them there): the name is refused until they go.
  const std::string dead = base::path::Join(dir_.path(), "cf_v/detached/pz");
  ASSERT_OK(base::MkdirAll(dead));
  ASSERT_OK(base::WriteFile(base::path::Join(dead, "7.klog"), "x"));
  auto v = db_->CreateColumnFamily("v", partCF());
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(base::Is(v.error(), ErrBusy)) << v.error().Message();
  EXPECT_TRUE(base::StatPath(base::path::Join(dead, "7.klog")).has_value());
}

TEST_F(PartOps, FailedDetachLeavesNoDetachedDirectory) {
  fillParts(*db_, cf_.get());
  std::vector<manifest::SSTMeta> tables = tablesOf(*cf_, "pa");
  ASSERT_FALSE(tables.empty());
  // The last table's file is gone, so its link (and copy) fails.
  const std::string cfDir = base::path::Join(dir_.path(), "cf_t");
  ASSERT_OK(base::RemoveFile(base::path::Join(cfDir, base::Sprintf("%d.klog", tables.back().ID))));
  auto d = db_->DetachPart(cf_.get(), "pa");
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().Message().find(base::Sprintf("detach \"pa\": linking table %d: ", tables.back().ID)),
            std::string::npos)
      << d.error().Message();
  EXPECT_FALSE(base::LstatPath(base::path::Join(cfDir, "detached")).has_value());
  cf_.reset();
  (void)db_->Close();
  db_.reset();
}

// A part detached just before a crash (the process ends without Close) can
// be attached back: the manifest the detach wrote no longer lists its blob
// files, so the reopened family neither owns them nor refuses their ids.
TEST_F(PartOps, PartDetachedBeforeACrashAttachesBack) {
  fillParts(*db_, cf_.get());
  std::set<uint64_t> blobs;
  for (const manifest::SSTMeta& m : tablesOf(*cf_, "pa")) {
    for (const auto& [id, bytes] : m.BlobBytes) blobs.insert(id);
  }
  ASSERT_FALSE(blobs.empty());
  cf_.reset();
  ASSERT_OK(db_->Close());
  db_.reset();
  const std::string path = dir_.path();
  const int r = testutil::runChild([&] {
    Options o = testutil::dbOptions(path);
    o.PartMoverInterval = -1ns;
    auto db = Open(o);
    if (!db) return 1;
    auto d = (*db)->DetachPart((*db)->GetColumnFamily("t").get(), "pa");
    (void)db->release();  // no Close: as a crash leaves it
    return d ? 0 : 2;
  });
  ASSERT_EQ(r, 0);

  open();
  expectKeys(*db_, cf_.get(), 'a', 200, false);
  const std::string cfDir = base::path::Join(dir_.path(), "cf_t");
  for (uint64_t id : blobs) {
    EXPECT_FALSE(seams::blobs(*cf_).known(id)) << id;
    EXPECT_FALSE(base::StatPath(sst::BlobPath(cfDir, id)).has_value()) << id;
  }
  ASSERT_OK(db_->AttachPart(cf_.get(), base::path::Join(cfDir, "detached/pa")));
  expectKeys(*db_, cf_.get(), 'a', 200, true);
  reopen();
  expectKeys(*db_, cf_.get(), 'a', 200, true);
  expectKeys(*db_, cf_.get(), 'b', 200, true);
}

// A manifest that lists a blob file no table names (as one written before
// this store left such entries out could): the opened family does not own
// it, its file goes, and the next manifest leaves it out.
TEST_F(PartOps, UnreferencedBlobOfAManifestIsDroppedAtOpen) {
  fillParts(*db_, cf_.get());
  cf_.reset();
  ASSERT_OK(db_->Close());
  db_.reset();
  const std::string mpath = manifest::Path(dir_.path());
  auto m = manifest::Load(mpath);
  ASSERT_OK(m);
  constexpr uint64_t kStray = 900000;
  for (manifest::CFManifest& cf : m->CFs) {
    if (cf.Name == "t") cf.Blobs.push_back(manifest::BlobMeta{kStray, 4, 0});
  }
  const std::string stray = sst::BlobPath(base::path::Join(dir_.path(), "cf_t"), kStray);
  ASSERT_OK(base::WriteFile(stray, "blob"));
  ASSERT_OK(manifest::Save(*m, mpath));

  open();
  EXPECT_FALSE(seams::blobs(*cf_).known(kStray));
  EXPECT_FALSE(base::StatPath(stray).has_value());
  expectKeys(*db_, cf_.get(), 'a', 200, true);
  cf_.reset();
  ASSERT_OK(db_->Close());
  db_.reset();
  auto after = manifest::Load(mpath);
  ASSERT_OK(after);
  for (const manifest::CFManifest& cf : after->CFs) {
    for (const manifest::BlobMeta& b : cf.Blobs) EXPECT_NE(b.ID, kStray);
  }
}

// Rename holds the family's whole key space: an attach racing it runs
// wholly before or after it, and no adopted table is lost.
TEST_F(PartOps, RenameRacingAttachLosesNoTable) {
  fillParts(*db_, cf_.get());
  constexpr int kRounds = 12;
  const std::string parked = dir_.Join("parked");
  ASSERT_OK(base::MkdirAll(parked));
  std::string name = "t";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(base::Sprintf("round %d", round));
    auto d = db_->DetachPart(cf_.get(), "pa");
    ASSERT_OK(d);
    // Out of the family directory, which the rename moves; "detached" goes
    // too, so that only the race is tested here.
    const std::string src = base::path::Join(parked, base::Sprintf("p%d", round));
    ASSERT_OK(base::RenameFile(d->Dir, src));
    ASSERT_OK(base::RemoveAll(base::path::Dir(d->Dir)));
    const std::string next = name == "t" ? "u" : "t";
    base::Error attached, renamed;
    std::atomic<int> ready{0};
    auto start = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread a([&] {
      start();
      attached = db_->AttachPart(cf_.get(), src);
    });
    std::thread r([&] {
      start();
      renamed = db_->RenameColumnFamily(name, next);
    });
    a.join();
    r.join();
    ASSERT_OK(attached);
    ASSERT_OK(renamed);
    name = next;
    expectKeys(*db_, cf_.get(), 'a', 200, true);
    expectKeys(*db_, cf_.get(), 'b', 200, true);
  }
  ASSERT_EQ(name, "t");
  reopen();
  expectKeys(*db_, cf_.get(), 'a', 200, true);
  expectKeys(*db_, cf_.get(), 'b', 200, true);
}

// A drop or clear waits behind an attach for the family's key space. The
// family's writers wait with it (a memtable that filled meanwhile would
// rotate into a flush the retiring family refuses); nothing trips the
// fail-stop latch, and every other family takes writes throughout.
TEST_F(PartOps, DropOrClearWaitingBehindAnAttachStopsNoOtherFamily) {
  struct retireCase {
    const char* name;
    std::function<base::Error(DB& db, ColumnFamily* cf)> run;
  };
  const retireCase kCases[] = {
      {"drop", [](DB& db, ColumnFamily*) { return db.DropColumnFamily("t"); }},
      {"clear",
       [](DB& db, ColumnFamily* cf) {
         auto r = db.ClearColumnFamily(cf);
         return r ? base::Error() : r.error();
       }},
  };
  qvtest::TempDir root;
  const std::string part = sharedBlobPart(root, 60);
  auto other = db_->CreateColumnFamily("o", testutil::smallCF());
  ASSERT_OK(other);
  // Past the part's sequences, which attach requires.
  for (int i = 0; i < 100; ++i) ASSERT_OK(db_->Put(other->get(), keyAt('o', i), "v"));
  for (const retireCase& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!cf_) {
      auto made = db_->CreateColumnFamily("t", partCF());
      ASSERT_OK(made);
      cf_ = *made;
    }
    const std::string src = root.Join(base::Sprintf("part-%s", c.name));
    ASSERT_OK(base::MkdirAll(src));
    for (const std::string& n : base::ListDir(part).value_or(std::vector<std::string>{})) {
      ASSERT_OK(copyFileDurableExcl(base::path::Join(part, n), base::path::Join(src, n)));
    }
    seams::editOptions(*cf_, [](ColumnFamilyOptions& o) { o.WriteBufferSize = 16 << 10; });

    std::mutex mu;
    std::condition_variable cv;
    bool attachIn = false, letGo = false;
    partOps::hooks().attachCopied = [&] {
      std::unique_lock lk(mu);
      attachIn = true;
      cv.notify_all();
      cv.wait(lk, [&] { return letGo; });
    };
    std::atomic<bool> retiring{false}, heldAfterRetire{false}, putsDone{false};
    seams::hooks(*cf_).beforeRetireLock = [&] { retiring.store(true); };
    seams::hooks(*cf_).admissionWait = [&] {
      if (retiring.load()) heldAfterRetire.store(true);
    };
    base::Error attached, retired;
    bool attachDone = false;
    std::thread attach([&] {
      attached = db_->AttachPart(cf_.get(), src);
      std::lock_guard lk(mu);
      attachDone = true;
      cv.notify_all();
    });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return attachIn || attachDone; });
    }
    if (!attachIn) {
      attach.join();
      partOps::hooks().attachCopied = nullptr;
      FAIL() << "the attach ended before its hook: " << attached.Message();
    }
    std::thread retire([&] { retired = c.run(*db_, cf_.get()); });
    ASSERT_TRUE(qvtest::Eventually([&] { return retiring.load(); }));
    std::atomic<int> acked{0};
    std::thread puts([&] {
      for (int i = 0; i < 3000; ++i) {
        if (!db_->Put(cf_.get(), keyAt('b', i), testutil::valueOf(i, 100))) acked.fetch_add(1);
      }
      putsDone.store(true);
    });
    // The writers are held, or have filled memtables whose flushes ran.
    ASSERT_TRUE(qvtest::Eventually([&] { return putsDone.load() || heldAfterRetire.load(); }));
    (void)seams::waitFlushed(*cf_);
    EXPECT_OK(db_->Put(other->get(), "k", "while waiting"));
    EXPECT_FALSE(db_->Poisoned().first) << db_->Poisoned().second.Message();
    {
      std::lock_guard lk(mu);
      letGo = true;
    }
    cv.notify_all();
    attach.join();
    retire.join();
    puts.join();
    partOps::hooks().attachCopied = nullptr;
    EXPECT_OK(attached);
    EXPECT_OK(retired);
    EXPECT_FALSE(db_->Poisoned().first) << db_->Poisoned().second.Message();
    EXPECT_OK(db_->Put(other->get(), "k", "after"));
    cf_.reset();
  }
  reopen();
  EXPECT_EQ(*db_->Get(db_->GetColumnFamily("o").get(), "k"), "after");
}

// A detach cut short leaves its directory marked incomplete; its part is
// still in the family, so the directory is no part's only copy: drop and
// clear go ahead, and take it with the family.
TEST_F(PartOps, IncompleteDetachDirectoriesDoNotStopDropOrClear) {
  fillParts(*db_, cf_.get());
  const std::string marked = base::path::Join(dir_.path(), "cf_t/detached/pa");
  ASSERT_OK(prepareDetachDir(marked));
  auto cleared = db_->ClearColumnFamily(cf_.get());
  ASSERT_OK(cleared);
  cf_ = *cleared;
  EXPECT_FALSE(base::LstatPath(marked).has_value());
  fillParts(*db_, cf_.get());
  ASSERT_OK(prepareDetachDir(marked));
  // A complete detached part beside it still refuses.
  auto d = db_->DetachPart(cf_.get(), "pb");
  ASSERT_OK(d);
  base::Error err = db_->DropColumnFamily("t");
  EXPECT_TRUE(base::Is(err, ErrBusy));
  EXPECT_NE(err.Message().find("holds detached parts (\"pb\")"), std::string::npos) << err.Message();
  ASSERT_OK(base::RemoveAll(d->Dir));
  ASSERT_OK(db_->DropColumnFamily("t"));
  cf_.reset();
  EXPECT_FALSE(base::LstatPath(base::path::Join(dir_.path(), "cf_t")).has_value());
}

// Files a compaction retired while deletions were paused are not carried
// into the renamed family's directory: their deletion aims at the old one.
TEST_F(PartOps, RenameCarriesOnlyTheFilesTheFamilyNames) {
  fillParts(*db_, cf_.get());
  std::optional<deletionPause> pause(seams::deletions(*db_).pauseDeletions());
  for (int i = 0; i < 200; ++i) ASSERT_OK(db_->Put(cf_.get(), keyAt('a', i), valueAt(i + 1)));
  ASSERT_OK(db_->FlushMemtable(cf_.get()));
  ASSERT_OK(db_->Compact(cf_.get()));
  ASSERT_OK(db_->RenameColumnFamily("t", "u"));
  pause.reset();
  std::set<std::string> named;
  for (const auto& level : seams::levels(*cf_)) {
    for (const tableRef& t : level) named.insert(base::Sprintf("%d.klog", t->meta().ID));
  }
  for (const auto& [id, size] : seams::blobs(*cf_).snapshotSizes()) named.insert(base::Sprintf("%d.blob", id));
  const std::string dir = base::path::Join(dir_.path(), "cf_u");
  for (const std::string& n : base::ListDir(dir).value_or(std::vector<std::string>{})) {
    if (n.ends_with(".klog") || n.ends_with(".blob")) {
      EXPECT_TRUE(named.contains(n)) << n << " is no file of the family";
    }
  }
  expectKeys(*db_, cf_.get(), 'b', 200, true);
  ASSERT_OK(db_->RenameColumnFamily("u", "t"));
}

// Freeze and export hold the part's key span while they carry its files,
// so that a rename (which takes the whole key space) waits for them.
TEST_F(PartOps, FreezeAndExportHoldTheFamilyNameStill) {
  fillParts(*db_, cf_.get());
  std::atomic<int> checked{0};
  auto wholeSpanTaken = [&] {
    EXPECT_FALSE(seams::tryRange(*cf_, std::nullopt, std::nullopt)) << "a rename could run now";
    checked.fetch_add(1);
  };
  partOps::hooks().freezeLinked = wholeSpanTaken;
  seams::hooks(*cf_).partSpanLocked = [&](int) { wholeSpanTaken(); };
  qvtest::TempDir out;
  const std::string frozen = out.Join("frozen");
  ASSERT_OK(db_->FreezePart(cf_.get(), "pa", frozen));
  EXPECT_EQ(checked.exchange(0), 2);  // the span taken, then the files linked
  ASSERT_OK(db_->ExportPart(cf_.get(), "pb"));
  EXPECT_EQ(checked.exchange(0), 1);
  partOps::hooks().freezeLinked = nullptr;

  // A rename racing the freeze runs wholly before or after it.
  seams::hooks(*cf_).partSpanLocked = nullptr;
  const std::string again = out.Join("again");
  base::Error froze, renamed;
  std::thread f([&] { froze = db_->FreezePart(cf_.get(), "pa", again); });
  std::thread r([&] { renamed = db_->RenameColumnFamily("t", "u"); });
  f.join();
  r.join();
  ASSERT_OK(froze);
  ASSERT_OK(renamed);
  auto fz = testutil::mustOpen(testutil::dbOptions(again));
  ASSERT_TRUE(fz);
  auto t = fz->GetColumnFamily(fz->ListColumnFamilies().front());
  ASSERT_TRUE(t);
  expectKeys(*fz, t.get(), 'a', 200, true);
  ASSERT_OK(fz->Close());
}

// A failed detach leaves "detached" to another detach of the family that is
// running (one that may be about to make its directory there).
TEST_F(PartOps, FailedDetachLeavesDetachedToAnotherRunning) {
  fillParts(*db_, cf_.get());
  std::vector<manifest::SSTMeta> tables = tablesOf(*cf_, "pa");
  ASSERT_FALSE(tables.empty());
  const std::string cfDir = base::path::Join(dir_.path(), "cf_t");
  ASSERT_OK(base::RemoveFile(base::path::Join(cfDir, base::Sprintf("%d.klog", tables.back().ID))));
  std::mutex mu;
  std::condition_variable cv;
  bool otherIn = false, letGo = false;
  std::thread::id otherThread;
  seams::hooks(*cf_).partSpanLocked = [&](int) {
    std::unique_lock lk(mu);
    if (std::this_thread::get_id() != otherThread) return;
    otherIn = true;
    cv.notify_all();
    cv.wait(lk, [&] { return letGo; });
  };
  base::Result<DetachedPart> other = base::Err(ErrClosed);
  std::thread t;
  {
    std::unique_lock lk(mu);
    t = std::thread([&] { other = db_->DetachPart(cf_.get(), "pb"); });
    otherThread = t.get_id();
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return otherIn; }));
  }
  auto failed = db_->DetachPart(cf_.get(), "pa");
  EXPECT_FALSE(failed.has_value());
  EXPECT_TRUE(base::LstatPath(base::path::Join(cfDir, "detached")).has_value());
  {
    std::lock_guard lk(mu);
    letGo = true;
  }
  cv.notify_all();
  t.join();
  seams::hooks(*cf_).partSpanLocked = nullptr;
  ASSERT_OK(other);
  expectKeys(*db_, cf_.get(), 'b', 200, false);
  ASSERT_OK(db_->AttachPart(cf_.get(), other->Dir));
  expectKeys(*db_, cf_.get(), 'b', 200, true);
}

// A child loops detach, attach and freeze and is killed at random moments;
// after each reopen every part is whole in its family, or lies whole in its
// detached directory and attaches back.
TEST(PartOpsCrash, KilledAmidPartOperationsLeavesEveryPartWhole) {
  constexpr int kRounds = 16;
  constexpr int kKeys = 100;
  std::mt19937_64 rng(20261217);
  int detachedAtKill = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(base::Sprintf("round %d", round));
    qvtest::TempDir dir, out;
    Options o = testutil::dbOptions(dir.path());
    o.PartMoverInterval = -1ns;
    {
      auto db = testutil::mustOpen(o);
      ASSERT_TRUE(db);
      auto cf = db->CreateColumnFamily("t", partCF());
      ASSERT_OK(cf);
      fillParts(*db, cf->get(), kKeys);
      cf->reset();
      ASSERT_OK(db->Close());
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto db = Open(o);
      if (!db) testutil::crashExit(10);
      std::shared_ptr<ColumnFamily> cf = (*db)->GetColumnFamily("t");
      const std::string frozen = out.Join("frozen");
      // One byte when the store is open, and one after each step.
      auto step = [&](char c) { (void)!::write(fds[1], &c, 1); };
      step('!');
      for (;;) {
        auto d = (*db)->DetachPart(cf.get(), "pa");
        if (!d) testutil::crashExit(11);
        step('d');
        if ((*db)->AttachPart(cf.get(), d->Dir)) testutil::crashExit(12);
        step('a');
        if (base::RemoveAll(d->Dir) || base::RemoveAll(frozen)) testutil::crashExit(13);
        step('r');
        if ((*db)->FreezePart(cf.get(), "pa", frozen)) testutil::crashExit(14);
        step('f');
      }
    }
    ::close(fds[1]);
    // The kill comes in a random step of the first two rounds of the loop
    // (the child's reports are waited for), a random moment into it.
    const int steps = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < steps; ++i) {
      char c = 0;
      ASSERT_EQ(::read(fds[0], &c, 1), 1) << "the child stopped after " << i << " steps";
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit code " << WEXITSTATUS(status);

    for (int open = 0; open < 2; ++open) {
      auto db = testutil::mustOpen(o);
      ASSERT_TRUE(db);
      auto cf = db->GetColumnFamily("t");
      ASSERT_TRUE(cf);
      int present = 0;
      for (int i = 0; i < kKeys; ++i) present += db->Get(cf.get(), keyAt('a', i)).has_value() ? 1 : 0;
      if (present == 0 && open == 0) {
        // Detached: the directory is complete and attaches whole.
        ++detachedAtKill;
        ASSERT_OK(db->AttachPart(cf.get(), base::path::Join(dir.path(), "cf_t/detached/pa")));
      } else {
        ASSERT_EQ(present, kKeys) << "a part partly in its family";
      }
      expectKeys(*db, cf.get(), 'a', kKeys, true);
      expectKeys(*db, cf.get(), 'b', kKeys, true);
      cf.reset();
      ASSERT_OK(db->Close());
    }
  }
  RecordProperty("detached_at_kill", detachedAtKill);
}

}  // namespace
}  // namespace orbelkv
