/*
 * Checks that a segment's metadata and commit records reach one stable byte form with correct
 * derived fields and digests, and that broken records are refused with an exact message and error
 * kind. filledMetadata gives the raw record, canonicalMetadata runs it through
 * CanonicalSegmentMetadata, and canonicalCommit embeds that result in a commit. The table tests
 * damage a copy of one valid record per case and compare the first failure, so their expectations
 * depend on the order in which the validators run their checks.
 */
#include "internal/publication/segment_records.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/publication/encoding.h"
#include "internal/publication/errors.h"
#include "internal/publication/namespace.h"
#include "quorvantis/v1/segment.pb.h"
#include "test/testing.h"

namespace quorvantis::publication {
namespace {

using v1::SegmentCommit;
using v1::SegmentMetadata;

const std::string kSegmentID = "00112233445566778899aabbccddeeff";
// Six parts split by slashes: the root, "indexes", the index, "segments", the segment ID and
// "orbelkv". The root here is also called "indexes", so the name stands twice; dropping one leaves
// five parts and the prefix is refused.
const std::string kPrefix = "indexes/indexes/docs/segments/" + kSegmentID + "/orbelkv";

std::string bytesOf(char c, size_t n) { return std::string(n, c); }

// Positional, in the order CompatibilityPolicy declares its members: format, schema, analyzer,
// scorer, bound, reader. Five of them are strings, so a swapped pair would still compile and show
// up as a policy mismatch.
const CompatibilityPolicy kPolicy = {1, "schema-1", "unicode-simple-v1", "bm25f-v1", "tf-field-length-v1",
                                     "reader-v1"};

// A record as the publisher fills it, objects deliberately out of order.
SegmentMetadata filledMetadata() {
  SegmentMetadata m;
  m.set_segment_id(kSegmentID);
  m.set_index("docs");
  m.set_format_version(1);
  m.set_schema_version("schema-1");
  m.set_scorer_version("bm25f-v1");
  m.set_bound_version("tf-field-length-v1");
  m.set_analyzer_version("unicode-simple-v1");
  m.set_builder_version("quorvantis-cli");
  m.set_document_count(1400);
  m.set_envelope_version(1);
  m.set_checkpoint_prefix(kPrefix);
  m.set_build_nonce(bytesOf('n', 16));
  m.set_internal_metadata_digest(bytesOf('i', 32));
  // The sizes add up to 345 (30 + 100 + 5 + 70 + 120 + 20), the checkpoint_bytes expected later.
  // Adding an entry or changing a size means updating the expected total, count and order, and the
  // cases that pick objects by index.
  const struct {
    const char* name;
    uint64_t size;
    char hash;
  } kObjects[] = {{"cf_b/3.blob", 30, 'e'},   {"cf_a/10.klog", 100, 'c'}, {"MANIFEST", 5, 'm'},
                  {"cf_a/7.klog", 70, 'b'},   {"cf_b/12.klog", 120, 'f'}, {"cf_a/2.blob", 20, 'd'}};
  for (const auto& o : kObjects) {
    v1::ObjectReference* ref = m.add_objects();
    ref->set_key(kPrefix + "/" + o.name);
    ref->set_size_bytes(o.size);
    ref->set_sha256(bytesOf(o.hash, 32));
  }
  // Must equal the hash given to the MANIFEST object, 'm' repeated 32 times, or validation reports
  // an inconsistent MANIFEST reference.
  m.set_manifest_sha256(bytesOf('m', 32));
  return m;
}

SegmentMetadata canonicalMetadata() {
  SegmentMetadata m = filledMetadata();
  // EXPECT and not ASSERT, since ASSERT returns without a value and would not compile here. After
  // a failure the caller still gets the partly rewritten record, so later failures may stem from
  // this one.
  base::Result<std::string> bytes = CanonicalSegmentMetadata(&m);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().Message();
  return m;
}

SegmentCommit canonicalCommit() {
  SegmentCommit c;
  *c.mutable_segment() = canonicalMetadata();
  c.set_build_id(kSegmentID);
  c.set_envelope_version(1);
  c.set_publisher_version("quorvantis-cli");
  base::Result<std::string> bytes = CanonicalSegmentCommit(&c);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().Message();
  return c;
}

TEST(SegmentMetadataTest, CanonicalFormIsStableAndValid) {
  SegmentMetadata m = filledMetadata();
  base::Result<std::string> first = CanonicalSegmentMetadata(&m);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The second run starts from a record that already holds counts and a digest. Equal bytes show
  // that the old digest does not feed into the new one.
  base::Result<std::string> second = CanonicalSegmentMetadata(&m);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);

  // Objects in receipt order, derived fields filled.
  const char* kOrder[] = {"MANIFEST", "cf_a/7.klog", "cf_a/10.klog", "cf_a/2.blob", "cf_b/12.klog", "cf_b/3.blob"};
  // Within a directory the .klog files come before the .blob files and numbers compare as numbers,
  // so 7.klog precedes 10.klog although "10" sorts before "7" as text. The size check is an ASSERT
  // because the loop indexes six objects.
  ASSERT_EQ(m.objects_size(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(m.objects(i).key(), kPrefix + "/" + kOrder[i]);
  EXPECT_EQ(m.checkpoint_object_count(), 6u);
  EXPECT_EQ(m.checkpoint_bytes(), 345u);
  EXPECT_EQ(m.metadata_digest().size(), 32u);

  // Decoding and re-encoding gives the same bytes, which validate.
  SegmentMetadata decoded;
  ASSERT_TRUE(decoded.ParseFromString(*first));
  EXPECT_EQ(EncodeCanonical(decoded).value(), *first);
  EXPECT_OK(ValidateSegmentMetadata(&decoded));
  EXPECT_OK(ValidateSegmentCompatibility(&decoded, kPolicy));
}

// Sets fields that filledMetadata leaves out, then clears five of them one at a time. Clearing one
// still passes the checks before the digest, so the digest mismatch that follows proves that the
// digest covers it.
TEST(SegmentMetadataTest, UnfilledFieldsAndUnknownFieldsAreCovered) {
  SegmentMetadata m = filledMetadata();
  m.mutable_objects(0)->set_etag("etag");
  m.set_minimum_document_hash(1);
  m.set_maximum_document_hash(2);
  m.set_build_unix_millis(3);
  // Puts a value into the unknown set, as decoding a record from a newer schema would.
  // Canonicalisation has to keep it: were it dropped, two different records could share one
  // digest.
  m.GetReflection()->MutableUnknownFields(&m)->AddVarint(99, 5);
  m.add_fields()->set_field("title");
  m.add_fields()->set_field("body");
  base::Result<std::string> bytes = CanonicalSegmentMetadata(&m);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  EXPECT_EQ(m.fields(0).field(), "body");

  SegmentMetadata decoded;
  ASSERT_TRUE(decoded.ParseFromString(*bytes));
  EXPECT_EQ(EncodeCanonical(decoded).value(), *bytes);
  EXPECT_OK(ValidateSegmentMetadata(&decoded));

  // The etag went onto the entry given first, wherever it sorted.
  int etagIndex = -1;
  // When the etag was set, object 0 was cf_b/3.blob, which sorts last, so the index found here is
  // 5 and not 0.
  for (int i = 0; i < decoded.objects_size(); ++i) {
    if (!decoded.objects(i).etag().empty()) etagIndex = i;
  }
  ASSERT_GE(etagIndex, 0);
  const std::function<void(SegmentMetadata&)> kClears[] = {
      [&](SegmentMetadata& r) { r.mutable_objects(etagIndex)->clear_etag(); },
      [](SegmentMetadata& r) { r.clear_minimum_document_hash(); },
      [](SegmentMetadata& r) { r.clear_maximum_document_hash(); },
      [](SegmentMetadata& r) { r.clear_build_unix_millis(); },
      [](SegmentMetadata& r) { r.GetReflection()->MutableUnknownFields(&r)->Clear(); },
  };
  for (size_t i = 0; i < std::size(kClears); ++i) {
    SCOPED_TRACE(i);
    SegmentMetadata changed = decoded;
    kClears[i](changed);
    base::Error err = ValidateSegmentMetadata(&changed);
    EXPECT_EQ(err.Message(), "publication: corrupt authoritative object: segment metadata digest mismatch");
    EXPECT_TRUE(base::Is(err, ErrCorruptAuthoritativeObject));
  }
}

TEST(SegmentMetadataTest, ValidationLeavesTheRecordUntouched) {
  SegmentMetadata m = canonicalMetadata();
  // Makes the stored digest stale and nothing else, so validation runs through to its last check.
  // The byte comparison below would then catch a digest field blanked for hashing and not put
  // back.
  m.set_document_count(m.document_count() + 1);
  const std::string before = m.SerializeAsString();
  base::Error err = ValidateSegmentMetadata(&m);
  EXPECT_EQ(err.Message(), "publication: corrupt authoritative object: segment metadata digest mismatch");
  EXPECT_EQ(m.SerializeAsString(), before);
}

// One case per check, in the order the checks run.
TEST(SegmentMetadataTest, ValidationMessagesInOrder) {
  const std::string kOtherID = "ffeeddccbbaa99887766554433221100";
  struct Case {
    const char* name;
    // Edits a copy of a valid record without refilling its derived fields. Envelope version 0, for
    // example, also makes the digest stale, but validation stops at the first failed check, so the
    // expected message names the earlier one.
    std::function<void(SegmentMetadata&)> change;
    std::string message;
    const base::Error* sentinel;
  };
  // The text ErrInvalidEnvelope puts in front of its details. The cases rely on canonical object
  // order: index 0 is MANIFEST, 1 is cf_a/7.klog, 2 is cf_a/10.klog and 3 is cf_a/2.blob. Swapping
  // 1 and 2 thus puts 10 before 7, and deleting index 0 removes the manifest.
  const std::string bad = "publication: invalid envelope: ";
  const Case kCases[] = {
      {"missing version", [](SegmentMetadata& m) { m.set_envelope_version(0); }, bad + "missing envelope version",
       &ErrInvalidEnvelope},
      {"version 2", [](SegmentMetadata& m) { m.set_envelope_version(2); },
       "publication: unsupported envelope version: version 2", &ErrUnsupportedEnvelopeVersion},
      {"upper-case ID",
       [](SegmentMetadata& m) { m.set_segment_id("00112233445566778899AABBCCDDEEFF"); },
       bad + "invalid segment ID \"00112233445566778899AABBCCDDEEFF\"", &ErrInvalidEnvelope},
      {"bad index", [](SegmentMetadata& m) { m.set_index(".."); }, bad + "invalid index \"..\"", &ErrInvalidEnvelope},
      {"prefix of seven parts",
       [](SegmentMetadata& m) { m.set_checkpoint_prefix("a/" + kPrefix); },
       bad + "invalid checkpoint prefix \"a/" + kPrefix + "\"", &ErrInvalidEnvelope},
      {"prefix of five parts",
       [](SegmentMetadata& m) { m.set_checkpoint_prefix("indexes/docs/segments/" + kSegmentID + "/orbelkv"); },
       bad + "invalid checkpoint prefix \"indexes/docs/segments/" + kSegmentID + "/orbelkv\"", &ErrInvalidEnvelope},
      {"prefix of another segment",
       [&](SegmentMetadata& m) { m.set_checkpoint_prefix("indexes/indexes/docs/segments/" + kOtherID + "/orbelkv"); },
       bad + "invalid checkpoint prefix \"indexes/indexes/docs/segments/" + kOtherID + "/orbelkv\"",
       &ErrInvalidEnvelope},
      {"absolute prefix",
       [](SegmentMetadata& m) { m.set_checkpoint_prefix("/indexes/docs/segments/" + kSegmentID + "/orbelkv"); },
       bad + "invalid root \"\"", &ErrInvalidEnvelope},
      {"object outside prefix",
       [](SegmentMetadata& m) { m.mutable_objects(2)->set_key("elsewhere/cf_a/8.klog"); },
       bad + "checkpoint object is outside segment prefix", &ErrInvalidEnvelope},
      {"leading zero",
       [](SegmentMetadata& m) { m.mutable_objects(2)->set_key(kPrefix + "/cf_a/07.klog"); },
       bad + "invalid checkpoint object key \"" + kPrefix + "/cf_a/07.klog\"", &ErrInvalidEnvelope},
      {"no format", [](SegmentMetadata& m) { m.set_format_version(0); },
       bad + "segment compatibility identity is incomplete", &ErrInvalidEnvelope},
      {"no builder", [](SegmentMetadata& m) { m.clear_builder_version(); },
       bad + "segment compatibility identity is incomplete", &ErrInvalidEnvelope},
      {"short nonce", [](SegmentMetadata& m) { m.set_build_nonce(bytesOf('n', 15)); },
       bad + "segment build or internal digest identity is incomplete", &ErrInvalidEnvelope},
      {"no internal digest", [](SegmentMetadata& m) { m.clear_internal_metadata_digest(); },
       bad + "segment build or internal digest identity is incomplete", &ErrInvalidEnvelope},
      {"objects swapped", [](SegmentMetadata& m) { m.mutable_objects()->SwapElements(1, 2); },
       bad + "segment objects or fields are not sorted and unique", &ErrInvalidEnvelope},
      {"duplicate object", [](SegmentMetadata& m) { m.mutable_objects(2)->set_key(m.objects(1).key()); },
       bad + "segment objects or fields are not sorted and unique", &ErrInvalidEnvelope},
      {"fields unsorted",
       [](SegmentMetadata& m) {
         m.add_fields()->set_field("b");
         m.add_fields()->set_field("a");
       },
       bad + "segment objects or fields are not sorted and unique", &ErrInvalidEnvelope},
      {"empty field name", [](SegmentMetadata& m) { m.add_fields(); },
       bad + "segment objects or fields are not sorted and unique", &ErrInvalidEnvelope},
      {"short object hash", [](SegmentMetadata& m) { m.mutable_objects(3)->set_sha256(bytesOf('x', 31)); },
       bad + "invalid object reference", &ErrInvalidEnvelope},
      {"manifest hash differs", [](SegmentMetadata& m) { m.set_manifest_sha256(bytesOf('z', 32)); },
       bad + "checkpoint MANIFEST reference is absent or inconsistent", &ErrInvalidEnvelope},
      {"no manifest", [](SegmentMetadata& m) { m.mutable_objects()->DeleteSubrange(0, 1); },
       bad + "checkpoint MANIFEST reference is absent or inconsistent", &ErrInvalidEnvelope},
      {"no objects", [](SegmentMetadata& m) { m.clear_objects(); },
       bad + "checkpoint MANIFEST reference is absent or inconsistent", &ErrInvalidEnvelope},
      {"count", [](SegmentMetadata& m) { m.set_checkpoint_object_count(5); }, bad + "checkpoint object count mismatch",
       &ErrInvalidEnvelope},
      {"overflow",
       [](SegmentMetadata& m) {
         // MANIFEST's 5 bytes plus this size already pass 64 bits. A sum that wrapped would come
         // to 176 and be reported as a byte count mismatch, so the separate message shows that the
         // addition itself is checked.
         m.mutable_objects(1)->set_size_bytes(UINT64_MAX);
         m.mutable_objects(2)->set_size_bytes(2);
       },
       bad + "checkpoint byte count overflow", &ErrInvalidEnvelope},
      {"bytes", [](SegmentMetadata& m) { m.set_checkpoint_bytes(344); }, bad + "checkpoint byte count mismatch",
       &ErrInvalidEnvelope},
      {"digest length", [](SegmentMetadata& m) { m.set_metadata_digest(bytesOf('d', 31)); },
       bad + "metadata digest length 31", &ErrInvalidEnvelope},
      {"digest", [](SegmentMetadata& m) { m.set_document_count(1); },
       "publication: corrupt authoritative object: segment metadata digest mismatch", &ErrCorruptAuthoritativeObject},
  };
  const SegmentMetadata valid = canonicalMetadata();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SegmentMetadata m = valid;
    c.change(m);
    base::Error err = ValidateSegmentMetadata(&m);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(base::Is(err, *c.sentinel));
  }
  EXPECT_EQ(ValidateSegmentMetadata(nullptr).Message(), "publication: invalid envelope: nil segment metadata");
}

TEST(SegmentMetadataTest, NamespaceAndCompatibility) {
  const SegmentMetadata m = canonicalMetadata();
  base::Result<Namespace> own = NewNamespace("indexes", "docs");
  base::Result<Namespace> otherRoot = NewNamespace("other", "docs");
  base::Result<Namespace> otherIndex = NewNamespace("indexes", "mail");
  ASSERT_TRUE(own && otherRoot && otherIndex);
  EXPECT_OK(ValidateSegmentMetadataInNamespace(&m, *own));
  EXPECT_EQ(ValidateSegmentMetadataInNamespace(&m, Namespace()).Message(),
            "publication: invalid envelope: segment metadata namespace mismatch");
  // The index is compared before the prefix. "mail" fails at once as a namespace mismatch, while
  // the namespace with root "other" shares the index "docs", passes that step and fails on the
  // checkpoint prefix.
  EXPECT_EQ(ValidateSegmentMetadataInNamespace(&m, *otherIndex).Message(),
            "publication: invalid envelope: segment metadata namespace mismatch");
  EXPECT_EQ(ValidateSegmentMetadataInNamespace(&m, *otherRoot).Message(),
            "publication: invalid envelope: checkpoint prefix \"" + kPrefix + "\" does not match segment namespace");
  EXPECT_EQ(ValidateSegmentMetadataInNamespace(nullptr, *own).Message(),
            "publication: invalid envelope: segment metadata namespace mismatch");

  EXPECT_OK(ValidateSegmentCompatibility(&m, kPolicy));
  CompatibilityPolicy readerDiffers = kPolicy;
  readerDiffers.ReaderVersion = "reader-v2";  // plays no part for segments
  EXPECT_OK(ValidateSegmentCompatibility(&m, readerDiffers));
  CompatibilityPolicy scorerDiffers = kPolicy;
  scorerDiffers.ScorerVersion = "bm25f-v2";
  // One policy differs in a single version, the other is left at its defaults. The second shows
  // that an unset policy is refused and does not mean that any version will do.
  const CompatibilityPolicy kMismatches[] = {scorerDiffers, CompatibilityPolicy{}};
  for (const CompatibilityPolicy& policy : kMismatches) {
    base::Error err = ValidateSegmentCompatibility(&m, policy);
    EXPECT_EQ(err.Message(), "publication: unsupported envelope version: segment compatibility policy mismatch");
    EXPECT_TRUE(base::Is(err, ErrUnsupportedEnvelopeVersion));
  }
  SegmentMetadata broken = m;
  broken.set_envelope_version(0);
  EXPECT_EQ(ValidateSegmentCompatibility(&broken, kPolicy).Message(),
            "publication: invalid envelope: missing envelope version");
}

TEST(SegmentMetadataTest, CanonicalRefusesWhatValidationRefuses) {
  EXPECT_EQ(CanonicalSegmentMetadata(nullptr).error().Message(),
            "publication: invalid envelope: nil segment metadata");
  // A key that is not a checkpoint object name among the objects.
  SegmentMetadata m = filledMetadata();
  // Index 4 is cf_b/12.klog in the order given, before sorting. The leading zero of 08 makes the
  // name invalid, with the same wording that validation uses.
  m.mutable_objects(4)->set_key(kPrefix + "/cf_a/08.klog");
  EXPECT_EQ(CanonicalSegmentMetadata(&m).error().Message(),
            "publication: invalid envelope: invalid checkpoint object key \"" + kPrefix + "/cf_a/08.klog\"");
  // Sizes beyond 64 bits.
  m = filledMetadata();
  // The other five sizes add up to 315, so the total passes 64 bits. The overflow has to be
  // noticed while the total is being filled in, as a wrapped total would be 314 and look like an
  // ordinary count.
  m.mutable_objects(0)->set_size_bytes(UINT64_MAX);
  EXPECT_EQ(CanonicalSegmentMetadata(&m).error().Message(),
            "publication: invalid envelope: checkpoint byte count overflow");
}

// A 0xFF byte cannot occur in UTF-8. The error has to come back as a value with nothing written to
// stderr, where the protobuf library may log a complaint of its own when it serialises such a
// string.
TEST(SegmentMetadataTest, InvalidUTF8FailsToCanonicaliseQuietly) {
  SegmentMetadata m = filledMetadata();
  m.set_scorer_version("bm25f\xff");
  testing::internal::CaptureStderr();
  base::Result<std::string> bytes = CanonicalSegmentMetadata(&m);
  // Reading the captured text also ends the capture, so it comes before the ASSERT that may leave
  // the test.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().Message(), "proto: field quorvantis.v1.SegmentMetadata.scorer_version contains invalid UTF-8");
}

TEST(SegmentCommitTest, CanonicalFormBindsTheMetadata) {
  SegmentCommit c = canonicalCommit();
  // The key replaces the last part of the checkpoint prefix, "orbelkv", with "segment.pb", so the
  // record lies beside the checkpoint's objects and not among them.
  EXPECT_EQ(c.metadata_key(), "indexes/indexes/docs/segments/" + kSegmentID + "/segment.pb");
  const std::string metadataBytes = EncodeCanonical(c.segment()).value();
  EXPECT_EQ(c.metadata_size_bytes(), metadataBytes.size());
  EXPECT_EQ(c.metadata_sha256().size(), 32u);
  EXPECT_EQ(c.commit_digest().size(), 32u);

  SegmentCommit again = c;
  base::Result<std::string> first = CanonicalSegmentCommit(&again);
  base::Result<std::string> second = CanonicalSegmentCommit(&again);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  SegmentCommit decoded;
  ASSERT_TRUE(decoded.ParseFromString(*first));
  EXPECT_EQ(EncodeCanonical(decoded).value(), *first);
  EXPECT_OK(ValidateSegmentCommit(&decoded));

  // committed_unix_millis is covered by the digest.
  SegmentCommit stamped = c;
  // Stamping alone would make the digest stale, so the commit is canonicalised again. Clearing the
  // time afterwards, without a new digest, must then be noticed, because the digest took in the
  // value 42.
  stamped.set_committed_unix_millis(42);
  ASSERT_TRUE(CanonicalSegmentCommit(&stamped).has_value());
  stamped.clear_committed_unix_millis();
  EXPECT_EQ(ValidateSegmentCommit(&stamped).Message(),
            "publication: corrupt authoritative object: segment commit digest mismatch");
}

TEST(SegmentCommitTest, ValidationMessagesInOrder) {
  struct Case {
    const char* name;
    std::function<void(SegmentCommit&)> change;
    std::string message;
    const base::Error* sentinel;
  };
  // The cases follow the checks: presence, version, the embedded segment, the shape of the
  // metadata reference, its binding to the segment, then the digest. "/x" is malformed and fails
  // on shape, while "indexes/segment.pb" is well formed and fails on binding. Likewise a 31-byte
  // hash fails on shape and a wrong 32-byte one on binding.
  const std::string bad = "publication: invalid envelope: ";
  const Case kCases[] = {
      {"no segment", [](SegmentCommit& c) { c.clear_segment(); }, bad + "nil segment commit", &ErrInvalidEnvelope},
      {"missing version", [](SegmentCommit& c) { c.set_envelope_version(0); }, bad + "missing envelope version",
       &ErrInvalidEnvelope},
      {"version 3", [](SegmentCommit& c) { c.set_envelope_version(3); },
       "publication: unsupported envelope version: version 3", &ErrUnsupportedEnvelopeVersion},
      {"segment invalid", [](SegmentCommit& c) { c.mutable_segment()->set_document_count(7); },
       "publication: corrupt authoritative object: segment metadata digest mismatch",
       &ErrCorruptAuthoritativeObject},
      {"no publisher", [](SegmentCommit& c) { c.clear_publisher_version(); },
       bad + "invalid segment commit metadata reference", &ErrInvalidEnvelope},
      {"bad key", [](SegmentCommit& c) { c.set_metadata_key("/x"); }, bad + "invalid segment commit metadata reference",
       &ErrInvalidEnvelope},
      {"short hash", [](SegmentCommit& c) { c.set_metadata_sha256(bytesOf('h', 31)); },
       bad + "invalid segment commit metadata reference", &ErrInvalidEnvelope},
      {"short digest", [](SegmentCommit& c) { c.set_commit_digest(bytesOf('h', 33)); },
       bad + "invalid segment commit metadata reference", &ErrInvalidEnvelope},
      {"other key", [](SegmentCommit& c) { c.set_metadata_key("indexes/segment.pb"); },
       bad + "segment commit does not bind its canonical metadata", &ErrInvalidEnvelope},
      {"size off by one", [](SegmentCommit& c) { c.set_metadata_size_bytes(c.metadata_size_bytes() + 1); },
       bad + "segment commit does not bind its canonical metadata", &ErrInvalidEnvelope},
      {"other hash", [](SegmentCommit& c) { c.set_metadata_sha256(bytesOf('h', 32)); },
       bad + "segment commit does not bind its canonical metadata", &ErrInvalidEnvelope},
      {"digest", [](SegmentCommit& c) { c.set_publisher_version("other"); },
       "publication: corrupt authoritative object: segment commit digest mismatch", &ErrCorruptAuthoritativeObject},
      {"build ID not validated", [](SegmentCommit& c) { c.clear_build_id(); },
       "publication: corrupt authoritative object: segment commit digest mismatch", &ErrCorruptAuthoritativeObject},
  };
  const SegmentCommit valid = canonicalCommit();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SegmentCommit commit = valid;
    c.change(commit);
    base::Error err = ValidateSegmentCommit(&commit);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(base::Is(err, *c.sentinel));
  }
  EXPECT_EQ(ValidateSegmentCommit(nullptr).Message(), bad + "nil segment commit");

  // An empty build ID, canonicalised, passes.
  SegmentCommit noBuildID = valid;
  // In the table, clearing the build ID failed on the stale digest. Here the digest is recomputed
  // over the empty value, so the commit passes: the ID is bound by the digest but not required.
  noBuildID.clear_build_id();
  EXPECT_TRUE(CanonicalSegmentCommit(&noBuildID).has_value());
}

TEST(SegmentCommitTest, CanonicalRefusesAbsentParts) {
  EXPECT_EQ(CanonicalSegmentCommit(nullptr).error().Message(), "publication: invalid envelope: nil segment commit");
  // Canonicalising a commit without a segment reports "nil segment metadata", whereas
  // ValidateSegmentCommit calls the same state "nil segment commit".
  SegmentCommit noSegment;
  noSegment.set_envelope_version(1);
  noSegment.set_publisher_version("p");
  EXPECT_EQ(CanonicalSegmentCommit(&noSegment).error().Message(),
            "publication: invalid envelope: nil segment metadata");
  // The embedded record must already be canonical: it is not sorted here.
  SegmentCommit unsorted;
  *unsorted.mutable_segment() = filledMetadata();
  // Version and publisher are filled in so that the raw segment is the reason for the refusal: its
  // objects are out of order and it has no digest.
  unsorted.set_envelope_version(1);
  unsorted.set_publisher_version("p");
  EXPECT_FALSE(CanonicalSegmentCommit(&unsorted).has_value());
}

}  // namespace
}  // namespace quorvantis::publication
