/*
 * Checks the bounded top-k heap against a plain sort, and its lazy ID path against the eager one.
 * Candidates are offered one by one, and the kept set is then taken out in rank order with Results
 * or resultsWithIDs, which spends the heap. A small ID source counts its lookups and can fail on
 * demand, which shows when the heap asks for an ID and what becomes of an error. Memory accounting
 * is tested through Allocated, since it must not depend on the vector's own growth.
 */
#include "internal/lexical/candidate_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "test/testing.h"

namespace quorvantis::lexical {
namespace {

using query::Candidate;

// Only the first ID word varies, so among equal scores the smaller id ranks first.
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

// With limit 1 the root is the only item. The offer of 7 displaces 5; the second 7 ties with the
// root, and ID 4 ranks before 9, so a 7 falls out as well.
TEST(CandidateHeap, EqualScoreSmallerIDDisplaces) {
  auto h = *boundedCandidateHeap::New(1);
  double highestUnseen = -INFINITY;
  for (const Candidate& c : {cand(5, 1, 1), cand(7, 9, 2), cand(7, 4, 3)}) {
    // Must run before Offer: displacedScore compares c with the current root, which Offer may
    // replace.
    if (h.Full()) highestUnseen = std::max(highestUnseen, h.displacedScore(c));
    h.Offer(c);
  }
  EXPECT_EQ(highestUnseen, 7);
  auto r = h.Results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].ID[0], 4u);
}

// An exact duplicate compares as 0, and a full heap takes only what ranks strictly before its
// root.
TEST(CandidateHeap, EqualNewcomerIsDropped) {
  auto h = *boundedCandidateHeap::New(1);
  Candidate a = cand(3, 1, 1);
  h.Offer(a);
  Candidate b = a;
  h.Offer(b);
  EXPECT_EQ(h.Len(), 1u);
  EXPECT_EQ(*h.CompetitiveScore(), 3);
}

// Capacity starts at 128 and doubles when an offer finds it used up: to 256 at the 129th offer and
// to 512 at the 257th. 512 x 48 = 24576 bytes are accounted, although only 300 items are held.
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
      // Only 20 scores and 50 IDs for 500 candidates, so ties in score, and in score and ID
      // together, are to be expected.
      Candidate c = cand(static_cast<double>(rng() % 20), rng() % 50, static_cast<uint32_t>(i + 1));
      all.push_back(c);
      h.Offer(c);
    }
    std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) { return CompareCandidate(a, b) < 0; });
    all.resize(limit);
    auto got = h.Results();
    ASSERT_EQ(got.size(), all.size());
    // Candidates that tie completely are interchangeable, so ranks are compared, not identities.
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(CompareCandidate(got[i], all[i]), 0) << limit << " " << i;
  }
}

// IDs looked up by ordinal, as the block-max executor does from the doc
// values; can be told to fail.
class idsByOrdinal final : public candidateIDSource {
 public:
  explicit idsByOrdinal(std::vector<uint64_t> ids) : ids_(std::move(ids)) {}
  base::Error fillID(Candidate& c) override {
    // Counted before the failure check, so a failed lookup counts too.
    lookups++;
    if (failAt == c.Ordinal) return base::NewError("row unreadable");
    c.ID = {ids_.at(c.Ordinal), 0};
    return {};
  }
  // The heap takes this as a promise and orders ties by ordinal without reading an ID, so it may
  // be true only when ids_ really rises strictly.
  bool idsFollowOrdinals() const override { return ascending; }
  int lookups = 0;
  // The tests number their candidates from 1, so 0 means that no lookup fails.
  uint32_t failAt = 0;
  bool ascending = false;  // tells the heap that the IDs rise with the ordinals

 private:
  std::vector<uint64_t> ids_;
};

// Offered without IDs, candidates end up exactly as with them (same kept
// set, order and accounting), and only ties and the results look IDs up;
// none but the results' when the source's IDs rise with the ordinals.
TEST(CandidateHeap, IDsLookedUpOnlyWhenTheOrderNeedsThem) {
  std::mt19937_64 rng(11);
  for (const bool ascending : {false, true}) {
    for (int limit : {1, 3, 10, 100}) {
      for (uint64_t scores : {3, 20, 1000000}) {  // from many ties to almost none
        std::vector<uint64_t> ids(501);
        for (uint64_t& id : ids) id = rng() % 50;
        if (ascending) {
          // Each ID is 1 to 3 above the one before, which keeps the rise strict as
          // idsFollowOrdinals requires.
          for (size_t l = 1; l < ids.size(); l++) ids[l] = ids[l - 1] + 1 + rng() % 3;
        }
        idsByOrdinal source(ids);
        source.ascending = ascending;
        auto eager = *boundedCandidateHeap::New(limit);
        auto lazy = *boundedCandidateHeap::New(limit);
        double unseenEager = -INFINITY;
        double unseenLazy = -INFINITY;
        for (uint32_t l = 1; l <= 500; l++) {
          const double score = static_cast<double>(rng() % scores);
          Candidate c = cand(score, ids[l], l);
          if (eager.Full()) unseenEager = std::max(unseenEager, eager.displacedScore(c));
          eager.Offer(c);
          Candidate bare = cand(score, 0, l);
          // Works without an ID because the displaced score depends on the scores alone.
          if (lazy.Full()) unseenLazy = std::max(unseenLazy, lazy.displacedScore(bare));
          ASSERT_OK(lazy.offerWithoutID(bare, source));
        }
        EXPECT_EQ(unseenLazy, unseenEager);
        EXPECT_EQ(lazy.Len(), eager.Len());
        EXPECT_EQ(lazy.Allocated(), eager.Allocated());
        // 500 draws make 124750 pairs, each equal with a chance of one in a million, so about 0.12
        // ties are expected in a round.
        if (scores == 1000000) {
          EXPECT_LT(source.lookups, 10) << limit;  // distinct scores need no ID
        }
        if (ascending) {
          EXPECT_EQ(source.lookups, 0) << limit << " " << scores;
        }
        auto want = eager.Results();
        auto got = lazy.resultsWithIDs(source);
        ASSERT_TRUE(got.has_value());
        if (ascending) {
          // No tie looked anything up, so each kept candidate costs exactly one lookup at the end.
          EXPECT_EQ(source.lookups, static_cast<int>(want.size()));  // the results' own
        }
        ASSERT_EQ(got->size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
          EXPECT_EQ(CompareCandidate((*got)[i], want[i]), 0) << limit << " " << scores << " " << i;
        }
      }
    }
  }
}

TEST(CandidateHeap, IDLookupErrorsComeBack) {
  idsByOrdinal source({0, 5, 6, 7});
  auto h = *boundedCandidateHeap::New(1);
  ASSERT_OK(h.offerWithoutID(cand(2, 0, 1), source));
  source.failAt = 2;
  // The newcomer's ID is asked for before the root's, so the lookup of ordinal 2 fails at once.
  base::Error tie = h.offerWithoutID(cand(2, 0, 2), source);  // equal scores need both IDs
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie.Message(), "row unreadable");

  source.lookups = 0;
  auto k = *boundedCandidateHeap::New(2);
  ASSERT_OK(k.offerWithoutID(cand(1, 0, 1), source));
  ASSERT_OK(k.offerWithoutID(cand(3, 0, 2), source));
  EXPECT_EQ(source.lookups, 0);  // distinct scores: none looked up
  // failAt is still 2: ordinal 1 is filled in first, then ordinal 2 fails, and the error replaces
  // the whole result.
  auto r = k.resultsWithIDs(source);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "row unreadable");
}

}  // namespace
}  // namespace quorvantis::lexical
