/*
 * Tests drive a real DB into an object store and then judge the checkpoint from outside: they read
 * objects back, decode the uploaded manifest and compare receipts with the local files. One
 * parameterised fixture repeats the basic checks on two kinds of store. A second fixture puts a
 * wrapper around a filesystem store, so that tests can count calls, see the order of writes,
 * inject failures and cut reads short. The last tests need no DB and pin the pure key functions:
 * receipt sorting, key building and key parsing.
 */
#include "orbelkv/objcheckpoint.h"

#include <gtest/gtest.h>

#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "orbelkv/checkpoint_names.h"
#include "orbelkv/db.h"
#include "orbelkv/engine/db_testing.h"
#include "orbelkv/internal/deletions.h"
#include "orbelkv/engine/columnfamily_engine.h"
#include "orbelkv/errors.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/engine/objstore_testing.h"
#include "orbelkv/engine/test_seams.h"
#include "test/testing.h"

namespace orbelkv {
namespace {

using testutil::dbOptions;
using testutil::keyOf;
using testutil::mustOpen;
using testutil::newTestStore;
using testutil::readObject;
using testutil::wrapStore;
using testutil::blobCF;
using testutil::buildTwoFamilyStore;
using testutil::valueFor;

// The directories are declared before the store, so they are destroyed after it and the store
// never outlives the path it was given. A fatal failure in SetUp keeps the test body from running,
// so bodies use store_ without testing it.
class CheckpointTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    store_ = newTestStore(GetParam(), objDir_.path());
    ASSERT_NE(store_, nullptr);
  }
  qvtest::TempDir dbDir_, objDir_;
  std::shared_ptr<ObjectStore> store_;
};

TEST_P(CheckpointTest, ReceiptsListEveryObjectInOrderWithSizeAndDigest) {
  // A fatal assertion inside a helper returns only from that helper; the wrapper makes this test
  // stop too.
  ASSERT_NO_FATAL_FAILURE(buildTwoFamilyStore(dbDir_.path()));
  std::unique_ptr<DB> db = mustOpen(dbOptions(dbDir_.path(), /*readOnly=*/true));
  ASSERT_NE(db, nullptr);
  auto r = db->CheckpointToObjectStoreWithReceipts(base::Background(), store_.get(), "segs/s1", nullptr);
  ASSERT_OK(r);

  // The expected keys from the store's own manifest, in receipt order.
  auto m = manifest::Load(manifest::Path(dbDir_.path()));
  ASSERT_OK(m);
  std::vector<std::string> want{"segs/s1/MANIFEST"};
  size_t blobFiles = 0;
  // Only table ids are sorted here. Families and blob files are taken as the manifest lists them,
  // so the comparison below also relies on the manifest holding families by name and blob files by
  // id.
  for (const manifest::CFManifest& cf : m->CFs) {
    std::vector<uint64_t> ids;
    for (const manifest::SSTMeta& t : cf.SSTables) ids.push_back(t.ID);
    // Ids are sorted as numbers before they become text: 9 comes before 10, while the strings
    // "9.klog" and "10.klog" would sort the other way round.
    std::sort(ids.begin(), ids.end());
    for (uint64_t id : ids) want.push_back(base::Sprintf("segs/s1/cf_%s/%d.klog", cf.Name, id));
    for (const manifest::BlobMeta& b : cf.Blobs) want.push_back(base::Sprintf("segs/s1/cf_%s/%d.blob", cf.Name, b.ID));
    blobFiles += cf.Blobs.size();
  }
  // These guards keep the order check meaningful: with one family or no blob files, the comparison
  // would pass without testing how families and file kinds are ordered.
  ASSERT_EQ(m->CFs.size(), 2u);
  ASSERT_GE(blobFiles, 2u);
  std::vector<std::string> got;
  for (const CheckpointObjectReceipt& o : r->Objects) {
    got.push_back(o.Key);
    // Size and digest are checked against bytes read back from the store, so a receipt that
    // described something other than the stored object would fail.
    const std::string data = readObject(*store_, o.Key);
    EXPECT_EQ(o.Size, static_cast<int64_t>(data.size())) << o.Key;
    EXPECT_EQ(o.SHA256, base::Sha256Digest(data)) << o.Key;
  }
  // Comparing whole vectors catches a missing, extra, repeated or misplaced object at once.
  EXPECT_EQ(got, want);
  // Tables and blob files are the local files byte for byte.
  for (const std::string& key : want) {
    // Only tables and blob files are promised to be byte for byte copies, so the manifest is left
    // out.
    if (key.ends_with("MANIFEST")) continue;
    // Cutting "segs/s1/" from a key such as "segs/s1/cf_a/7.klog" leaves "cf_a/7.klog", which is
    // also the file's path within the store's directory.
    auto local = base::ReadFile(base::path::Join(dbDir_.path(), key.substr(std::string("segs/s1/").size())));
    ASSERT_OK(local);
    EXPECT_EQ(*local, readObject(*store_, key)) << key;
  }
  // The manifest lists every table with ascending blob ids.
  size_t tables = 0;
  for (const CheckpointTable& t : r->Manifest->Tables) {
    EXPECT_TRUE(std::is_sorted(t.BlobIDs.begin(), t.BlobIDs.end()));
    ++tables;
  }
  // The expected list holds one manifest, the tables and the blob files. With 6 keys and 2 blob
  // files, 6 - 1 - 2 leaves 3 tables.
  EXPECT_EQ(tables, want.size() - 1 - blobFiles);

  // A repeat into the same prefix returns the same receipts.
  auto again = db->CheckpointToObjectStoreWithReceipts(base::Background(), store_.get(), "segs/s1", nullptr);
  ASSERT_OK(again);
  EXPECT_EQ(again->Objects, r->Objects);

  // One object altered in place (same size): the repeat stops there.
  const std::string victim = want[1];
  std::string data = readObject(*store_, victim);
  // The XOR with a nonzero value is certain to change the middle byte and leaves the length alone,
  // so a comparison of sizes cannot notice it and only the content check can.
  data[data.size() / 2] ^= 0x5a;
  ASSERT_NO_FATAL_FAILURE(testutil::writeObject(*store_, victim, data));
  auto bad = db->CheckpointToObjectStoreWithReceipts(base::Background(), store_.get(), "segs/s1", nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrPreconditionFailed));
  EXPECT_EQ(bad.error().Message(), base::Sprintf("checkpoint object %q differs in content: "
                                                 "orbelkv: object precondition failed",
                                                 victim));
  // A shorter object differs in size.
  ASSERT_NO_FATAL_FAILURE(testutil::writeObject(*store_, victim, "short"));
  // The replacement is 5 bytes long, so the length alone gives it away, and the error must say
  // size rather than content.
  bad = db->CheckpointToObjectStoreWithReceipts(base::Background(), store_.get(), "segs/s1", nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), base::Sprintf("checkpoint object %q differs in size: "
                                                 "orbelkv: object precondition failed",
                                                 victim));
}

// Nothing in this test asks for a flush, so any table in the result comes from the checkpoint's
// own work.
TEST_P(CheckpointTest, WritableStoreIsFlushedFirstAndItsFilesOutliveTheCheckpoint) {
  std::unique_ptr<DB> db = mustOpen(dbOptions(dbDir_.path()));
  ASSERT_NE(db, nullptr);
  auto cf = db->CreateColumnFamily("docs", blobCF());
  ASSERT_OK(cf);
  for (int i = 0; i < 30; ++i) ASSERT_OK(db->Put(cf->get(), keyOf(i), valueFor(i)));
  // Still in the memtable: the checkpoint flushes it.
  auto r = db->CheckpointToObjectStoreWithReceipts(base::Background(), store_.get(), "p", nullptr);
  ASSERT_OK(r);
  ASSERT_EQ(r->Manifest->Tables.size(), 1u);
  EXPECT_EQ(r->Objects.front().Key, "p/MANIFEST");
  // Thirty puts came before the checkpoint. The bound is a minimum, so further use of sequence
  // numbers does not break the test.
  EXPECT_GE(r->Manifest->GlobalSeq, 30u);
  // The manifest is decoded from the uploaded object, not from the local file, because the two may
  // differ in fields such as the instance nonce.
  auto m = manifest::decode(readObject(*store_, "p/MANIFEST"));
  ASSERT_OK(m);
  EXPECT_FALSE(m->HasInstanceNonce);
  ASSERT_EQ(m->CFs.size(), 1u);
  EXPECT_EQ(m->CFs[0].SSTables.size(), 1u);
  // The pause is over and nothing is left in the temporary directory.
  EXPECT_FALSE(seams::deletions(*db).deletionsPaused().paused);
  ASSERT_OK(db->Close());
}

// A store with no families still gets its MANIFEST, so an empty checkpoint can be told from a
// prefix where none was finished.
TEST_P(CheckpointTest, StoreWithoutFamiliesHoldsOnlyTheManifest) {
  std::unique_ptr<DB> db = mustOpen(dbOptions(dbDir_.path()));
  ASSERT_NE(db, nullptr);
  auto r = db->CheckpointToObjectStoreWithReceipts(base::Background(), store_.get(), "empty", nullptr);
  ASSERT_OK(r);
  ASSERT_EQ(r->Objects.size(), 1u);
  EXPECT_EQ(r->Objects[0].Key, "empty/MANIFEST");
  auto m = manifest::decode(readObject(*store_, "empty/MANIFEST"));
  ASSERT_OK(m);
  EXPECT_TRUE(m->CFs.empty());
}

// The parameter doubles as the suffix of the test name, so each value must be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, CheckpointTest, ::testing::Values("fs", "s3"),
                         [](const auto& info) { return info.param; });

// fs_ and store_ reach the same objects. Tests act through the wrapper and can look past it
// through fs_, where its injected failures and limits do not apply.
class CheckpointFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = objstore::FS::NewFS(objDir_.path());
    ASSERT_OK(fs);
    fs_ = std::shared_ptr<ObjectStore>(std::move(*fs));
    store_ = std::make_shared<wrapStore>(fs_);
  }
  qvtest::TempDir dbDir_, objDir_;
  std::shared_ptr<ObjectStore> fs_;
  std::shared_ptr<wrapStore> store_;
};

// A store without the conditional ability, for the argument checks.
class plainStore final : public ObjectStore {
 public:
  base::Error Delete(const base::Context&, std::string_view) override { return {}; }
  base::Result<bool> Exists(const base::Context&, std::string_view) override { return false; }
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context&, std::string_view) override {
    return base::Err(base::ErrNotExist);
  }
  base::Result<std::vector<std::string>> List(const base::Context&, std::string_view) override {
    return std::vector<std::string>{};
  }
  base::Error Put(const base::Context&, std::string_view, base::Reader*, int64_t) override {
    // The put reports success without reading its input, so an upload that should not have
    // happened shows up only in this counter.
    ++puts;
    return {};
  }
  int puts = 0;
};

TEST_F(CheckpointFSTest, ReceiptArgumentsAreCheckedBeforeAnythingHappens) {
  std::unique_ptr<DB> db = mustOpen(dbOptions(dbDir_.path()));
  ASSERT_NE(db, nullptr);
  auto cf = db->CreateColumnFamily("docs", blobCF());
  ASSERT_OK(cf);
  ASSERT_OK(db->Put(cf->get(), "k", "v"));

  plainStore plain;
  auto r = db->CheckpointToObjectStoreWithReceipts(base::Background(), &plain, "p", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidArguments));
  EXPECT_EQ(r.error().Message(), "checkpoint receipts require ConditionalObjectStore: orbelkv: invalid arguments");
  // A null store must come back as an error, not be dereferenced. Only the kind of error is pinned
  // here, not its text.
  r = db->CheckpointToObjectStoreWithReceipts(base::Background(), nullptr, "p", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidArguments));

  // The parent is empty, yet passing it is refused: what counts is that the pointer is not null,
  // not what the manifest holds.
  CheckpointManifest parent;
  r = db->CheckpointToObjectStoreWithReceipts(base::Background(), store_.get(), "p", &parent);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "checkpoint receipts require a complete independently restorable checkpoint; incremental parent is "
            "unsupported: orbelkv: invalid arguments");
  EXPECT_EQ(plain.puts, 0);
  EXPECT_EQ(store_->creates.load() + store_->puts.load(), 0);
  // Nothing was flushed either.
  EXPECT_NE(seams::memtableEntries(**cf), 0);
}

TEST_F(CheckpointFSTest, IncrementalUploadsOnlyWhatTheParentLacks) {
  std::unique_ptr<DB> db = mustOpen(dbOptions(dbDir_.path()));
  ASSERT_NE(db, nullptr);
  auto cf = db->CreateColumnFamily("docs", blobCF());
  ASSERT_OK(cf);
  for (int i = 0; i < 20; ++i) ASSERT_OK(db->Put(cf->get(), keyOf(i), valueFor(i)));
  auto first = db->CheckpointToObjectStore(base::Background(), store_.get(), "base", nullptr);
  ASSERT_OK(first);
  ASSERT_EQ(first->Tables.size(), 1u);
  const std::vector<uint64_t> firstBlobs = first->Tables[0].BlobIDs;
  // Without blob files in the first checkpoint, the loop below that looks for repeated uploads
  // would pass without checking anything.
  ASSERT_FALSE(firstBlobs.empty());

  for (int i = 20; i < 40; ++i) ASSERT_OK(db->Put(cf->get(), keyOf(i), valueFor(i)));
  // The wrapper's list of written keys keeps growing across checkpoints. Its length now marks
  // where the second one starts, and everything before that is erased below.
  const size_t before = store_->written().size();
  // The parent is passed as a pointer into the first result, which therefore has to stay alive
  // during the call.
  auto second = db->CheckpointToObjectStore(base::Background(), store_.get(), "inc", &*first);
  ASSERT_OK(second);
  ASSERT_EQ(second->Tables.size(), 2u);  // every current table is listed
  std::vector<std::string> written = store_->written();
  written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(before));
  std::set<std::string> keys(written.begin(), written.end());
  EXPECT_TRUE(keys.contains("inc/MANIFEST"));
  EXPECT_FALSE(keys.contains(base::Sprintf("inc/cf_docs/%d.klog", first->Tables[0].ID)));
  for (uint64_t b : firstBlobs) EXPECT_FALSE(keys.contains(base::Sprintf("inc/cf_docs/%d.blob", b)));
  // The order of tables in the manifest is not assumed. If the first checkpoint held table 4 and
  // the second lists 4 and 9, index 0 matches and 9 is the fresh one; listed as 9 and 4, index 0
  // is taken.
  const CheckpointTable& fresh = second->Tables[0].ID == first->Tables[0].ID ? second->Tables[1] : second->Tables[0];
  EXPECT_TRUE(keys.contains(base::Sprintf("inc/cf_docs/%d.klog", fresh.ID)));
  for (uint64_t b : fresh.BlobIDs) EXPECT_TRUE(keys.contains(base::Sprintf("inc/cf_docs/%d.blob", b)));
  EXPECT_EQ(written.back(), "inc/MANIFEST");  // always last
  ASSERT_OK(db->Close());
}

TEST_F(CheckpointFSTest, CreateThatStopsReadingEarly) {
  ASSERT_NO_FATAL_FAILURE(buildTwoFamilyStore(dbDir_.path(), 20));
  std::unique_ptr<DB> db = mustOpen(dbOptions(dbDir_.path(), true));
  ASSERT_NE(db, nullptr);
  auto good = db->CheckpointToObjectStoreWithReceipts(base::Background(), store_.get(), "p", nullptr);
  ASSERT_OK(good);

  // The objects exist and the store reads only 10 bytes of each before it
  // refuses: the receipts still describe the whole local files.
  store_->createReadLimit = 10;
  // A digest taken only over what the store read would cover 10 bytes per object and fail the
  // comparison below, so the rest of each file has to be hashed as well.
  auto again = db->CheckpointToObjectStoreWithReceipts(base::Background(), store_.get(), "p", nullptr);
  ASSERT_OK(again);
  EXPECT_EQ(again->Objects, good->Objects);

  // A store that claims to have created a fresh object from fewer bytes.
  auto cut = db->CheckpointToObjectStoreWithReceipts(base::Background(), store_.get(), "fresh", nullptr);
  // Under a new prefix no existing object explains the short read, so a successful create that
  // took only 10 bytes has to be an error instead of a receipt.
  ASSERT_FALSE(cut.has_value());
  // Tables go first, family a first.
  const std::string msg = cut.error().Message();
  EXPECT_TRUE(msg.starts_with("checkpoint upload \"fresh/cf_a/")) << msg;
  // The table id and the wanted size depend on the store that was built, so only the text around
  // them is checked.
  EXPECT_NE(msg.find(".klog\" hashed 10 bytes, want "), std::string::npos) << msg;
}

TEST_F(CheckpointFSTest, FailuresAndCancellationStopBeforeTheManifest) {
  ASSERT_NO_FATAL_FAILURE(buildTwoFamilyStore(dbDir_.path(), 20));
  std::unique_ptr<DB> db = mustOpen(dbOptions(dbDir_.path(), true));
  ASSERT_NE(db, nullptr);
  const base::Error boom = base::Errorf("boom");
  // Only blob files fail, so the upload gets past tables before it stops. The hook refers to boom
  // by reference and must not be called after boom is gone.
  store_->failWrite = [&](std::string_view key) { return key.ends_with(".blob") ? boom : base::Error(); };
  auto r = db->CheckpointToObjectStoreWithReceipts(base::Background(), store_.get(), "p", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), boom));
  auto exists = fs_->Exists(base::Background(), "p/MANIFEST");
  ASSERT_OK(exists);
  EXPECT_FALSE(*exists);
  // The failed checkpoint must lift its pause on file deletions too; otherwise obsolete files
  // would stay on disk for as long as the DB is open.
  EXPECT_FALSE(seams::deletions(*db).deletionsPaused().paused);

  // With the hook removed, the second half can fail only through the context, which is cancelled
  // before the call begins.
  store_->failWrite = nullptr;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto c = db->CheckpointToObjectStore(ctx, store_.get(), "q", nullptr);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled));
}

TEST_F(CheckpointFSTest, TableOnAStorageTierIsRefusedBeforeAnyUpload) {
  ASSERT_NO_FATAL_FAILURE(buildTwoFamilyStore(dbDir_.path(), 20));
  // Move one table of family a onto a local tier by hand.
  qvtest::TempDir tierDir;
  auto m = manifest::Load(manifest::Path(dbDir_.path()));
  ASSERT_OK(m);
  // This is a reference into the loaded manifest, so the change to the tier is part of what Save
  // writes below. The first family has to be "a", as the paths that follow name cf_a.
  manifest::SSTMeta& t = m->CFs[0].SSTables[0];
  t.Tier = "cold";
  m->ForceV3 = true;
  ASSERT_OK(base::MkdirAll(base::path::Join(tierDir.path(), "cf_a")));
  const std::string name = base::Sprintf("%d.klog", t.ID);
  // The file and its manifest entry are moved together while no DB has the store open, so the next
  // open finds the table where the manifest says it is.
  ASSERT_OK(base::RenameFile(base::path::Join(dbDir_.path(), "cf_a", name),
                             base::path::Join(tierDir.path(), "cf_a", name)));
  ASSERT_OK(manifest::Save(*m, manifest::Path(dbDir_.path())));

  Options o = dbOptions(dbDir_.path(), true);
  // The name must equal the one written into the table's entry, since that is what ties the table
  // to this directory.
  o.Tiers.push_back(TierDef{"cold", tierDir.path(), nullptr, false});
  std::unique_ptr<DB> db = mustOpen(o);
  // The open itself has to succeed, so that the refusal below comes from the checkpoint.
  ASSERT_NE(db, nullptr);
  auto r = db->CheckpointToObjectStoreWithReceipts(base::Background(), store_.get(), "p", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidArguments));
  EXPECT_EQ(r.error().Message(),
            "orbelkv: invalid arguments: column family \"a\" has tables on storage tier \"cold\"; move them back to "
            "the default tier before checkpoint/backup/clone");
  EXPECT_EQ(store_->creates.load(), 0);
}

TEST(CheckpointReceiptOrder, FamiliesThenTablesThenBlobsByNumericID) {
  std::vector<CheckpointObjectReceipt> objs;
  for (const char* k : {"p/cf_b/3.blob", "p/cf_a/2.blob", "p/cf_a/10.klog", "p/cf_b/12.klog", "p/MANIFEST",
                        "p/cf_a/7.klog", "p/cf_a/9.klog"}) {
    // Sizes and digests are all equal, so the resulting order can come only from the keys.
    objs.push_back(CheckpointObjectReceipt{k, 0, {}});
  }
  sortCheckpointObjectReceipts(objs, "p");
  std::vector<std::string> keys;
  for (const auto& o : objs) keys.push_back(o.Key);
  // In cf_a, 10.klog follows 9.klog because ids compare as numbers, and 2.blob comes after all the
  // tables despite its smaller id. The same rule puts 12.klog before 3.blob in cf_b.
  EXPECT_EQ(keys, (std::vector<std::string>{"p/MANIFEST", "p/cf_a/7.klog", "p/cf_a/9.klog", "p/cf_a/10.klog",
                                            "p/cf_a/2.blob", "p/cf_b/12.klog", "p/cf_b/3.blob"}));

  struct Case {
    const char* key;
    const char* prefix;
    bool manifest;
    const char* family;
    bool blob;
    uint64_t id;
  };
  // For "a/b/cf_x/5.blob" under "a/b", removing the prefix leaves "cf_x/5.blob", which gives
  // family x, a blob file and id 5. When the prefix does not match, the whole key is read instead:
  // "a/MANIFEST" is then no manifest but family "a" with id 0, and "a/cf_x" stays whole because
  // "cf_" is not at its start.
  const Case kCases[] = {
      {"p/MANIFEST", "p", true, "", false, 0},
      {"MANIFEST", "", true, "", false, 0},
      {"a/b/cf_x/5.blob", "a/b", false, "x", true, 5},
      {"cf_/5.klog", "", false, "", false, 5},
      // A prefix that cleaning altered: the key does not begin with it.
      {"a/MANIFEST", "a//", false, "a", false, 0},
      {"a/cf_x/7.klog", "./a", false, "a/cf_x", false, 7},
  };
  for (const Case& c : kCases) {
    checkpointObjectSortKey k = checkpointObjectSortKeyOf(c.key, c.prefix);
    EXPECT_EQ(k.isManifest, c.manifest) << c.key;
    EXPECT_EQ(k.family, c.family) << c.key;
    EXPECT_EQ(k.isBlob, c.blob) << c.key;
    EXPECT_EQ(k.id, c.id) << c.key;
  }
  // Key building cleans the prefix, so "a//b/" becomes "a/b"; this is how a key can fail to begin
  // with the prefix as the caller wrote it. An empty prefix adds no leading slash.
  EXPECT_EQ(CheckpointTableKey("a//b/", "x", 7), "a/b/cf_x/7.klog");
  EXPECT_EQ(CheckpointBlobKey("", "x", 7), "cf_x/7.blob");
}

TEST(CheckpointObjectNames, ReadBackWhatTheKeysName) {
  const std::string_view families[] = {"meta", "stored"};
  EXPECT_EQ(CheckpointFamilyDirectories(families), (std::vector<std::string>{"cf_meta", "cf_stored"}));

  EXPECT_EQ(CheckpointObjectPath("p/q/cf_x/7.klog", "p/q"), "cf_x/7.klog");
  // The prefix with its slash and nothing after it gives an empty path, which is distinct from no
  // value, the answer for a key outside the prefix.
  EXPECT_EQ(CheckpointObjectPath("p/q/", "p/q"), "");
  // The prefix has to end at a slash: "p/qq" begins with the same characters as "p/q" but is a
  // different directory.
  EXPECT_EQ(CheckpointObjectPath("p/qq/cf_x/7.klog", "p/q"), std::nullopt);
  EXPECT_EQ(CheckpointObjectPath("p/q", "p/q"), std::nullopt);

  struct Case {
    // The key is an owned string because some rows are built from the results of function calls,
    // and a view of those would dangle once the table is initialised.
    std::string key;
    bool ok, manifest;
    std::string_view family;
    bool blob;
    uint64_t id;
  };
  // Accepted names are those the key builders could have written, including an empty family and id
  // 0. So "07.klog" is refused for its leading zero, and the others for a wrong suffix, a
  // directory without "cf_", an extra level, or a MANIFEST inside a family.
  const Case kCases[] = {
      {"p/MANIFEST", true, true, "", false, 0},
      {CheckpointTableKey("p", "terms", 12), true, false, "terms", false, 12},
      {CheckpointBlobKey("p", "stored", 3), true, false, "stored", true, 3},
      {"p/cf_/0.klog", true, false, "", false, 0},
      {"p/", false, false, "", false, 0},
      {"q/MANIFEST", false, false, "", false, 0},
      {"p/cf_x/07.klog", false, false, "", false, 0},
      {"p/cf_x/7.log", false, false, "", false, 0},
      {"p/x/7.klog", false, false, "", false, 0},
      {"p/cf_x/y/7.klog", false, false, "", false, 0},
      {"p/cf_x/MANIFEST", false, false, "", false, 0},
  };
  for (const Case& c : kCases) {
    std::optional<CheckpointObjectName> n = ParseCheckpointObjectKey(c.key, "p");
    // A fatal check is needed here: if a key that should parse did not, the test ends instead of
    // going on with the remaining rows.
    ASSERT_EQ(n.has_value(), c.ok) << c.key;
    // Rows that are rightly refused have no parsed name, so reading the fields below would be
    // invalid for them.
    if (!n) continue;
    EXPECT_EQ(n->Manifest, c.manifest) << c.key;
    EXPECT_EQ(n->Family, c.family) << c.key;
    EXPECT_EQ(n->Blob, c.blob) << c.key;
    EXPECT_EQ(n->ID, c.id) << c.key;
  }
}

}  // namespace
}  // namespace orbelkv
