#include "internal/lexical/candidate_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace quorvantis::lexical {
namespace {

using query::Candidate;

Candidate cand(double score, uint64_t id, uint32_t ordinal = 1) {
  Candidate c;
  c.Score = score;
  c.ID = {id, 0};
  c.Ordinal = ordinal;
  return c;
}

TEST(CandidateHeap, RefusesNonPositiveLimit) {
  for (int64_t limit : {0, -1}) {
    auto h = boundedCandidateHeap::New(limit);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Message(), "lexical: candidate heap capacity must be positive");
  }
}

TEST(CandidateHeap, EqualScoreSmallerIDDisplaces) {
  auto h = *boundedCandidateHeap::New(1);
  double highestUnseen = -INFINITY;
  for (const Candidate& c : {cand(5, 1, 1), cand(7, 9, 2), cand(7, 4, 3)}) {
    if (h.Full()) highestUnseen = std::max(highestUnseen, h.displacedScore(c));
    h.Offer(c);
  }
  EXPECT_EQ(highestUnseen, 7);
  auto r = h.Results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].ID[0], 4u);
}

TEST(CandidateHeap, EqualNewcomerIsDropped) {
  auto h = *boundedCandidateHeap::New(1);
  Candidate a = cand(3, 1, 1);
  h.Offer(a);
  Candidate b = a;
  h.Offer(b);
  EXPECT_EQ(h.Len(), 1u);
  EXPECT_EQ(*h.CompetitiveScore(), 3);
}

TEST(CandidateHeap, Growth) {
  auto h = *boundedCandidateHeap::New(1000);
  EXPECT_EQ(h.Allocated(), 128u);
  EXPECT_FALSE(h.CompetitiveScore().has_value());
  for (int i = 0; i < 300; i++) h.Offer(cand(i, i));
  EXPECT_EQ(h.Allocated(), 512u);
  EXPECT_EQ(h.Allocated() * kCandidateBytes, 24576u);
  EXPECT_EQ(h.Len(), 300u);

  auto small = *boundedCandidateHeap::New(5);
  EXPECT_EQ(small.Allocated(), 5u);
  auto capped = *boundedCandidateHeap::New(200);
  for (int i = 0; i < 300; i++) capped.Offer(cand(i, i));
  EXPECT_EQ(capped.Allocated(), 200u);  // 128 doubles to 256, capped at the limit
}

TEST(CandidateHeap, KeepsTheBestInRankOrder) {
  std::mt19937_64 rng(7);
  for (int limit : {1, 3, 10, 100}) {
    auto h = *boundedCandidateHeap::New(limit);
    std::vector<Candidate> all;
    for (int i = 0; i < 500; i++) {
      Candidate c = cand(static_cast<double>(rng() % 20), rng() % 50, static_cast<uint32_t>(i + 1));
      all.push_back(c);
      h.Offer(c);
    }
    std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) { return CompareCandidate(a, b) < 0; });
    all.resize(limit);
    auto got = h.Results();
    ASSERT_EQ(got.size(), all.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(CompareCandidate(got[i], all[i]), 0) << limit << " " << i;
  }
}

}  // namespace
}  // namespace quorvantis::lexical
