/*
 * Tests canonicalisation and validation of catalog generations, latest pointers and
 * garbage-collection dry runs. Small builders make one valid record of each kind, and table-driven
 * cases copy it, break one thing and compare the exact error message. Where a table carries a
 * sentinel, the error's kind is checked too. Generations start with their lists out of order and
 * get their identity from CanonicalCatalogGeneration, so the later cases rest on that function
 * working. The dry run, which has no such function, computes its digest in its builder.
 */
#include "internal/publication/catalog_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "base/hash.h"
#include "internal/publication/encoding.h"
#include "internal/publication/errors.h"
#include "internal/publication/namespace.h"
#include "internal/publication/segment_records.h"
#include "quorvantis/v1/catalog.pb.h"
#include "test/testing.h"

namespace quorvantis::publication {
namespace {

using v1::CatalogGeneration;
using v1::CatalogLatest;
using v1::CatalogSegment;
using v1::GCDryRun;

// Listed in ascending order, so the array index of an ID equals its position in a canonical
// generation that holds all three.
const std::string kIDs[] = {"0000000000000000000000000000000a", "1111111111111111111111111111111b",
                            "2222222222222222222222222222222c"};
// Also ascending, and greater than the active IDs without overlapping them. The cases below rely
// on this when they replace one retired ID and want the list to stay sorted.
const std::string kRetired[] = {"3333333333333333333333333333333d", "4444444444444444444444444444444e"};

// Spells the layout out by hand instead of calling SegmentCommitKey, so the tests would notice a
// change of layout. With the root "indexes" a key starts "indexes/indexes/docs/": the first part
// is the root, the second is fixed.
std::string commitKey(const std::string& root, const std::string& id) {
  return root + "/indexes/docs/segments/" + id + "/segment.commit";
}

CatalogSegment entry(const std::string& id, const std::string& root = "indexes") {
  CatalogSegment e;
  e.set_segment_id(id);
  e.set_commit_key(commitKey(root, id));
  // The digests only need the right length of 32 bytes, as validation does not compare them with
  // any stored object.
  e.set_commit_sha256(std::string(32, 'c'));
  e.set_metadata_digest(std::string(32, 'm'));
  // The two numbers are not range-checked, but they are part of what the generation digest covers;
  // the "digest" case changes this 10 to 11 to get a mismatch.
  e.set_document_count(10);
  e.set_checkpoint_bytes(1000);
  return e;
}

// A generation as the catalog fills it, lists out of order.
CatalogGeneration filledGeneration() {
  // No parent is set, which makes this a root generation, and the identity is left for
  // CanonicalCatalogGeneration to fill.
  CatalogGeneration g;
  g.set_index("docs");
  g.set_format_version(1);
  g.set_minimum_reader_version("reader-v1");
  g.set_minimum_segment_format(1);
  g.set_minimum_scorer_version("bm25f-v1");
  g.set_minimum_bound_version("tf-field-length-v1");
  for (const std::string& id : {kIDs[2], kIDs[0], kIDs[1]}) *g.add_segments() = entry(id);
  // Position 0 holds kIDs[2] at this point, so after sorting these two fields are found in
  // segments(2), with "body" before "title".
  g.mutable_segments(0)->add_fields()->set_field("title");
  g.mutable_segments(0)->add_fields()->set_field("body");
  g.add_retired_segment_ids(kRetired[1]);
  g.add_retired_segment_ids(kRetired[0]);
  return g;
}

CatalogGeneration canonicalGeneration() {
  CatalogGeneration g = filledGeneration();
  base::Result<std::string> bytes = CanonicalCatalogGeneration(&g);
  // EXPECT is used because gtest's ASSERT macros need a function returning void. The message is
  // only built on failure, so error() is not called on a successful result.
  EXPECT_TRUE(bytes.has_value()) << bytes.error().Message();
  return g;
}

// Filled by position. The format 1 and the scorer, bound and reader strings must equal the floors
// set in filledGeneration, or the matching cases of the compatibility test would fail.
const CompatibilityPolicy kPolicy = {1, "schema-1", "unicode-simple-v1", "bm25f-v1", "tf-field-length-v1",
                                     "reader-v1"};

TEST(CatalogGenerationTest, IdentityDoesNotDependOnInputOrder) {
  const CatalogGeneration reference = canonicalGeneration();
  EXPECT_EQ(reference.generation_id(), base::HexEncode(reference.generation_digest()));
  EXPECT_EQ(reference.segments(0).segment_id(), kIDs[0]);
  EXPECT_EQ(reference.segments(2).fields(0).field(), "body");
  EXPECT_EQ(reference.retired_segment_ids(0), kRetired[0]);
  const std::string referenceBytes = EncodeCanonical(reference).value();

  // The fixed seed makes a failing shuffle repeatable with the same standard library.
  std::mt19937 rng(3);
  for (int round = 0; round < 10; ++round) {
    CatalogGeneration g = filledGeneration();
    std::shuffle(g.mutable_segments()->begin(), g.mutable_segments()->end(), rng);
    std::shuffle(g.mutable_retired_segment_ids()->begin(), g.mutable_retired_segment_ids()->end(), rng);
    // Only one entry has two fields, so only there can this shuffle change anything; it shows that
    // the nested order is normalised as well as the outer lists.
    for (CatalogSegment& e : *g.mutable_segments()) {
      std::shuffle(e.mutable_fields()->begin(), e.mutable_fields()->end(), rng);
    }
    base::Result<std::string> bytes = CanonicalCatalogGeneration(&g);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
    // Comparing the bytes as well as the ID also covers the identity fields, which the digest
    // leaves out.
    EXPECT_EQ(g.generation_id(), reference.generation_id());
    EXPECT_EQ(*bytes, referenceBytes);
  }

  // A decoded generation has to encode to the bytes it came from, because validation recomputes
  // the digest from the decoded message.
  CatalogGeneration decoded;
  ASSERT_TRUE(decoded.ParseFromString(referenceBytes));
  EXPECT_EQ(EncodeCanonical(decoded).value(), referenceBytes);
  EXPECT_OK(ValidateCatalogGeneration(&decoded));

  // An empty generation is valid and has a stable identity.
  CatalogGeneration empty = filledGeneration();
  // Only the lists are emptied. The compatibility floors stay, as they are required even without
  // segments.
  empty.clear_segments();
  empty.clear_retired_segment_ids();
  CatalogGeneration emptyAgain = empty;
  ASSERT_TRUE(CanonicalCatalogGeneration(&empty).has_value());
  ASSERT_TRUE(CanonicalCatalogGeneration(&emptyAgain).has_value());
  EXPECT_EQ(empty.generation_id(), emptyAgain.generation_id());
}

// The cases follow the order of the checks. Nearly every change would also break the digest, so
// getting the specific message shows that the digest is compared last.
TEST(CatalogGenerationTest, ValidationMessagesInOrder) {
  const CatalogGeneration valid = canonicalGeneration();
  const std::string parentDigest(32, '\xab');
  const std::string parentID = base::HexEncode(parentDigest);
  struct Case {
    const char* name;
    // Applied to a fresh copy of the valid generation. Some of these lambdas capture parentDigest
    // and parentID by reference, so both must outlive the table.
    std::function<void(CatalogGeneration&)> change;
    std::string message;
    // Points to the error constant that the returned error must match through base::Is, separately
    // from its text.
    const base::Error* sentinel;
  };
  const std::string bad = "publication: invalid envelope: ";
  // Each change has to get past the checks before the one it aims at. The ID "2222" still sorts
  // after kIDs[1], "zz" sorts after kRetired[0], and kIDs[2] sorts before kRetired[1], so none of
  // them stops at the sort check.
  const Case kCases[] = {
      {"missing version", [](CatalogGeneration& g) { g.set_format_version(0); }, bad + "missing envelope version",
       &ErrInvalidEnvelope},
      {"version 2", [](CatalogGeneration& g) { g.set_format_version(2); },
       "publication: unsupported envelope version: version 2", &ErrUnsupportedEnvelopeVersion},
      {"index", [](CatalogGeneration& g) { g.set_index("a/b"); }, bad + "invalid index \"a/b\"", &ErrInvalidEnvelope},
      {"ID upper-case",
       [](CatalogGeneration& g) {
         // Upper-casing only changes the ID if its hex form contains a letter; the case relies on
         // the fixed content of the valid generation giving one.
         std::string id = g.generation_id();
         std::transform(id.begin(), id.end(), id.begin(), ::toupper);
         g.set_generation_id(id);
       },
       bad + "invalid generation identity", &ErrInvalidEnvelope},
      {"digest short", [](CatalogGeneration& g) { g.set_generation_digest(std::string(31, 'd')); },
       bad + "invalid generation identity", &ErrInvalidEnvelope},
      {"no reader floor", [](CatalogGeneration& g) { g.clear_minimum_reader_version(); },
       bad + "catalog compatibility floors are incomplete", &ErrInvalidEnvelope},
      {"no format floor", [](CatalogGeneration& g) { g.set_minimum_segment_format(0); },
       bad + "catalog compatibility floors are incomplete", &ErrInvalidEnvelope},
      {"parent upper-case",
       [&](CatalogGeneration& g) {
         // The parent ID is "abab..." and becomes "ABAB...". The digest is set correctly, so the
         // letter case of the ID is the only fault.
         std::string id = parentID;
         std::transform(id.begin(), id.end(), id.begin(), ::toupper);
         g.set_parent_generation_id(id);
         g.set_parent_digest(parentDigest);
       },
       bad + "invalid parent generation identity", &ErrInvalidEnvelope},
      {"parent without digest", [&](CatalogGeneration& g) { g.set_parent_generation_id(parentID); },
       bad + "invalid parent generation identity", &ErrInvalidEnvelope},
      {"parent ID of another digest",
       [&](CatalogGeneration& g) {
         // Both values are well formed by themselves, an ID of 64 hex characters and a digest of
         // 32 bytes, which leaves only the comparison between them to fail.
         g.set_parent_generation_id(parentID);
         g.set_parent_digest(std::string(32, 'q'));
       },
       bad + "parent generation ID does not match parent digest", &ErrInvalidEnvelope},
      {"root with parent digest", [&](CatalogGeneration& g) { g.set_parent_digest(parentDigest); },
       bad + "root generation has a parent digest", &ErrInvalidEnvelope},
      {"segments unsorted", [](CatalogGeneration& g) { g.mutable_segments()->SwapElements(0, 1); },
       bad + "catalog segments or retired IDs are not sorted and unique", &ErrInvalidEnvelope},
      {"segment twice", [](CatalogGeneration& g) { *g.mutable_segments(1) = g.segments(0); },
       bad + "catalog segments or retired IDs are not sorted and unique", &ErrInvalidEnvelope},
      {"retired unsorted", [](CatalogGeneration& g) { g.mutable_retired_segment_ids()->SwapElements(0, 1); },
       bad + "catalog segments or retired IDs are not sorted and unique", &ErrInvalidEnvelope},
      {"retired entry", [](CatalogGeneration& g) { g.mutable_segments(1)->set_retired(true); },
       bad + "invalid catalog segment", &ErrInvalidEnvelope},
      {"entry ID", [](CatalogGeneration& g) { g.mutable_segments(2)->set_segment_id("2222"); },
       bad + "invalid catalog segment", &ErrInvalidEnvelope},
      {"commit key of another segment",
       [](CatalogGeneration& g) { g.mutable_segments(1)->set_commit_key(commitKey("indexes", kIDs[0])); },
       bad + "invalid catalog segment", &ErrInvalidEnvelope},
      {"commit key of another index",
       [](CatalogGeneration& g) {
         // The key is well formed and names the right segment; only "mail" in place of "docs" is
         // wrong. In the ".." case below, the six parts have the expected form, so the rejection
         // must come from the namespace step of the key check.
         g.mutable_segments(1)->set_commit_key("indexes/indexes/mail/segments/" + kIDs[1] + "/segment.commit");
       },
       bad + "invalid catalog segment", &ErrInvalidEnvelope},
      {"commit key under a bad root",
       [](CatalogGeneration& g) { g.mutable_segments(1)->set_commit_key(commitKey("..", kIDs[1])); },
       bad + "invalid catalog segment", &ErrInvalidEnvelope},
      {"commit hash short", [](CatalogGeneration& g) { g.mutable_segments(0)->set_commit_sha256("x"); },
       bad + "invalid catalog segment", &ErrInvalidEnvelope},
      {"metadata digest short", [](CatalogGeneration& g) { g.mutable_segments(0)->clear_metadata_digest(); },
       bad + "invalid catalog segment", &ErrInvalidEnvelope},
      {"fields unsorted", [](CatalogGeneration& g) { g.mutable_segments(2)->mutable_fields()->SwapElements(0, 1); },
       bad + "invalid catalog segment", &ErrInvalidEnvelope},
      {"retired ID", [](CatalogGeneration& g) { g.set_retired_segment_ids(1, "zz"); },
       bad + "invalid retired segment ID", &ErrInvalidEnvelope},
      {"active and retired", [](CatalogGeneration& g) { g.set_retired_segment_ids(0, kIDs[2]); },
       bad + "segment \"" + kIDs[2] + "\" is both active and retired", &ErrInvalidEnvelope},
      {"digest", [](CatalogGeneration& g) { g.mutable_segments(0)->set_document_count(11); },
       "publication: corrupt authoritative object: generation digest mismatch", &ErrCorruptAuthoritativeObject},
      {"ID of another digest", [](CatalogGeneration& g) { g.set_generation_id(std::string(64, 'a')); },
       "publication: corrupt authoritative object: generation digest mismatch", &ErrCorruptAuthoritativeObject},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new copy per case keeps the changes from adding up.
    CatalogGeneration g = valid;
    c.change(g);
    // The snapshot is taken after the change, so the comparison at the end shows that validation
    // itself left the record as it was.
    const std::string before = g.SerializeAsString();
    base::Error err = ValidateCatalogGeneration(&g);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(base::Is(err, *c.sentinel));
    EXPECT_EQ(g.SerializeAsString(), before);
  }
  EXPECT_EQ(ValidateCatalogGeneration(nullptr).Message(), bad + "nil catalog generation");
  EXPECT_EQ(CanonicalCatalogGeneration(nullptr).error().Message(), bad + "nil catalog generation");

  // A canonical generation with a parent is valid.
  CatalogGeneration child = filledGeneration();
  // The parent fields are copied from a finished generation, so the ID is the hex of the digest as
  // required. They are hashed too, which is why the child's ID differs although all its other
  // content is the same.
  child.set_parent_generation_id(valid.generation_id());
  child.set_parent_digest(valid.generation_digest());
  EXPECT_TRUE(CanonicalCatalogGeneration(&child).has_value());
  EXPECT_NE(child.generation_id(), valid.generation_id());
}

// Sorting and hashing succeed on this input, so the error shows that canonicalising validates its
// own result and does not silently drop the conflicting ID.
TEST(CatalogGenerationTest, BothActiveAndRetiredFailsWhenCanonicalised) {
  CatalogGeneration g = filledGeneration();
  g.add_retired_segment_ids(kIDs[1]);
  EXPECT_EQ(CanonicalCatalogGeneration(&g).error().Message(),
            "publication: invalid envelope: segment \"" + kIDs[1] + "\" is both active and retired");
}

TEST(CatalogGenerationTest, NamespaceAndCompatibility) {
  const CatalogGeneration valid = canonicalGeneration();
  base::Result<Namespace> own = NewNamespace("indexes", "docs");
  base::Result<Namespace> otherIndex = NewNamespace("indexes", "mail");
  // Both results are dereferenced below, so the test has to stop here if either failed.
  ASSERT_TRUE(own && otherIndex);
  EXPECT_OK(ValidateCatalogGenerationInNamespace(&valid, *own));
  // A default-constructed namespace is refused with the same message as one for another index.
  EXPECT_EQ(ValidateCatalogGenerationInNamespace(&valid, Namespace()).Message(),
            "publication: invalid envelope: catalog generation namespace mismatch");
  EXPECT_EQ(ValidateCatalogGenerationInNamespace(&valid, *otherIndex).Message(),
            "publication: invalid envelope: catalog generation namespace mismatch");

  // An entry under another root is a valid generation, outside this namespace.
  CatalogGeneration foreign = filledGeneration();
  *foreign.mutable_segments(1) = entry(kIDs[0], "elsewhere");
  // Before sorting, position 1 holds kIDs[0], so the replacement keeps the IDs unique.
  // Canonicalising recomputes the digest, so the changed root is the only thing left for the
  // namespace check to object to.
  ASSERT_TRUE(CanonicalCatalogGeneration(&foreign).has_value());
  EXPECT_OK(ValidateCatalogGeneration(&foreign));
  EXPECT_EQ(ValidateCatalogGenerationInNamespace(&foreign, *own).Message(),
            "publication: invalid envelope: segment \"" + kIDs[0] + "\" commit key is outside catalog namespace");

  EXPECT_OK(ValidateCatalogCompatibility(&valid, kPolicy));
  CompatibilityPolicy schemaDiffers = kPolicy;  // plays no part for generations
  schemaDiffers.SchemaVersion = "schema-2";
  // An empty analyzer version does not make the policy incomplete either, as only the reader,
  // scorer, bound and format versions are required.
  schemaDiffers.AnalyzerVersion = "";
  EXPECT_OK(ValidateCatalogCompatibility(&valid, schemaDiffers));

  // Format 2 is a valid floor, because validation only refuses 0. It has to be canonicalised again
  // so that the policy comparison with format 1, not the digest, causes the failure.
  CatalogGeneration format2 = filledGeneration();
  format2.set_minimum_segment_format(2);
  ASSERT_TRUE(CanonicalCatalogGeneration(&format2).has_value());
  CompatibilityPolicy noReader = kPolicy;
  noReader.ReaderVersion = "";
  struct Case {
    // Points at generations declared earlier in this test, which outlive the table.
    const CatalogGeneration* generation;
    CompatibilityPolicy policy;
  };
  // One case has a complete policy with a different version, the other an incomplete policy; both
  // give the same error.
  const Case kMismatches[] = {{&format2, kPolicy}, {&valid, noReader}};
  for (const Case& c : kMismatches) {
    base::Error err = ValidateCatalogCompatibility(c.generation, c.policy);
    EXPECT_EQ(err.Message(), "publication: unsupported envelope version: catalog compatibility policy mismatch");
    EXPECT_TRUE(base::Is(err, ErrUnsupportedEnvelopeVersion));
  }
}

TEST(CatalogLatestTest, Validation) {
  // 32 bytes of 0x5a, so the matching ID is "5a" repeated 32 times. No generation with this digest
  // is needed, since the pointer is checked only against itself.
  const std::string digest(32, '\x5a');
  CatalogLatest valid;
  valid.set_envelope_version(1);
  valid.set_index("docs");
  valid.set_generation_id(base::HexEncode(digest));
  valid.set_generation_digest(digest);
  valid.set_update_sequence(3);
  base::Result<std::string> bytes = CanonicalCatalogLatest(&valid);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  // The round trip shows that the returned bytes are a plain encoding of the same message, with
  // nothing added or removed.
  CatalogLatest decoded;
  ASSERT_TRUE(decoded.ParseFromString(*bytes));
  EXPECT_EQ(decoded.SerializeAsString(), valid.SerializeAsString());

  struct Case {
    const char* name;
    std::function<void(CatalogLatest&)> change;
    std::string message;
  };
  const std::string bad = "publication: invalid envelope: ";
  // The last two cases expect an empty message, meaning success: a negative update time is not
  // checked, and a well-formed parent ID is accepted without a digest to compare it with.
  const Case kCases[] = {
      {"missing version", [](CatalogLatest& l) { l.clear_envelope_version(); }, bad + "missing envelope version"},
      {"version 2", [](CatalogLatest& l) { l.set_envelope_version(2); },
       "publication: unsupported envelope version: version 2"},
      {"index", [](CatalogLatest& l) { l.clear_index(); }, bad + "invalid index \"\""},
      {"short ID", [](CatalogLatest& l) { l.set_generation_id(l.generation_id().substr(1)); },
       bad + "invalid latest generation"},
      {"short digest", [](CatalogLatest& l) { l.set_generation_digest("x"); }, bad + "invalid latest generation"},
      {"ID of another digest", [](CatalogLatest& l) { l.set_generation_id(std::string(64, '0')); },
       bad + "latest generation ID does not match digest"},
      {"parent", [](CatalogLatest& l) { l.set_parent_generation_id("abc"); }, bad + "invalid latest parent generation"},
      {"unvalidated fields", [](CatalogLatest& l) { l.set_updated_unix_millis(-5); }, ""},
      {"valid parent", [](CatalogLatest& l) { l.set_parent_generation_id(std::string(64, 'b')); }, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CatalogLatest l = valid;
    c.change(l);
    EXPECT_EQ(ValidateCatalogLatest(&l).Message(), c.message);
    base::Result<std::string> canonical = CanonicalCatalogLatest(&l);
    // Canonicalising must succeed exactly where validation reports nothing, so no bytes come out
    // for a record that would be refused.
    EXPECT_EQ(canonical.has_value(), c.message.empty());
  }
  EXPECT_EQ(ValidateCatalogLatest(nullptr).Message(), bad + "nil catalog latest");
}

GCDryRun validDryRun() {
  GCDryRun run;
  run.set_envelope_version(1);
  run.set_index("docs");
  run.set_run_id("0123456789abcdef0123456789abcdef");
  run.set_observed_unix_millis(1000);
  // The two prefixes share "indexes/indexes/docs/" and then ascend from "catalogs" to "segments",
  // as the strict order requires.
  run.add_marked_prefixes("indexes/indexes/docs/catalogs/latest");
  run.add_marked_prefixes("indexes/indexes/docs/segments/a/segment.pb");
  v1::GCOrphan* orphan = run.add_proposed_orphans();
  orphan->set_prefix("indexes/indexes/docs/segments/b/segment.pb");
  orphan->set_reason("unreferenced");
  orphan->set_object_count(1);
  // The digest is taken while its field is still unset, which matches ValidateGCDryRun clearing
  // the field before it hashes. Any field set after this point would cause a mismatch.
  base::Sha256Sum digest = DigestCanonical(run).value();
  run.set_digest(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return run;
}

TEST(GCDryRunTest, ValidationMessagesInOrder) {
  const GCDryRun valid = validDryRun();
  EXPECT_OK(ValidateGCDryRun(&valid));
  struct Case {
    const char* name;
    std::function<void(GCDryRun&)> change;
    std::string message;
    const base::Error* sentinel;
  };
  const std::string bad = "publication: invalid envelope: ";
  // "/abs" sorts before the second prefix because '/' precedes 'i', so the order check passes and
  // the key check reports it. Appending a copy of the only orphan gives two equal prefixes, which
  // fails the strict order. Setting the grace period breaks no shape rule, so only the digest can
  // reveal it.
  const Case kCases[] = {
      {"missing version", [](GCDryRun& r) { r.clear_envelope_version(); }, bad + "missing envelope version",
       &ErrInvalidEnvelope},
      {"index", [](GCDryRun& r) { r.set_index("."); }, bad + "invalid index \".\"", &ErrInvalidEnvelope},
      {"empty run ID", [](GCDryRun& r) { r.clear_run_id(); }, bad + "invalid run ID \"\"", &ErrInvalidEnvelope},
      {"marked unsorted", [](GCDryRun& r) { r.mutable_marked_prefixes()->SwapElements(0, 1); },
       bad + "non-canonical GC dry-run", &ErrInvalidEnvelope},
      {"orphan key", [](GCDryRun& r) { r.mutable_proposed_orphans(0)->set_prefix("a//b"); },
       bad + "non-canonical GC dry-run", &ErrInvalidEnvelope},
      {"orphans unsorted", [](GCDryRun& r) { *r.add_proposed_orphans() = r.proposed_orphans(0); },
       bad + "non-canonical GC dry-run", &ErrInvalidEnvelope},
      {"digest of 31 bytes", [](GCDryRun& r) { r.set_digest(std::string(31, 'd')); },
       bad + "non-canonical GC dry-run", &ErrInvalidEnvelope},
      {"marked prefix", [](GCDryRun& r) { r.set_marked_prefixes(0, "/abs"); }, bad + "invalid marked prefix \"/abs\"",
       &ErrInvalidEnvelope},
      {"digest", [](GCDryRun& r) { r.set_grace_millis(9); },
       "publication: corrupt authoritative object: GC dry-run digest mismatch", &ErrCorruptAuthoritativeObject},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GCDryRun run = valid;
    c.change(run);
    base::Error err = ValidateGCDryRun(&run);
    EXPECT_EQ(err.Message(), c.message);
    // The text and the kind are checked separately, since callers can tell a malformed run from a
    // corrupt one by the sentinel alone.
    EXPECT_TRUE(base::Is(err, *c.sentinel));
  }
  EXPECT_EQ(ValidateGCDryRun(nullptr).Message(), bad + "nil GC dry-run");
}

}  // namespace
}  // namespace quorvantis::publication
