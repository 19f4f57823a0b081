/*
 * Exercises commit loading, object verification and discovery on a file-system store in a
 * temporary directory. Each test writes sound segments with the shared writer, then overwrites or
 * deletes single objects and checks which error class comes back or which segments are still
 * found. Error classes are checked with base::Is, because the errors arrive wrapped in context.
 */
#include "internal/catalog/commit.h"

#include <gtest/gtest.h>

#include "internal/catalog/errors.h"
#include "internal/catalog/catalog_testing.h"
#include "internal/catalog/objects.h"
#include "internal/publication/errors.h"
#include "internal/publication/segment_records.h"
#include "internal/segment/publish/publish.h"
#include "test/testing.h"

namespace quorvantis::catalog {
namespace {

using testing::getObject;
using testing::putObject;
using testing::segmentID;
using testing::writeSegment;

class CommitTest : public testing::storeTest<> {};

TEST_F(CommitTest, LoadCommitDemandsCanonicalBytes) {
  v1::SegmentCommit written = writeSegment(store_, ns_, {segmentID('a')});
  const std::string key = ns_.SegmentCommitKey(segmentID('a'));
  auto loaded = LoadCommit(ctx(), store_, key);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->SerializeAsString(), written.SerializeAsString());

  // A repeated field decodes to the same message but is not the canonical form.
  putObject(store_, key, getObject(store_, key) + std::string("\x42\x0c") + "catalog-test");
  auto repeated = LoadCommit(ctx(), store_, key);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_TRUE(base::Is(repeated.error(), publication::ErrCorruptAuthoritativeObject));
  // Malformed protobuf has the same error class, so the text is compared to show that the
  // canonical check was the one that refused.
  EXPECT_EQ(repeated.error().Message(), "catalog: segment commit is not canonical: publication: corrupt authoritative object");

  // These bytes fail at the parse, one step earlier than the case above, yet end in the same
  // class.
  putObject(store_, key, "\xff\xff\xff");
  auto garbage = LoadCommit(ctx(), store_, key);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(base::Is(garbage.error(), publication::ErrCorruptAuthoritativeObject));

  // An empty key is a caller's mistake, refused before the store is asked, and so has a different
  // class from bad stored data.
  auto noKey = LoadCommit(ctx(), store_, "");
  ASSERT_FALSE(noKey.has_value());
  EXPECT_TRUE(base::Is(noKey.error(), publication::ErrInvalidEnvelope));
}

TEST_F(CommitTest, LoadCommittedThroughBoundedStore) {
  writeSegment(store_, ns_, {segmentID('a')});
  auto ok = segment::LoadCommitted(ctx(), store_, segmentID('a'), ns_);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();

  // A metadata object that differs from the commit's embedded metadata.
  const std::string metaKey = ns_.SegmentMetadataKey(segmentID('a'));
  const std::string meta = getObject(store_, metaKey);
  // Only the metadata object changes. The commit marker stays as written, so the failure must come
  // from comparing the two.
  putObject(store_, metaKey, meta + std::string("\x08\x01"));
  auto mismatch = segment::LoadCommitted(ctx(), store_, segmentID('a'), ns_);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(base::Is(mismatch.error(), publication::ErrCorruptAuthoritativeObject));

  // Through the bounded store a huge metadata object stops at the cap.
  putObject(store_, metaKey, std::string(kMaxRecordBytes + 1, 'x'));
  boundedObjectStore bounded(store_);
  // One byte over the cap gives the capacity class, not the corrupt one. Discovery skips both
  // classes, so there an oversized metadata object costs only its own segment.
  auto huge = segment::LoadCommitted(ctx(), &bounded, segmentID('a'), ns_);
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(base::Is(huge.error(), publication::ErrCapacityRejected)) << huge.error().Message();
}

TEST_F(CommitTest, VerifyCommitObjectsBySizeOrDigest) {
  v1::SegmentCommit c = writeSegment(store_, ns_, {segmentID('a')});
  EXPECT_OK(verifyCommitObjects(ctx(), store_, c, 0));
  EXPECT_OK(verifyCommitObjects(ctx(), store_, c, 1));

  // Same size, other content: only level 1 sees it.
  const std::string key = c.segment().objects(1).key();
  std::string body = getObject(store_, key);
  // Flips the lowest bit of the first byte, so the leading 'a' of the body becomes a backquote and
  // the length stays the same.
  body[0] ^= 1;
  putObject(store_, key, body);
  EXPECT_OK(verifyCommitObjects(ctx(), store_, c, 0));
  base::Error digest = verifyCommitObjects(ctx(), store_, c, 1);
  EXPECT_TRUE(base::Is(digest, publication::ErrCorruptAuthoritativeObject)) << digest.Message();

  // One byte longer than the commit says, which the Stat comparison at level 0 already catches.
  putObject(store_, key, body + "x");
  EXPECT_TRUE(base::Is(verifyCommitObjects(ctx(), store_, c, 0), publication::ErrCorruptAuthoritativeObject));

  ASSERT_OK(store_->Delete(ctx(), key));
  base::Error gone = verifyCommitObjects(ctx(), store_, c, 0);
  // The stat error is wrapped with the object key, and the not-found class must still be
  // recognizable through that wrapping.
  EXPECT_TRUE(isNotFound(gone)) << gone.Message();
}

TEST_F(CommitTest, DiscoveryKeepsOnlyVerifiedCommits) {
  // Written out of order; 'b' and 'e' stay good.
  writeSegment(store_, ns_, {segmentID('e')});
  writeSegment(store_, ns_, {segmentID('b')});

  v1::SegmentCommit missing = writeSegment(store_, ns_, {segmentID('1')});
  // Without its marker the segment is never a candidate, although its metadata and checkpoint
  // objects are still in the store.
  ASSERT_OK(store_->Delete(ctx(), ns_.SegmentCommitKey(segmentID('1'))));

  writeSegment(store_, ns_, {segmentID('2')});
  putObject(store_, ns_.SegmentCommitKey(segmentID('2')), "not a commit");

  v1::SegmentCommit sized = writeSegment(store_, ns_, {segmentID('3')});
  // The true body is 41 bytes, 32 of ID, a colon and 8 of MANIFEST. The new one is 10, so the size
  // check at level 0 is enough to drop the segment.
  putObject(store_, sized.segment().objects(0).key(), "wrong size");

  // A commit of another scorer version: valid, but not of the policy in force.
  {
    v1::SegmentCommit c = writeSegment(store_, ns_, {segmentID('4')});
    v1::SegmentMetadata m = c.segment();
    // Both the metadata and the commit are encoded again with the new version and stored, so they
    // agree with each other. Were only one changed, the segment would fail for the mismatch and
    // the policy check would go untested.
    m.set_scorer_version("bm25f-v2");
    std::string metaBytes = publication::CanonicalSegmentMetadata(&m).value();
    *c.mutable_segment() = m;
    std::string commitBytes = publication::CanonicalSegmentCommit(&c).value();
    putObject(store_, ns_.SegmentMetadataKey(segmentID('4')), metaBytes);
    putObject(store_, ns_.SegmentCommitKey(segmentID('4')), commitBytes);
  }

  // Keys that are not canonical commit keys are neither read nor counted.
  putObject(store_, ns_.Base() + "/segments/" + std::string(32, 'F') + "/segment.commit", "x");
  // This key ends like a marker but sits a directory too deep, so its length rules it out.
  putObject(store_, ns_.Base() + "/segments/" + segmentID('5') + "/orbelkv/segment.commit", "x");

  auto found = discoverCommittedVerified(ctx(), store_, 0, ns_);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  // Fatal on a wrong count, because the next lines index into the result.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].segment().segment_id(), segmentID('b'));
  EXPECT_EQ((*found)[1].segment().segment_id(), segmentID('e'));

  // A store failure that is not about a record fails the whole discovery.
  testing::wrapStore failing(store_);
  const base::Error network = base::NewError("network down");
  // Only marker reads fail. Other keys get an empty error, which lets the Get through, and the
  // listing is not hooked at all, so discovery reaches its first candidate.
  failing.onGet = [&](std::string_view key) {
    return key.ends_with("segment.commit") ? network : base::Error();
  };
  auto failed = discoverCommittedVerified(ctx(), &failing, 0, ns_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), network));

  // A default namespace has an empty base and is refused before any listing.
  auto unset = discoverCommittedVerified(ctx(), store_, 0, publication::Namespace());
  ASSERT_FALSE(unset.has_value());
  EXPECT_TRUE(base::Is(unset.error(), publication::ErrInvalidEnvelope));
}

}  // namespace
}  // namespace quorvantis::catalog
