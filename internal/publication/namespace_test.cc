/*
 * Tests namespace construction, the keys it leads to and the identifier and key checks underneath.
 * Two shared hex strings of 32 and 64 characters serve as good identifiers, and many of the bad
 * ones are made from them by dropping or adding one character. Expected keys and error messages
 * are written out in full, so a change of layout or wording shows up here.
 */
#include "internal/publication/namespace.h"

#include <gtest/gtest.h>

#include "internal/publication/errors.h"

namespace quorvantis::publication {
namespace {

const std::string kSegment = "0123456789abcdef0123456789abcdef";
// Concatenation gives 64 characters, a valid generation ID that is too long for a segment ID. It
// must stay below kSegment, since constants in one file are initialised in order of definition.
const std::string kGeneration = kSegment + kSegment;

TEST(NamespaceTest, NewNamespaceChecksRootThenIndex) {
  struct Case {
    std::string root, index, error;  // error "" for success
  };
  // The case with root "bad/root" and index "." has two faults and expects the root message, which
  // pins the order of the checks. The NUL case passes its length of 3 explicitly, because a plain
  // literal would end at the NUL. The two accented names look alike: the composed form passes and
  // the decomposed one is refused.
  const Case kCases[] = {
      {"indexes", "docs", ""},
      {"indexes", "caf\xc3\xa9", ""},  // NFC
      {"", "docs", "publication: invalid envelope: invalid root \"\""},
      {"a/b", "docs", "publication: invalid envelope: invalid root \"a/b\""},
      {"/", "docs", "publication: invalid envelope: invalid root \"/\""},
      {"a\\b", "docs", "publication: invalid envelope: invalid root \"a\\\\b\""},
      {std::string("a\0b", 3), "docs", "publication: invalid envelope: invalid root \"a\\x00b\""},
      {"bad/root", ".", "publication: invalid envelope: invalid root \"bad/root\""},
      {"indexes", ".", "publication: invalid envelope: invalid index \".\""},
      {"indexes", "..", "publication: invalid envelope: invalid index \"..\""},
      {"indexes", "", "publication: invalid envelope: invalid index \"\""},
      {"indexes", "\xff", "publication: invalid envelope: invalid index \"\\xff\""},
      {"indexes", "cafe\xcc\x81", "publication: invalid envelope: invalid index \"cafe\xcc\x81\""},  // NFD
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.root + " | " + c.index);
    base::Result<Namespace> ns = NewNamespace(c.root, c.index);
    if (c.error.empty()) {
      ASSERT_TRUE(ns.has_value()) << ns.error().Message();
      EXPECT_EQ(ns->Root(), c.root);
      EXPECT_EQ(ns->Index(), c.index);
      EXPECT_EQ(ns->Base(), c.root + "/indexes/" + c.index);
    } else {
      // Both the text and the class are checked, since a message could read correctly without
      // wrapping the sentinel.
      ASSERT_FALSE(ns.has_value());
      EXPECT_EQ(ns.error().Message(), c.error);
      EXPECT_TRUE(base::Is(ns.error(), ErrInvalidEnvelope));
    }
  }
}

TEST(NamespaceTest, KeysOfAnIndex) {
  base::Result<Namespace> ns = NewNamespace("indexes", "docs");
  ASSERT_TRUE(ns.has_value());
  // The first "indexes" is the chosen root and the second is the fixed layout part, so the
  // repetition is intended.
  const std::string base = "indexes/indexes/docs";
  EXPECT_EQ(ns->SegmentPrefix(kSegment), base + "/segments/" + kSegment);
  EXPECT_EQ(ns->SegmentMetadataKey(kSegment), base + "/segments/" + kSegment + "/segment.pb");
  EXPECT_EQ(ns->SegmentCommitKey(kSegment), base + "/segments/" + kSegment + "/segment.commit");
  EXPECT_EQ(ns->GenerationKey(kGeneration), base + "/catalogs/generations/" + kGeneration + ".pb");
  EXPECT_EQ(ns->LatestKey(), base + "/catalogs/latest");
  EXPECT_EQ(ns->GCRunKey(kSegment), base + "/gc/runs/" + kSegment + ".pb");

  // Unacceptable identifiers give empty keys.
  const std::string kBadSegments[] = {"0123456789ABCDEF0123456789abcdef", kSegment.substr(1), kSegment + "0",
                                      kSegment + "\n", "", kGeneration};
  // All three segment methods must refuse the same identifiers, because the metadata and commit
  // keys are built on SegmentPrefix. A bare "/segment.pb" here would mean that the empty prefix
  // was not passed on.
  for (const std::string& id : kBadSegments) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ns->SegmentPrefix(id), "");
    EXPECT_EQ(ns->SegmentMetadataKey(id), "");
    EXPECT_EQ(ns->SegmentCommitKey(id), "");
  }
  EXPECT_EQ(ns->GenerationKey(kGeneration.substr(1)), "");
  EXPECT_EQ(ns->GenerationKey(kGeneration + "\n"), "");
  EXPECT_EQ(ns->GenerationKey(kSegment), "");
  // Run IDs follow the component rule, so these fail for a slash, a dot-dot name and emptiness,
  // not for length.
  EXPECT_EQ(ns->GCRunKey("a/b"), "");
  EXPECT_EQ(ns->GCRunKey(".."), "");
  EXPECT_EQ(ns->GCRunKey(""), "");

  // The unset namespace gives nothing.
  const Namespace zero;
  // The identifiers below are valid, so the empty results can come only from the empty base.
  EXPECT_EQ(zero.Base(), "");
  EXPECT_EQ(zero.SegmentPrefix(kSegment), "");
  EXPECT_EQ(zero.SegmentMetadataKey(kSegment), "");
  EXPECT_EQ(zero.SegmentCommitKey(kSegment), "");
  EXPECT_EQ(zero.GenerationKey(kGeneration), "");
  EXPECT_EQ(zero.LatestKey(), "");
  EXPECT_EQ(zero.GCRunKey(kSegment), "");
}

TEST(NamespaceTest, IdentifierPatterns) {
  EXPECT_TRUE(isSegmentID(kSegment));
  EXPECT_FALSE(isSegmentID(kSegment + "\n"));
  // This string still has 32 characters; only its first one lies outside the hex range, so the
  // character test is what refuses it.
  EXPECT_FALSE(isSegmentID("g123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(isGenerationID(kGeneration));
  EXPECT_FALSE(isGenerationID(kGeneration + "\n"));
  EXPECT_FALSE(isGenerationID(kSegment));
}

TEST(NamespaceTest, ValidObjectKey) {
  struct Case {
    std::string key;
    bool valid;
  };
  // Bad keys cover separators, dot parts, backslash, NUL, broken UTF-8 and decomposed text.
  // Refusal gives no reason, so only the boolean can be compared.
  const Case kCases[] = {
      {"dir/file.pb", true},
      {"a", true},
      {"indexes/indexes/docs/segments/x/orbelkv/cf_a/7.klog", true},
      {"", false},
      {"/a/b", false},
      {"a//b", false},
      {"a/b/", false},
      {"a/./b", false},
      {"a/../b", false},
      {".", false},
      {"..", false},
      {"a/..", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a/\xff", false},
      {"a/cafe\xcc\x81", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(validObjectKey(c.key), c.valid) << c.key;
}

}  // namespace
}  // namespace quorvantis::publication
