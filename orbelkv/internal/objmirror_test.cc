#include "orbelkv/internal/objmirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "base/event.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "orbelkv/errors.h"
#include "orbelkv/objstore/object_store.h"
#include "orbelkv/engine/objstore_testing.h"
#include "orbelkv/options.h"
#include "test/forwarding_store.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using testutil::readObject;
using testutil::wrapStore;
using testutil::writeObject;

TEST(ObjectMirror, WithoutStoreEverythingSucceedsAndDoesNothing) {
  objectMirror m(nullptr, "/db", base::Background());
  manifest::SSTMeta t;
  t.ID = 12;
  EXPECT_OK(m.objUpload("MANIFEST", "/does/not/exist"));
  EXPECT_OK(m.objUploadSSTable("docs", "/db/cf_docs/12.klog", {7, 9}, t));
  EXPECT_OK(m.objUploadManifest());
  m.objDeleteSSTable("docs", t);
  m.objDeleteBlob("docs", 7);
  m.objDeleteCFPrefix("docs");
  m.objReleaseSSTable("docs", 12);
  m.objReleaseBlob("docs", 7);
  m.checkAtNextManifest({{"docs", "/db/cf_docs", 12, false}});
  EXPECT_OK(m.objUploadManifest());
  EXPECT_EQ(m.pendingUploads(), 0u);
  EXPECT_EQ(m.pendingDeletes(), 0u);
}

class MirrorFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = objstore::FS::NewFS(objDir_.path());
    ASSERT_OK(fs);
    fs_ = std::shared_ptr<ObjectStore>(std::move(*fs));
    store_ = std::make_shared<wrapStore>(fs_);
    cfDir_ = base::path::Join(dbDir_.path(), "cf_docs");
    ASSERT_OK(base::MakeDir(cfDir_));
    for (const char* n : {"12.klog", "7.blob", "9.blob"}) {
      ASSERT_OK(base::WriteFile(base::path::Join(cfDir_, n), std::string("bytes of ") + n));
    }
    ASSERT_OK(base::WriteFile(base::path::Join(dbDir_.path(), "MANIFEST"), "manifest"));
  }
  bool exists(std::string_view key) {
    auto e = fs_->Exists(base::Background(), key);
    EXPECT_TRUE(e.has_value());
    return e.value_or(false);
  }
  qvtest::TempDir dbDir_, objDir_;
  std::string cfDir_;
  std::shared_ptr<ObjectStore> fs_;
  std::shared_ptr<wrapStore> store_;
};

TEST_F(MirrorFSTest, TableThenItsNewBlobFilesInOrder) {
  objectMirror m(store_, dbDir_.path(), base::Background());
  manifest::SSTMeta t;
  t.ID = 12;
  ASSERT_OK(m.objUploadSSTable("docs", base::path::Join(cfDir_, "12.klog"), {7, 9}, t));
  EXPECT_EQ(store_->written(), (std::vector<std::string>{"cf_docs/12.klog", "cf_docs/7.blob", "cf_docs/9.blob"}));
  EXPECT_EQ(readObject(*fs_, "cf_docs/9.blob"), "bytes of 9.blob");
  ASSERT_OK(m.objUploadManifest());
  EXPECT_EQ(readObject(*fs_, "MANIFEST"), "manifest");
}

TEST_F(MirrorFSTest, FailedUploadIsRetriedBeforeTheNextManifest) {
  bool live = true;
  objectMirror m(store_, dbDir_.path(), base::Background(),
                 [&](std::string_view, uint64_t, bool) { return live; });
  manifest::SSTMeta t;
  t.ID = 12;
  const base::Error boom = base::Errorf("boom");
  store_->failWrite = [&](std::string_view key) { return key == "cf_docs/7.blob" ? boom : base::Error(); };
  base::Error err = m.objUploadSSTable("docs", base::path::Join(cfDir_, "12.klog"), {7, 9}, t);
  EXPECT_TRUE(base::Is(err, boom));
  EXPECT_TRUE(exists("cf_docs/12.klog"));
  EXPECT_FALSE(exists("cf_docs/9.blob"));  // later blob files are not tried
  EXPECT_EQ(m.pendingUploads(), 1u);

  // Still failing: the MANIFEST is held back.
  EXPECT_TRUE(base::Is(m.objUploadManifest(), boom));
  EXPECT_FALSE(exists("MANIFEST"));
  EXPECT_EQ(m.pendingUploads(), 1u);

  // The store recovers: the missing blob files go up, then the MANIFEST.
  store_->failWrite = nullptr;
  const size_t before = store_->written().size();
  ASSERT_OK(m.objUploadManifest());
  std::vector<std::string> w = store_->written();
  EXPECT_EQ(std::vector<std::string>(w.begin() + static_cast<std::ptrdiff_t>(before), w.end()),
            (std::vector<std::string>{"cf_docs/7.blob", "cf_docs/9.blob", "MANIFEST"}));
  EXPECT_EQ(m.pendingUploads(), 0u);

  // A failure whose file has left the store meanwhile is forgotten.
  store_->failWrite = [&](std::string_view key) { return key.ends_with(".klog") ? boom : base::Error(); };
  EXPECT_TRUE(m.objUploadSSTable("docs", base::path::Join(cfDir_, "12.klog"), {}, t));
  EXPECT_EQ(m.pendingUploads(), 1u);
  live = false;
  ASSERT_OK(m.objUploadManifest());
  EXPECT_EQ(m.pendingUploads(), 0u);
}

// Another thread's table upload announced before the MANIFEST was read may
// be named in it: the MANIFEST upload waits for it (and only for it), and
// uploads the MANIFEST it read, not a newer one written meanwhile.
TEST_F(MirrorFSTest, ManifestWaitsForUploadsAnnouncedBeforeIt) {
  objectMirror m(store_, dbDir_.path(), base::Background());
  objectMirror::inFlight early = m.announceUploads();
  objectMirror::inFlight late;
  base::Event waiting;
  m.onManifestWait([&] {
    late = m.announceUploads();  // after the MANIFEST was read: not waited for
    const std::string path = base::path::Join(dbDir_.path(), "MANIFEST");
    ASSERT_OK(base::WriteFile(path + ".tmp", "newer manifest"));
    ASSERT_OK(base::RenameFile(path + ".tmp", path));
    waiting.Set();
  });
  base::Error uploadErr;
  std::thread uploader([&] { uploadErr = m.objUploadManifest(); });
  auto [deadline, stop] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  EXPECT_OK(waiting.Wait(deadline));  // on failure, go on: the thread must be joined
  EXPECT_FALSE(exists("MANIFEST"));
  early.finish();
  uploader.join();
  ASSERT_OK(uploadErr);
  EXPECT_EQ(readObject(*fs_, "MANIFEST"), "manifest");
  late.finish();
  ASSERT_OK(m.objUploadManifest());  // nothing in flight: no wait
  EXPECT_EQ(readObject(*fs_, "MANIFEST"), "newer manifest");
}

TEST_F(MirrorFSTest, ManifestWaitEndsWithTheObjectStoreContext) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  objectMirror m(store_, dbDir_.path(), ctx);
  objectMirror::inFlight held = m.announceUploads();
  base::Event waiting;
  m.onManifestWait([&] { waiting.Set(); });
  base::Error uploadErr;
  std::thread uploader([&] { uploadErr = m.objUploadManifest(); });
  auto [deadline, stop] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  EXPECT_OK(waiting.Wait(deadline));  // on failure, go on: the thread must be joined
  cancel();
  uploader.join();
  EXPECT_TRUE(base::Is(uploadErr, base::ErrCanceled));
  EXPECT_FALSE(exists("MANIFEST"));
}

TEST_F(MirrorFSTest, DeletesAreBestEffortAndPrefixIsExact) {
  objectMirror m(store_, dbDir_.path(), base::Background());
  for (const char* k : {"cf_a/1.klog", "cf_a/2.blob", "cf_ab/3.klog"}) ASSERT_NO_FATAL_FAILURE(writeObject(*fs_, k, "x"));
  m.objDeleteCFPrefix("a");
  EXPECT_FALSE(exists("cf_a/1.klog"));
  EXPECT_FALSE(exists("cf_a/2.blob"));
  EXPECT_TRUE(exists("cf_ab/3.klog"));
  manifest::SSTMeta t;
  t.ID = 3;
  m.objDeleteSSTable("ab", t);
  EXPECT_FALSE(exists("cf_ab/3.klog"));
  m.objDeleteBlob("ab", 99);  // absent: ignored
}

// A store that cannot tell sizes: the check falls back to listings.
class listingOnlyStore final : public qvtest::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  base::Result<std::vector<std::string>> List(const base::Context& ctx, std::string_view prefix) override {
    ++lists;
    return ForwardingStore::List(ctx, prefix);
  }
  int lists = 0;
};

// The files a previous run may have failed to mirror: what is missing (or,
// when the store tells sizes, of another size) is uploaded before the next
// MANIFEST; files no longer live or not in the directory are left alone. A
// failed look-up holds the MANIFEST back until the check succeeds.
TEST_F(MirrorFSTest, CheckAtNextManifestUploadsWhatAnEarlierRunMissed) {
  ASSERT_OK(base::WriteFile(base::path::Join(cfDir_, "13.klog"), "bytes of 13.klog"));
  const std::vector<objectMirror::localFile> loaded = {
      {"docs", cfDir_, 12, false},  // mirrored whole
      {"docs", cfDir_, 13, false},  // mirrored short
      {"docs", cfDir_, 7, true},    // missing
      {"docs", cfDir_, 9, true},    // missing, but no longer live
      {"docs", cfDir_, 30, false},  // missing, not in the directory
  };
  struct testCase {
    std::string name;
    bool sizes;
    std::set<std::string> uploaded;
  };
  const std::vector<testCase> cases = {
      {"sizes", true, {"cf_docs/13.klog", "cf_docs/7.blob"}},
      {"listing", false, {"cf_docs/7.blob"}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir objDir;
    auto fs = objstore::FS::NewFS(objDir.path());
    ASSERT_OK(fs);
    std::shared_ptr<ObjectStore> inner(std::move(*fs));
    ASSERT_NO_FATAL_FAILURE(writeObject(*inner, "cf_docs/12.klog", "bytes of 12.klog"));
    ASSERT_NO_FATAL_FAILURE(writeObject(*inner, "cf_docs/13.klog", "bytes of"));
    auto wrapped = std::make_shared<wrapStore>(inner);
    auto listing = std::make_shared<listingOnlyStore>(wrapped);
    objectMirror m(c.sizes ? std::shared_ptr<ObjectStore>(wrapped) : listing, dbDir_.path(), base::Background(),
                   [](std::string_view, uint64_t id, bool) { return id != 9; });
    m.checkAtNextManifest(loaded);

    const base::Error down = base::Errorf("store unreachable");
    wrapped->failLookup = [&](std::string_view) { return down; };
    base::Error err = m.objUploadManifest();
    EXPECT_TRUE(base::Is(err, down)) << err.Message();
    EXPECT_TRUE(wrapped->written().empty());  // neither files nor the MANIFEST

    wrapped->failLookup = nullptr;
    ASSERT_OK(m.objUploadManifest());
    std::vector<std::string> w = wrapped->written();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), "MANIFEST");
    EXPECT_EQ(std::set<std::string>(w.begin(), w.end() - 1), c.uploaded);
    EXPECT_EQ(m.pendingUploads(), 0u);
    if (c.sizes) {
      EXPECT_EQ(readObject(*inner, "cf_docs/13.klog"), "bytes of 13.klog");
      EXPECT_EQ(wrapped->sizes.load(), 1 + 3);  // the failed look-up, then each live file present here
    } else {
      EXPECT_EQ(listing->lists, 1 + 1);  // the failed listing, then one for the family
    }
    // Checked once: later uploads look nothing up.
    const int sizes = wrapped->sizes.load(), lists = wrapped->lists.load();
    ASSERT_OK(m.objUploadManifest());
    EXPECT_EQ(wrapped->sizes.load(), sizes);
    EXPECT_EQ(wrapped->lists.load(), lists);
  }
}

// A released object goes only after a MANIFEST read after its release that
// does not name it has been uploaded.
TEST_F(MirrorFSTest, ReleasedObjectsGoAfterAManifestWithoutThem) {
  const std::string path = manifest::Path(dbDir_.path());
  auto withBlob = [&](bool named) {
    manifest::Manifest mf;
    manifest::CFManifest cf;
    cf.Name = "docs";
    if (named) cf.Blobs.push_back(manifest::BlobMeta{7, 16, 0});
    mf.CFs.push_back(cf);
    return manifest::Save(mf, path);
  };
  for (const char* k : {"cf_docs/7.blob", "cf_docs/12.klog"}) ASSERT_NO_FATAL_FAILURE(writeObject(*fs_, k, "x"));
  ASSERT_OK(withBlob(false));
  objectMirror m(store_, dbDir_.path(), base::Background());

  // Released while an upload that read the MANIFEST before waits: not that
  // upload's to delete (a later MANIFEST may still name it).
  objectMirror::inFlight held = m.announceUploads();
  m.onManifestWait([&] {
    m.objReleaseBlob("docs", 7);
    m.objReleaseSSTable("docs", 12);
    held.finish();
  });
  ASSERT_OK(m.objUploadManifest());
  EXPECT_TRUE(exists("cf_docs/7.blob"));
  EXPECT_TRUE(exists("cf_docs/12.klog"));
  EXPECT_EQ(m.pendingDeletes(), 2u);

  // A failed MANIFEST upload deletes nothing.
  const base::Error boom = base::Errorf("boom");
  store_->failWrite = [&](std::string_view key) { return key == "MANIFEST" ? boom : base::Error(); };
  EXPECT_TRUE(base::Is(m.objUploadManifest(), boom));
  EXPECT_TRUE(exists("cf_docs/7.blob"));
  EXPECT_EQ(m.pendingDeletes(), 2u);
  store_->failWrite = nullptr;

  // Still named (the MANIFEST written before the release): the blob stays.
  ASSERT_OK(withBlob(true));
  ASSERT_OK(m.objUploadManifest());
  EXPECT_TRUE(exists("cf_docs/7.blob"));
  EXPECT_FALSE(exists("cf_docs/12.klog"));
  EXPECT_EQ(m.pendingDeletes(), 1u);

  ASSERT_OK(withBlob(false));
  ASSERT_OK(m.objUploadManifest());
  EXPECT_FALSE(exists("cf_docs/7.blob"));
  EXPECT_EQ(m.pendingDeletes(), 0u);
}

TEST_F(MirrorFSTest, DownloadWritesWholeFilesOnly) {
  ASSERT_NO_FATAL_FAILURE(writeObject(*fs_, "obj", "new content"));
  const std::string target = base::path::Join(dbDir_.path(), "sub/dir/file");

  // A missing object creates nothing.
  base::Error err = downloadObject(base::Background(), *store_, "missing", target);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
  EXPECT_FALSE(base::StatPath(base::path::Join(dbDir_.path(), "sub")).has_value());

  ASSERT_OK(downloadObject(base::Background(), *store_, "obj", target));
  auto data = base::ReadFile(target);
  ASSERT_OK(data);
  EXPECT_EQ(*data, "new content");
  EXPECT_EQ(base::ListDir(base::path::Dir(target)).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"file"});

  // A cancelled download leaves the old file and no temporary file.
  ASSERT_OK(base::WriteFile(target, "old"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  ASSERT_NO_FATAL_FAILURE(writeObject(*fs_, "obj2", "other"));
  err = downloadObject(ctx, *store_, "obj2", target);
  if (err) {
    EXPECT_TRUE(base::Is(err, base::ErrCanceled));
    data = base::ReadFile(target);
    ASSERT_OK(data);
    EXPECT_EQ(*data, "old");
    EXPECT_EQ(base::ListDir(base::path::Dir(target)).value_or(std::vector<std::string>{}),
              std::vector<std::string>{"file"});
  }
  ASSERT_OK(downloadObject(base::Background(), *store_, "obj2", target));
  data = base::ReadFile(target);
  ASSERT_OK(data);
  EXPECT_EQ(*data, "other");
}

// A store whose first Get of a key gives half of its bytes, then waits
// until resumed: a download stopped midway, as a slow transfer is.
class pausingStore final : public qvtest::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  base::Event paused, resume;

  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx, std::string_view key) override {
    ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> r, inner()->Get(ctx, key));
    if (first_.exchange(false)) return std::unique_ptr<base::ReadCloser>(new pausing(std::move(r), this));
    return r;
  }

 private:
  class pausing final : public base::ReadCloser {
   public:
    pausing(std::unique_ptr<base::ReadCloser> r, pausingStore* s) : r_(std::move(r)), s_(s) {}
    base::Result<size_t> Read(std::span<char> buf) override {
      if (reads_++ == 1) {
        s_->paused.Set();
        RETURN_IF_ERROR(s_->resume.Wait(base::Background()));
      }
      return r_->Read(buf.subspan(0, std::min<size_t>(buf.size(), 1000)));
    }
    base::Error Close() override { return r_->Close(); }

   private:
    std::unique_ptr<base::ReadCloser> r_;
    pausingStore* s_;
    int reads_ = 0;
  };
  std::atomic<bool> first_{true};
};

// Two downloads into one path at once (two replicas syncing one directory)
// each write a temporary file of their own: both succeed, the path holds
// one whole object, and no temporary is left.
TEST_F(MirrorFSTest, DownloadsIntoOnePathAtOnceStayWhole) {
  const std::string a(3000, 'a'), b(3000, 'b');
  ASSERT_NO_FATAL_FAILURE(writeObject(*fs_, "obj", a));
  pausingStore store(fs_.get());
  const std::string target = base::path::Join(dbDir_.path(), "sub/file");
  base::Error first;
  std::thread t([&] { first = downloadObject(base::Background(), store, "obj", target); });
  EXPECT_OK(store.paused.Wait(base::Background()));
  // The object changes while the first download is midway; the second
  // download runs whole in between.
  ASSERT_NO_FATAL_FAILURE(writeObject(*fs_, "obj", b));
  EXPECT_OK(downloadObject(base::Background(), store, "obj", target));
  store.resume.Set();
  t.join();
  EXPECT_OK(first);
  auto data = base::ReadFile(target);
  ASSERT_OK(data);
  EXPECT_EQ(*data, a);  // the first one renamed last
  EXPECT_EQ(base::ListDir(base::path::Dir(target)).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"file"});
}

TEST_F(MirrorFSTest, UploadFilePutsTheWholeFile) {
  EXPECT_TRUE(base::Is(uploadFile(base::Background(), *store_, "k", "/does/not/exist"), base::ErrNotExist));
  ASSERT_OK(uploadFile(base::Background(), *store_, "k", base::path::Join(cfDir_, "12.klog")));
  EXPECT_EQ(readObject(*fs_, "k"), "bytes of 12.klog");
}

}  // namespace
}  // namespace orbelkv
