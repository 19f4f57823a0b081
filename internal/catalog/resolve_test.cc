/*
 * Checks that resolving by ID and through the latest pointer give the same generation, and that
 * damaged, moved or disagreeing records are refused with the expected error. The first fixture
 * publishes two segments through Publisher and runs on both store kinds. The second writes records
 * by hand, so that each is well formed alone but contradicts what it points at. Store wrappers
 * take away conditional operations or alter what Stat reports, to reach failures that plain data
 * cannot cause.
 */
#include "internal/catalog/resolve.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/catalog_testing.h"
#include "internal/catalog/objects.h"
#include "internal/catalog/publisher.h"
#include "internal/publication/catalog_records.h"
#include "internal/publication/errors.h"
#include "test/testing.h"

namespace quorvantis::catalog {
namespace {

using publication::ErrCorruptAuthoritativeObject;
using publication::ErrInvalidEnvelope;
using testing::getObject;
using testing::putObject;
using testing::segmentID;
using testing::StoreKind;
using testing::writeSegment;

class ResolveTest : public testing::storeTest<::testing::TestWithParam<StoreKind>> {
 protected:
  // Announces x and y; returns the resolved latest state.
  Resolution publishTwo() {
    v1::SegmentCommit x = writeSegment(store_, ns_, {segmentID('a'), 5, {"title", "body"}});
    writeSegment(store_, ns_, {segmentID('b'), 7});
    Publisher p{store_, ns_};
    // Only x is handed to Announce, while the segment of b is merely committed in the store.
    // LatestAndByID expects both in the resulting generation.
    auto a = p.Announce(ctx(), &x, "");
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    // EXPECT does not stop the helper, so a failed announcement returns an empty Resolution
    // instead of reading a missing value.
    return a.has_value() ? a->State : Resolution{};
  }
};

TEST_P(ResolveTest, LatestAndByID) {
  auto none = Resolve(ctx(), store_, "", ns_);
  ASSERT_FALSE(none.has_value());
  // Both checks must hold for one error, since the missing pointer is joined with the store's
  // not-found.
  EXPECT_TRUE(base::Is(none.error(), ErrLatestPointerNotFound));
  EXPECT_TRUE(isNotFound(none.error()));

  Resolution published = publishTwo();
  auto latest = Resolve(ctx(), store_, "", ns_);
  ASSERT_TRUE(latest.has_value()) << latest.error().Message();
  EXPECT_EQ(latest->Generation.generation_id(), published.Generation.generation_id());
  ASSERT_TRUE(latest->Latest.has_value());
  EXPECT_EQ(latest->Latest->generation_id(), latest->Generation.generation_id());
  EXPECT_FALSE(latest->Version.empty());
  // The version must be the one Announce returned, since callers use it for a later
  // compare-and-swap.
  EXPECT_EQ(latest->Version, published.Version);
  ASSERT_EQ(latest->Generation.segments_size(), 2);

  auto byID = Resolve(ctx(), store_, published.Generation.generation_id(), ns_);
  ASSERT_TRUE(byID.has_value()) << byID.error().Message();
  EXPECT_FALSE(byID->Latest.has_value());
  EXPECT_TRUE(byID->Version.empty());
  EXPECT_EQ(byID->Generation.SerializeAsString(), latest->Generation.SerializeAsString());

  // By ID needs no conditional operations; the latest does.
  testing::plainStore plain(store_);
  EXPECT_TRUE(Resolve(ctx(), &plain, published.Generation.generation_id(), ns_).has_value());
  auto plainLatest = Resolve(ctx(), &plain, "", ns_);
  ASSERT_FALSE(plainLatest.has_value());
  EXPECT_TRUE(base::Is(plainLatest.error(), ErrConditionalPublicationUnsupported));

  for (std::string bad : {std::string(64, 'A'), std::string(63, 'a'), published.Generation.generation_id() + ".pb",
                          std::string("")}) {
    // An empty ID asks for the latest generation, so it cannot count as a malformed one.
    if (bad.empty()) continue;
    auto r = Resolve(ctx(), store_, bad, ns_);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidEnvelope)) << r.error().Message();
  }
  // This ID has a valid form but no object, so it must give the store's not-found and not the
  // invalid envelope of the loop above.
  auto missing = Resolve(ctx(), store_, std::string(64, '0'), ns_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotFound(missing.error()));
}

TEST_P(ResolveTest, EveryReadIsRevalidated) {
  Resolution published = publishTwo();
  const std::string genKey = ns_.GenerationKey(published.Generation.generation_id());
  const std::string genBytes = getObject(store_, genKey);
  const std::string commitKey = ns_.SegmentCommitKey(segmentID('a'));
  const std::string commitBytes = getObject(store_, commitKey);
  const std::string metaKey = ns_.SegmentMetadataKey(segmentID('b'));
  const std::string metaBytes = getObject(store_, metaKey);

  struct Case {
    const char* name;
    std::function<void()> damage;
    base::Error want;
  };
  const Case kCases[] = {
      {"flipped generation byte",
       [&] {
         // One byte of an entry's commit digest: the record still decodes.
         std::string b = genBytes;
         const std::string digest = published.Generation.segments(0).commit_sha256();
         size_t at = b.find(digest);
         ASSERT_NE(at, std::string::npos);
         // Flipping the lowest bit changes the digest but not its length, so the lengths protobuf
         // stores around it still hold.
         b[at + 5] ^= 0x01;
         putObject(store_, genKey, b);
       },
       ErrCorruptAuthoritativeObject},
      {"oversized generation", [&] { putObject(store_, genKey, std::string(kMaxRecordBytes + 1, 'g')); },
       publication::ErrCapacityRejected},
      {"non-canonical commit marker",
       [&] { putObject(store_, commitKey, commitBytes + std::string("\x42\x0c") + "catalog-test"); },
       ErrCorruptAuthoritativeObject},
      {"changed segment metadata", [&] { putObject(store_, metaKey, metaBytes + std::string("\x08\x01")); },
       ErrCorruptAuthoritativeObject},
  };
  // Each round damages one object, expects the failure, then puts back all three. The last Resolve
  // must succeed, which ties the failure to the damage and shows that an earlier failure is not
  // remembered.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto r = Resolve(ctx(), store_, "", ns_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().Message();
    putObject(store_, genKey, genBytes);
    putObject(store_, commitKey, commitBytes);
    putObject(store_, metaKey, metaBytes);
    ASSERT_TRUE(Resolve(ctx(), store_, "", ns_).has_value());
  }
}

TEST_P(ResolveTest, PointerMovingUnderTheReadIsDetected) {
  publishTwo();
  testing::wrapStore moving(store_);
  int stats = 0;
  moving.onStat = [&](std::string_view key, base::Result<orbelkv::ObjectMetadata>* md) {
    // Resolve calls Stat on the pointer before and after reading it. Only those calls are counted,
    // because the key is compared first, and the second one gets a changed version as if a swap
    // had happened in between.
    if (key == ns_.LatestKey() && ++stats == 2 && md->has_value()) (*md)->Version += "-moved";
  };
  auto r = Resolve(ctx(), &moving, "", ns_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), orbelkv::ErrPreconditionFailed));
  EXPECT_EQ(r.error().Message(), "catalog: latest changed while reading: orbelkv: object precondition failed");

  // A store that reports no version never gives a stable read.
  moving.onStat = [&](std::string_view, base::Result<orbelkv::ObjectMetadata>* md) {
    // Both Stat calls now report the same empty version, so comparing them alone would accept the
    // read; the separate check for an empty version has to refuse it.
    if (md->has_value()) (*md)->Version.clear();
  };
  r = Resolve(ctx(), &moving, "", ns_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), orbelkv::ErrPreconditionFailed));
}

// Runs every TEST_P above once on each of the two store kinds.
INSTANTIATE_TEST_SUITE_P(Stores, ResolveTest, ::testing::Values(StoreKind::kFS, StoreKind::kS3),
                         testing::storeKindName);

// Records that are well formed but disagree with what they point at.
class ResolveRecordsTest : public testing::storeTest<> {
 protected:
  void SetUp() override {
    storeTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is tested here
    // before store_ is used.
    if (HasFatalFailure()) return;
    commit_ = writeSegment(store_, ns_, {segmentID('a'), 5, {"body", "title"}});
  }

  // Stores a generation holding the one entry after change; returns its ID.
  std::string storeGeneration(const std::function<void(v1::CatalogGeneration*)>& change) {
    EntryMap entries{{segmentID('a'), catalogSegmentFromCommit(ns_, commit_)}};
    auto built = buildGeneration(ns_, nullptr, entries);
    EXPECT_TRUE(built.has_value());
    v1::CatalogGeneration g = built->first;
    // The change is made before encoding, so the stored bytes are canonical for the altered
    // record. The failure then has to come from comparing it with other records, not from its
    // encoding.
    change(&g);
    std::string bytes = publication::CanonicalCatalogGeneration(&g).value();
    EXPECT_OK(createImmutable(ctx(), store_, ns_.GenerationKey(g.generation_id()), bytes));
    // The ID is read after the change and the encoding, as it was for the key, so the caller can
    // resolve exactly what was stored.
    return g.generation_id();
  }

  // The commit that storeGeneration builds its entry from: segment a with 5 documents. It stays
  // unchanged while the cases alter the generation.
  v1::SegmentCommit commit_;
};

TEST_F(ResolveRecordsTest, EntriesMustAgreeWithCommits) {
  struct Case {
    const char* name;
    std::function<void(v1::CatalogGeneration*)> change;
    base::Error want;
  };
  // The unchanged record comes first as a control, with an empty error meaning success. The next
  // three alter one copied value of the entry, such as 6 documents where the commit has 5. The
  // scorer case leaves the entry true to its commit, so only the floor can cause the failure.
  const Case kCases[] = {
      {"as built", [](v1::CatalogGeneration*) {}, base::Error()},
      {"document count", [](v1::CatalogGeneration* g) { g->mutable_segments(0)->set_document_count(6); },
       ErrCorruptAuthoritativeObject},
      {"checkpoint bytes", [](v1::CatalogGeneration* g) { g->mutable_segments(0)->set_checkpoint_bytes(1); },
       ErrCorruptAuthoritativeObject},
      {"summary value",
       [](v1::CatalogGeneration* g) { g->mutable_segments(0)->mutable_fields(0)->set_distinct_estimate(9); },
       ErrCorruptAuthoritativeObject},
      {"scorer floor", [](v1::CatalogGeneration* g) { g->set_minimum_scorer_version("bm25f-v2"); },
       publication::ErrUnsupportedEnvelopeVersion},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string id = storeGeneration(c.change);
    auto r = Resolve(ctx(), store_, id, ns_);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().Message();
    }
  }
}

TEST_F(ResolveRecordsTest, GenerationUnderAnotherKeyOrPointerMismatch) {
  std::string id = storeGeneration([](v1::CatalogGeneration*) {});
  // Sixty-four letters e form a valid ID, so the key is accepted and the copied record is read.
  // The refusal then comes from the ID inside the record.
  const std::string other(64, 'e');
  putObject(store_, ns_.GenerationKey(other), getObject(store_, ns_.GenerationKey(id)));
  auto moved = Resolve(ctx(), store_, other, ns_);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Message(), "catalog: generation key identity mismatch: publication: corrupt authoritative object");

  // A pointer whose parent is not its generation's parent.
  v1::CatalogGeneration g = Resolve(ctx(), store_, id, ns_).value().Generation;
  v1::CatalogLatest latest;
  latest.set_envelope_version(1);
  latest.set_index("docs");
  // The ID and digest are the generation's real ones, so the parent is the only disagreement: the
  // generation was built without one, while the pointer names the other ID.
  latest.set_generation_id(id);
  latest.set_generation_digest(g.generation_digest());
  latest.set_parent_generation_id(other);
  latest.set_update_sequence(1);
  putObject(store_, ns_.LatestKey(), publication::CanonicalCatalogLatest(&latest).value());
  auto mismatch = Resolve(ctx(), store_, "", ns_);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(), "catalog: latest target identity mismatch: publication: corrupt authoritative object");

  // A pointer of another index.
  latest.set_parent_generation_id("");
  latest.set_index("other");
  putObject(store_, ns_.LatestKey(), publication::CanonicalCatalogLatest(&latest).value());
  auto foreign = Resolve(ctx(), store_, "", ns_);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(base::Is(foreign.error(), ErrInvalidEnvelope));
}

}  // namespace
}  // namespace quorvantis::catalog
