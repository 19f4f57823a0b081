// Published opens end to end: the test segment checkpointed with receipts
// to the filesystem store and to S3 (moto_server), opened in both storage
// modes and compared with the local reader.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/file.h"
#include "base/hash.h"
#include "base/path.h"
#include "internal/metrics/metrics.h"
#include "internal/publication/segment_records.h"
#include "internal/segment/commit_testing.h"
#include "internal/segment/errors.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/open_published.h"
#include "internal/segment/segment_testing.h"
#include "orbelkv/db.h"
#include "orbelkv/objstore/fs.h"
#include "orbelkv/objstore/object_store.h"
#include "orbelkv/objstore/s3.h"
#include "quorvantis/v1/segment.pb.h"
#include "test/moto_server.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

// Each test starts from a checkpoint freshly written to the parameter's store, a local reader over
// the source directory, and an identity built from the matching commit. options() joins these into
// a request that should open, and a test then bends one part of it, such as the mode, path,
// prefix, namespace or identity. The refusal tests pin the error class and, in most cases, what is
// left on local disk. recordingCache shows whether block reads reached the cache, and openSamples
// reads back the recorded durations.
const std::string& kSegmentID = testutil::kCommitSegmentID;
const std::string& kPrefix = testutil::kCommitPrefix;
using testutil::CommitFor;

// Counts every call that reaches it; stores admitted blocks in memory.
class recordingCache final : public orbelkv::blockcache::Cache {
 public:
  // Admitting the same key again replaces the stored value.
  base::Error Admit(const base::Context&, const orbelkv::blockcache::Key& key,
                    const orbelkv::blockcache::Value& value) override {
    ++calls;
    std::lock_guard lk(mu_);
    blocks_[name(key)] = value;
    return {};
  }
  // A miss is a successful result holding an empty optional, not an error. A hit returns a copy
  // made while the lock is held.
  base::Result<std::optional<orbelkv::blockcache::Value>> Lookup(const base::Context&,
                                                                 const orbelkv::blockcache::Key& key) override {
    ++calls;
    std::lock_guard lk(mu_);
    auto it = blocks_.find(name(key));
    if (it == blocks_.end()) return std::optional<orbelkv::blockcache::Value>();
    return std::optional<orbelkv::blockcache::Value>(it->second);
  }
  // Only counted: the block stays in blocks_, so a later Lookup of the key would still find it.
  base::Error Quarantine(const base::Context&, const orbelkv::blockcache::Key&, const base::Error&) override {
    ++calls;
    return {};
  }
  // Atomic because it is raised before mu_ is taken and read by the tests without it. Misses count
  // too, so a positive figure shows that the cache was asked, not that it held the block.
  std::atomic<int> calls{0};

 private:
  // Offset and length are part of the name, so two ranges of one object stay apart: namespace "n",
  // object "o", offset 0 and length 10 give "n|o|0|10".
  static std::string name(const orbelkv::blockcache::Key& k) {
    return k.Namespace + "|" + k.ObjectKey + "|" + std::to_string(k.Offset) + "|" + std::to_string(k.FramedLength);
  }
  std::mutex mu_;
  std::map<std::string, orbelkv::blockcache::Value> blocks_;
};

using TermDump = std::vector<std::pair<std::string, uint64_t>>;

// Keeps the order of the visit, so comparing two dumps compares term order as well as terms and
// IDs. The term arrives as a view and is copied into a string of its own.
TermDump dumpTerms(const Reader& r, uint32_t field) {
  TermDump out;
  base::Error err = r.VisitTerms(base::Background(), field, [&](std::string_view term, const codec::TermMetadata& m) {
    out.emplace_back(std::string(term), m.TermID);
    return base::Error();
  });
  EXPECT_OK(err);
  return out;
}

class OpenSegmentTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Every parameter other than "fs" takes the S3 branch.
    if (GetParam() == "fs") {
      auto fs = orbelkv::objstore::FS::NewFS(objDir_.path());
      ASSERT_TRUE(fs.has_value()) << fs.error().Message();
      store_ = std::move(*fs);
    } else {
      auto moto = qvtest::MotoServer::Shared();
      ASSERT_TRUE(moto.has_value()) << moto.error().Message();
      auto s3 = orbelkv::objstore::S3::NewS3((*moto)->endpoint(), (*moto)->UniqueBucket(), "",
                                             qvtest::MotoServer::kAccessKey, qvtest::MotoServer::kSecretKey,
                                             qvtest::MotoServer::kRegion, false, true);
      ASSERT_TRUE(s3.has_value()) << s3.error().Message();
      store_ = std::move(*s3);
    }
    // The returned metadata is kept because both the commit behind identity_ and the namespace
    // from digestHex() derive from it.
    written_ = testutil::WriteTestSegment(srcDir_.path());
    {
      // The inner scope ends the database handle, with its Close checked, before the local reader
      // opens the same directory.
      auto db = orbelkv::Open(storage::ReadOnlySegmentOptions(srcDir_.path()));
      ASSERT_TRUE(db.has_value()) << db.error().Message();
      auto r = (*db)->CheckpointToObjectStoreWithReceipts(base::Background(), store_.get(), kPrefix, nullptr);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      ASSERT_OK((*db)->Close());
    }
    auto local = OpenLocalSegment(base::Background(), srcDir_.path());
    ASSERT_TRUE(local.has_value()) << local.error().Message();
    local_ = std::move(*local);
    // The commit names the prefix the checkpoint was just written under; an identity built for a
    // different prefix is refused at open.
    const v1::SegmentCommit commit = CommitFor(written_, kPrefix);
    auto id = NewAuthoritativeSegmentIdentity(&commit);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    identity_ = *id;
  }
  void TearDown() override {
    // Null when an assertion ended SetUp early, since googletest runs TearDown even then.
    if (local_) {
      EXPECT_OK(local_->Close());
    }
  }

  OpenSegmentOptions options(StorageMode mode, const std::string& localPath) {
    OpenSegmentOptions o;
    o.Mode = std::move(mode);
    o.LocalPath = localPath;
    o.Store = store_;
    // The checkpoint and the identity use the bare kPrefix, so each successful open through these
    // options also shows that a leading and a trailing slash are accepted.
    o.CheckpointPrefix = "/" + kPrefix + "/";
    o.Identity = identity_;
    return o;
  }
  std::string digestHex() const {
    return base::HexEncode(std::span<const uint8_t>(written_.MetadataDigest.data(), written_.MetadataDigest.size()));
  }
  // Entries of dir other than the given ones.
  std::vector<std::string> strays(const std::string& dir, const std::vector<std::string>& known = {}) {
    // Names come back in ListDir's order; a directory that cannot be listed yields none.
    std::vector<std::string> out;
    for (const std::string& n : base::ListDir(dir).value_or(std::vector<std::string>{})) {
      if (std::find(known.begin(), known.end(), n) == known.end()) out.push_back(n);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the reader and the store are released before the
  // directories they work on. Keep the directories declared first.
  qvtest::TempDir srcDir_, objDir_, work_;
  std::shared_ptr<orbelkv::ObjectStore> store_;
  codec::SegmentMetadata written_;
  std::unique_ptr<Reader> local_;
  AuthoritativeSegmentIdentity identity_;
};

TEST_P(OpenSegmentTest, BothModesAnswerLikeTheLocalReader) {
  for (const std::string& mode : {std::string(kHydrateFull), std::string(kRemoteBlocks)}) {
    SCOPED_TRACE(mode);
    // Both modes open below one parent, so the check after the loop can list it and see whatever
    // was left beside the two paths.
    const std::string path = work_.Join("open/" + mode);
    OpenSegmentOptions o = options(mode, path);
    auto cache = std::make_shared<recordingCache>();
    if (mode == kRemoteBlocks) {
      o.BlockCache = cache;
      // The namespace has to be the digest of this segment's metadata in hex; a different one
      // fails the open, as the next test shows.
      o.BlockNamespace = digestHex();
    }
    auto r = OpenSegment(base::Background(), o);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ((*r)->Mode(), mode);
    EXPECT_TRUE((*r)->SharesAuthoritativeIdentity(r->get()));
    for (uint32_t field : {1u, 2u}) {
      const TermDump want = dumpTerms(*local_, field);
      // Without this, two readers that both found nothing would compare as equal.
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(dumpTerms(**r, field), want);
      for (const auto& [term, id] : want) {
        auto m = (*r)->LookupTerm(base::Background(), field, term);
        ASSERT_TRUE(m.has_value()) << m.error().Message();
        // Two layers: the result says the look-up ran, the optional inside it says the term
        // exists.
        ASSERT_TRUE(m->has_value()) << term;
        EXPECT_EQ((*m)->TermID, id);
      }
    }
    if (mode == kRemoteBlocks) {
      // Once the namespace is proven the segment's reads use the cache.
      EXPECT_GT(cache->calls.load(), 0);
      // Only the manifest (and the lock) lie on local disk.
      for (const std::string& f : base::ListDir(path).value_or(std::vector<std::string>{})) {
        if (f.starts_with("cf_")) {
          // The fallback holds one entry, so a directory that cannot be listed fails the check
          // instead of passing as empty.
          EXPECT_TRUE(base::ListDir(base::path::Join(path, f)).value_or(std::vector<std::string>{"x"}).empty()) << f;
        }
      }
    } else {
      EXPECT_TRUE(base::StatPath(base::path::Join(path, "MANIFEST")).has_value());
    }
    // Closed before the path is looked at, so the check below covers what Close does to it.
    EXPECT_OK((*r)->Close());
    // The path stays the caller's; no temporary directory is left beside it.
    EXPECT_TRUE(base::StatPath(path).has_value());
  }
  EXPECT_EQ(strays(work_.Join("open"), {std::string(kHydrateFull), std::string(kRemoteBlocks)}), std::vector<std::string>{});
}

TEST_P(OpenSegmentTest, WrongBlockNamespaceNeverTouchesTheCache) {
  const std::string path = work_.Join("remote");
  OpenSegmentOptions o = options(std::string(kRemoteBlocks), path);
  auto cache = std::make_shared<recordingCache>();
  o.BlockCache = cache;
  // As long as a hex SHA-256 digest but not this segment's, so the mismatch is what fails rather
  // than the shape. The full message is compared below to pin that cause.
  o.BlockNamespace = std::string(64, 'a');
  auto r = OpenSegment(base::Background(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidPersistentBlockNamespace)) << r.error().Message();
  EXPECT_EQ(r.error().Message(),
            "segment: invalid persistent block cache namespace: namespace does not match opened segment metadata");
  EXPECT_EQ(cache->calls.load(), 0);
  // LstatPath does not follow links, so even a dangling symbolic link at the path would count as
  // left behind.
  EXPECT_FALSE(base::LstatPath(path).has_value());
}

TEST_P(OpenSegmentTest, MissingCheckpointIsClassifiedByMode) {
  // The added "x" names a segment that was never checkpointed, so nothing lies under this prefix.
  const std::string prefix = "root/indexes/docs/segments/" + kSegmentID + "x/orbelkv";
  {
    OpenSegmentOptions o = options(std::string(kHydrateFull), work_.Join("h"));
    o.CheckpointPrefix = prefix;
    // The fixture's identity belongs to kPrefix and would be refused for the changed prefix first,
    // hiding the missing checkpoint.
    o.Identity = {};
    auto r = OpenSegment(base::Background(), o);
    ASSERT_FALSE(r.has_value());
    // A full hydration reports both classes in one error: the checkpoint is invalid, and the
    // reason is that something does not exist.
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidCheckpoint)) << r.error().Message();
    EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist)) << r.error().Message();
  }
  {
    OpenSegmentOptions o = options(std::string(kRemoteBlocks), work_.Join("r"));
    o.CheckpointPrefix = prefix;
    o.Identity = {};
    auto r = OpenSegment(base::Background(), o);
    ASSERT_FALSE(r.has_value());
    // Remote blocks keep only the not-exist class, so callers must not rely on
    // ErrInvalidCheckpoint to detect a missing checkpoint in this mode.
    EXPECT_FALSE(base::Is(r.error(), ErrInvalidCheckpoint)) << r.error().Message();
    EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist)) << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with("segment: open remote metadata: ")) << r.error().Message();
  }
  // Neither the paths nor temporary directories are left behind.
  EXPECT_EQ(strays(work_.path()), std::vector<std::string>{});
}

TEST_P(OpenSegmentTest, ExistingLocalPathIsRefusedAndLeftInPlace) {
  for (const std::string& mode : {std::string(kHydrateFull), std::string(kRemoteBlocks)}) {
    SCOPED_TRACE(mode);
    const std::string path = work_.Join("taken-" + mode);
    // Even an empty directory counts as in use.
    ASSERT_OK(base::MakeDir(path));
    auto r = OpenSegment(base::Background(), options(mode, path));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrLocalPathInUse)) << r.error().Message();
    auto st = base::StatPath(path);
    ASSERT_TRUE(st.has_value());
    // Still an empty directory: the refused open neither replaced it nor wrote into it.
    EXPECT_TRUE(S_ISDIR(st->st_mode));
    EXPECT_TRUE(base::ListDir(path).value_or(std::vector<std::string>{"x"}).empty());
  }
}

TEST_P(OpenSegmentTest, IdentityOfAnotherCheckpointFailsBeforeAnyRead) {
  // Same segment ID and metadata, different root. CheckpointPrefix stays the fixture's, so only
  // the identity's location disagrees.
  const std::string other = "elsewhere/indexes/docs/segments/" + kSegmentID + "/orbelkv";
  const v1::SegmentCommit commit = CommitFor(written_, other);
  auto id = NewAuthoritativeSegmentIdentity(&commit);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  OpenSegmentOptions o = options(std::string(kRemoteBlocks), work_.Join("r"));
  o.Identity = *id;
  auto r = OpenSegment(base::Background(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidAuthoritativeIdentity)) << r.error().Message();
  EXPECT_EQ(strays(work_.path()), std::vector<std::string>{});
}

// The sample count of the open-duration series with these labels (0 when
// the series does not exist).
uint64_t openSamples(const metrics::Registry& r, std::string_view family, const std::vector<metrics::LabelPair>& want) {
  auto families = r.Gatherer->Gather();
  EXPECT_TRUE(families.has_value());
  for (const auto& f : *families) {
    if (f.Name != family) continue;
    for (const auto& m : f.Metrics) {
      // A series matches when it carries all wanted labels, whatever others it has. An empty list
      // therefore matches the family's first series.
      if (std::all_of(want.begin(), want.end(), [&](const metrics::LabelPair& l) {
            return std::find(m.Labels.begin(), m.Labels.end(), l) != m.Labels.end();
          })) {
        // The first match decides; counts of several matching series are not added up.
        return m.SampleCount;
      }
    }
  }
  return 0;
}

TEST_P(OpenSegmentTest, OpenDurationsAreRecordedFromTheTargetChecksOn) {
  // A registry of the test's own, so the exact counts below start from zero.
  auto r = metrics::New("worker");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const std::string open = "quorvantis_storage_open_duration_seconds";
  const std::string restore = "quorvantis_storage_restore_duration_seconds";

  // A bad mode or identity is refused before anything is recorded.
  OpenSegmentOptions bad = options("AUTO", work_.Join("a"));
  bad.Metrics = &*r;
  EXPECT_TRUE(base::Is(OpenSegment(base::Background(), bad).error(), ErrInvalidStorageMode));
  bad = options(std::string(kHydrateFull), work_.Join("b"));
  // Assigning fresh options dropped the registry, so it is set again.
  bad.Metrics = &*r;
  bad.CheckpointPrefix = "elsewhere";
  EXPECT_TRUE(base::Is(OpenSegment(base::Background(), bad).error(), ErrInvalidAuthoritativeIdentity));
  // No labels are given, so a sample under whichever mode or outcome came first would show here.
  EXPECT_EQ(openSamples(*r, open, {}), 0u);

  OpenSegmentOptions o = options(std::string(kHydrateFull), work_.Join("h"));
  o.Metrics = &*r;
  auto reader = OpenSegment(base::Background(), o);
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  EXPECT_OK((*reader)->Close());
  EXPECT_EQ(openSamples(*r, open, {{"storage_mode", "hydrate_full"}, {"outcome", "success"}}), 1u);
  // A full hydration records its restore as well as the open around it.
  EXPECT_EQ(openSamples(*r, restore, {{"outcome", "success"}}), 1u);

  // The same path again: refused, recorded as an error.
  EXPECT_TRUE(base::Is(OpenSegment(base::Background(), o).error(), ErrLocalPathInUse));
  // Closing the reader left its path in place, which is why the second open is refused. Unlike the
  // mode and identity checks, this refusal comes late enough to be timed.
  EXPECT_EQ(openSamples(*r, open, {{"storage_mode", "hydrate_full"}, {"outcome", "error"}}), 1u);

  OpenSegmentOptions remote = options(std::string(kRemoteBlocks), work_.Join("r"));
  remote.Metrics = &*r;
  reader = OpenSegment(base::Background(), remote);
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  EXPECT_OK((*reader)->Close());
  EXPECT_EQ(openSamples(*r, open, {{"storage_mode", "remote_blocks"}, {"outcome", "success"}}), 1u);
}

// The generator returns the parameter as the test name's suffix, as in
// Stores/OpenSegmentTest.<test>/fs. googletest needs these suffixes unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, OpenSegmentTest, ::testing::Values("fs", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quorvantis::segment
