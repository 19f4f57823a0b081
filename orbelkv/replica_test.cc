// Replicas over a primary's mirror in a filesystem object store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/path.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/internal/durablefile.h"
#include "orbelkv/engine/db_engine.h"
#include "orbelkv/engine/levelset.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/objmirror.h"
#include "orbelkv/objstore/fs.h"
#include "orbelkv/engine/read_testing.h"
#include "orbelkv/engine/test_seams.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using namespace std::chrono_literals;

// The mirror as a replica reads it: downloads can be made to fail.
class failingStore final : public ObjectStore {
 public:
  explicit failingStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> failGets{false};

  base::Error Delete(const base::Context& ctx, std::string_view key) override { return inner_->Delete(ctx, key); }
  base::Result<bool> Exists(const base::Context& ctx, std::string_view key) override {
    return inner_->Exists(ctx, key);
  }
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx, std::string_view key) override {
    if (failGets.load()) return base::Err(base::Errorf("get %s: injected failure", key));
    return inner_->Get(ctx, key);
  }
  base::Result<std::vector<std::string>> List(const base::Context& ctx, std::string_view prefix) override {
    return inner_->List(ctx, prefix);
  }
  base::Error Put(const base::Context& ctx, std::string_view key, base::Reader* r, int64_t size) override {
    return inner_->Put(ctx, key, r, size);
  }

 private:
  std::shared_ptr<ObjectStore> inner_;
};


class ReplicaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = objstore::FS::NewFS(objDir_.path());
    ASSERT_OK(fs);
    fs_ = std::shared_ptr<ObjectStore>(std::move(*fs));
    replicaStore_ = std::make_shared<failingStore>(fs_);
    Options o = testutil::dbOptions(primaryDir_.path());
    o.ObjectStore = fs_;
    primary_ = testutil::mustOpen(o);
    ASSERT_TRUE(primary_);
    auto cf = primary_->CreateColumnFamily("docs", testutil::smallCF());
    ASSERT_OK(cf);
    pcf_ = *cf;
    // The primary's levels stay as its flushes leave them.
    seams::holdCompacting(*pcf_, true);
    ASSERT_NO_FATAL_FAILURE(write("k1", "v1"));
  }
  void TearDown() override {
    rcf_.reset();
    if (replica_) {
      EXPECT_OK(replica_->Close());
    }
    if (pcf_) seams::holdCompacting(*pcf_, false);
    pcf_.reset();
    if (primary_) {
      EXPECT_OK(primary_->Close());
    }
  }

  // A flushed, mirrored write on the primary.
  void write(std::string_view k, std::string_view v) {
    ASSERT_OK(primary_->Put(pcf_.get(), k, v));
    ASSERT_OK(primary_->FlushMemtable(pcf_.get()));
  }

  Options replicaOptions(base::Duration interval) {
    Options o = testutil::dbOptions(replicaDir_.Join("r"));
    o.ObjectStore = replicaStore_;
    o.ObjectStoreConfig = ObjectStoreConfig{.ReplicaMode = true, .ReplicaSyncInterval = interval};
    return o;
  }
  void openReplica(base::Duration interval = 50ms) {
    replica_ = testutil::mustOpen(replicaOptions(interval));
    ASSERT_TRUE(replica_);
    rcf_ = replica_->GetColumnFamily("docs");
    ASSERT_TRUE(rcf_);
  }
  std::string get(std::string_view k) {
    auto v = replica_->Get(rcf_.get(), k);
    return v ? *v : (base::Is(v.error(), ErrNotFound) ? "<none>" : v.error().Message());
  }
  std::pair<uint64_t, uint64_t> polls() { return engineOf(*replica_).replicaPollCounts(); }
  // Waits for two more polls than now: at least one started after the call.
  bool pollTwice() {
    const uint64_t p0 = polls().first;
    return qvtest::Eventually([&] { return polls().first >= p0 + 2; });
  }
  std::vector<uint64_t> tableIDs() {
    std::vector<uint64_t> ids;
    for (const auto& level : seams::levels(*rcf_)) {
      for (const tableRef& t : level) ids.push_back(t->meta().ID);
    }
    return ids;
  }
  std::string replicaPath(std::string_view rel) { return base::path::Join(replicaDir_.Join("r"), rel); }

  qvtest::TempDir objDir_, primaryDir_, replicaDir_;
  std::shared_ptr<ObjectStore> fs_;
  std::shared_ptr<failingStore> replicaStore_;
  std::unique_ptr<DB> primary_, replica_;
  std::shared_ptr<ColumnFamily> pcf_, rcf_;
};

TEST_F(ReplicaTest, FollowsThePrimarysFlushes) {
  ASSERT_NO_FATAL_FAILURE(openReplica());
  EXPECT_EQ(get("k1"), "v1");
  EXPECT_TRUE(engineOf(*replica_).readOnly());
  EXPECT_EQ(replica_->Put(rcf_.get(), "x", "y"), ErrReadOnly);

  ASSERT_NO_FATAL_FAILURE(write("k2", "v2"));
  EXPECT_TRUE(qvtest::Eventually([&] { return get("k2") == "v2"; }));
  EXPECT_EQ(get("k1"), "v1");
  // Sequences follow the primary's.
  EXPECT_GE(replica_->Stats().GlobalSeq, primary_->Stats().GlobalSeq);
}

TEST_F(ReplicaTest, LevelsFollowTheManifestsDepth) {
  ASSERT_NO_FATAL_FAILURE(openReplica());
  EXPECT_EQ(seams::levels(*rcf_).size(), 1u);
  // A table placed at level 6 on the primary, mirrored like any new table.
  tableRef t = readtest::makeTable(*primary_, *pcf_, 6, {{"z6", 1000, "deep"}});
  ASSERT_TRUE(t);
  tableEdit e;
  e.maxSeq = 1000;
  e.mirror.push_back(mirrorUpload{engineOf(*pcf_).klogPath(t->meta().ID), {}, t->meta()});
  e.added.push_back(std::move(t));
  ASSERT_OK(engineOf(*pcf_).applyEdit(std::move(e)));
  EXPECT_TRUE(qvtest::Eventually([&] { return seams::levels(*rcf_).size() == 7; }));
  EXPECT_EQ(seams::level(*rcf_, 6).size(), 1u);
  EXPECT_EQ(get("z6"), "deep");
  EXPECT_EQ(get("k1"), "v1");
}

TEST_F(ReplicaTest, FailedDownloadKeepsTheLevels) {
  ASSERT_NO_FATAL_FAILURE(openReplica());
  const std::vector<uint64_t> before = tableIDs();
  replicaStore_->failGets = true;
  ASSERT_NO_FATAL_FAILURE(write("k2", "v2"));
  const uint64_t f0 = polls().second;
  ASSERT_TRUE(pollTwice());
  EXPECT_GT(polls().second, f0);
  EXPECT_EQ(tableIDs(), before);
  EXPECT_EQ(get("k1"), "v1");
  EXPECT_EQ(get("k2"), "<none>");
  // The next tick tries again.
  replicaStore_->failGets = false;
  EXPECT_TRUE(qvtest::Eventually([&] { return get("k2") == "v2"; }));
}

TEST_F(ReplicaTest, UnreadableNewTableKeepsTheWholeOlderView) {
  ASSERT_NO_FATAL_FAILURE(openReplica());
  ASSERT_NO_FATAL_FAILURE(write("k2", "v2"));
  // A second family table the replica cannot read: k1 and k2 were answered
  // before, k3's table is garbage locally (present files are not fetched
  // again).
  EXPECT_TRUE(qvtest::Eventually([&] { return get("k2") == "v2"; }));
  replicaStore_->failGets = true;
  ASSERT_OK(primary_->Put(pcf_.get(), "k1", "v1-new"));
  ASSERT_OK(primary_->Put(pcf_.get(), "k3", "v3"));
  ASSERT_OK(primary_->FlushMemtable(pcf_.get()));
  const uint64_t newest = seams::level(*pcf_, 0).front()->meta().ID;
  const std::string garbage = replicaPath(base::Sprintf("cf_docs/%d.klog", newest));
  ASSERT_OK(base::WriteFile(garbage, "not a table"));
  const std::vector<uint64_t> before = tableIDs();
  replicaStore_->failGets = false;
  const uint64_t f0 = polls().second;
  ASSERT_TRUE(pollTwice());
  EXPECT_GT(polls().second, f0);
  EXPECT_EQ(tableIDs(), before);
  EXPECT_EQ(get("k1"), "v1");  // not a view with holes: the older one whole
  EXPECT_EQ(get("k2"), "v2");
  EXPECT_EQ(get("k3"), "<none>");
  // Once the file is gone, the next poll fetches it.
  ASSERT_OK(base::RemoveFile(garbage));
  EXPECT_TRUE(qvtest::Eventually([&] { return get("k3") == "v3"; }));
  EXPECT_EQ(get("k1"), "v1-new");
}

TEST_F(ReplicaTest, UndeclaredTierInAPolledManifestIsAFailedPoll) {
  ASSERT_NO_FATAL_FAILURE(openReplica());
  // The mirror's MANIFEST rewritten to name a table on a tier this replica
  // does not declare.
  qvtest::TempDir tmp;
  const std::string local = tmp.Join("MANIFEST");
  ASSERT_OK(downloadObject(base::Background(), *fs_, "MANIFEST", local));
  auto m = manifest::Load(local);
  ASSERT_OK(m);
  manifest::SSTMeta odd = m->CFs[0].SSTables[0];
  odd.ID = 999999;
  odd.Level = 3;
  odd.Tier = "nowhere";
  m->CFs[0].SSTables.push_back(odd);
  ASSERT_OK(manifest::Save(*m, local));
  ASSERT_OK(base::WriteFile(tmp.Join("table"), "bytes"));
  ASSERT_OK(putObject(base::Background(), *fs_, "cf_docs/999999.klog", tmp.Join("table")));
  const std::vector<uint64_t> before = tableIDs();
  ASSERT_OK(putObject(base::Background(), *fs_, "MANIFEST", local));
  const uint64_t f0 = polls().second;
  ASSERT_TRUE(pollTwice());
  EXPECT_GT(polls().second, f0);
  EXPECT_EQ(tableIDs(), before);
  EXPECT_EQ(get("k1"), "v1");
}

TEST_F(ReplicaTest, PromotionCatchesUpThenStopsFollowing) {
  // A poll period that never comes: only the promotion's catch-up runs.
  ASSERT_NO_FATAL_FAILURE(openReplica(1h));
  ASSERT_TRUE(seams::replicaPollerRunning(*replica_));
  // A value large enough for a blob file.
  const std::string big(2000, 'b');
  ASSERT_NO_FATAL_FAILURE(write("k2", big));
  EXPECT_EQ(get("k2"), "<none>");

  ASSERT_OK(replica_->PromoteToPrimary());
  EXPECT_FALSE(seams::replicaPollerRunning(*replica_));
  EXPECT_FALSE(engineOf(*replica_).readOnly());
  EXPECT_EQ(get("k2"), big);
  EXPECT_EQ(seams::blobs(*rcf_).snapshotSizes().size(), 1u);

  // The store is its own now: a later mirror MANIFEST changes nothing.
  ASSERT_NO_FATAL_FAILURE(write("k3", "v3"));
  const std::vector<uint64_t> before = tableIDs();
  auto manifestBefore = base::ReadFile(replicaPath("MANIFEST"));
  ASSERT_OK(manifestBefore);
  EXPECT_OK(engineOf(*replica_).replicaResync());
  EXPECT_EQ(tableIDs(), before);
  EXPECT_EQ(base::ReadFile(replicaPath("MANIFEST")).value_or(""), *manifestBefore);
  EXPECT_EQ(get("k3"), "<none>");

  // Its new tables take numbers no mirrored table has, and its manifest
  // keeps the blob file the catch-up brought (else the next open would
  // collect it as an orphan).
  ASSERT_OK(replica_->Put(rcf_.get(), "k4", "v4"));
  ASSERT_OK(replica_->FlushMemtable(rcf_.get()));
  rcf_.reset();
  ASSERT_OK(replica_->Close());
  replica_.reset();
  auto again = testutil::mustOpen(testutil::dbOptions(replicaDir_.Join("r")));
  ASSERT_TRUE(again);
  auto cf = again->GetColumnFamily("docs");
  for (auto [k, v] : {std::pair<std::string, std::string>{"k1", "v1"}, {"k2", big}, {"k4", "v4"}}) {
    EXPECT_EQ(again->Get(cf.get(), k).value_or("<none>"), v) << k;
  }
  cf.reset();
  EXPECT_OK(again->Close());
}

// The sync replaces the directory's MANIFEST: never under a writer.
TEST_F(ReplicaTest, DirectoryHeldByAWriterIsNotSynced) {
  Options o = replicaOptions(50ms);
  o.Path = primaryDir_.path();
  auto before = base::ReadFile(base::path::Join(primaryDir_.path(), "MANIFEST"));
  ASSERT_OK(before);
  // A mirror copy that would be plain to see had it been fetched.
  const std::string odd = "not the primary's manifest";
  base::StringReader r(odd);
  ASSERT_OK(fs_->Put(base::Background(), "MANIFEST", &r, static_cast<int64_t>(odd.size())));
  auto db = Open(o);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(), ErrDirLocked);
  EXPECT_EQ(base::ReadFile(base::path::Join(primaryDir_.path(), "MANIFEST")).value_or(""), *before);
}

TEST_F(ReplicaTest, FailedCatchUpFailsThePromotion) {
  ASSERT_NO_FATAL_FAILURE(openReplica(1h));
  replicaStore_->failGets = true;
  base::Error err = replica_->PromoteToPrimary();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("replica: download manifest: ", 0), 0u) << err.Message();
  EXPECT_TRUE(engineOf(*replica_).readOnly());
  EXPECT_TRUE(seams::replicaPollerRunning(*replica_));  // still following
  replicaStore_->failGets = false;
  ASSERT_OK(replica_->PromoteToPrimary());
  EXPECT_FALSE(seams::replicaPollerRunning(*replica_));
}

TEST_F(ReplicaTest, OpenFailures) {
  // Nothing mirrored under the key.
  {
    qvtest::TempDir empty;
    auto fs = objstore::FS::NewFS(empty.path());
    ASSERT_OK(fs);
    Options o = replicaOptions(50ms);
    o.ObjectStore = std::shared_ptr<ObjectStore>(std::move(*fs));
    auto db = Open(o);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().Message().rfind("replica: download manifest: ", 0), 0u) << db.error().Message();
    EXPECT_TRUE(base::Is(db.error(), base::ErrNotExist));
  }
  // A family name that would leave the replica's directory is refused
  // before any table is fetched.
  {
    qvtest::TempDir tmp;
    auto fs = objstore::FS::NewFS(tmp.Join("objs"));
    ASSERT_OK(fs);
    manifest::Manifest m;
    m.NextFileID = 10;
    manifest::CFManifest cf;
    cf.Name = "..";
    manifest::SSTMeta t;
    t.ID = 7;
    t.MinKey = t.MaxKey = "a";
    cf.SSTables.push_back(t);
    m.CFs.push_back(cf);
    ASSERT_OK(manifest::Save(m, tmp.Join("MANIFEST")));
    ASSERT_OK(putObject(base::Background(), **fs, "MANIFEST", tmp.Join("MANIFEST")));
    ASSERT_OK(base::WriteFile(tmp.Join("table"), "bytes"));
    (void)putObject(base::Background(), **fs, "cf_../7.klog", tmp.Join("table"));
    Options o = testutil::dbOptions(tmp.Join("db/r"));
    o.ObjectStore = std::shared_ptr<ObjectStore>(std::move(*fs));
    o.ObjectStoreConfig = ObjectStoreConfig{.ReplicaMode = true};
    auto db = Open(o);
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(base::Is(db.error(), ErrInvalidArguments)) << db.error().Message();
    EXPECT_FALSE(base::StatPath(tmp.Join("db/7.klog")).has_value());
  }
}

// A read-only store in object-store mode that is not a replica has the
// newest files itself: promotion takes no catch-up from the mirror.
TEST(ObjectStoreMode, ReadOnlyPrimaryPromotesWithoutResync) {
  qvtest::TempDir dbDir, objDir;
  auto fs = objstore::FS::NewFS(objDir.path());
  ASSERT_OK(fs);
  Options o = testutil::dbOptions(dbDir.path());
  o.ObjectStore = std::shared_ptr<ObjectStore>(std::move(*fs));
  {
    auto db = testutil::mustOpen(o);
    ASSERT_TRUE(db);
    auto cf = db->CreateColumnFamily("c", testutil::smallCF());
    ASSERT_OK(cf);
    ASSERT_OK(db->Put(cf->get(), "a", "1"));
    cf->reset();
    ASSERT_OK(db->Close());
  }
  // The mirror falls behind (its MANIFEST lost).
  ASSERT_OK(o.ObjectStore->Delete(base::Background(), "MANIFEST"));
  o.ReadOnly = true;
  auto ro = testutil::mustOpen(o);
  ASSERT_TRUE(ro);
  ASSERT_OK(ro->PromoteToPrimary());
  EXPECT_FALSE(engineOf(*ro).readOnly());
  auto cf = ro->GetColumnFamily("c");
  EXPECT_EQ(ro->Get(cf.get(), "a").value_or("<none>"), "1");
  cf.reset();
  EXPECT_OK(ro->Close());
}

}  // namespace
}  // namespace orbelkv
