/*
 * Turns a compiled query's features and a segment's statistics into a BM25F scorer, then scores
 * documents and computes upper bounds with it. Resolution runs once: it checks the configuration,
 * pairs each feature with its document frequency, weight and length data, and stores the result in
 * fixed feature order. Scoring and both kinds of bound go through the same contribution formula,
 * so that bounds and scores agree. Values passed to scoring are matched to features by position,
 * not by ID. Configuration and input problems come back as errors that wrap one shared sentinel.
 */
#include "internal/lexical/bm25f.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "internal/lexical/errors.h"

namespace quorvantis::lexical {
namespace {

bool finite(double v) { return std::isfinite(v); }

// The sentinel is passed ahead of args, so every format must start with %w and the remaining verbs
// must match args in order.
base::Error scoringError(std::string_view format, const auto&... args) {
  return base::Errorf(format, ErrInvalidScoringConfiguration, args...);
}

}  // namespace

// Takes the log of the odds that a document lacks the term, smoothed by 0.5. The added 1 keeps the
// result positive even when every document has the term. With 10 documents and a frequency of 3,
// the ratio is 7.5 / 3.5 = 2.143 and the result is ln(3.143), about 1.145. Callers must ensure
// documentFrequency <= documentCount.
double bm25Idf(uint32_t documentCount, uint32_t documentFrequency) {
  const double n = static_cast<double>(documentCount);
  const double df = static_cast<double>(documentFrequency);
  const double ratio = ((n - df) + 0.5) / (df + 0.5);
  return std::log(ratio + 1.0);
}

base::Result<BM25FScorer> ResolveScorer(std::string_view profile, const segment::Schema& schema,
                                        const FieldWeights& fieldWeights, double lexicalWeight,
                                        const codec::SegmentMetadata& metadata, std::span<const Feature> features,
                                        std::span<const codec::TermMetadata> termStatistics) {
  if (profile.empty()) profile = kBM25FProfile;
  if (profile != kBM25FProfile) return base::Err(scoringError("%w: unknown profile %q", profile));
  if (features.size() != termStatistics.size()) {
    return base::Err(scoringError("%w: %d features but %d term statistics", features.size(), termStatistics.size()));
  }
  // A segment has few fields: a scan finds a field's statistics (the last
  // entry of a field ID wins, as in a map filled in order).
  auto statisticsOf = [&metadata](uint32_t fieldID) -> const codec::FieldStatistics* {
    const codec::FieldStatistics* found = nullptr;
    for (const codec::FieldStatistics& s : metadata.Fields) {
      if (s.FieldID == fieldID) found = &s;
    }
    return found;
  };
  // Every override is checked, even for a field that no feature uses, so one bad entry rejects the
  // whole configuration. A weight of 0 is allowed.
  for (const auto& [fieldID, weight] : fieldWeights) {
    const segment::Field* f = schema.FieldByID(fieldID);
    if (f == nullptr || !f->Indexed || !finite(weight) || weight < 0) {
      return base::Err(scoringError("%w: field weight %d=%g", fieldID, weight));
    }
  }
  std::vector<resolvedFeature> resolved;
  resolved.reserve(features.size());
  for (size_t i = 0; i < features.size(); i++) {
    const Feature& ft = features[i];
    if (!validCompiledFeature(ft)) return base::Err(scoringError("%w: invalid feature %d", i));
    // The order must be strictly ascending, so a repeated feature fails here too and cannot be
    // counted twice.
    if (i > 0 && !compiledFeatureLess(features[i - 1], ft)) {
      return base::Err(scoringError("%w: features are not in fixed unique order"));
    }
    const segment::Field* f = schema.FieldByID(ft.FieldID);
    if (f == nullptr || !f->Indexed) return base::Err(scoringError("%w: feature references field %d", ft.FieldID));
    const codec::FieldStatistics* st = statisticsOf(ft.FieldID);
    if (st == nullptr) return base::Err(scoringError("%w: field %d statistics are missing", ft.FieldID));
    const uint32_t df = termStatistics[i].DocumentFrequency;
    if (df > metadata.DocumentCount) {
      return base::Err(scoringError("%w: df %d exceeds documents %d", df, metadata.DocumentCount));
    }
    // An override replaces the schema weight rather than multiplying it. The schema's own weight
    // and B are range-checked later, in resolveScorerWithFields.
    auto override = fieldWeights.find(ft.FieldID);
    resolved.push_back(resolvedFeature{
        .Feature = ft,
        .DocumentFrequency = df,
        .FieldWeight = override != fieldWeights.end() ? override->second : f->Weight,
        .B = f->B,
        .AverageFieldLength = st->AverageLength,
    });
  }
  return resolveScorerWithFields(profile, metadata.DocumentCount, lexicalWeight, std::move(resolved));
}

base::Result<BM25FScorer> resolveScorerWithFields(std::string_view profile, uint32_t documentCount,
                                                  double lexicalWeight, std::vector<resolvedFeature> features) {
  if (profile.empty()) profile = kBM25FProfile;
  if (profile != kBM25FProfile || !finite(lexicalWeight) || lexicalWeight < 0) {
    return base::Err(scoringError("%w: profile=%q lexical_weight=%g", profile, lexicalWeight));
  }
  for (size_t i = 0; i < features.size(); i++) {
    resolvedFeature& f = features[i];
    // ResolveScorer has checked part of this already, but B, the average length and schema weights
    // are first checked here.
    const bool valid = validCompiledFeature(f.Feature) && f.DocumentFrequency <= documentCount &&
                       finite(f.FieldWeight) && f.FieldWeight >= 0 && finite(f.B) && f.B >= 0 && f.B <= 1 &&
                       finite(f.AverageFieldLength) && f.AverageFieldLength >= 0;
    if (!valid) return base::Err(scoringError("%w: feature %d parameters", i));
    // A feature that occurs in some document needs a positive average length, because
    // featureContribution divides by it. One with no postings may have an average of 0.
    if (f.DocumentFrequency > 0 && (documentCount == 0 || !(f.AverageFieldLength > 0))) {
      return base::Err(scoringError("%w: feature %d has postings without length statistics", i));
    }
    f.idf = bm25Idf(documentCount, f.DocumentFrequency);
    if (!finite(f.idf) || f.idf < 0) return base::Err(scoringError("%w: feature %d idf", i));
    // featureContribution works out this value and the next inline; keep the expressions in step
    // so that both give identical doubles.
    f.oneMinusB = 1.0 - f.B;
    f.idfWeight = f.idf * lexicalWeight;
  }
  BM25FScorer s;
  s.profile_ = std::string(profile);
  s.documentCount_ = documentCount;
  s.lexicalWeight_ = lexicalWeight;
  s.features_ = std::move(features);
  return s;
}

base::Result<double> BM25FScorer::featureContribution(size_t feature, uint32_t tf, uint32_t fieldLength,
                                                      bool strict) const {
  if (feature >= features_.size()) return base::Err(scoringError("%w: feature index %d", feature));
  // An absent term returns before the length checks, so a field length of 0 is accepted with it
  // even in strict mode.
  if (tf == 0) return 0.0;
  // A real document's field cannot be shorter than its term count. Bounds pass strict=false
  // because their pair may mix documents: tf 5 from a long field with length 3 from a short one.
  if (strict && (fieldLength == 0 || fieldLength < tf)) {
    return base::Err(scoringError("%w: tf=%d field_length=%d", tf, fieldLength));
  }
  const resolvedFeature& f = features_[feature];
  if (!(f.AverageFieldLength > 0)) return base::Err(scoringError("%w: zero average field length"));
  // With B = 0.75, length 200 and average 100, norm is 0.25 + 1.5 = 1.75. Then tf 3 at field
  // weight 1 gives w = 1.714, and the contribution is about 1.294 times idf * lexicalWeight_. That
  // factor approaches 2.2 as w grows.
  const double norm = (1.0 - f.B) + ((f.B * static_cast<double>(fieldLength)) / f.AverageFieldLength);
  // The norm reaches 0 when B is 1 and the length is 0, which non-strict calls let through. The
  // negated comparison also catches NaN.
  if (!(norm > 0) || std::isinf(norm)) return base::Err(scoringError("%w: invalid length normalizer"));
  const double w = (static_cast<double>(tf) * f.FieldWeight) / norm;
  if (w == 0) return 0.0;
  // Returning early keeps an overflowed w from turning 0 times infinity into NaN and then into an
  // error.
  if (lexicalWeight_ == 0) return 0.0;
  const double c = ((f.idf * lexicalWeight_) * (2.2 * w)) / (1.2 + w);
  if (!finite(c) || c < 0) return base::Err(scoringError("%w: invalid feature contribution"));
  return c;
}

base::Result<double> BM25FScorer::Score(std::span<const FeatureValue> values) const {
  if (values.size() != features_.size()) {
    return base::Err(scoringError("%w: %d values for %d features", values.size(), features_.size()));
  }
  double sum = 0;
  for (size_t i = 0; i < values.size(); i++) {
    // A feature the document lacks contributes +0, which leaves the sum
    // as it is.
    if (values[i].TermFrequency == 0) continue;
    double c = heldContribution(i, values[i].TermFrequency, values[i].FieldLength);
    // NaN from heldContribution means there is no ready value to use, so the contribution is
    // calculated in full, with strict checks.
    if (std::isnan(c)) {
      ASSIGN_OR_RETURN(c, featureContribution(i, values[i].TermFrequency, values[i].FieldLength, true));
    }
    sum += c;
  }
  // Finite contributions can still overflow to infinity when added.
  if (!finite(sum) || sum < 0) return base::Err(scoringError("%w: non-finite score"));
  return sum;
}

base::Result<std::optional<BM25FBounds>> ResolveBounds(std::string_view version, const BM25FScorer* scorer) {
  // An empty version succeeds with an empty optional, meaning no bounds; the scorer is not
  // examined and may be null.
  if (version.empty()) return std::optional<BM25FBounds>();
  if (scorer == nullptr || scorer->Version() != kBM25FProfile) {
    return base::Err(scoringError("%w: bounds require %s scorer", kBM25FProfile));
  }
  if (version == kTFFieldLengthBounds) return std::optional<BM25FBounds>(BM25FBounds(scorer));
  return base::Err(scoringError("%w: unknown bound version %q", version));
}

base::Result<double> BM25FBounds::FeatureUpperBound(size_t feature, uint32_t maxTF, uint32_t minFieldLength) const {
  if (scorer_ == nullptr || maxTF == 0 || minFieldLength == 0) {
    return base::Err(scoringError("%w: invalid block extrema"));
  }
  // A contribution grows with tf and does not grow with field length, so the largest tf paired
  // with the smallest length dominates every document in the block.
  ASSIGN_OR_RETURN(const double c, scorer_->featureContribution(feature, maxTF, minFieldLength, false));
  if (c == 0) return 0.0;
  // Moves up to the next double as a margin for rounding; an exact 0 is returned unchanged above.
  return std::nextafter(c, HUGE_VAL);
}

// Evaluates each tf and length pair on its own and keeps the largest, instead of combining
// extremes from different pairs. An empty list leaves the maximum at 0, and one failing pair fails
// the whole bound.
base::Result<double> BM25FBounds::ImpactBound(size_t feature, std::span<const segment::PostingImpact> impacts) const {
  if (scorer_ == nullptr) return base::Err(scoringError("%w: invalid block extrema"));
  double most = 0;
  for (const segment::PostingImpact& p : impacts) {
    ASSIGN_OR_RETURN(const double c, scorer_->featureContribution(feature, p.TermFrequency, p.FieldLength, false));
    most = std::max(most, c);
  }
  // The absolute term covers rounding among subnormal contributions.
  return BoundOfBest(most);
}

}  // namespace quorvantis::lexical
