/*
 * Exercises blob reference counting against real files in a temporary directory. The tests write
 * and register blob files, take references with acquire, then give them back through release or
 * releaseBlobs and check both the tracker's answers and what is left on disk. Separate cases cover
 * paused deletions, the open-file cache, tier copies, the manifest's blob list and the orphan
 * sweep. Registering a blob takes no reference, so a test acquires before it releases.
 */
#include "orbelkv/internal/blob.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/file.h"
#include "base/path.h"
#include "orbelkv/internal/deletions.h"
#include "orbelkv/internal/cache/file_cache.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/tiers.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using manifest::BlobMeta;
using manifest::SSTMeta;

bool Exists(const std::string& p) { return base::LstatPath(p).has_value(); }

class BlobTest : public ::testing::Test {
 protected:
  BlobTest() : cfDir_(dir_.Join("cf_x")), tracker_(cfDir_) { EXPECT_OK(base::MakeDir(cfDir_)); }

  // Writes a 4-byte file and registers it with that same size. The blob is then known but has a
  // count of 0 until a test calls acquire.
  std::string Blob(uint64_t id) {
    std::string p = sst::BlobPath(cfDir_, id);
    EXPECT_OK(base::WriteFile(p, "blob"));
    tracker_.registerBlob(id, 4);
    return p;
  }
  // The nullptr is the mirror, and fc keeps its null default, so both steps are skipped unless a
  // test sets them.
  blobReleaseEnv Env() { return blobReleaseEnv{cfDir_, "x", &tiers_, &dels_, nullptr}; }

  // Declaration order matters: cfDir_ is built from dir_, and tracker_ from cfDir_.
  qvtest::TempDir dir_;
  std::string cfDir_;
  blobTracker tracker_;
  tierRegistry tiers_;
  deletionState dels_;
};

TEST_F(BlobTest, LastReferenceDeletesTheFile) {
  std::string b7 = Blob(7), b9 = Blob(9);
  // Counts go up by one per map that names the id; the byte values play no part. Blob 7 ends at 1
  // and blob 9 at 2.
  const blobBytes first{{7, 100}, {9, 50}};
  const blobBytes second{{9, 50}};
  tracker_.acquire(first);
  tracker_.acquire(second);
  EXPECT_EQ(tracker_.refsOf(7), 1);
  EXPECT_EQ(tracker_.refsOf(9), 2);

  // Blob 7 drops from 1 to 0 and loses its file; blob 9 drops from 2 to 1 and stays.
  releaseBlobs(tracker_, Env(), first, "", "");
  EXPECT_FALSE(Exists(b7));
  EXPECT_TRUE(Exists(b9));
  EXPECT_FALSE(tracker_.known(7));
  EXPECT_TRUE(tracker_.known(9));

  releaseBlobs(tracker_, Env(), second, "", "");
  EXPECT_FALSE(Exists(b9));
  EXPECT_FALSE(tracker_.known(9));
  EXPECT_TRUE(tracker_.snapshotSizes().empty());
}

TEST_F(BlobTest, ReleaseReportsFilesThatLostTheirLastReference) {
  Blob(1);
  Blob(2);
  tracker_.acquire({{1, 10}, {2, 10}});
  tracker_.acquire({{2, 5}});
  tracker_.acquire({});  // names nothing
  std::vector<uint64_t> gone = tracker_.release({{1, 10}, {2, 10}});
  EXPECT_EQ(gone, std::vector<uint64_t>{1});
  gone = tracker_.release({{2, 5}});
  EXPECT_EQ(gone, std::vector<uint64_t>{2});
  EXPECT_TRUE(tracker_.release({}).empty());
}

TEST_F(BlobTest, DeletionWaitsForPausedDeletions) {
  std::string b = Blob(3);
  tracker_.acquire({{3, 1}});
  deletionPause pause = dels_.pauseDeletions();
  // The tracker forgets the id at once; only the file removal is held back until the pause
  // resumes.
  releaseBlobs(tracker_, Env(), {{3, 1}}, "", "");
  EXPECT_TRUE(Exists(b));
  EXPECT_FALSE(tracker_.known(3));  // no longer the family's
  pause.resume();
  EXPECT_FALSE(Exists(b));
}

TEST_F(BlobTest, DeletedBlobLeavesTheOpenFileCache) {
  std::string b = Blob(4);
  auto fc = cache::NewFileCache(8);
  {
    // The inner scope ends the lease before the release, leaving the descriptor open but idle in
    // the cache.
    auto lease = fc->Acquire(b);  // a reader read a value from it
    ASSERT_TRUE(lease.has_value());
  }
  ASSERT_EQ(fc->NumOpen(), 1);
  tracker_.acquire({{4, 1}});
  blobReleaseEnv env = Env();
  env.fc = fc.get();
  releaseBlobs(tracker_, env, {{4, 1}}, "", "");
  EXPECT_FALSE(Exists(b));
  EXPECT_EQ(fc->NumOpen(), 0);  // no descriptor keeps the space in use
}

TEST_F(BlobTest, TierCopies) {
  std::string coldRoot = dir_.Join("cold");
  std::string sharedRoot = dir_.Join("shared");
  ASSERT_OK(base::MakeDir(coldRoot));
  ASSERT_OK(base::MakeDir(sharedRoot));
  ASSERT_OK(base::MakeDir(base::path::Join(coldRoot, "cf_x")));
  ASSERT_OK(base::MakeDir(base::path::Join(sharedRoot, "cf_x")));
  tiers_ = tierRegistry({{"cold", coldRoot, nullptr, false}, {"shared", sharedRoot, nullptr, true}});

  struct Case {
    const char* name;
    std::string tier;
    std::string object;
    std::string copy;  // the tier copy's path
    bool copyDeleted;
  };
  const Case kCases[] = {
      {"local unshared tier", "cold", "", base::path::Join(coldRoot, "cf_x", "21.blob"), true},
      {"shared tier", "shared", "", base::path::Join(sharedRoot, "cf_x", "22.blob"), false},
      {"published object", "cold", "cf_x/00000000000000aa-5", base::path::Join(coldRoot, "cf_x/00000000000000aa-5-23.blob"),
       false},
  };
  // The ids are spelled out in the copy paths above (21, 22, 23), so the order of the cases must
  // match this counter.
  uint64_t id = 21;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string local = Blob(id);
    ASSERT_OK(base::WriteFile(c.copy, "copy"));
    tracker_.acquire({{id, 1}});
    releaseBlobs(tracker_, Env(), {{id, 1}}, c.tier, c.object);
    EXPECT_FALSE(Exists(local));
    EXPECT_EQ(!Exists(c.copy), c.copyDeleted);
    ++id;
  }
}

TEST_F(BlobTest, SnapshotBlobs) {
  EXPECT_TRUE(tracker_.snapshotBlobsLocked({}).empty());
  tracker_.registerBlob(9, 900);
  tracker_.registerBlob(2, 200);
  tracker_.registerBlob(5, 500);
  tracker_.registerBlob(7, 700);  // no table names it: left out
  SSTMeta a, b, published;
  a.BlobBytes = {{9, 10}, {2, 20}};
  b.BlobBytes = {{9, 1}};
  published.Object = "cf_x/00000000000000aa-1";
  published.BlobBytes = {{5, 400}, {9, 1000}};
  const SSTMeta* tables[] = {&a, &b, &published};
  std::vector<BlobMeta> got = tracker_.snapshotBlobsLocked(tables);
  // Blob 9 has 10 + 1 = 11 live bytes, as the published table's 1000 count as 0. Blob 5 is named
  // only by that table, so it is still listed, with 0.
  std::vector<BlobMeta> want = {{2, 200, 20}, {5, 500, 0}, {9, 900, 11}};
  EXPECT_EQ(got, want);
}

TEST_F(BlobTest, SweepRemovesUntrackedBlobFilesOnly) {
  Blob(3);  // tracked
  struct Case {
    std::string name;
    bool removed;
  };
  const Case kCases[] = {
      {"12.blob", true},   {"x12.blob", false}, {"12.blobx", false}, {"12.klog", false},
      {".blob", false},    {"3.blob", false},   {"wal-0.log", false}, {"abc.blob", false},
      {"40.blob", true},
  };
  for (const Case& c : kCases) {
    // Blob(3) has already written 3.blob, which stays because its id is tracked.
    if (c.name != "3.blob") { ASSERT_OK(base::WriteFile(base::path::Join(cfDir_, c.name), "x")); }
  }
  tracker_.sweepOrphanBlobs();
  for (const Case& c : kCases) EXPECT_EQ(!Exists(base::path::Join(cfDir_, c.name)), c.removed) << c.name;

  // A missing directory ends the sweep quietly.
  blobTracker gone(dir_.Join("nowhere"));
  gone.sweepOrphanBlobs();
}

}  // namespace
}  // namespace orbelkv
