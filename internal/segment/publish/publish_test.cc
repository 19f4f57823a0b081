/*
 * Runs whole publications of one small local segment against a real object store, once on the
 * filesystem and once on S3 served by moto. The fixture builds the segment, opens its reader and
 * fills opts_ with a working set of options; a test then alters those options or the stored
 * objects and calls Publish or LoadCommitted again. Outcomes are judged by error text, by which
 * keys exist and by raw object bytes. The counter verified_ tells whether Publish got as far as
 * the fixture's verifier.
 */
#include "internal/segment/publish/publish.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "base/file.h"
#include "base/io.h"
#include "internal/publication/errors.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/reader.h"
#include "internal/segment/segment_testing.h"
#include "internal/segment/unique_dir.h"
#include "orbelkv/db.h"
#include "orbelkv/objcheckpoint.h"
#include "orbelkv/objstore/fs.h"
#include "orbelkv/objstore/s3.h"
#include "quorvantis/v1/segment.pb.h"
#include "test/moto_server.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

enum class StoreKind { kFS, kS3 };

// Reports a failure through EXPECT and a null return, because the fatal ASSERT macros need a
// function returning void; SetUp then stops on the null. The filesystem store lives in the test's
// own temporary directory and the S3 store asks the shared server for its own bucket, so tests do
// not meet each other's objects.
std::shared_ptr<orbelkv::ObjectStore> NewStore(StoreKind kind, const qvtest::TempDir& dir) {
  if (kind == StoreKind::kFS) {
    auto fs = orbelkv::objstore::FS::NewFS(dir.Join("objects"));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a value.
    EXPECT_TRUE(fs.has_value()) << fs.error().Message();
    return fs.has_value() ? std::shared_ptr<orbelkv::ObjectStore>(std::move(*fs)) : nullptr;
  }
  auto moto = qvtest::MotoServer::Shared();
  EXPECT_TRUE(moto.has_value()) << moto.error().Message();
  if (!moto.has_value()) return nullptr;
  auto s3 = orbelkv::objstore::S3::NewS3((*moto)->endpoint(), (*moto)->UniqueBucket(), "publish",
                                         qvtest::MotoServer::kAccessKey, qvtest::MotoServer::kSecretKey,
                                         qvtest::MotoServer::kRegion, false, true);
  EXPECT_TRUE(s3.has_value()) << s3.error().Message();
  return s3.has_value() ? std::shared_ptr<orbelkv::ObjectStore>(std::move(*s3)) : nullptr;
}

// An object that cannot be opened records a test failure and reads as an empty string, so the
// calling test carries on to its own comparison.
std::string Get(orbelkv::ObjectStore& store, const std::string& key) {
  auto r = store.Get(base::Background(), key);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (!r.has_value()) return "";
  auto bytes = base::ReadAll(**r);
  EXPECT_OK((*r)->Close());
  return bytes.value_or("");
}

// A plain, unconditional write, unlike the create-if-absent writes of Publish: this is how tests
// replace an object that is already published.
void Put(orbelkv::ObjectStore& store, const std::string& key, const std::string& bytes) {
  base::StringReader r(bytes);
  EXPECT_OK(store.Put(base::Background(), key, &r, static_cast<int64_t>(bytes.size())));
}

// A query that fails is recorded as a test failure and then counts as absent.
bool Exists(orbelkv::ObjectStore& store, const std::string& key) {
  auto e = store.Exists(base::Background(), key);
  EXPECT_TRUE(e.has_value());
  return e.value_or(false);
}

// The nonce set in SetUp holds the same 16 bytes (5e 91, zeros, 01), and the first test expects
// the commit's build_id to read as this string.
constexpr std::string_view kSegmentID = "5e910000000000000000000000000001";

// A locally built segment, opened as segment publish opens it, and an
// object store to publish it into.
class PublishTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    // The segment must be on disk before it is opened, and its directory is a sibling of
    // "objects", where the filesystem store keeps its data.
    testutil::WriteTestSegment(tmp_.Join("segment"));
    auto r = OpenLocalSegment(base::Background(), tmp_.Join("segment"));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    reader_ = std::move(*r);
    store_ = NewStore(GetParam(), tmp_);
    ASSERT_NE(store_, nullptr);
    auto ns = publication::NewNamespace("root", "books");
    ASSERT_TRUE(ns.has_value());
    opts_.Namespace = *ns;
    opts_.SegmentID = std::string(kSegmentID);
    opts_.Store = store_;
    opts_.BuilderVersion = "quorvantis-cli";
    opts_.BuildNonce = {0x5e, 0x91, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Counts its calls, so a test can tell a publication that failed before verification (0) from
    // one that reached it. The remote reader must be in block mode and carry equal metadata; the
    // empty error accepts the copy.
    opts_.Verify = [this](const base::Context&, const Reader* local, const Reader* remote) -> base::Error {
      verified_++;
      if (remote->Mode() != kRemoteBlocks) return base::NewError("remote reader expected");
      if (!(local->Metadata() == remote->Metadata())) return base::NewError("metadata differs");
      return {};
    };
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped at a failed ASSERT, when the reader may never
    // have been opened.
    if (reader_) {
      EXPECT_OK(reader_->Close());
    }
  }
  std::string commitKey() const { return opts_.Namespace.SegmentCommitKey(kSegmentID); }
  std::string metadataKey() const { return opts_.Namespace.SegmentMetadataKey(kSegmentID); }
  std::string checkpointPrefix() const { return opts_.Namespace.SegmentPrefix(kSegmentID) + "/orbelkv"; }

  qvtest::TempDir tmp_;
  std::unique_ptr<Reader> reader_;
  std::shared_ptr<orbelkv::ObjectStore> store_;
  PublishOptions opts_;
  int verified_ = 0;
};

TEST_P(PublishTest, PublishThenLoadCommittedAndRepeat) {
  auto receipt = Publish(base::Background(), *reader_, opts_);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().Message();
  EXPECT_EQ(verified_, 1);
  EXPECT_EQ(receipt->CommitKey, commitKey());
  const v1::SegmentCommit& commit = *receipt->Commit;
  EXPECT_EQ(commit.segment().segment_id(), kSegmentID);
  EXPECT_EQ(commit.segment().index(), "books");
  EXPECT_EQ(commit.segment().checkpoint_prefix(), checkpointPrefix());
  EXPECT_EQ(commit.segment().schema_version(), "schema-1");
  EXPECT_EQ(commit.segment().builder_version(), "quorvantis-cli");
  EXPECT_EQ(commit.segment().document_count(), 5u);
  EXPECT_EQ(commit.publisher_version(), "quorvantis-cli");
  EXPECT_EQ(commit.build_id(), kSegmentID);
  // More than one object means that at least one other follows the MANIFEST, which the receipts
  // put first.
  ASSERT_GT(commit.segment().objects_size(), 1);
  EXPECT_EQ(commit.segment().objects(0).key(), checkpointPrefix() + "/MANIFEST");

  auto loaded = LoadCommitted(base::Background(), store_.get(), kSegmentID, opts_.Namespace);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->SerializeAsString(), commit.SerializeAsString());

  // A repeat creates nothing new and returns the same commit.
  auto before = store_->List(base::Background(), "root/");
  ASSERT_TRUE(before.has_value());
  auto again = Publish(base::Background(), *reader_, opts_);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->Commit->SerializeAsString(), commit.SerializeAsString());
  auto after = store_->List(base::Background(), "root/");
  ASSERT_TRUE(after.has_value());
  // Compares key lists only; that the commit's content is the same is checked just above.
  EXPECT_EQ(*after, *before);
}

// Only the last nonce byte changes, from 1 to 2. The checkpoint objects are the same and are
// accepted again, so the first object to differ is the metadata record, which is why the expected
// message names its key. Publish stops there and the first commit stays byte for byte.
TEST_P(PublishTest, AnotherNonceCollidesAndLeavesTheCommit) {
  ASSERT_TRUE(Publish(base::Background(), *reader_, opts_).has_value());
  const std::string commitBytes = Get(*store_, commitKey());
  opts_.BuildNonce[15] = 2;
  auto other = Publish(base::Background(), *reader_, opts_);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), publication::ErrImmutableObjectCollision)) << other.error().Message();
  EXPECT_EQ(other.error().Message(),
            "segment: immutable object \"" + metadataKey() + "\": publication: immutable object collision");
  EXPECT_EQ(Get(*store_, commitKey()), commitBytes);
}

TEST_P(PublishTest, CompletesAnInterruptedPublication) {
  ASSERT_TRUE(Publish(base::Background(), *reader_, opts_).has_value());
  const std::string commitBytes = Get(*store_, commitKey());
  // Without its commit the store looks as if publication had stopped just before the last write.
  // The repeat must accept everything else and encode the same commit bytes, so nothing that
  // varies between runs may enter the record.
  ASSERT_OK(store_->Delete(base::Background(), commitKey()));
  auto again = Publish(base::Background(), *reader_, opts_);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(Get(*store_, commitKey()), commitBytes);
}

TEST_P(PublishTest, LoadCommittedRefusesWhatIsNotTheCommit) {
  auto never = LoadCommitted(base::Background(), store_.get(), kSegmentID, opts_.Namespace);
  ASSERT_FALSE(never.has_value());
  EXPECT_TRUE(base::Is(never.error(), base::ErrNotExist)) << never.error().Message();
  // A malformed ID is refused as a bad argument, with a different error from that of a commit that
  // was never written.
  auto badID = LoadCommitted(base::Background(), store_.get(), "not-hex", opts_.Namespace);
  ASSERT_FALSE(badID.has_value());
  EXPECT_EQ(badID.error().Message(), "segment: object store and canonical segment ID are required");

  ASSERT_TRUE(Publish(base::Background(), *reader_, opts_).has_value());
  const std::string canonical = Get(*store_, commitKey());
  // The same commit with one field repeated: it decodes and validates, but
  // is not the canonical encoding.
  v1::SegmentCommit extra;
  extra.set_build_id(std::string(kSegmentID));
  // Protobuf parsers merge concatenated encodings, and the last value of a singular field wins.
  // The repeated build_id therefore decodes to an equal message, and only comparing the stored
  // bytes with the canonical encoding can reject it.
  Put(*store_, commitKey(), canonical + extra.SerializeAsString());
  auto noncanonical = LoadCommitted(base::Background(), store_.get(), kSegmentID, opts_.Namespace);
  ASSERT_FALSE(noncanonical.has_value());
  EXPECT_TRUE(base::Is(noncanonical.error(), publication::ErrCorruptAuthoritativeObject));
  EXPECT_EQ(noncanonical.error().Message(),
            "segment: commit is not canonical: publication: corrupt authoritative object");

  // Each of these bytes has its high bit set, which promises another varint byte, so the first
  // field tag never ends and decoding fails.
  Put(*store_, commitKey(), "\xff\xff\xff");
  auto garbage = LoadCommitted(base::Background(), store_.get(), kSegmentID, opts_.Namespace);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(base::Is(garbage.error(), publication::ErrCorruptAuthoritativeObject));

  // The good commit goes back first, so that the next failure can come only from the metadata
  // object, now one byte longer than the committed copy.
  Put(*store_, commitKey(), canonical);
  Put(*store_, metadataKey(), Get(*store_, metadataKey()) + "x");
  auto metadata = LoadCommitted(base::Background(), store_.get(), kSegmentID, opts_.Namespace);
  ASSERT_FALSE(metadata.has_value());
  EXPECT_TRUE(base::Is(metadata.error(), publication::ErrCorruptAuthoritativeObject));
}

TEST_P(PublishTest, ATamperedCheckpointFailsBeforeAnyRecord) {
  // The checkpoint is uploaded by a plain checkpoint first, then one of its
  // tables is changed: the receipts' creates find different bytes.
  auto plain = Checkpoint(base::Background(), &reader_->store(), store_.get(), "/" + checkpointPrefix() + "/");
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(plain->Prefix, checkpointPrefix());
  // The one object that is not a table is the MANIFEST.
  EXPECT_EQ(plain->Objects, plain->Tables + 1);  // no blob files in a segment
  EXPECT_GT(plain->Bytes, 0);
  auto keys = store_->List(base::Background(), checkpointPrefix() + "/");
  ASSERT_TRUE(keys.has_value());
  std::string table;
  for (const std::string& k : *keys) {
    // Any table will do; the last one listed is taken.
    if (k.ends_with(".klog")) table = k;
  }
  ASSERT_FALSE(table.empty());
  std::string bytes = Get(*store_, table);
  // Flipping one bit keeps the size, so a check of sizes alone would not notice the change.
  bytes[bytes.size() / 2] ^= 0x40;
  Put(*store_, table, bytes);

  auto tampered = Publish(base::Background(), *reader_, opts_);
  ASSERT_FALSE(tampered.has_value());
  EXPECT_TRUE(tampered.error().Message().starts_with("segment: checkpoint: ")) << tampered.error().Message();
  // The failure comes while the checkpoint is uploaded, before the copy is opened for the
  // verifier.
  EXPECT_EQ(verified_, 0);
  EXPECT_FALSE(Exists(*store_, metadataKey()));
  EXPECT_FALSE(Exists(*store_, commitKey()));
}

TEST_P(PublishTest, AnExtraObjectOrARefusingVerifierWritesNoRecord) {
  // The stray object is one that no receipt names, so the uploads succeed and the comparison with
  // the listing fails.
  Put(*store_, checkpointPrefix() + "/cf_meta/999.klog", "stray");
  auto extra = Publish(base::Background(), *reader_, opts_);
  ASSERT_FALSE(extra.has_value());
  EXPECT_TRUE(extra.error().Message().starts_with("segment: checkpoint object list has ")) << extra.error().Message();
  EXPECT_FALSE(Exists(*store_, metadataKey()));
  // The stray must go, or the second publication would stop at the same listing check and never
  // reach the verifier.
  ASSERT_OK(store_->Delete(base::Background(), checkpointPrefix() + "/cf_meta/999.klog"));

  // A refusing verifier: the checkpoint stays, no record is written, and
  // the remote open's temporary directory is gone.
  const std::string tmp = tmp_.Join("tmp");
  ASSERT_TRUE(std::filesystem::create_directory(tmp));
  // Points temporary files at an empty directory of this test, so that whatever Publish creates or
  // leaves there can be seen.
  ASSERT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);
  bool sawRemoteDir = false;
  opts_.Verify = [&](const base::Context&, const Reader*, const Reader*) -> base::Error {
    // The directory has to be looked for from inside the verifier, since it is gone once Publish
    // returns.
    for (const auto& e : std::filesystem::directory_iterator(tmp)) {
      sawRemoteDir = sawRemoteDir || e.path().filename().string().starts_with("quorvantis-publish-remote-");
    }
    return base::NewError("copies differ");
  };
  auto refused = Publish(base::Background(), *reader_, opts_);
  // The variable belongs to the whole process, so it is cleared before any assertion on the result
  // can leave the test early.
  ASSERT_EQ(unsetenv("TMPDIR"), 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "segment: verify checkpoint: copies differ");
  EXPECT_TRUE(sawRemoteDir);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  EXPECT_TRUE(Exists(*store_, checkpointPrefix() + "/MANIFEST"));
  EXPECT_FALSE(Exists(*store_, metadataKey()));
  EXPECT_FALSE(Exists(*store_, commitKey()));
}

// A publish removes the temporary directories that killed publishes left,
// and never one that a running publish holds.
TEST_P(PublishTest, RemovesTemporaryDirectoriesOfKilledPublishes) {
  const std::string tmp = tmp_.Join("tmp");
  ASSERT_TRUE(std::filesystem::create_directory(tmp));
  // Made without a lock, as a killed process would leave it, and with a nested file, so that
  // removal has to be recursive.
  ASSERT_TRUE(std::filesystem::create_directories(tmp + "/quorvantis-publish-remote-dead/metadata"));
  ASSERT_OK(base::WriteFile(tmp + "/quorvantis-publish-remote-dead/metadata/MANIFEST", "left behind"));
  // Stays in scope until the test ends, so this directory is still held while Publish clears the
  // others.
  auto running = lockedDir::create(tmp, "quorvantis-publish-remote-", 0700);
  ASSERT_OK(running);
  ASSERT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);
  auto published = Publish(base::Background(), *reader_, opts_);
  ASSERT_EQ(unsetenv("TMPDIR"), 0);
  ASSERT_TRUE(published.has_value()) << published.error().Message();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) left.push_back(e.path().string());
  // Exactly one entry may remain, which shows that Publish also removed its own directory.
  EXPECT_EQ(left, std::vector<std::string>{running->path()});
}

TEST_P(PublishTest, RequiredOptions) {
  PublishOptions bad = opts_;
  bad.SegmentID = "NOT-HEX";
  auto r = Publish(base::Background(), *reader_, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "segment: reader, canonical namespace, object store, builder version, and verifier are required");
  // Starts again from the working options, so each case breaks a single field.
  bad = opts_;
  bad.Verify = nullptr;
  EXPECT_FALSE(Publish(base::Background(), *reader_, bad).has_value());
  // A prefix of nothing but a slash counts as no prefix.
  auto none = CheckpointWithReceipts(base::Background(), &reader_->store(), store_.get(), "/");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "segment: database, object store, and checkpoint prefix are required");
}

INSTANTIATE_TEST_SUITE_P(Stores, PublishTest, ::testing::Values(StoreKind::kFS, StoreKind::kS3),
                         [](const ::testing::TestParamInfo<StoreKind>& info) {
                           // Becomes the suffix of each test's name, as in
                           // Stores/PublishTest.RequiredOptions/FS, where gtest would otherwise
                           // put the index 0 or 1.
                           return info.param == StoreKind::kFS ? "FS" : "S3";
                         });

}  // namespace
}  // namespace quorvantis::segment
