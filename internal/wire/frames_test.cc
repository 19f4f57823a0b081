/*
 * Checks the frame contract through its public functions: how many results fit a target, which
 * inputs are refused and with what text, how a list is split, and what the plan digest depends on.
 * Most cases start from Ranked, whose list is valid as it stands, and then change the one property
 * under test. Expected counts and messages are written out, so a change to the encoding's size or
 * to a message shows up here.
 */
#include "internal/wire/frames.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/format.h"

#include "internal/codec/lists.h"
#include "internal/wire/errors.h"
#include "quorvantis/v1/search.pb.h"
#include "test/testing.h"

namespace quorvantis::wire {
namespace {

using query::Candidate;

// n candidates ranked by descending score, IDs ascending.
std::vector<Candidate> Ranked(int n) {
  std::vector<Candidate> out(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    // The low half is the position in the list, so a decoded ID tells which candidate it came
    // from.
    out[i].ID = {1, static_cast<uint64_t>(i)};
    out[i].Ordinal = static_cast<uint32_t>(i + 1);
    // Each score is 0.1 below the one before, so the list passes the ranking check at the lengths
    // used here.
    out[i].Score = 1000.0 - i * 0.1;
  }
  return out;
}

TEST(Frames, EntriesPerTarget) {
  struct Case {
    int64_t target;
    int64_t without, with;
  };
  // For the middle target without scores, 262,144 - 128 leaves 262,016 bytes; 16,375 IDs take
  // 262,010, and one more would not fit.
  const Case kCases[] = {{65536, 4087, 3269}, {262144, 16375, 13099}, {1048576, 65527, 52421}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    auto a = maximumFrameEntries(c.target, false);
    auto b = maximumFrameEntries(c.target, true);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, c.without);
    EXPECT_EQ(*b, c.with);
  }
  // A target equal to the overhead leaves nothing, while 140 leaves 12 bytes, too few for one ID.
  // The two cases reach different refusals.
  auto none = maximumFrameEntries(128, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "search: invalid result frame: target bytes 128 leave no payload space");
  auto tiny = maximumFrameEntries(140, false);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().Message(), "search: invalid result frame: target bytes 140 cannot hold one result");
}

TEST(Frames, TargetBounds) {
  const std::vector<Candidate> c = Ranked(3);
  // One byte outside either bound is refused; the bounds themselves are accepted below.
  for (int64_t bad : {int64_t{65535}, int64_t{1048577}}) {
    auto it = NewFrameIterator(c, {bad, true});
    ASSERT_FALSE(it);
    EXPECT_TRUE(base::Is(it.error(), ErrInvalidResultFrame));
    EXPECT_EQ(it.error().Message(), base::Sprintf("search: invalid result frame: target bytes %d is outside "
                                                  "[65536,1048576]", bad));
  }
  for (int64_t good : {int64_t{65536}, int64_t{1048576}}) EXPECT_TRUE(NewFrameIterator(c, {good, true}));
  // The list is a temporary, which is fine only because the call is refused and no iterator keeps
  // a span of it.
  auto many = NewFrameIterator(Ranked(100001), {65536, false});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "search: invalid result frame: candidate count 100001 exceeds 100000");
}

TEST(Frames, SplitsIntoFullFramesAndARest) {
  // One candidate more than fits a frame with scores, so the split gives a full frame and a frame
  // of one.
  const std::vector<Candidate> c = Ranked(3270);
  auto it = NewFrameIterator(c, {65536, true});
  ASSERT_TRUE(it) << it.error().Message();
  EXPECT_EQ(it->maximumCount(), 3269);

  ASSERT_TRUE(it->Next());
  std::unique_ptr<v1::ResultFrame> first = it->TakeFrame();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(it->TakeFrame(), nullptr);  // taken already
  // A copy to compare with later, once the iterator has packed another frame.
  const v1::ResultFrame before = *first;
  EXPECT_EQ(first->result_ordinal(), 0u);
  EXPECT_EQ(first->result_count(), 3269u);
  EXPECT_EQ(first->id_encoding(), v1::ID_ENCODING_FIXED128);
  EXPECT_EQ(first->score_encoding(), v1::SCORE_ENCODING_FLOAT32);
  EXPECT_EQ(first->ordering(), v1::EXACT);
  // Measures the whole message and not just its lists, so it also shows that the 128 reserved
  // bytes cover the other fields.
  EXPECT_LE(static_cast<int64_t>(first->ByteSizeLong()), 65536);
  // The expected bounds go through float as Pack's do: a score such as 673.2 has no exact float,
  // and the plain double would not match.
  EXPECT_EQ(first->score_range().maximum(), static_cast<double>(static_cast<float>(c[0].Score)));
  EXPECT_EQ(first->score_range().minimum(), static_cast<double>(static_cast<float>(c[3268].Score)));
  auto ids = codec::DecodeDocumentIDs(first->packed_ids());
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 3269u);
  EXPECT_EQ((*ids)[3268].Low, 3268u);

  ASSERT_TRUE(it->Next());
  std::unique_ptr<v1::ResultFrame> second = it->TakeFrame();
  EXPECT_EQ(second->result_ordinal(), 3269u);
  EXPECT_EQ(second->result_count(), 1u);
  // The taken frame is untouched by the packing of the next one.
  EXPECT_EQ(first->SerializeAsString(), before.SerializeAsString());

  // False with no error is the end of the list; a failure would leave an error in Err.
  EXPECT_FALSE(it->Next());
  EXPECT_OK(it->Err());
}

TEST(Frames, WithoutScoresAndEmpty) {
  const std::vector<Candidate> c = Ranked(5);
  auto it = NewFrameIterator(c, {65536, false});
  ASSERT_TRUE(it);
  ASSERT_TRUE(it->Next());
  // Looked at before TakeFrame, after which Frame returns null.
  ASSERT_NE(it->Frame(), nullptr);
  auto f = it->TakeFrame();
  EXPECT_EQ(f->score_encoding(), v1::SCORE_ENCODING_NONE);
  EXPECT_TRUE(f->packed_scores().empty());
  EXPECT_FALSE(f->has_score_range());
  EXPECT_EQ(f->packed_ids().size(), 5u * 16 + 10);

  // An empty list is valid input: it yields no frame and no error.
  auto empty = NewFrameIterator({}, {65536, true});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Next());
  EXPECT_OK(empty->Err());
  EXPECT_EQ(empty->TakeFrame(), nullptr);
}

TEST(Frames, RefusesBadScoresAndUnrankedLists) {
  std::vector<Candidate> big = Ranked(2);
  // Finite as a double but above the largest float. It stays the top score, so the ranking holds
  // and only the float limit can refuse it.
  big[0].Score = 1e39;
  auto withScores = NewFrameIterator(big, {65536, true});
  ASSERT_FALSE(withScores);
  EXPECT_EQ(withScores.error().Message(), "search: invalid result frame: candidate 0 has non-finite score");
  EXPECT_TRUE(NewFrameIterator(big, {65536, false}));

  std::vector<Candidate> nan = Ranked(2);
  // Refused although no scores are sent, since ranking needs finite scores.
  nan[1].Score = NAN;
  EXPECT_FALSE(NewFrameIterator(nan, {65536, false}));

  std::vector<Candidate> swapped = Ranked(2);
  std::swap(swapped[0], swapped[1]);
  auto unranked = NewFrameIterator(swapped, {65536, true});
  ASSERT_FALSE(unranked);
  EXPECT_EQ(unranked.error().Message(), "search: invalid result frame: candidates 0 and 1 are not ranked");

  // Two identical candidates compare equal, which counts as ranked.
  std::vector<Candidate> same(2, Ranked(1)[0]);
  EXPECT_TRUE(NewFrameIterator(same, {65536, true}));
}

TEST(Frames, ScoreRangeIsTheFramesFloatScores) {
  std::vector<Candidate> c = Ranked(2);
  // Both values are exact as floats, so the range can be compared without casts.
  c[0].Score = 2.5;
  c[1].Score = 1.25;
  auto it = NewFrameIterator(c, {65536, true});
  ASSERT_TRUE(it);
  ASSERT_TRUE(it->Next());
  auto f = it->TakeFrame();
  EXPECT_EQ(f->score_range().minimum(), 1.25);
  EXPECT_EQ(f->score_range().maximum(), 2.5);
}

TEST(UnitPlanDigest, CoversTheGenerationAndTheRequestButNotItsGenerationOrMode) {
  v1::SearchRequest r;
  r.set_index("books");
  r.set_top_k(10);
  r.mutable_query()->mutable_match_all()->set_enabled(true);
  // This local does not get in the way of base::Is below: a name before :: is looked up among
  // namespaces and types only.
  auto base = UnitPlanDigest("g1", &r);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 64u);

  // Differs from r in just the two fields that the digest leaves out.
  v1::SearchRequest other = r;
  other.set_catalog_generation("something else");
  other.set_storage_mode(v1::REMOTE_BLOCKS);
  EXPECT_EQ(*UnitPlanDigest("g1", &other), *base);

  // From here one covered input changes at a time: first the generation, then top_k.
  EXPECT_NE(*UnitPlanDigest("g2", &r), *base);
  other = r;
  other.set_top_k(11);
  EXPECT_NE(*UnitPlanDigest("g1", &other), *base);

  auto none = UnitPlanDigest("g1", nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrInvalidRequest));
}

}  // namespace
}  // namespace quorvantis::wire
