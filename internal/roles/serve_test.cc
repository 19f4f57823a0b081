/*
 * Checks that segments built for other versions are turned away, and that a catalog opens into
 * search and catalog services or fails with the right error. The ForeignSegment and WorkerSegments
 * tests need no engine: activeSegments turns a short list of builtFor entries into segments backed
 * by a caller-owned vector of commits. The ServingTest cases use the shared fixture's options,
 * store and generation to go through ServeCatalog and NewCatalogSearch.
 */
#include "internal/roles/serve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "internal/analysis/analyzer.h"
#include "internal/search/service.h"
#include "internal/serving/serving_testing.h"
#include "internal/wire/errors.h"
#include "quorvantis/v1/segment.pb.h"
#include "test/testing.h"

namespace quorvantis::roles {
namespace {

using serving::testing::ServingTest;

// A segment of the generation as the engine lists it: its metadata names
// what it was built for.
struct builtFor {
  std::string id;
  // The defaults are the versions the tests demand, so {"a"} alone is a segment that fits.
  // Initialisers are positional: to change the scorer, a case has to repeat the analyzer.
  std::string analyzer = "unicode-simple-v1";
  std::string scorer = "bm25f-v1";
  std::string bound = "tf-field-length-v1";
};

// The engine's segments of builds; commits holds their commits.
std::vector<serving::ActiveSegment> activeSegments(const std::vector<builtFor>& builds,
                                                   std::vector<v1::SegmentCommit>* commits) {
  commits->clear();
  // The segments returned point at elements of commits, so the vector must not reallocate while it
  // grows. For the same reason the caller keeps commits alive and unchanged while using the list,
  // and a later call with the same vector ends the earlier list's use.
  commits->reserve(builds.size());
  std::vector<serving::ActiveSegment> out;
  for (const builtFor& b : builds) {
    v1::SegmentCommit& c = commits->emplace_back();
    v1::SegmentMetadata* m = c.mutable_segment();
    m->set_format_version(1);
    m->set_analyzer_version(b.analyzer);
    m->set_scorer_version(b.scorer);
    m->set_bound_version(b.bound);
    // No executor is needed, because the checks read only the metadata.
    out.push_back(serving::ActiveSegment{b.id, &c, nullptr});
  }
  return out;
}

TEST(ForeignSegment, NamesTheFirstSegmentBuiltOtherwise) {
  const SegmentIdentity full{"unicode-simple-v1", "bm25f-v1", "tf-field-length-v1"};
  const SegmentIdentity analyzerOnly{"unicode-simple-v1", "", ""};
  struct Case {
    const char* name;
    std::vector<builtFor> builds;
    SegmentIdentity want;
    std::string foreign;  // empty: none
  };
  // In the analyzer case both b and c differ and b, the earlier one, is named. In the last case a
  // has another scorer, which analyzerOnly leaves undemanded, so the search goes on to b.
  const Case cases[] = {
      {"none", {}, full, ""},
      {"all fit", {{"a"}, {"b"}}, full, ""},
      {"analyzer", {{"a"}, {"b", "whitespace-v0"}, {"c", "other"}}, full, "b"},
      {"scorer", {{"a"}, {"b", "unicode-simple-v1", "bm25-v0"}}, full, "b"},
      {"bound", {{"a", "unicode-simple-v1", "bm25f-v1", "none"}}, full, "a"},
      {"scorer not demanded", {{"a", "unicode-simple-v1", "bm25-v0", "none"}}, analyzerOnly, ""},
      {"analyzer demanded alone", {{"a", "unicode-simple-v1", "bm25-v0"}, {"b", "other"}}, analyzerOnly, "b"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<v1::SegmentCommit> commits;
    const std::vector<serving::ActiveSegment> active = activeSegments(tc.builds, &commits);
    const serving::ActiveSegment* got = ForeignSegment(active, tc.want);
    if (tc.foreign.empty()) {
      // The streamed text is evaluated only when the check fails, and then got is not null.
      EXPECT_EQ(got, nullptr) << got->CatalogID;
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->CatalogID, tc.foreign);
  }
}

TEST(WorkerSegments, ServesEverySegmentOfItsAnalyzer) {
  std::vector<v1::SegmentCommit> commits;
  // b has another scorer and is still served, because only the analyzer is compared here.
  std::vector<serving::ActiveSegment> active = activeSegments({{"a"}, {"b", "unicode-simple-v1", "bm25-v0"}}, &commits);
  auto served = WorkerSegments(active, "unicode-simple-v1");
  ASSERT_OK(served);
  ASSERT_EQ(served->size(), 2u);
  EXPECT_EQ((*served)[0].CatalogID, "a");
  EXPECT_EQ((*served)[1].CatalogID, "b");
  EXPECT_EQ((*served)[1].Commit.segment().scorer_version(), "bm25-v0");
  EXPECT_OK(WorkerSegments({}, "unicode-simple-v1"));

  active = activeSegments({{"a"}, {"b", "whitespace-v0"}, {"c", "other"}}, &commits);
  auto refused = WorkerSegments(active, "unicode-simple-v1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "segment \"b\" was built with analyzer \"whitespace-v0\", this worker scores with \"unicode-simple-v1\"");
}

TEST_F(ServingTest, ServeCatalogServesSearchAndCatalog) {
  auto opened = ServeCatalog(base::Background(), options(v1::AUTO), 0, nullptr);
  ASSERT_OK(opened);
  EXPECT_EQ(opened->Generation, generation_);
  EXPECT_NE(opened->Catalog, nullptr);
  auto search = std::dynamic_pointer_cast<search::Service>(opened->Search);
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->config().SegmentsTotal, 3u);
}

// The analyzer of this process under another version.
class otherAnalyzer final : public analysis::Analyzer {
 public:
  // Analysis itself is unchanged, so a refusal can only come from the version string.
  base::Result<analysis::Result> Analyze(std::string_view text) const override { return inner_->Analyze(text); }
  std::string_view Version() const override { return "other-analyzer-v9"; }

 private:
  std::shared_ptr<analysis::Analyzer> inner_ = analysis::NewUnicodeSimpleV1(0, 0);
};

// The catalog's compatibility policy already refuses such a generation when
// it is resolved; the identity check names the first segment whose analyzer
// differs from the one this process serves with.
TEST_F(ServingTest, ASegmentOfAnotherAnalyzerFailsTheService) {
  auto opened = serving::OpenEngine(base::Background(), options(v1::AUTO));
  ASSERT_OK(opened);
  serving::EngineConfig c;
  c.Index = "docs";
  // A bare pointer: opened keeps the generation and stays alive for the whole test.
  c.Generation = opened->Generation.get();
  c.Store = store_;
  c.Cache = opened->Cache;
  c.DefaultMode = v1::AUTO;
  c.Analyzer = std::make_shared<otherAnalyzer>();
  // c is passed by value, so it is intact for the second attempt, where restoring the matching
  // analyzer alone makes the same call succeed.
  auto service = NewCatalogSearch(c, search::LimitConfig{});
  ASSERT_FALSE(service.has_value());
  EXPECT_TRUE(base::Is(service.error(), wire::ErrIncompatibleConfiguration));
  // The start of the message is the wrapped error's own text. Every segment here differs from
  // other-analyzer-v9, so the first is named.
  EXPECT_EQ(service.error().Message(), "search: incompatible configuration: segment \"" +
                                           opened->Engine->ActiveSegments()[0].CatalogID +
                                           "\" analyzer/scorer/bound identity");
  c.Analyzer = analysis::NewUnicodeSimpleV1(0, 0);
  EXPECT_TRUE(NewCatalogSearch(c, search::LimitConfig{}).has_value());
}

TEST_F(ServingTest, ServeCatalogFailures) {
  serving::OpenOptions missing = options(v1::AUTO);
  missing.Generation = std::string(64, '0');
  auto notFound = ServeCatalog(base::Background(), missing, 0, nullptr);
  ASSERT_FALSE(notFound.has_value());
  EXPECT_TRUE(notFound.error().Message().starts_with("serving: resolve catalog: ")) << notFound.error().Message();

  // A cache root that is a file fails before the catalog is read.
  ASSERT_OK(base::WriteFile(dir_.Join("file"), "x"));
  serving::OpenOptions badCache = options(v1::AUTO);
  badCache.CacheDir = dir_.Join("file");
  // This generation would fail to resolve too, as above, so getting the cache error shows that the
  // cache is opened first.
  badCache.Generation = std::string(64, '0');
  auto cacheFailed = ServeCatalog(base::Background(), badCache, 0, nullptr);
  ASSERT_FALSE(cacheFailed.has_value());
  EXPECT_TRUE(cacheFailed.error().Message().starts_with("serving: open cache: ")) << cacheFailed.error().Message();

  serving::OpenOptions badMode = options(v1::STORAGE_MODE_UNSPECIFIED);
  auto modeFailed = ServeCatalog(base::Background(), badMode, 0, nullptr);
  ASSERT_FALSE(modeFailed.has_value());
  EXPECT_TRUE(base::Is(modeFailed.error(), wire::ErrIncompatibleConfiguration));
}

}  // namespace
}  // namespace quorvantis::roles
