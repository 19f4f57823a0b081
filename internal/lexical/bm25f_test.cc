/*
 * Pins the BM25F formula, its refusals and the two block bounds built on it. The tests build a
 * scorer either from hand-made resolved features, which leaves each parameter open to choice, or
 * from a schema, segment metadata and term statistics, and then query it by feature index.
 * Reference values are compared bit for bit, because a reordered multiplication or addition can
 * change the last bit. The bounds are checked from both sides: above the contributions they must
 * cover, and close enough to them to be useful. The bounds hold a pointer to the scorer, so each
 * test keeps its scorer in a local that outlives them.
 */
#include "internal/lexical/bm25f.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "internal/lexical/errors.h"
#include "internal/lexical/lexical_testing.h"

namespace quorvantis::lexical {
namespace {

// The defaults make the arithmetic easy to follow: at field length 10 the norm is 0.25 + 0.75 x 10
// / 10 = 1, so w equals the term frequency. The idf is left at 0 here because
// resolveScorerWithFields fills it in.
resolvedFeature feature(uint32_t df, double weight = 1, double b = 0.75, double avg = 10) {
  return {.Feature = {1, "t"}, .DocumentFrequency = df, .FieldWeight = weight, .B = b, .AverageFieldLength = avg};
}

// Goes straight to resolveScorerWithFields, so no schema or metadata limits the parameters a test
// can pick. n is the document count in the idf, and every df in f must stay within it.
BM25FScorer scorer(std::vector<resolvedFeature> f, uint32_t n = 1000, double lexicalWeight = 1) {
  auto s = resolveScorerWithFields("", n, lexicalWeight, std::move(f));
  if (!s) ADD_FAILURE() << s.error().Message();
  return *s;
}

// Bit for bit: scores are compared bitwise across processes.
void expectBits(double got, double want) {
  // Comparing the doubles themselves would accept 0.0 for -0.0; the integer images differ there
  // and in any last-place error.
  EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << got << " vs " << want;
}

TEST(BM25F, ReferenceVectors) {
  const BM25FScorer s = scorer({feature(10)});
  // ln((1000 - 10 + 0.5) / (10 + 0.5) + 1) = ln(95.33...), about 4.557.
  expectBits(s.features()[0].idf, 4.557379522151743);
  // The norm is 1, so w = 2 and the contribution is idf x (2.2 x 2) / (1.2 + 2) = idf x 1.375,
  // about 6.266.
  auto c = s.FeatureContribution(0, 2, 10);
  ASSERT_TRUE(c.has_value());
  expectBits(*c, 6.266396842958646);

  BM25FBounds bounds(&s);
  // norm = 0.25 + 0.75 x 5 / 10 = 0.625 and w = 3 / 0.625 = 4.8, which gives idf x 10.56 / 6 = idf
  // x 1.76, about 8.021. The bound below must be exactly one representable double above this.
  auto raw = s.featureContribution(0, 3, 5, false);
  ASSERT_TRUE(raw.has_value());
  expectBits(*raw, 8.02098795898707);
  auto b = bounds.FeatureUpperBound(0, 3, 5);
  ASSERT_TRUE(b.has_value());
  expectBits(*b, 8.020987958987071);
  expectBits(*b, std::nextafter(8.02098795898707, INFINITY));

  // With a single feature the sum over features has one term, so the score must carry the very
  // bits of the contribution.
  auto score = s.Score(std::vector<FeatureValue>{{2, 10}});
  ASSERT_TRUE(score.has_value());
  expectBits(*score, 6.266396842958646);
  EXPECT_EQ(s.Version(), "bm25f-v1");
  EXPECT_EQ(BM25FScorer::K1(), 1.2);
}

TEST(BM25F, Contributions) {
  // Indexes 0 to 3 differ from the default feature in one parameter at most: none, B = 0, B = 1,
  // and field weight 0.
  const BM25FScorer s = scorer({feature(10), feature(10, 1, 0), feature(10, 1, 1), feature(10, 0)});
  // tf 0 contributes nothing whatever the length.
  EXPECT_EQ(*s.FeatureContribution(0, 0, 0), 0.0);
  // Strict mode refuses a length below the frequency; bound mode does not.
  auto strict = s.FeatureContribution(0, 3, 2);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().Message(), "lexical: invalid scoring configuration: tf=3 field_length=2");
  EXPECT_TRUE(s.featureContribution(0, 3, 2, false).has_value());
  // B = 0 ignores lengths; B = 1 divides by the length ratio alone.
  EXPECT_EQ(*s.FeatureContribution(1, 2, 3), *s.FeatureContribution(1, 2, 300));
  // With an average length of 10 the norms are 20 / 10 = 2 and 10 / 10 = 1, so both sides have w =
  // 1.
  EXPECT_EQ(*s.FeatureContribution(2, 2, 20), *s.FeatureContribution(2, 1, 10));
  // A field weight of 0 makes every contribution 0.
  EXPECT_EQ(*s.FeatureContribution(3, 5, 10), 0.0);
  // The four features have indexes 0 to 3, so 4 is the first index out of range.
  auto idx = s.FeatureContribution(4, 1, 1);
  ASSERT_FALSE(idx.has_value());
  EXPECT_EQ(idx.error().Message(), "lexical: invalid scoring configuration: feature index 4");

  // A lexical weight of 0 is accepted and makes idfWeight 0, which zeroes the contribution
  // although the term itself is held.
  const BM25FScorer zero = scorer({feature(10)}, 1000, 0);
  EXPECT_EQ(*zero.FeatureContribution(0, 2, 10), 0.0);
  EXPECT_EQ(*zero.Score(std::vector<FeatureValue>{{2, 10}}), 0.0);

  // An absent term (df 0) resolves, even without length statistics.
  EXPECT_TRUE(resolveScorerWithFields("", 0, 1, {feature(0, 1, 0.75, 0)}).has_value());

  auto count = s.Score(std::vector<FeatureValue>{{1, 1}});
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().Message(), "lexical: invalid scoring configuration: 1 values for 4 features");
}

// Each case has one bad parameter and is otherwise valid, so the message shows which check refused
// it. The df case sits just past its limit: 11 documents hold the term out of 10. An average
// length of 0 is refused only because df is 1; the same average with df 0 resolves in the test
// above.
TEST(BM25F, ParameterRefusals) {
  struct Case {
    const char* name;
    std::string profile;
    uint32_t n;
    double lexicalWeight;
    resolvedFeature f;
    std::string message;  // after "lexical: invalid scoring configuration: "
  };
  const Case kCases[] = {
      {"profile", "bm25", 10, 1, feature(1), "profile=\"bm25\" lexical_weight=1"},
      {"nan weight", "", 10, NAN, feature(1), "profile=\"bm25f-v1\" lexical_weight=NaN"},
      {"negative weight", "", 10, -1, feature(1), "profile=\"bm25f-v1\" lexical_weight=-1"},
      {"df above n", "", 10, 1, feature(11), "feature 0 parameters"},
      {"b above 1", "", 10, 1, feature(1, 1, 1.5), "feature 0 parameters"},
      {"infinite field weight", "", 10, 1, feature(1, INFINITY), "feature 0 parameters"},
      {"postings without lengths", "", 10, 1, feature(1, 1, 0.75, 0),
       "feature 0 has postings without length statistics"},
  };
  for (const Case& c : kCases) {
    auto r = resolveScorerWithFields(c.profile, c.n, c.lexicalWeight, {c.f});
    ASSERT_FALSE(r.has_value()) << c.name;
    // Callers can tell the error kind by its sentinel, so the wrapping is checked apart from the
    // text.
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidScoringConfiguration)) << c.name;
    EXPECT_EQ(r.error().Message(), "lexical: invalid scoring configuration: " + c.message) << c.name;
  }
}

TEST(BM25F, ResolveScorerFromSegment) {
  const segment::Schema schema = testing::TestSchema();
  codec::SegmentMetadata m;
  m.DocumentCount = 1000;
  // Each field's third number is its average here: 5000 / 1000 = 5 and 10000 / 1000 = 10.
  m.Fields = {{1, 5000, 5}, {2, 10000, 10}};
  const std::vector<Feature> features = {{1, "a"}, {2, "b"}};
  const std::vector<codec::TermMetadata> stats = {{.TermID = 1, .DocumentFrequency = 10},
                                                  {.TermID = 2, .DocumentFrequency = 0}};
  // Only field 2 has an override, so feature 0 shows the schema's weight and feature 1 the
  // replacement. The second term has df 0 and must still resolve.
  auto s = ResolveScorer("", schema, {{2, 3.5}}, 1, m, features, stats);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_EQ(s->FeatureCount(), 2u);
  EXPECT_EQ(s->features()[0].FieldWeight, 2);  // the schema's
  EXPECT_EQ(s->features()[0].AverageFieldLength, 5);
  EXPECT_EQ(s->features()[1].FieldWeight, 3.5);  // the override
  // The same df and document count as in ReferenceVectors, so the same idf bits, whatever the
  // field's weight or average length.
  expectBits(s->features()[0].idf, 4.557379522151743);

  struct Case {
    const char* name;
    std::string profile;
    FieldWeights weights;
    std::vector<Feature> features;
    std::vector<codec::TermMetadata> stats;
    std::string message;
  };
  // Features and statistics are matched by position and must be equal in number. This entry keeps
  // the counts equal, so a case fails on its own fault and not on the count.
  const codec::TermMetadata one{.DocumentFrequency = 1};
  const Case kCases[] = {
      {"profile", "x", {}, {}, {}, "unknown profile \"x\""},
      {"counts", "", {}, {{1, "a"}}, {}, "1 features but 0 term statistics"},
      {"unindexed weight", "", {{3, 1}}, {}, {}, "field weight 3=1"},
      {"negative weight", "", {{1, -1}}, {}, {}, "field weight 1=-1"},
      {"lowest bad weight named", "", {{9, 1}, {1, -1}}, {}, {}, "field weight 1=-1"},
      {"invalid feature", "", {}, {{1, ""}}, {one}, "invalid feature 0"},
      {"order", "", {}, {{2, "a"}, {1, "a"}}, {one, one}, "features are not in fixed unique order"},
      {"unindexed feature", "", {}, {{3, "a"}}, {one}, "feature references field 3"},
      {"df above documents", "", {}, {{1, "a"}}, {{.DocumentFrequency = 1001}}, "df 1001 exceeds documents 1000"},
  };
  for (const Case& c : kCases) {
    auto r = ResolveScorer(c.profile, schema, c.weights, 1, m, c.features, c.stats);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), "lexical: invalid scoring configuration: " + c.message) << c.name;
  }
  codec::SegmentMetadata noStats = m;
  // Removes the entry of field 2, which the feature below refers to with df 1: there are postings
  // but no average length to normalise them by.
  noStats.Fields.pop_back();
  auto missing = ResolveScorer("", schema, {}, 1, noStats, std::vector<Feature>{{2, "a"}},
                               std::vector<codec::TermMetadata>{one});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "lexical: invalid scoring configuration: field 2 statistics are missing");
}

TEST(BM25F, Bounds) {
  const BM25FScorer s = scorer({feature(10)});
  auto none = ResolveBounds("", &s);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto some = ResolveBounds("tf-field-length-v1", &s);
  ASSERT_TRUE(some.has_value());
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ((*some)->Version(), "tf-field-length-v1");
  auto unknown = ResolveBounds("v2", &s);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "lexical: invalid scoring configuration: unknown bound version \"v2\"");
  auto noScorer = ResolveBounds("tf-field-length-v1", nullptr);
  ASSERT_FALSE(noScorer.has_value());
  EXPECT_EQ(noScorer.error().Message(), "lexical: invalid scoring configuration: bounds require bm25f-v1 scorer");

  BM25FBounds b(&s);
  // A block that holds a posting has a frequency and a length of at least 1, so a 0 in either
  // extremum is refused, not bounded.
  for (auto [tf, fl] : {std::pair<uint32_t, uint32_t>{0, 5}, {3, 0}}) {
    auto r = b.FeatureUpperBound(0, tf, fl);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "lexical: invalid scoring configuration: invalid block extrema");
  }
  // The bound covers every posting of the block.
  const double bound = *b.FeatureUpperBound(0, 4, 3);
  for (uint32_t tf = 1; tf <= 4; tf++) {
    // The inner loop starts at the larger of tf and 3: 3 is the block's shortest length, and
    // strict mode refuses a length below tf. For tf = 4 it therefore starts at 4.
    for (uint32_t fl = std::max(tf, 3u); fl < 50; fl++) EXPECT_LT(*s.FeatureContribution(0, tf, fl), bound);
  }
  // A zero bound is not stepped up to the next double, so a feature that cannot contribute stays
  // at exactly 0.
  const BM25FScorer zero = scorer({feature(10, 0)});
  EXPECT_EQ(*BM25FBounds(&zero).FeatureUpperBound(0, 3, 5), 0.0);
}

// The impact bound: the best contribution among the pairs, a hair above,
// and so above every posting that some pair beats in both frequency and
// length.
TEST(BM25F, ImpactBound) {
  const BM25FScorer s = scorer({feature(10)});
  BM25FBounds b(&s);
  // No pair is at least as good as another in both values: as the frequency falls, the length
  // falls too. The contributions are about idf x 1.722, 1.712 and 1.583, so the first pair sets
  // the bound.
  const std::vector<segment::PostingImpact> pairs = {{4, 9}, {2, 3}, {1, 1}};
  auto bound = b.ImpactBound(0, pairs);
  ASSERT_TRUE(bound.has_value()) << bound.error().Message();
  double best = 0;
  for (const segment::PostingImpact& p : pairs) best = std::max(best, *s.FeatureContribution(0, p.TermFrequency, p.FieldLength));
  EXPECT_GT(*bound, best);
  // The margin is a factor of 1 + 2^-40; allowing 2^-39, twice that, keeps the bound from growing
  // loose.
  EXPECT_LT(*bound, std::nextafter(best, HUGE_VAL) + best * 0x1p-39);
  for (const segment::PostingImpact& p : pairs) {
    for (uint32_t tf = 1; tf <= p.TermFrequency; tf++) {
      // Includes the pair itself, where the strict comparison holds only thanks to the margin.
      for (uint32_t fl = std::max(tf, p.FieldLength); fl < 60; fl++) EXPECT_LT(*s.FeatureContribution(0, tf, fl), *bound);
    }
  }
  // Much tighter than the block's largest frequency against its smallest
  // length, which come from different postings.
  EXPECT_LT(*bound, *b.FeatureUpperBound(0, 4, 1));
  // With no pairs the best is 0 and only the additive part of the margin remains.
  EXPECT_EQ(*b.ImpactBound(0, {}), 0x1p-1000);
  // From the held contributions, where the scorer decides them, the same
  // bound bit for bit (block-max bounds a block so).
  for (const resolvedFeature& f : {feature(10), feature(900, 2, 0.3, 3.5), feature(1, 0.5, 1, 40)}) {
    const BM25FScorer fs = scorer({f});
    BM25FBounds fb(&fs);
    for (uint32_t tf = 1; tf <= 6; tf++) {
      // The step grows with the length, by 1 up to length 8 and by 11 at length 80, so short
      // lengths are covered densely at little cost.
      for (uint32_t fl = tf; fl < 90; fl += 1 + fl / 8) {
        // The second pair halves the length but keeps it at 1 or more, so its frequency of 1 never
        // exceeds it.
        const std::vector<segment::PostingImpact> block = {{tf, fl}, {1, std::max(1u, fl / 2)}};
        double most = 0;
        for (const segment::PostingImpact& p : block) {
          // Every pair here has a length no less than its frequency, so a value is expected, not
          // NaN. std::max(most, NaN) would return most and drop the pair unnoticed, so a caller
          // with undecided pairs has to look for NaN first.
          most = std::max(most, fs.heldContribution(0, p.TermFrequency, p.FieldLength));
        }
        expectBits(BM25FBounds::BoundOfBest(most), *fb.ImpactBound(0, block));
      }
    }
  }
  auto bad = b.ImpactBound(3, pairs);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "lexical: invalid scoring configuration: feature index 3");
}

}  // namespace
}  // namespace quorvantis::lexical
