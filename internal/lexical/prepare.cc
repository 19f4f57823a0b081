/*
 * Looks up a compiled query's features in one segment's term dictionary and predicts how many
 * posting blocks and bytes their lists will cost. prepareInPlace validates the query first, since
 * the later steps rely on a non-null selection and a sorted, unique feature list. It resolves
 * features in list order, and estimatePlan finds a term's entry through that shared index. The
 * estimate uses only the selection tree and term metadata, not postings. Prepare adds copies of
 * the query to the result.
 */
#include "internal/lexical/prepare.h"

#include <algorithm>
#include <limits>

#include "base/format.h"
#include "internal/lexical/errors.h"
#include "internal/segment/read/reader.h"

namespace quorvantis::lexical {
namespace {

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

// The resolved features, found by feature.
struct resolvedFeatures {
  std::span<const Feature> features;  // sorted and unique
  // Entry i belongs to features[i], so both spans must be equally long.
  std::span<const resolvedTerm> resolved;

  // The feature's index, or -1 when it is not listed.
  ptrdiff_t index(const Feature& f) const {
    // The first entry not less than f may be another feature, hence the equality test.
    auto it = std::lower_bound(features.begin(), features.end(), f, compiledFeatureLess);
    return it != features.end() && *it == f ? it - features.begin() : -1;
  }
};

// Saturating arithmetic that remembers whether it saturated.
struct saturating {
  bool saturated = false;
  uint64_t add(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
      saturated = true;
      return kSaturated;
    }
    return r;
  }
  uint64_t mul(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) {
      saturated = true;
      return kSaturated;
    }
    return r;
  }
};

// Rounds up without forming a + b - 1, which could overflow; b must not be zero. For 33 and 16 it
// gives 2 + 1 = 3.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

const resolvedTerm* lookup(const resolvedFeatures& resolved, const Feature& f) {
  const ptrdiff_t i = resolved.index(f);
  return i < 0 ? nullptr : &resolved.resolved[static_cast<size_t>(i)];
}

// True is a proof, false only the lack of one: an And of two found terms that share no document
// still returns false. One absent child empties an And, while an Or needs all its children absent.
bool absent(const SelectionNode& n, const resolvedFeatures& resolved) {
  switch (n.Kind) {
    case kSelectionTerm: {
      const resolvedTerm* r = lookup(resolved, n.Feature);
      return r == nullptr || !r->found;
    }
    case kSelectionAnd:
      for (const SelectionNode& c : n.Children) {
        if (absent(c, resolved)) return true;
      }
      return false;
    case kSelectionOr:
      for (const SelectionNode& c : n.Children) {
        if (!absent(c, resolved)) return false;
      }
      return true;
    default:
      return false;
  }
}

// The most documents a node can match.
uint64_t documentUpperBound(const SelectionNode& n, const resolvedFeatures& resolved, uint64_t documentCount) {
  switch (n.Kind) {
    case kSelectionTerm: {
      const resolvedTerm* r = lookup(resolved, n.Feature);
      return r != nullptr && r->found ? r->metadata.DocumentFrequency : 0;
    }
    case kSelectionAnd: {
      uint64_t bound = documentCount;
      for (const SelectionNode& c : n.Children) bound = std::min(bound, documentUpperBound(c, resolved, documentCount));
      return bound;
    }
    case kSelectionOr: {
      uint64_t sum = 0;
      for (const SelectionNode& c : n.Children) {
        const uint64_t b = documentUpperBound(c, resolved, documentCount);
        // Children may share documents, so the sum can overshoot: with 100 documents, 30 and 80
        // give 100, not 110. Overflow returns here too, so a wrapped sum is not used.
        if (__builtin_add_overflow(sum, b, &sum) || sum >= documentCount) return documentCount;
      }
      return sum;
    }
    default:
      return documentCount;
  }
}

// The most postings of each feature that can matter (0 for a feature no
// term node reaches), by feature index.
void collectCaps(const SelectionNode& n, const resolvedFeatures& resolved, uint64_t documentCount, uint64_t cap,
                 std::vector<uint64_t>* caps) {
  switch (n.Kind) {
    case kSelectionTerm: {
      const ptrdiff_t i = resolved.index(n.Feature);
      if (i < 0 || !resolved.resolved[static_cast<size_t>(i)].found) return;
      const uint64_t c =
          std::min<uint64_t>(resolved.resolved[static_cast<size_t>(i)].metadata.DocumentFrequency, cap);
      uint64_t& kept = (*caps)[static_cast<size_t>(i)];
      // A feature can occur in several branches with different caps; the largest covers them all.
      kept = std::max(kept, c);
      return;
    }
    case kSelectionAnd: {
      // The rarest child limits what matters in its siblings: with 3000 and 100 postings below an
      // And, both features are capped at 100. A tighter cap from above is kept.
      const uint64_t child = std::min(documentUpperBound(n, resolved, documentCount), cap);
      for (const SelectionNode& c : n.Children) collectCaps(c, resolved, documentCount, child, caps);
      return;
    }
    case kSelectionOr:
      // One child alone may supply all the matches, so its siblings cannot lower its cap.
      for (const SelectionNode& c : n.Children) collectCaps(c, resolved, documentCount, cap, caps);
      return;
    default:
      return;
  }
}

}  // namespace

// The map's iteration order becomes the list order, so FeatureLess must agree with
// compiledFeatureLess for the binary search to work.
PlanningEstimate estimatePlan(const SelectionNode& root, const std::map<Feature, resolvedTerm, FeatureLess>& resolved,
                              uint32_t documentCount, uint32_t postingBlockSize) {
  std::vector<Feature> features;
  std::vector<resolvedTerm> terms;
  for (const auto& [f, r] : resolved) {
    features.push_back(f);
    terms.push_back(r);
  }
  return estimatePlan(root, features, terms, documentCount, postingBlockSize);
}

PlanningEstimate estimatePlan(const SelectionNode& root, std::span<const Feature> features,
                              std::span<const resolvedTerm> resolvedTerms, uint32_t documentCount,
                              uint32_t postingBlockSize) {
  const resolvedFeatures resolved{features, resolvedTerms};
  PlanningEstimate e{.Absent = false, .StatisticsKnown = true};
  const uint64_t n = documentCount;
  const uint64_t p = postingBlockSize;
  for (const resolvedTerm& r : resolvedTerms) {
    if (!r.found) continue;
    const codec::TermMetadata& m = r.metadata;
    // The block count must follow from the document frequency: 33 documents in blocks of 16 need
    // exactly 3. Testing p > 0 first keeps ceilDiv from dividing by zero. A mismatch clears
    // StatisticsKnown, but the prediction is still made.
    const bool usable = m.DocumentFrequency > 0 && m.BlockCount > 0 && p > 0 && m.DocumentFrequency <= n &&
                        m.BlockCount == ceilDiv(m.DocumentFrequency, p);
    if (!usable) e.StatisticsKnown = false;
  }
  e.Absent = absent(root, resolved);

  std::vector<uint64_t> caps(resolvedTerms.size(), 0);
  collectCaps(root, resolved, n, n, &caps);
  saturating s;
  uint64_t found = 0;
  for (size_t i = 0; i < resolvedTerms.size(); i++) {
    const resolvedTerm& r = resolvedTerms[i];
    if (!r.found) continue;
    found++;
    const uint64_t df = r.metadata.DocumentFrequency;
    const uint64_t v = std::min(caps[i], df);
    // Also covers df == 0, which would divide by zero below.
    if (v == 0) continue;
    // Takes blocks in proportion to the postings wanted: v = 25 of df = 160 in 10 blocks gives 250
    // / 160, rounded up to 2.
    const uint64_t blocks = ceilDiv(s.mul(v, r.metadata.BlockCount), df);
    e.PredictedRequests = s.add(e.PredictedRequests, blocks);
    // The last block may be partly filled: 3 blocks of 16 with df = 33 count 33 postings, not 48,
    // which makes 3 * 26 + 33 * 8 = 342 bytes.
    const uint64_t postings = std::min(s.mul(blocks, p), df);
    e.PredictedBytes =
        s.add(e.PredictedBytes, s.add(s.mul(blocks, kPredictedBlockBytes), s.mul(postings, kPredictedPostingBytes)));
  }
  if (s.saturated) e.StatisticsKnown = false;

  // Match-all reaches no term and so counts no requests; the ratio below would report 0 although
  // every document matches.
  if (root.Kind == kSelectionMatchAll) {
    e.PredictedScanPermille = 1000;
  } else if (found == 0 || n == 0) {
    e.PredictedScanPermille = 0;
  } else {
    uint64_t denominator;
    // The full size assumes that each found term has a posting in every document. With n = 3000
    // and p = 16 that is 188 blocks a term, so 94 requests over two terms give 94000 / 376 = 250.
    const uint64_t fullBlocks = p == 0 ? 0 : ceilDiv(n, p);
    if (__builtin_mul_overflow(found, fullBlocks, &denominator) || denominator == 0) {
      e.StatisticsKnown = false;
      e.PredictedScanPermille = 0;
    } else if (e.PredictedRequests >= denominator) {
      e.PredictedScanPermille = 1000;
    } else if (uint64_t scaled; __builtin_mul_overflow(e.PredictedRequests, uint64_t{1000}, &scaled)) {
      e.StatisticsKnown = false;
      e.PredictedScanPermille = 1000;
    } else {
      // Requests are below the denominator here, so the result is under 1000 and fits 32 bits.
      e.PredictedScanPermille = static_cast<uint32_t>(scaled / denominator);
    }
  }
  return e;
}

base::Result<Prepared> prepareInPlace(const base::Context& ctx, const segment::Reader* reader,
                                      const SelectionNode* selection, std::span<const Feature> features) {
  if (base::Error err = ctx.Err()) return base::Err(err);
  if (reader == nullptr) {
    return base::Err(base::Errorf("%w: reader and compiled query are required", ErrInvalidQuery));
  }
  // Must precede the read of *selection and the estimate's binary searches: it rejects a null
  // selection and an unsorted list.
  RETURN_IF_ERROR(validateCompiledQuery(selection, features));
  const segment::Schema& schema = reader->schemaView();
  for (const Feature& f : features) {
    const segment::Field* field = schema.FieldByID(f.FieldID);
    if (field == nullptr || !field->Indexed) {
      return base::Err(base::Errorf("%w: unknown or unindexed field %d", ErrInvalidQuery, f.FieldID));
    }
  }
  const codec::SegmentMetadata& metadata = reader->metadataView();
  Prepared out;
  PreparedQuery& q = out.Query;
  q.Resolved.reserve(features.size());
  q.TermStatistics.reserve(features.size());
  if (reader->prefetching()) {
    // Every feature is looked up: a remote reader fetches their dictionary
    // entries together first.
    std::vector<std::pair<uint32_t, std::string_view>> terms;
    terms.reserve(features.size());
    for (const Feature& f : features) terms.emplace_back(f.FieldID, f.Term);
    reader->prefetchTerms(ctx, terms);
  }
  for (const Feature& f : features) {
    if (base::Error err = ctx.Err()) return base::Err(err);
    auto found = reader->lookupTermMemo(ctx, f.FieldID, f.Term);
    if (!found) {
      return base::Err(base::Errorf("lexical: lookup feature %s: %w", FormatFeature(f), found.error()));
    }
    resolvedTerm r;
    // A term missing from the dictionary is no error. Its entry is pushed all the same, which
    // keeps Resolved in step with features.
    if (found->metadata) r = {*found->metadata, true, found->memo};
    q.Resolved.push_back(r);
    q.TermStatistics.push_back(r.metadata);
  }
  out.Estimate = estimatePlan(*selection, features, q.Resolved, metadata.DocumentCount, metadata.PostingBlockSize);
  q.DictionaryLookups = q.Resolved.size();
  q.Reader = reader;
  return out;
}

// The copies are made only once preparation has succeeded, so a rejected query costs none.
base::Result<Prepared> Prepare(const base::Context& ctx, const segment::Reader* reader,
                               const SelectionNode* selection, std::span<const Feature> features) {
  ASSIGN_OR_RETURN(Prepared out, prepareInPlace(ctx, reader, selection, features));
  // The prepared query outlives the caller's compiled query: it keeps
  // copies.
  out.Query.Selection = *selection;
  out.Query.Features.assign(features.begin(), features.end());
  return out;
}

}  // namespace quorvantis::lexical
