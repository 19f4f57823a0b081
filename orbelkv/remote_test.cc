/*
 * Tests the two ways to consume a checkpoint held in an object store, opening it in place and
 * downloading it, and then the mode in which a live store mirrors itself to an object store as it
 * flushes and compacts. Where a test must fail, hold or observe single requests, the store sits
 * behind a wrapStore whose hooks do so at a chosen key. The mirror tests centre on one rule: a
 * MANIFEST in the mirror may name only objects that are already there. They restore the mirror and
 * read the keys back, since a wrong upload order would show there.
 */
#include "orbelkv/remote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/engine/objstore_testing.h"
#include "orbelkv/engine/test_seams.h"
#include "test/testing.h"

namespace orbelkv {

// A store without ranged reads (outside the anonymous namespace, so that
// messages name it plainly).
class remotePlainStore final : public ObjectStore {
 public:
  base::Error Delete(const base::Context&, std::string_view) override { return {}; }
  base::Result<bool> Exists(const base::Context&, std::string_view) override { return false; }
  // If an open got as far as fetching through this store, it would fail with ErrNotExist, so the
  // argument test, which expects ErrInvalidArguments, also shows that the refusal comes before any
  // download.
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context&, std::string_view) override {
    return base::Err(base::ErrNotExist);
  }
  base::Result<std::vector<std::string>> List(const base::Context&, std::string_view) override {
    return std::vector<std::string>{};
  }
  base::Error Put(const base::Context&, std::string_view, base::Reader*, int64_t) override { return {}; }
};

namespace {

using testutil::blobCF;
using testutil::buildTwoFamilyStore;
using testutil::dbOptions;
using testutil::keyOf;
using testutil::mustOpen;
using testutil::valueFor;
using testutil::wrapStore;

// Several mirror tests write keys 0 to 29 in a first flush and the rest in a second one, so this
// must stay well above 30 (above 40 for the cases that put ten keys in between).
constexpr int kKeys = 60;

// Every key of both families reads back with its value.
void expectAllKeys(DB& db, int keys = kKeys, const std::vector<std::string>& families = {"a", "b"}) {
  // Callers wrap this in ASSERT_NO_FATAL_FAILURE: the ASSERTs here only leave this function, and
  // without the wrapper the calling test would carry on.
  for (const std::string& name : families) {
    std::shared_ptr<ColumnFamily> cf = db.GetColumnFamily(name);
    ASSERT_NE(cf, nullptr) << name;
    for (int i = 0; i < keys; ++i) {
      base::Result<std::string> v = db.Get(cf.get(), keyOf(i));
      ASSERT_OK(v);
      EXPECT_EQ(*v, valueFor(i)) << name << " " << i;
    }
  }
}

// Regular files below dir, relative names.
std::vector<std::string> filesUnder(const std::string& dir, const std::string& rel = "") {
  // Recursion hands down the path walked so far as rel, so names stay relative to the first dir:
  // "cf_a" is found first, then its entries as "cf_a/3.klog". Directories themselves are not
  // reported, so an empty result does not rule out empty directories.
  std::vector<std::string> out;
  auto names = base::ListDir(base::path::Join(dir, rel));
  // A directory that is absent or cannot be listed counts as empty, so callers can expect "no
  // files" whether or not a failed open made the directory.
  if (!names) return out;
  for (const std::string& n : *names) {
    const std::string r = rel.empty() ? n : base::path::Join(rel, n);
    // The link itself is examined, not its target, so the walk does not follow a symbolic link out
    // of the tree. An entry that cannot be examined is still listed, as a file.
    auto st = base::LstatPath(base::path::Join(dir, r));
    if (st && S_ISDIR(st->st_mode)) {
      for (std::string& f : filesUnder(dir, r)) out.push_back(std::move(f));
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Gives each test a fresh checkpoint of families a and b under "segs/s1". The parameter picks the
// kind of store behind the wrapper; the source directory stays available, so a test can compare
// against the original files.
class RemoteTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto inner = testutil::newTestStore(GetParam(), objDir_.path());
    ASSERT_NE(inner, nullptr);
    store_ = std::make_shared<wrapStore>(inner);
    ASSERT_NO_FATAL_FAILURE(buildTwoFamilyStore(srcDir_.path(), kKeys));
    // The source is opened read-only for the checkpoint, so its files on disk stay as they were
    // built and can later be compared byte for byte with a restore.
    std::unique_ptr<DB> src = mustOpen(dbOptions(srcDir_.path(), true));
    ASSERT_NE(src, nullptr);
    ASSERT_OK(src->CheckpointToObjectStoreWithReceipts(base::Background(), store_.get(), "segs/s1", nullptr));
    ASSERT_OK(src->Close());
  }
  qvtest::TempDir srcDir_, objDir_, work_;
  std::shared_ptr<wrapStore> store_;
};

TEST_P(RemoteTest, RemoteOpenReadsEveryKeyWithoutLocalTables) {
  const std::string dir = work_.Join("remote");
  Options o = dbOptions(dir, true);
  // The checkpoint was written under "segs/s1"; the extra slashes at both ends check that the
  // prefix is trimmed before keys are built from it.
  auto db = OpenRemoteCheckpoint(base::Background(), store_, "/segs/s1/", o);
  ASSERT_OK(db);
  const int before = store_->rangeGets.load();
  ASSERT_NO_FATAL_FAILURE(expectAllKeys(**db));
  // Ranged reads must have gone up during the lookups themselves: the count was taken after the
  // open, so requests made by the open do not satisfy this.
  EXPECT_GT(store_->rangeGets.load(), before);
  // Only the manifest and the lock file; the family directories are empty.
  std::vector<std::string> files = filesUnder(dir);
  // Sorted because the comparison below is ordered and the listing order is not something to rely
  // on.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"LOCK", "MANIFEST"}));
  for (const char* cf : {"cf_a", "cf_b"}) {
    auto st = base::StatPath(base::path::Join(dir, cf));
    ASSERT_OK(st);
    EXPECT_TRUE(S_ISDIR(st->st_mode));
  }
  // Read-only: writes are refused.
  EXPECT_EQ((*db)->Put((*db)->GetColumnFamily("a").get(), "k", "v"), ErrReadOnly);
  // Closed and destroyed before the second open, so that the refusal below is due to the MANIFEST
  // left in the directory and not to a store still open there.
  ASSERT_OK((*db)->Close());
  db->reset();

  // Its MANIFEST stays: opening the same directory again is refused.
  auto again = OpenRemoteCheckpoint(base::Background(), store_, "segs/s1", o);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), base::Sprintf("orbelkv: invalid arguments: %s already contains a MANIFEST", dir));
}

TEST_P(RemoteTest, RestoreReproducesTheCheckpointByteForByte) {
  const std::string dir = work_.Join("restored");
  ASSERT_OK(RestoreFromObjectStore(base::Background(), *store_, "segs/s1", dir));
  std::vector<std::string> files = filesUnder(dir);
  std::vector<std::string> want;
  // The expected file names come from the source's MANIFEST, not from a listing of the restored
  // directory, so a file the restore forgot is noticed as well as one it added.
  auto m = manifest::Load(manifest::Path(srcDir_.path()));
  ASSERT_OK(m);
  for (const manifest::CFManifest& cf : m->CFs) {
    for (const manifest::SSTMeta& t : cf.SSTables) want.push_back(base::Sprintf("cf_%s/%d.klog", cf.Name, t.ID));
    for (const manifest::BlobMeta& b : cf.Blobs) want.push_back(base::Sprintf("cf_%s/%d.blob", cf.Name, b.ID));
  }
  for (const std::string& f : want) {
    auto a = base::ReadFile(base::path::Join(srcDir_.path(), f));
    auto b = base::ReadFile(base::path::Join(dir, f));
    ASSERT_OK(a);
    ASSERT_OK(b);
    // Compared through a bool so that a mismatch prints the file name and not the whole binary
    // contents.
    EXPECT_TRUE(*a == *b) << f;
  }
  want.push_back("MANIFEST");
  std::sort(want.begin(), want.end());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, want);
  // The MANIFEST is the checkpoint's, unchanged.
  EXPECT_EQ(base::ReadFile(manifest::Path(dir)).value_or("x"), testutil::readObject(*store_, "segs/s1/MANIFEST"));

  std::unique_ptr<DB> db = mustOpen(dbOptions(dir, true));
  ASSERT_NE(db, nullptr);
  ASSERT_NO_FATAL_FAILURE(expectAllKeys(*db));
  ASSERT_OK(db->Close());

  // A directory that already holds a store is not restored over.
  base::Error err = RestoreFromObjectStore(base::Background(), *store_, "segs/s1", dir);
  EXPECT_TRUE(base::Is(err, ErrInvalidArguments));
}

TEST_P(RemoteTest, CancelledRestoreKeepsOnlyTheManifest) {
  const std::string dir = work_.Join("restored");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The hook fires when the reader of a download is closed, so the MANIFEST has been read in full
  // and the cancellation falls between it and the first table. Cancelling any earlier could leave
  // no MANIFEST and test something else.
  store_->onGetClosed = [&](std::string_view key) {
    if (key.ends_with("MANIFEST")) cancel();  // once it is downloaded
  };
  base::Error err = RestoreFromObjectStore(ctx, *store_, "segs/s1", dir);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  // A restore removes nothing when it stops, so the finished MANIFEST stays, and no table may have
  // been started after the context was done.
  EXPECT_EQ(filesUnder(dir), (std::vector<std::string>{"MANIFEST"}));
}

TEST_P(RemoteTest, MissingCheckpointLeavesNoManifestBehind) {
  const std::string dir = work_.Join("remote");
  auto db = OpenRemoteCheckpoint(base::Background(), store_, "segs/none", dbOptions(dir, true));
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(base::Is(db.error(), base::ErrNotExist)) << db.error().Message();
  // The check is about files only: it holds both when the directory was made and left empty and
  // when it was not made at all.
  EXPECT_TRUE(filesUnder(dir).empty());

  base::Error err = RestoreFromObjectStore(base::Background(), *store_, "segs/none", work_.Join("restored"));
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
}

TEST_P(RemoteTest, UnsafeOrEmptyManifestsAreRefusedByBothPaths) {
  struct Case {
    const char* name;
    std::vector<std::string> families;
    std::string message;
  };
  // An empty message means that only the kind of error is checked, because the wording for an
  // unsafe name is not fixed here.
  const Case kCases[] = {
      {"escaping family", {"ok", "a/../../x"}, ""},
      {"dot-dot family", {".."}, ""},
      {"no families", {}, "orbelkv: invalid arguments: remote checkpoint manifest contains no column families"},
      {"unnamed family", {""}, "orbelkv: invalid arguments: remote checkpoint manifest contains an unnamed column family"},
  };
  // Numbers the prefixes "evil0" to "evil3", since all cases write into the same store and must
  // not read one another's MANIFEST.
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    manifest::Manifest m;
    m.NextFileID = 1;
    for (const std::string& f : c.families) {
      manifest::CFManifest cf;
      cf.Name = f;
      m.CFs.push_back(cf);
    }
    const std::string prefix = base::Sprintf("evil%d", n++);
    ASSERT_NO_FATAL_FAILURE(testutil::writeObject(*store_, prefix + "/MANIFEST", manifest::encode(m)));

    qvtest::TempDir root;
    // The target lies two levels down so that an escape lands somewhere this test lists. Joined
    // below it, "cf_a/../../x" would resolve to "t/x": cf_a and the first ".." cancel out, the
    // second climbs from remote to t. The listing of t further down would then show an entry "x".
    const std::string dir = base::path::Join(root.path(), "t/remote");
    auto db = OpenRemoteCheckpoint(base::Background(), store_, prefix, dbOptions(dir, true));
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(base::Is(db.error(), ErrInvalidArguments)) << db.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(db.error().Message(), c.message);
    }
    EXPECT_TRUE(filesUnder(dir).empty());

    const std::string restored = base::path::Join(root.path(), "t/restored");
    base::Error err = RestoreFromObjectStore(base::Background(), *store_, prefix, restored);
    // For the manifest without families the restore's own result is left open here; the checks on
    // the directories below still apply to that case.
    if (!c.families.empty()) {
      EXPECT_TRUE(base::Is(err, ErrInvalidArguments)) << err.Message();
    }
    // Nothing was made outside the two target directories.
    auto top = base::ListDir(root.path());
    ASSERT_OK(top);
    EXPECT_EQ(*top, std::vector<std::string>{"t"});
    auto below = base::ListDir(base::path::Join(root.path(), "t"));
    ASSERT_OK(below);
    for (const std::string& e : *below) EXPECT_TRUE(e == "remote" || e == "restored") << e;
    // Stronger than the file check above: filesUnder does not report directories, whereas this
    // also catches a family directory made before all the names were checked. In the first case
    // the good family "ok" comes before the bad one, so checking names one by one while making
    // directories would fail here.
    auto remoteEntries = base::ListDir(dir);
    ASSERT_OK(remoteEntries);
    EXPECT_TRUE(remoteEntries->empty());
  }
}

// The parameter serves both as the store kind and as the suffix of the test name, so a value added
// here has to be one newTestStore knows and be made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Stores, RemoteTest, ::testing::Values("fs", "s3"),
                         [](const auto& info) { return info.param; });

TEST(RemoteOpenArguments, AreCheckedInOrder) {
  qvtest::TempDir objDir, work;
  auto fs = objstore::FS::NewFS(objDir.path());
  ASSERT_OK(fs);
  std::shared_ptr<ObjectStore> store(std::move(*fs));
  struct Case {
    const char* name;
    std::function<void(Options&, std::shared_ptr<ObjectStore>&, std::string&)> edit;
    std::string message;
  };
  // Every case starts from valid arguments and its edit spoils one of them. "//" and the empty
  // prefix share a message because trimming turns the first into the second.
  const Case kCases[] = {
      {"writable", [](Options& o, auto&, auto&) { o.ReadOnly = false; },
       "orbelkv: invalid arguments: OpenRemoteCheckpoint requires Options.ReadOnly"},
      {"no path", [](Options& o, auto&, auto&) { o.Path.clear(); }, "orbelkv: invalid arguments: Path is required"},
      {"no store", [](Options&, auto& s, auto&) { s.reset(); },
       "orbelkv: invalid arguments: RemoteCheckpoint.Store is required"},
      {"slashes only", [](Options&, auto&, std::string& p) { p = "//"; },
       "orbelkv: invalid arguments: RemoteCheckpoint.KeyPrefix is required"},
      {"empty prefix", [](Options&, auto&, std::string& p) { p = ""; },
       "orbelkv: invalid arguments: RemoteCheckpoint.KeyPrefix is required"},
      {"no ranged reads", [](Options&, auto& s, auto&) { s = std::make_shared<remotePlainStore>(); },
       "orbelkv: invalid arguments: RemoteCheckpoint.Store orbelkv::remotePlainStore does not "
       "implement RangeGetter"},
      {"reserved tier", [](Options& o, auto& s, auto&) { o.Tiers.push_back(TierDef{std::string(kRemoteCheckpointTier), "", s, true}); },
       "orbelkv: invalid arguments: tier name \"__orbelkv_remote_checkpoint__\" is reserved by OpenRemoteCheckpoint"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Options o = dbOptions(work.Join(c.name), true);
    // A copy of the pointer for each case: edits reset or replace it, and the next case must again
    // start from the good store.
    std::shared_ptr<ObjectStore> s = store;
    std::string prefix = "p";
    c.edit(o, s, prefix);
    auto db = OpenRemoteCheckpoint(base::Background(), s, prefix, o);
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(base::Is(db.error(), ErrInvalidArguments));
    EXPECT_EQ(db.error().Message(), c.message);
  }
  // An existing MANIFEST is refused and left as it was.
  const std::string dir = work.Join("has-manifest");
  ASSERT_OK(base::MkdirAll(dir));
  // The content is deliberately no valid manifest, so its survival below is easy to recognise.
  ASSERT_OK(base::WriteFile(manifest::Path(dir), "keep me"));
  auto db = OpenRemoteCheckpoint(base::Background(), store, "p", dbOptions(dir, true));
  ASSERT_FALSE(db.has_value());
  // A failed open leaves no MANIFEST of its own behind, but that clean-up must not extend to a
  // file that was there before the call.
  EXPECT_EQ(base::ReadFile(manifest::Path(dir)).value_or(""), "keep me");
}

// Object-store mode: a table upload that fails is retried before the next
// MANIFEST upload, so the mirror always restores to a readable store.
TEST(ObjectStoreMode, MirrorRecoversFromAFailedTableUpload) {
  qvtest::TempDir dbDir, objDir, restoreDir;
  auto inner = testutil::newTestStore("s3", objDir.path());
  ASSERT_NE(inner, nullptr);
  auto store = std::make_shared<wrapStore>(inner);
  const base::Error boom = base::Errorf("injected upload failure");
  std::atomic<bool> failed{false};
  store->failWrite = [&](std::string_view key) {
    // exchange returns the old value, so the first table upload sees false and fails, and later
    // ones see true and pass. Blob files are not affected. The flag is atomic because uploads may
    // run on another thread than the test's.
    if (key.ends_with(".klog") && !failed.exchange(true)) return boom;
    return base::Error();
  };
  Options o = dbOptions(dbDir.path());
  o.ObjectStore = store;
  std::unique_ptr<DB> db = mustOpen(o);
  ASSERT_NE(db, nullptr);
  auto cf = db->CreateColumnFamily("a", blobCF());
  ASSERT_OK(cf);
  for (int i = 0; i < 30; ++i) ASSERT_OK(db->Put(cf->get(), keyOf(i), valueFor(i)));
  ASSERT_OK(db->FlushMemtable(cf->get()));  // the local change stands
  EXPECT_TRUE(failed.load());
  // One object is owed, the table; its blob file went through. The flush itself succeeded, since a
  // mirror failure must not undo a local change.
  EXPECT_EQ(seams::mirror(*db).pendingUploads(), 1u);
  // Held back: the mirrored MANIFEST is still the one of the family's
  // creation, without the table whose upload failed.
  auto held = manifest::decode(testutil::readObject(*store, "MANIFEST"));
  ASSERT_OK(held);
  ASSERT_EQ(held->CFs.size(), 1u);
  // Had the MANIFEST gone up regardless, it would name a table that the mirror lacks, and a
  // restore at this point would fail.
  EXPECT_TRUE(held->CFs[0].SSTables.empty());

  for (int i = 30; i < kKeys; ++i) ASSERT_OK(db->Put(cf->get(), keyOf(i), valueFor(i)));
  ASSERT_OK(db->FlushMemtable(cf->get()));
  // The second flush must first settle the old debt and then upload its own files; zero means that
  // both tables are there.
  EXPECT_EQ(seams::mirror(*db).pendingUploads(), 0u);
  auto keys = store->List(base::Background(), "cf_a/");
  ASSERT_OK(keys);
  std::set<std::string> mirrored(keys->begin(), keys->end());
  {
    // Walks the tables live in the engine and looks up each one, and each blob file it refers to,
    // among the mirror's keys. This covers the retried table as well as the one from the second
    // flush.
    for (const auto& level : seams::levels(**cf)) {
      for (const tableRef& t : level) {
        EXPECT_TRUE(mirrored.contains(base::Sprintf("cf_a/%d.klog", t->meta().ID)));
        for (const auto& [blob, bytes] : t->meta().BlobBytes) {
          EXPECT_TRUE(mirrored.contains(base::Sprintf("cf_a/%d.blob", blob)));
        }
      }
    }
  }
  ASSERT_OK(db->Close());

  // The prefix is empty because object-store mode writes its keys at the root of the store, as
  // "MANIFEST" and "cf_a/...".
  ASSERT_OK(RestoreFromObjectStore(base::Background(), *store, "", restoreDir.path()));
  std::unique_ptr<DB> restored = mustOpen(dbOptions(restoreDir.path(), true));
  ASSERT_NE(restored, nullptr);
  ASSERT_NO_FATAL_FAILURE(expectAllKeys(*restored, kKeys, {"a"}));
}

// Object-store mode on both stores: what the mirror's MANIFEST may name.
class ObjectStoreModeMirror : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto inner = testutil::newTestStore(GetParam(), objDir_.path());
    ASSERT_NE(inner, nullptr);
    // The bare store is kept next to the wrapper so that a test can look at or change objects
    // without passing through the hooks.
    inner_ = inner;
    store_ = checked(inner);
  }

  // A wrapper of inner whose every MANIFEST put is checked against what
  // inner holds at that moment: each table and blob file it names must be
  // there with the size the MANIFEST records.
  std::shared_ptr<wrapStore> checked(const std::shared_ptr<ObjectStore>& inner) {
    auto s = std::make_shared<wrapStore>(inner);
    // The hook holds its own reference to inner but a plain pointer to the fixture, so the wrapper
    // must not be used after the fixture is gone.
    s->onPut = [this, inner](std::string_view key, std::string_view body) {
      if (key != manifest::kFileName) return;
      auto m = manifest::decode(body);
      // Puts arrive on whichever thread does the upload, so the counter and the list are changed
      // under the lock. Failures are collected here and checked by the test at its end.
      std::lock_guard lk(mu_);
      ++manifestPuts_;
      if (!m) {
        missing_.push_back("undecodable MANIFEST: " + m.error().Message());
        return;
      }
      auto check = [&](const std::string& k, int64_t size) {
        // Asks the bare store, so injected look-up failures do not disturb the check. The cast is
        // to a reference: a store without Sizer would throw here and not pass unnoticed. An error
        // of any kind is recorded as a missing object.
        auto n = dynamic_cast<Sizer&>(*inner).Size(base::Background(), k);
        if (!n) {
          missing_.push_back(k);
        } else if (*n != size) {
          missing_.push_back(base::Sprintf("%s (%d bytes, not %d)", k, *n, size));
        }
      };
      for (const manifest::CFManifest& cf : m->CFs) {
        for (const manifest::SSTMeta& t : cf.SSTables) check(base::Sprintf("cf_%s/%d.klog", cf.Name, t.ID), t.KlogSize);
        for (const manifest::BlobMeta& b : cf.Blobs) check(base::Sprintf("cf_%s/%d.blob", cf.Name, b.ID), b.Size);
      }
    };
    return s;
  }

  // Restores the mirror into a fresh directory and opens it read-only.
  std::unique_ptr<DB> restore() { return restoreFrom(*store_, restoreDir_.path()); }
  // dir must hold no MANIFEST. restore() uses the fixture's single directory and so works once per
  // test; a test that restores more than once passes its own directory here.
  std::unique_ptr<DB> restoreFrom(ObjectStore& store, const std::string& dir) {
    EXPECT_OK(RestoreFromObjectStore(base::Background(), store, "", dir));
    return mustOpen(dbOptions(dir, true));
  }
  // The objects a mirrored MANIFEST named while the mirror lacked them.
  std::vector<std::string> missing() {
    std::lock_guard lk(mu_);
    return missing_;
  }
  int manifestPuts() {
    std::lock_guard lk(mu_);
    return manifestPuts_;
  }

  qvtest::TempDir dbDir_, objDir_, restoreDir_;
  std::shared_ptr<ObjectStore> inner_;
  std::shared_ptr<wrapStore> store_;
  // Guards manifestPuts_ and missing_.
  std::mutex mu_;
  int manifestPuts_ = 0;
  std::vector<std::string> missing_;
};

// Two flushes race: family a's table upload is held until family b's flush
// has tried to upload the MANIFEST, which names a's table too. That upload
// must wait for a's table, not put a MANIFEST the mirror cannot restore.
TEST_P(ObjectStoreModeMirror, ManifestWaitsForAnotherFlushsTableUpload) {
  Options o = dbOptions(dbDir_.path());
  o.NumFlushThreads = 2;  // a's flush holds one worker
  o.ObjectStore = store_;
  std::unique_ptr<DB> db = mustOpen(o);
  ASSERT_NE(db, nullptr);
  auto a = db->CreateColumnFamily("a", blobCF());
  ASSERT_OK(a);
  auto b = db->CreateColumnFamily("b", blobCF());
  ASSERT_OK(b);
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_OK(db->Put(a->get(), keyOf(i), valueFor(i)));
    ASSERT_OK(db->Put(b->get(), keyOf(i), valueFor(i)));
  }

  std::mutex mu;
  std::condition_variable_any cv;
  // All four are guarded by mu. aHeld and released only go from false to true, so "aHeld and not
  // released" marks exactly the time during which a MANIFEST put would be wrong.
  bool aHeld = false, manifestTried = false, released = false, holdTimedOut = false;
  // The limit turns a broken order into a failed expectation where it would otherwise hang the
  // test.
  auto until = [&](std::unique_lock<std::mutex>& lk, auto pred) {
    return cv.wait_for(lk, std::chrono::seconds(30), pred);
  };
  store_->failWrite = [&](std::string_view key) {
    std::unique_lock lk(mu);
    // Only the first table upload of family a is held; without the aHeld test a later one would
    // set the flag again. Waiting on cv gives up mu, so b's upload can enter this hook meanwhile.
    if (key.starts_with("cf_a/") && key.ends_with(".klog") && !aHeld) {
      aHeld = true;
      cv.notify_all();
      if (!until(lk, [&] { return released; })) holdTimedOut = true;
    } else if (key == manifest::kFileName && aHeld && !released) {
      manifestTried = true;  // a MANIFEST put while a's table is held
      cv.notify_all();
    }
    return base::Error();
  };
  bool manifestWaited = false;
  seams::mirror(*db).onManifestWait([&] {
    std::lock_guard lk(mu);
    // A wait counts only while a's table is held, so some unrelated wait before or after cannot
    // satisfy the test.
    if (aHeld && !released) manifestWaited = true;
    cv.notify_all();
  });

  base::Error aErr, bErr;
  std::thread flushA([&] { aErr = db->FlushMemtable(a->get()); });
  {
    std::unique_lock lk(mu);
    // b may start only once a is known to be held: if b flushed first, its MANIFEST would not yet
    // name a's table and there would be nothing to wait for. EXPECT is used because an ASSERT
    // would return with a running std::thread, whose destructor ends the process.
    EXPECT_TRUE(until(lk, [&] { return aHeld; })) << "a's table upload never started";
  }
  std::thread flushB([&] { bErr = db->FlushMemtable(b->get()); });
  {
    std::unique_lock lk(mu);
    // Either event ends the wait. The wrong one, a MANIFEST put that did not wait, is thereby
    // noticed at once and reported by the expectations after the joins.
    EXPECT_TRUE(until(lk, [&] { return manifestWaited || manifestTried; }))
        << "b's flush never reached its MANIFEST upload";
    released = true;
    cv.notify_all();
  }
  // The joins come before the two errors are read, as the threads write them without a lock.
  flushA.join();
  flushB.join();
  ASSERT_OK(aErr);
  ASSERT_OK(bErr);
  ASSERT_OK(db->Close());  // joins the flush workers and their uploads
  EXPECT_FALSE(holdTimedOut);
  EXPECT_TRUE(manifestWaited);
  EXPECT_FALSE(manifestTried);
  EXPECT_GT(manifestPuts(), 0);
  EXPECT_EQ(missing(), std::vector<std::string>{});
  EXPECT_EQ(seams::mirror(*db).pendingUploads(), 0u);

  std::unique_ptr<DB> restored = restore();
  ASSERT_NE(restored, nullptr);
  ASSERT_NO_FATAL_FAILURE(expectAllKeys(*restored, kKeys, {"a", "b"}));
}

// A new family reaches the mirror's MANIFEST with its creation, before any
// flush of it.
TEST_P(ObjectStoreModeMirror, NewFamiliesAreMirroredWithoutAFlush) {
  Options o = dbOptions(dbDir_.path());
  o.ObjectStore = store_;
  std::unique_ptr<DB> db = mustOpen(o);
  ASSERT_NE(db, nullptr);
  auto a = db->CreateColumnFamily("a", blobCF());
  ASSERT_OK(a);
  for (int i = 0; i < kKeys; ++i) ASSERT_OK(db->Put(a->get(), keyOf(i), valueFor(i)));
  ASSERT_OK(db->FlushMemtable(a->get()));
  // Both ways of creating families are covered, singly and several in one call, since each has to
  // upload the MANIFEST by itself.
  ASSERT_OK(db->CreateColumnFamily("b", blobCF()));
  ASSERT_OK(db->CreateColumnFamilies({{"c", blobCF()}, {"d", blobCF()}}));

  // Restored while the store stays open: nothing but the creations mirrored
  // the new families.
  std::unique_ptr<DB> restored = restore();
  ASSERT_NE(restored, nullptr);
  std::vector<std::string> names = restored->ListColumnFamilies();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_NO_FATAL_FAILURE(expectAllKeys(*restored, kKeys, {"a"}));
  EXPECT_EQ(missing(), std::vector<std::string>{});
  ASSERT_OK(db->Close());
}

// What one run failed to mirror is mirrored by the next one, before its
// first MANIFEST upload: the retry list of the first run is gone with it
// (closed, or killed), so the reopened store finds the missing objects.
TEST_P(ObjectStoreModeMirror, UploadsMissedBeforeAReopenGoBeforeTheNextManifest) {
  // Kinds of damage the first run leaves: an object that was not uploaded, which the first run
  // knows about, or one that was uploaded in full and is cut short afterwards, which it cannot
  // know about.
  enum class damage { tableUploadFails, blobUploadFails, tableObjectShort };
  struct testCase {
    std::string name;
    damage what;
    bool killed;           // the first run ends by SIGKILL (filesystem store only)
    bool lookupFailsFirst;  // the reopened store's first look-ups fail
  };
  const std::vector<testCase> cases = {
      {"table upload failed, closed", damage::tableUploadFails, false, false},
      {"blob upload failed, closed, look-ups fail first", damage::blobUploadFails, false, true},
      {"table object short, closed", damage::tableObjectShort, false, false},
      {"table upload failed, killed", damage::tableUploadFails, true, false},
      {"blob upload failed, killed", damage::blobUploadFails, true, true},
  };
  const base::Error boom = base::Errorf("injected upload failure");
  const base::Error down = base::Errorf("injected look-up failure");
  constexpr int kFirst = 30;
  for (const testCase& c : cases) {
    // A forked child must not share the parent's S3 connections, and
    // ThreadSanitizer refuses to start threads in a child forked from a
    // threaded process.
    if (c.killed && (GetParam() != "fs" || qvtest::kThreadSanitizer)) continue;
    SCOPED_TRACE(c.name);
    // Each case has its own directories and store, so the fixture's own ones stay unused here;
    // only its counter and list of missing objects are shared.
    qvtest::TempDir dbDir, objDir, restoreDir;
    auto inner = testutil::newTestStore(GetParam(), objDir.path());
    ASSERT_NE(inner, nullptr);
    std::shared_ptr<wrapStore> store = checked(inner);
    // The hook stays in place for the whole first run, so a retry during its flush or close fails
    // too and the debt is carried over to the reopen.
    store->failWrite = [&](std::string_view key) {
      const bool fail = (c.what == damage::tableUploadFails && key.ends_with(".klog")) ||
                        (c.what == damage::blobUploadFails && key.ends_with(".blob"));
      return fail ? boom : base::Error();
    };
    Options o = dbOptions(dbDir.path());
    o.ObjectStore = store;
    // In the short-object case the upload succeeds and the object is damaged only after the run,
    // so nothing is pending. In the others one file, the table or the blob file, is owed.
    const size_t wantPending = c.what == damage::tableObjectShort ? 0 : 1;
    // Family a with keys [0, kFirst) in one flushed table; a failed upload
    // is remembered and the MANIFEST naming it held back.
    auto firstRun = [&](const std::function<void()>& atEnd) -> base::Error {
      // Reports errors by return value and uses no gtest assertions, because this may run in a
      // forked child whose assertion results the parent would not see.
      ASSIGN_OR_RETURN(std::unique_ptr<DB> db, Open(o));
      ASSIGN_OR_RETURN(std::shared_ptr<ColumnFamily> cf, db->CreateColumnFamily("a", blobCF()));
      for (int i = 0; i < kFirst; ++i) RETURN_IF_ERROR(db->Put(cf.get(), keyOf(i), valueFor(i)));
      RETURN_IF_ERROR(db->FlushMemtable(cf.get()));
      if (seams::mirror(*db).pendingUploads() != wantPending) return base::Errorf("pending uploads");
      if (atEnd) atEnd();
      return db->Close();
    };
    if (c.killed) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        base::Error err = firstRun([&] {
          const char done = 1;
          if (write(fds[1], &done, 1) != 1) _exit(3);
          // The loop keeps the child here if some other signal interrupts pause; it must not get
          // as far as Close.
          for (;;) pause();  // killed here, before any close
        });
        // _exit skips the parent's exit handlers and the destructors of this test's objects, which
        // would otherwise remove the temporary directories the parent still needs.
        _exit(err ? 2 : 4);
      }
      // With its own copy of the write end closed, the parent reads end of file if the child dies
      // before reporting. Left open, the read would block for ever.
      close(fds[1]);
      char done = 0;
      const bool reached = read(fds[0], &done, 1) == 1;
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      close(fds[0]);
      ASSERT_TRUE(reached) << "the first run failed: exit status " << status;
    } else {
      ASSERT_OK(firstRun(nullptr));
    }
    store->failWrite = nullptr;
    auto listed = inner->List(base::Background(), "cf_a/");
    ASSERT_OK(listed);
    std::string damaged;  // the key the mirror lacks (or holds short)
    for (const std::string& k : *listed) {
      if (c.what == damage::tableObjectShort && k.ends_with(".klog")) damaged = k;
    }
    if (c.what == damage::tableObjectShort) {
      ASSERT_FALSE(damaged.empty());
      const std::string whole = testutil::readObject(*inner, damaged);
      // Written through inner, past the hooks. The key still exists with half its bytes, so a
      // look-up that asks only whether the object is there would miss the damage; its size has to
      // be compared.
      ASSERT_NO_FATAL_FAILURE(testutil::writeObject(*inner, damaged, whole.substr(0, whole.size() / 2)));
    }
    const std::string mirroredBefore = testutil::readObject(*inner, "MANIFEST");
    // Only the difference matters: the counter runs on across cases, and a killed child raised
    // just its own copy of it.
    const int putsBefore = manifestPuts();

    std::unique_ptr<DB> db = mustOpen(o);
    ASSERT_NE(db, nullptr);
    std::shared_ptr<ColumnFamily> cf = db->GetColumnFamily("a");
    ASSERT_NE(cf, nullptr);
    if (c.lookupFailsFirst) {
      // Set after the open, so it meets the checks made when the next flush wants to upload a
      // MANIFEST.
      store->failLookup = [&](std::string_view) { return down; };
      for (int i = kFirst; i < kFirst + 10; ++i) ASSERT_OK(db->Put(cf.get(), keyOf(i), valueFor(i)));
      ASSERT_OK(db->FlushMemtable(cf.get()));  // the local change stands
      // Not checked yet: no MANIFEST goes.
      EXPECT_EQ(testutil::readObject(*inner, "MANIFEST"), mirroredBefore);
      store->failLookup = nullptr;
    }
    // Brings both variants to the same 60 keys: after failed look-ups keys 30 to 39 are already
    // written and this starts at 40, otherwise at 30.
    for (int i = kFirst + (c.lookupFailsFirst ? 10 : 0); i < kKeys; ++i) {
      ASSERT_OK(db->Put(cf.get(), keyOf(i), valueFor(i)));
    }
    ASSERT_OK(db->FlushMemtable(cf.get()));
    EXPECT_EQ(seams::mirror(*db).pendingUploads(), 0u);
    // The MANIFEST must have moved on at last; together with the empty list of missing objects
    // below, this shows that the missed files went up before it.
    EXPECT_NE(testutil::readObject(*inner, "MANIFEST"), mirroredBefore);
    if (!damaged.empty()) {
      const std::vector<std::string> w = store->written();
      EXPECT_NE(std::find(w.begin(), w.end(), damaged), w.end()) << damaged << " was not uploaded again";
    }
    ASSERT_OK(db->Close());
    EXPECT_GT(manifestPuts(), putsBefore);
    EXPECT_EQ(missing(), std::vector<std::string>{});

    std::unique_ptr<DB> restored = restoreFrom(*store, restoreDir.path());
    ASSERT_NE(restored, nullptr);
    ASSERT_NO_FATAL_FAILURE(expectAllKeys(*restored, kKeys, {"a"}));
    // The list belongs to the fixture, so it is emptied for the next case.
    std::lock_guard lk(mu_);
    missing_.clear();
  }
}

// A compaction releases a blob file while the MANIFEST upload fails: the
// mirror's MANIFEST still names the blob file, so its object stays (and a
// restore works) until a MANIFEST without it has been uploaded.
TEST_P(ObjectStoreModeMirror, ReleasedBlobObjectStaysUntilAManifestWithoutItIsMirrored) {
  Options o = dbOptions(dbDir_.path());
  o.ObjectStore = store_;
  std::unique_ptr<DB> db = mustOpen(o);
  ASSERT_NE(db, nullptr);
  auto a = db->CreateColumnFamily("a", blobCF());
  ASSERT_OK(a);
  ColumnFamily* cf = a->get();
  for (int i = 0; i < kKeys; ++i) ASSERT_OK(db->Put(cf, keyOf(i), valueFor(i)));
  ASSERT_OK(db->FlushMemtable(cf));
  // Filled in a fixed order that later lines rely on: [0] the first table, [1] its blob file, [2]
  // the table of the second flush.
  std::vector<std::string> gone;  // the objects the compaction releases
  for (const auto& level : seams::levels(*cf)) {
    for (const tableRef& t : level) {
      gone.push_back(base::Sprintf("cf_a/%d.klog", t->meta().ID));
      for (const auto& [blob, bytes] : t->meta().BlobBytes) gone.push_back(base::Sprintf("cf_a/%d.blob", blob));
    }
  }
  ASSERT_EQ(gone.size(), 2u) << "one table, one blob file";
  // Every value overwritten by a short one: the blob file's values die.
  auto newValue = [](int i) { return testutil::valueOf(i + 1000, 24); };
  for (int i = 0; i < kKeys; ++i) ASSERT_OK(db->Put(cf, keyOf(i), newValue(i)));
  ASSERT_OK(db->FlushMemtable(cf));
  for (const auto& level : seams::levels(*cf)) {
    for (const tableRef& t : level) {
      const std::string key = base::Sprintf("cf_a/%d.klog", t->meta().ID);
      // The first table is still live and already in the list; only the new one is added.
      if (key != gone[0]) gone.push_back(key);
    }
  }
  ASSERT_EQ(gone.size(), 3u);
  auto expectNewValues = [&](DB& d, int keys) {
    std::shared_ptr<ColumnFamily> c = d.GetColumnFamily("a");
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < keys; ++i) {
      base::Result<std::string> v = d.Get(c.get(), keyOf(i));
      ASSERT_OK(v);
      EXPECT_EQ(*v, newValue(i)) << i;
    }
  };
  // Asks the bare store, so the answer does not depend on the wrapper's hooks.
  auto present = [&](const std::string& key) {
    auto e = inner_->Exists(base::Background(), key);
    EXPECT_OK(e);
    return e.value_or(false);
  };

  const base::Error boom = base::Errorf("injected MANIFEST failure");
  // Only MANIFEST puts fail. The compaction's new files can still be uploaded, which leaves the
  // mirror with the old MANIFEST and the files of both states.
  store_->failWrite = [&](std::string_view key) { return key == manifest::kFileName ? boom : base::Error(); };
  ASSERT_OK(db->Compact(cf));
  EXPECT_FALSE(base::StatPath(base::path::Join(dbDir_.path(), gone[1])).has_value())
      << "the blob file was not released";
  // Both input tables and the blob file wait for deletion. They are gone locally but must outlive
  // the MANIFEST in the mirror that names them.
  EXPECT_EQ(seams::mirror(*db).pendingDeletes(), 3u);
  for (const std::string& key : gone) EXPECT_TRUE(present(key)) << key;
  {
    qvtest::TempDir dir;
    // The mirror still has the MANIFEST of the second flush, which already covers the new values,
    // so the restore must give those although the compaction is not mirrored.
    std::unique_ptr<DB> restored = restoreFrom(*store_, dir.path());
    ASSERT_NE(restored, nullptr);
    ASSERT_NO_FATAL_FAILURE(expectNewValues(*restored, kKeys));
  }

  // The next change's MANIFEST no longer names them: uploaded, they go.
  store_->failWrite = nullptr;
  // One more key, number 60, gives the flush something to write and so brings about a new MANIFEST
  // upload; hence the last check expects 61 keys.
  ASSERT_OK(db->Put(cf, keyOf(kKeys), newValue(kKeys)));
  ASSERT_OK(db->FlushMemtable(cf));
  // Deletion follows the successful MANIFEST upload within the same flush, so no further change is
  // needed before the objects are gone.
  for (const std::string& key : gone) EXPECT_FALSE(present(key)) << key;
  EXPECT_EQ(seams::mirror(*db).pendingDeletes(), 0u);
  ASSERT_OK(db->Close());
  EXPECT_EQ(missing(), std::vector<std::string>{});
  std::unique_ptr<DB> restored = restore();
  ASSERT_NE(restored, nullptr);
  ASSERT_NO_FATAL_FAILURE(expectNewValues(*restored, kKeys + 1));
}

INSTANTIATE_TEST_SUITE_P(Stores, ObjectStoreModeMirror, ::testing::Values("fs", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace orbelkv
