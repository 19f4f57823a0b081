// The BM25F scorer ("bm25f-v1") and its block bounds ("tf-field-length-v1").
//
// Every feature contributes a BM25 term saturated on its own (k1 = 1.2) with
// its field's weight, length normaliser B and average length, multiplied by
// a query-wide lexical weight; a document's score is the sum over the
// features in feature order. Scores must be bit-identical wherever a segment
// is searched, so every formula is evaluated in double in one fixed order of
// operations, in one place (this package is built without contraction of
// multiplies and adds).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/codec/segment_metadata.h"
#include "internal/codec/term_metadata.h"
#include "internal/lexical/selection.h"
#include "internal/segment/read/posting_impacts.h"
#include "internal/segment/schema.h"

namespace quorvantis::lexical {

inline constexpr std::string_view kBM25FProfile = "bm25f-v1";
inline constexpr std::string_view kTFFieldLengthBounds = "tf-field-length-v1";

// One feature observed in one document.
struct FeatureValue {
  uint32_t TermFrequency = 0;
  uint32_t FieldLength = 0;  // the document's length in the feature's field
};

struct resolvedFeature {
  lexical::Feature Feature;
  uint32_t DocumentFrequency = 0;  // 0 when the segment lacks the term
  double FieldWeight = 0;
  double B = 0;
  double AverageFieldLength = 0;
  double idf = 0;
  // Set with idf: steps of the formula that do not depend on the document,
  // each the very operation the formula makes, so hoisting them changes no
  // bit.
  double oneMinusB = 0;   // 1 - B
  double idfWeight = 0;   // idf x the lexical weight
};

// Field ID to a weight that replaces the schema's. Ordered, so that of
// several bad entries the one with the lowest field ID is named.
using FieldWeights = std::map<uint32_t, double>;

class BM25FScorer {
 public:
  std::string_view Version() const { return profile_; }
  size_t FeatureCount() const { return features_.size(); }
  static constexpr double K1() { return 1.2; }

  // The document's score from one value per feature, in feature order.
  base::Result<double> Score(std::span<const FeatureValue> values) const;
  // The contribution of a feature that the document holds (tf >= 1), or
  // NaN when FeatureContribution must decide (it refuses the values, or
  // the formula leaves the finite non-negative range): the hot path of
  // Score, bit for bit the same formula.
  double heldContribution(size_t feature, uint32_t tf, uint32_t fieldLength) const {
    const resolvedFeature& f = features_[feature];
    if (fieldLength < tf) return kUndecided;
    const double norm = f.oneMinusB + ((f.B * static_cast<double>(fieldLength)) / f.AverageFieldLength);
    if (!(norm > 0) || norm == kInfinity) return kUndecided;
    const double w = (static_cast<double>(tf) * f.FieldWeight) / norm;
    const double c = (f.idfWeight * (2.2 * w)) / (1.2 + w);
    if (!(c >= 0) || c == kInfinity) return kUndecided;
    return c;
  }
  // One feature's contribution, refusing a field length below the term
  // frequency.
  base::Result<double> FeatureContribution(size_t feature, uint32_t tf, uint32_t fieldLength) const {
    return featureContribution(feature, tf, fieldLength, true);
  }
  // Without the term-frequency-versus-length check: block extrema come
  // from different postings.
  base::Result<double> featureContribution(size_t feature, uint32_t tf, uint32_t fieldLength, bool strict) const;

  const std::vector<resolvedFeature>& features() const { return features_; }

 private:
  friend base::Result<BM25FScorer> resolveScorerWithFields(std::string_view profile, uint32_t documentCount,
                                                           double lexicalWeight,
                                                           std::vector<resolvedFeature> features);
  static constexpr double kUndecided = std::numeric_limits<double>::quiet_NaN();
  static constexpr double kInfinity = std::numeric_limits<double>::infinity();

  std::string profile_;
  uint32_t documentCount_ = 0;
  double lexicalWeight_ = 0;
  std::vector<resolvedFeature> features_;
};

// Resolves the scorer of one execution. termStatistics holds the features'
// term metadata in feature order (zero for absent terms). Errors wrap
// ErrInvalidScoringConfiguration.
base::Result<BM25FScorer> ResolveScorer(std::string_view profile, const segment::Schema& schema,
                                        const FieldWeights& fieldWeights, double lexicalWeight,
                                        const codec::SegmentMetadata& metadata, std::span<const Feature> features,
                                        std::span<const codec::TermMetadata> termStatistics);

// The parameter checks and idf of the resolved features.
base::Result<BM25FScorer> resolveScorerWithFields(std::string_view profile, uint32_t documentCount,
                                                  double lexicalWeight, std::vector<resolvedFeature> features);

// ln(((N - df) + 0.5) / (df + 0.5) + 1), in exactly this order.
double bm25Idf(uint32_t documentCount, uint32_t documentFrequency);

// Block bounds over a scorer, which must outlive them.
class BM25FBounds {
 public:
  explicit BM25FBounds(const BM25FScorer* scorer) : scorer_(scorer) {}
  std::string_view Version() const { return kTFFieldLengthBounds; }
  // A bound on the feature's contribution for every posting of a block
  // with these extrema: the bound-mode contribution one step towards +inf
  // (0 stays 0).
  base::Result<double> FeatureUpperBound(size_t feature, uint32_t maxTF, uint32_t minFieldLength) const;
  // A bound on the feature's contribution for every posting that no pair
  // of impacts beats in both frequency and field length: the largest
  // bound-mode contribution over the pairs, raised by a factor of
  // (1 + 2^-40) and by 2^-1000. Every posting has a pair at least as good
  // in both, whose rounded w = tf x weight / norm is at least the
  // posting's (each rounded step is monotone), but the last step,
  // a w / (1.2 + w), can fall by a few units in the last place as w grows;
  // the margin covers that many times over.
  base::Result<double> ImpactBound(size_t feature, std::span<const segment::PostingImpact> impacts) const;
  // ImpactBound from the largest of the pairs' contributions (and 0), for
  // a caller that has them from BM25FScorer::heldContribution, which
  // computes the bound-mode contribution bit for bit where it decides one.
  static double BoundOfBest(double most) { return most * (1.0 + 0x1p-40) + 0x1p-1000; }

 private:
  const BM25FScorer* scorer_;
};

// Resolves the bound version: none (and no error) for an empty version.
base::Result<std::optional<BM25FBounds>> ResolveBounds(std::string_view version, const BM25FScorer* scorer);

}  // namespace quorvantis::lexical
