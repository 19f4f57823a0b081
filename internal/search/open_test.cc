/*
 * Checks how search services are opened and which class their failures get. Most tests run on the
 * ServingTest fixture's stored index: one damages an object on disk, others call Open or
 * NewCatalogService with good and bad configurations. The classification test needs no fixture and
 * sends hand-made cache errors through classifiedError and then rpcError, the path from a raw
 * failure to the client's status.
 */
#include "internal/search/open.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "base/file.h"
#include "base/format.h"
#include "base/status.h"
#include "internal/analysis/analyzer.h"
#include "internal/cache/errors.h"
#include "internal/catalog/service.h"
#include "internal/publication/errors.h"
#include "internal/search/errors.h"
#include "internal/serving/serving_testing.h"
#include "quorvantis/v1/segment.pb.h"
#include "test/testing.h"

namespace quorvantis::search {
namespace {

using serving::testing::ServingTest;

// A damaged checkpoint object fails a hydrated query as corrupt data, the
// class the same damage has when read remotely.
TEST_F(ServingTest, ADamagedCheckpointObjectIsCorruptData) {
  auto opened = serving::OpenEngine(base::Background(), options(v1::HYDRATE_FULL));
  ASSERT_OK(opened);
  auto segment = opened->Engine->ActiveSegments()[0];
  // Points into the segment's commit, which the local copy of the segment keeps reachable. Of
  // equally large objects the first is taken.
  const v1::ObjectReference* largest = nullptr;
  for (const auto& ref : segment.Commit->segment().objects()) {
    if (largest == nullptr || ref.size_bytes() > largest->size_bytes()) largest = &ref;
  }
  ASSERT_NE(largest, nullptr);
  const std::string path = dir_.Join("objects/" + largest->key());
  auto bytes = base::ReadFile(path);
  ASSERT_OK(bytes);
  (*bytes)[bytes->size() / 2] ^= 0x40;
  // One flipped bit in the middle leaves the file's length unchanged, so the damage can be found
  // only by looking at the content.
  ASSERT_OK(base::WriteFile(path, *bytes));

  // Calls the segment's own executor with no service around it, so the error seen here must
  // already carry the search class, before rpcError has touched it.
  auto ex = segment.Executor->Execute(base::Background(), request(), 10);
  ASSERT_FALSE(ex.has_value());
  EXPECT_TRUE(base::Is(ex.error(), ErrCorruptData)) << ex.error().Message();
  const base::Error status = rpcError(ex.error());
  const auto* st = base::As<base::StatusError>(status);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code(), base::StatusCode::kDataLoss);
}

// Each error goes through classifiedError and then rpcError, and only the final code is compared.
// A row passes only if the two agree on the class.
TEST(ClassifiedError, CacheFailuresGetTheirSearchClass) {
  using base::StatusCode;
  struct Case {
    std::string name;
    base::Error err;
    StatusCode want;
  };
  // The same cache sentinel can end in different codes. A refused commit alone is data loss; when
  // the commit merely failed to load, as on a connection reset, it is internal; when the load
  // failed because the object is corrupt, it is data loss again. Cancellation wins even over a
  // corrupt entry.
  const Case cases[] = {
      {"full disk", base::Errorf("restore: %w", base::NewSysError("write", "/cache/x", ENOSPC)),
       StatusCode::kResourceExhausted},
      {"quota", base::NewSysError("write", "/cache/x", EDQUOT), StatusCode::kResourceExhausted},
      {"full-tier refusal", publication::ErrCapacityRejected, StatusCode::kResourceExhausted},
      {"corrupt entry", base::Errorf("%w: restored object \"k\" differs", cache::ErrCorruptFullSegment),
       StatusCode::kDataLoss},
      {"refused commit",
       base::Errorf("%w: supplied commit differs from authoritative commit", cache::ErrInvalidOrUnauthoritativeCommit),
       StatusCode::kDataLoss},
      {"commit load failed",
       base::Errorf("%w: load commit: %w", cache::ErrInvalidOrUnauthoritativeCommit, base::NewError("connection reset")),
       StatusCode::kInternal},
      {"corrupt commit object",
       base::Errorf("%w: load commit: %w", cache::ErrInvalidOrUnauthoritativeCommit,
                    publication::ErrCorruptAuthoritativeObject),
       StatusCode::kDataLoss},
      {"canceled", base::Errorf("%w: %w", base::ErrCanceled, cache::ErrCorruptFullSegment), StatusCode::kCanceled},
      {"other", base::NewError("disk on fire"), StatusCode::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error classified = serving::classifiedError(c.err);
    // Classifying must add to the chain and keep the original error findable, or its cause would
    // be lost to whoever logs it.
    EXPECT_TRUE(base::Is(classified, c.err));
    const base::Error status = rpcError(classified);
    const auto* st = base::As<base::StatusError>(status);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code(), c.want);
  }
  // No error must stay no error, so that a caller may classify a result without testing it first.
  EXPECT_OK(serving::classifiedError({}));
}

// The plain successful path: both services exist, and the generation reported is the fixture's.
// The search service counts three segments, the number this fixture's index is expected to have.
TEST_F(ServingTest, OpenServesSearchAndCatalog) {
  auto opened = Open(base::Background(), options(v1::AUTO), LimitConfig{});
  ASSERT_OK(opened);
  EXPECT_EQ(opened->Generation, generation_);
  EXPECT_NE(opened->Search, nullptr);
  EXPECT_NE(opened->Catalog, nullptr);
  EXPECT_EQ(opened->Search->config().SegmentsTotal, 3u);
}

// The analyzer of this process under another version.
class otherAnalyzer final : public analysis::Analyzer {
 public:
  // Analysis is passed on unchanged and only the version differs, so a refusal can come from
  // nothing but the comparison of version strings.
  base::Result<analysis::Result> Analyze(std::string_view text) const override { return inner_->Analyze(text); }
  std::string_view Version() const override { return "other-analyzer-v9"; }

 private:
  std::shared_ptr<analysis::Analyzer> inner_ = analysis::NewUnicodeSimpleV1(0, 0);
};

// The catalog's compatibility policy already refuses such a generation when
// it is resolved; the service's own check names the first segment whose
// analyzer differs from the one this process serves with.
TEST_F(ServingTest, ASegmentOfAnotherAnalyzerFailsTheService) {
  // Opens the engine the normal way only to borrow its resolved generation and cache. The
  // configuration below is then filled by hand, which goes round the check made while resolving.
  auto opened = serving::OpenEngine(base::Background(), options(v1::AUTO));
  ASSERT_OK(opened);
  serving::EngineConfig c;
  c.Index = "docs";
  // A plain pointer into opened, which therefore has to outlive every service made from this
  // configuration.
  c.Generation = opened->Generation.get();
  c.Store = store_;
  c.Cache = opened->Cache;
  c.DefaultMode = v1::AUTO;
  c.Analyzer = std::make_shared<otherAnalyzer>();
  auto service = NewCatalogService(c, LimitConfig{});
  ASSERT_FALSE(service.has_value());
  EXPECT_TRUE(base::Is(service.error(), ErrIncompatibleConfiguration));
  // The expected ID comes from another engine over the same generation, so this also relies on
  // both engines listing their segments in the same order.
  EXPECT_EQ(service.error().Message(), "search: incompatible configuration: segment \"" +
                                           opened->Engine->ActiveSegments()[0].CatalogID +
                                           "\" analyzer/scorer/bound identity");
  // The control case: the same configuration with the matching analyzer is accepted, so the
  // refusal above was due to the analyzer alone.
  c.Analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  EXPECT_TRUE(NewCatalogService(c, LimitConfig{}).has_value());
}

// The prefix of each message shows which step of the opening failed.
TEST_F(ServingTest, OpenFailures) {
  serving::OpenOptions missing = options(v1::AUTO);
  missing.Generation = std::string(64, '0');
  auto notFound = Open(base::Background(), missing, LimitConfig{});
  ASSERT_FALSE(notFound.has_value());
  EXPECT_TRUE(notFound.error().Message().starts_with("serving: resolve catalog: ")) << notFound.error().Message();

  // A cache root that is a file fails before the catalog is read.
  ASSERT_OK(base::WriteFile(dir_.Join("file"), "x"));
  serving::OpenOptions badCache = options(v1::AUTO);
  badCache.CacheDir = dir_.Join("file");
  // This case has two faults, the cache root and the generation the first case could not resolve.
  // Only with both present does the cache message prove that the cache is opened first.
  badCache.Generation = std::string(64, '0');
  auto cacheFailed = Open(base::Background(), badCache, LimitConfig{});
  ASSERT_FALSE(cacheFailed.has_value());
  EXPECT_TRUE(cacheFailed.error().Message().starts_with("serving: open cache: ")) << cacheFailed.error().Message();

  serving::OpenOptions badMode = options(v1::STORAGE_MODE_UNSPECIFIED);
  auto modeFailed = Open(base::Background(), badMode, LimitConfig{});
  ASSERT_FALSE(modeFailed.has_value());
  // Only the class is checked here, so any step of the opening may be the one that refuses the
  // mode.
  EXPECT_TRUE(base::Is(modeFailed.error(), ErrIncompatibleConfiguration));
}

}  // namespace
}  // namespace quorvantis::search
