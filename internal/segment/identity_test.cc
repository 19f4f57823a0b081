/*
 * Checks how identities are minted from commits and how they accept or refuse a prefix, a metadata
 * digest or another identity. CommitFor supplies canonical commits for the paths through
 * NewAuthoritativeSegmentIdentity. States that minting would refuse are built through
 * identityTestAccess, so that validateOpen and same can be tested on them directly.
 */
#include "internal/segment/identity.h"

#include <gtest/gtest.h>

#include "internal/publication/errors.h"
#include "internal/publication/segment_records.h"
#include "internal/segment/commit_testing.h"
#include "internal/segment/errors.h"
#include "quorvantis/v1/segment.pb.h"
#include "test/testing.h"

namespace quorvantis::segment {

// Builds identities that minting would refuse to make.
struct identityTestAccess {
  // Writes the private members directly, as a friend, and checks none of them.
  static AuthoritativeSegmentIdentity Make(std::array<uint8_t, 32> commit, std::array<uint8_t, 32> internal,
                                           std::string prefix, bool validated) {
    AuthoritativeSegmentIdentity id;
    id.commitDigest_ = commit;
    id.internalMetadataDigest_ = internal;
    id.checkpointPrefix_ = std::move(prefix);
    id.validated_ = validated;
    return id;
  }
};

namespace {

// Binding a reference does not read the string, so the order in which these globals are
// initialised does not matter.
const std::string& kSegmentID = testutil::kCommitSegmentID;
const std::string& kPrefix = testutil::kCommitPrefix;
using testutil::CommitFor;

std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return a;
}

TEST(Identity, MintingBindsTheCommit) {
  // These 32 bytes of 'i' are the metadata digest that filled('i') has to match below.
  const v1::SegmentCommit commit = CommitFor(std::string(32, 'i'));
  auto id = NewAuthoritativeSegmentIdentity(&commit);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(id->CheckpointPrefix(), kPrefix);

  // Slashes around the requested prefix are ignored; around the bound one
  // they are not.
  EXPECT_OK(id->validateOpen(kPrefix));
  EXPECT_OK(id->validateOpen("/" + kPrefix + "/"));
  EXPECT_OK(id->validateOpen("//" + kPrefix + "//"));
  const base::Error mismatch = id->validateOpen("root/indexes/docs/segments/other/orbelkv");
  EXPECT_TRUE(base::Is(mismatch, ErrInvalidAuthoritativeIdentity));
  EXPECT_EQ(mismatch.Message(), "segment: invalid authoritative identity: checkpoint prefix mismatch");
  // The request "p/" is trimmed to "p", which differs from the bound "p/", so even equal strings
  // are refused.
  auto slashed = identityTestAccess::Make(filled(1), filled(2), "p/", true);
  EXPECT_TRUE(base::Is(slashed.validateOpen("p/"), ErrInvalidAuthoritativeIdentity));
  EXPECT_OK(identityTestAccess::Make(filled(1), filled(2), "p", true).validateOpen("/p/"));

  codec::SegmentMetadata m;
  m.MetadataDigest = filled('i');
  EXPECT_OK(id->validateMetadata(m));
  // A difference in the last byte alone must be enough.
  m.MetadataDigest[31] = 'j';
  EXPECT_EQ(id->validateMetadata(m).Message(),
            "segment: invalid authoritative identity: internal metadata digest mismatch");
}

TEST(Identity, MintingRefusals) {
  // Minting hands the null pointer to ValidateSegmentCommit before reading through it, and that
  // error's text ends up in the message.
  const base::Error absent = NewAuthoritativeSegmentIdentity(nullptr).error();
  EXPECT_TRUE(base::Is(absent, ErrInvalidAuthoritativeIdentity));
  EXPECT_NE(absent.Message().find("nil segment commit"), std::string::npos) << absent.Message();
  // The publication error is reported by text only.
  EXPECT_FALSE(base::Is(absent, publication::ErrInvalidEnvelope));

  v1::SegmentCommit tampered = CommitFor(std::string(32, 'i'));
  // A field changed after CommitFor made the commit canonical must stop it from minting an
  // identity.
  tampered.set_publisher_version("other");
  EXPECT_TRUE(base::Is(NewAuthoritativeSegmentIdentity(&tampered).error(), ErrInvalidAuthoritativeIdentity));

  const v1::SegmentCommit zero = CommitFor(std::string(32, '\0'));
  // An all-zero metadata digest passes publication validation, so the refusal below comes from
  // minting's own check.
  ASSERT_OK(publication::ValidateSegmentCommit(&zero));
  EXPECT_EQ(NewAuthoritativeSegmentIdentity(&zero).error().Message(),
            "segment: invalid authoritative identity: zero commit binding");
}

TEST(Identity, ZeroAndUnmintedIdentities) {
  const AuthoritativeSegmentIdentity zero;
  EXPECT_OK(zero.validateOpen("anything"));
  EXPECT_OK(zero.validateMetadata(codec::SegmentMetadata{}));
  EXPECT_FALSE(zero.same(zero));
  EXPECT_EQ(zero.CheckpointPrefix(), "");

  struct Case {
    const char* name;
    AuthoritativeSegmentIdentity id;
  };
  // Each case breaks one condition and leaves other members set, so isZero is false and
  // validateOpen goes on to its checks.
  const Case kCases[] = {
      {"not validated", identityTestAccess::Make(filled(1), filled(2), "p", false)},
      {"zero commit digest", identityTestAccess::Make(filled(0), filled(2), "p", true)},
      {"zero metadata digest", identityTestAccess::Make(filled(1), filled(0), "p", true)},
      {"empty prefix", identityTestAccess::Make(filled(1), filled(2), "", true)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The prefix "p" would match in the first three cases, so the refusal comes from the minting
    // check, which runs before the prefix comparison.
    EXPECT_EQ(c.id.validateOpen("p").Message(),
              "segment: invalid authoritative identity: identity was not minted from a validated commit");
  }
  EXPECT_FALSE(kCases[0].id.same(kCases[0].id));
}

}  // namespace
}  // namespace quorvantis::segment
