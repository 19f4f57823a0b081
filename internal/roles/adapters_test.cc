#include "internal/roles/adapters.h"

#include <gtest/gtest.h>

#include "internal/search/frames.h"
#include "internal/worker/errors.h"
#include "quorvantis/v1/search.pb.h"

namespace quorvantis::roles {
namespace {

class fixedExecutor final : public search::Executor {
 public:
  base::Result<search::Execution> Execute(const base::Context&, const v1::SearchRequest&, int64_t) const override {
    search::Execution e;
    e.Candidates.resize(2);
    e.Candidates[0].Score = 2;
    e.Candidates[1].Score = 1;
    e.HighestUnseenBound = 0.5;
    e.BoundValid = true;
    e.Stats.ScoredCandidates = 7;
    e.Stats.DecodedWeightingBlocks = 3;
    e.Stats.SkippedOrdinalSpan = 99;
    e.CacheBytes = 11;
    e.ObjectBytes = 13;
    return e;
  }
};

TEST(PinnedWorkerCatalog, DigestAndSegments) {
  pinnedWorkerCatalog c("g1", {{"aa", worker::Segment{1, "bm25f-v1", "tf-field-length-v1", nullptr}}});
  EXPECT_EQ(c.Generation(), "g1");
  v1::SearchRequest r;
  r.set_top_k(10);
  const std::string digest = *c.PlanDigest(r);
  EXPECT_EQ(digest, *search::UnitPlanDigest("g1", &r));
  r.set_catalog_generation("other");
  r.set_storage_mode(v1::REMOTE_BLOCKS);
  EXPECT_EQ(*c.PlanDigest(r), digest);

  EXPECT_TRUE(c.Segment("aa"));
  auto unknown = c.Segment("bb");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), worker::ErrUnknownSegment));
  EXPECT_EQ(unknown.error().Message(), "worker: unknown segment: \"bb\"");
}

TEST(EngineRunner, CarriesTheExecutionAsARun) {
  engineRunner runner(std::make_shared<fixedExecutor>());
  auto run = runner.ExecuteSegment(base::Background(), v1::SearchRequest(), 10);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Candidates.size(), 2u);
  EXPECT_EQ(run->Bound.Score, 0.5);
  EXPECT_TRUE(run->Bound.Valid);
  EXPECT_EQ(run->Stats.CandidatesScored, 7u);
  EXPECT_EQ(run->Stats.PostingFramesRead, 3u);
  EXPECT_EQ(run->Stats.PostingFramesSkipped, 0u);
  EXPECT_EQ(run->Stats.CacheBytes, 11u);
}

}  // namespace
}  // namespace quorvantis::roles
