// The seed of a walk over many postings: the postings that the impacts of
// the highest-bound list rank best (and, where the reader keeps the lists
// grouped by pair, those of each shorter list too) are scored from the
// cached lists; the limit-th best of those scores is a floor the threshold
// stands at from the first ordinal, rather than rising only as the walk
// meets the best documents (near-copies of a document spread over the
// ordinals, or a rare title word in them).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/format.h"
#include "internal/lexical/block_max_walk.h"

namespace quorvantis::lexical {

bool blockMaxWalk::seedByPair(size_t j, size_t want, std::vector<uint32_t>* seeds) {
  const segment::PostingImpacts& im = *fi_[j].impacts;
  const resolvedTerm& r = x_.prepared_.Resolved[j];
  const segment::PostingsByPair* grouped =
      x_.reader_.TermPostingsByPair(x_.ctx_, r.metadata.TermID, x_.weighting_[j].fieldOffset, im, x_.memo(r));
  if (grouped == nullptr || grouped->Begins.size() != im.TermPairs.size() + 1 ||
      grouped->Positions.size() != im.Postings.size()) {
    return false;
  }
  std::vector<std::pair<double, size_t>>& ranked = (*x_.scratch_).seedRanked;
  ranked.clear();
  for (size_t i = 0; i < im.TermPairs.size(); i++) {
    const double v = x_.contribution(j, FeatureValue{im.TermPairs[i].TermFrequency, im.TermPairs[i].FieldLength});
    if (!std::isnan(v)) ranked.emplace_back(v, i);
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const std::span<const uint32_t> ordinals = (*x_.scratch_).cachedOrdinals[j];
  size_t taken = 0;
  for (const auto& [v, i] : ranked) {
    for (uint32_t k = grouped->Begins[i]; k < grouped->Begins[i + 1] && taken < want; k++, taken++) {
      seeds->push_back(ordinals[grouped->Positions[k]]);
    }
    if (taken == want) break;
  }
  return true;
}

void blockMaxWalk::seedByBlocks(size_t s, size_t want, std::vector<uint32_t>* seeds) {
  constexpr size_t kSeedBlocks = 16;
  const segment::PostingImpacts& im = *fi_[s].impacts;
  const std::span<const uint32_t> ordinals = (*x_.scratch_).cachedOrdinals[s];
  // The blocks whose best pair gives the most, then their postings that
  // give the most.
  std::vector<std::pair<double, size_t>>& ranked = (*x_.scratch_).seedRanked;
  ranked.clear();
  for (size_t b = 0; b < im.BlockEnds.size(); b++) {
    double best = kMinusInf;
    for (const segment::PostingImpact& p : im.block(b)) {
      const double v = x_.contribution(s, FeatureValue{p.TermFrequency, p.FieldLength});
      if (!std::isnan(v)) best = std::max(best, v);
    }
    ranked.emplace_back(best, b);
  }
  const size_t blocks = std::min(kSeedBlocks, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(blocks), ranked.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::pair<double, size_t>>& picked = (*x_.scratch_).seedPicked;
  picked.clear();
  for (size_t i = 0; i < blocks; i++) {
    const size_t b = ranked[i].second;
    const std::span<const segment::PostingImpact> pairs = blockPairs(s, b);
    for (size_t k = 0; k < pairs.size(); k++) {
      const double v = x_.contribution(s, FeatureValue{pairs[k].TermFrequency, pairs[k].FieldLength});
      if (!std::isnan(v)) picked.emplace_back(v, im.postingBegin(b) + k);
    }
  }
  const size_t taken = std::min(picked.size(), want);
  std::partial_sort(picked.begin(), picked.begin() + static_cast<ptrdiff_t>(taken), picked.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < taken; i++) seeds->push_back(ordinals[picked[i].second]);  // distinct postings
}

std::vector<double>& blockMaxWalk::scoreSeeds(std::span<const uint32_t> seeds) {
  const std::vector<std::span<const uint32_t>>& ordinals = (*x_.scratch_).cachedOrdinals;
  // Each seed's score summed in feature order as the scorer sums it, with
  // +0 for a feature whose posting is not at hand: rounded addition is
  // monotone, so that is at most the document's score. The seeds are
  // distinct documents.
  // The look-ups are independent: each step is asked of the CPU for every
  // seed before it is taken for any, so that their cache misses overlap
  // (the blocks' index entry, then the block's ordinals, then the
  // posting's pair), rather than a dozen of them one after the other.
  std::vector<uint64_t>& at = (*x_.scratch_).seedAt;
  at.assign(seeds.size() * n_, 0);
  for (const uint32_t l : seeds) {
    for (const size_t j : withPostings_) {
      const segment::PostingImpacts& jm = *fi_[j].impacts;
      if (!ordinals[j].empty() && !jm.BlockAt.empty()) {
        __builtin_prefetch(jm.BlockAt.data() + std::min(jm.spanOf(l), jm.BlockAt.size() - 1));
      }
    }
  }
  for (size_t i = 0; i < seeds.size(); i++) {
    for (const size_t j : withPostings_) {
      if (ordinals[j].empty()) continue;
      const segment::PostingImpacts& jm = *fi_[j].impacts;
      const size_t b = jm.blockOf(seeds[i]);
      at[i * n_ + j] = b;
      if (b < jm.BlockEnds.size()) __builtin_prefetch(ordinals[j].data() + jm.postingBegin(b));
    }
  }
  for (size_t i = 0; i < seeds.size(); i++) {
    for (const size_t j : withPostings_) {
      if (ordinals[j].empty()) continue;
      const std::optional<uint64_t> q = cachedPosition(j, seeds[i], at[i * n_ + j]);
      at[i * n_ + j] = q ? *q : std::numeric_limits<uint64_t>::max();
      if (q && fi_[j].partial == nullptr) __builtin_prefetch(fi_[j].impacts->Postings.data() + *q);
    }
  }
  std::vector<double>& scores = (*x_.scratch_).seedScores;
  scores.clear();
  for (size_t i = 0; i < seeds.size(); i++) {
    double score = 0;
    bool decided = true;  // a value the scorer decides otherwise leaves the seed out
    for (const size_t j : withPostings_) {
      if (ordinals[j].empty()) continue;
      const std::optional<uint64_t> q =
          at[i * n_ + j] == std::numeric_limits<uint64_t>::max() ? std::nullopt : std::optional(at[i * n_ + j]);
      if (!q) continue;
      const segment::PostingImpact* p = fi_[j].posting(*q);
      const double v = p == nullptr ? std::numeric_limits<double>::quiet_NaN()
                                    : x_.contribution(j, FeatureValue{p->TermFrequency, p->FieldLength});
      decided = decided && !std::isnan(v);
      score += v;
    }
    if (decided && std::isfinite(score)) scores.push_back(score);
  }
  return scores;
}

void blockMaxWalk::seed() {
  // Worth it only before a walk over many postings: the threshold then
  // rises late when the best documents lie far apart (many postings share
  // the best values, or near-copies of a document spread over the
  // ordinals), and each posting checked at a low threshold costs. Where
  // the reader keeps the lists' postings grouped by pair the best ones
  // cost a few look-ups, and even a walk over a few thousand postings
  // gains.
  constexpr uint64_t kSeedFromPostings = 20000;
  constexpr uint64_t kSeedFromGroupedPostings = 2000;
  // Over exactly two lists (a word in both fields) the walk goes by value
  // once the floor leaves one of them non-essential, and from there decides
  // most postings without a look at them; without a floor it first walks
  // in ordinal order until the heap's worst retained score does that, over
  // a share of the postings that grows with the near-copies of the best
  // documents.
  constexpr uint64_t kSeedTwoListsFromPostings = 256;
  constexpr size_t kMaxSeedBlocks = 4096;
  const int64_t limit = x_.heap_->Limit();
  uint64_t postings = 0;
  for (const size_t j : withPostings_) postings += fi_[j].impacts->count();
  if (postings < (withPostings_.size() == 2 ? kSeedTwoListsFromPostings : kSeedFromGroupedPostings) || limit <= 0 ||
      limit > 64 || ascending_.empty()) {
    return;
  }
  // The cached lists' ordinals by list position (empty for a list read
  // from the store, which a seed's score then leaves out).
  std::vector<std::span<const uint32_t>>& ordinals = (*x_.scratch_).cachedOrdinals;
  ordinals.assign(n_, {});
  for (const size_t j : withPostings_) {
    segment::PostingCursor& c = *x_.weighting_[j].cursor;
    if (!c.Valid() && !c.Err() && !c.SeekGE(1)) continue;  // the walk's first move
    const std::span<const uint32_t> o = c.CachedOrdinals();
    if (o.size() == fi_[j].impacts->count()) ordinals[j] = o;
  }
  const size_t s = ascending_.back();
  const segment::PostingImpacts& im = *fi_[s].impacts;
  if (ordinals[s].empty()) return;
  // limit x 2 documents: the postings of the highest-bound list that give
  // the most, and, when the reader keeps the lists grouped by pair, those
  // of each shorter list too (the best documents may hold a rarer term
  // and score less on the highest bound); each document once.
  const size_t want = 2 * static_cast<size_t>(limit);
  std::vector<uint32_t>& seeds = (*x_.scratch_).seedOrdinals;
  seeds.clear();
  if (seedByPair(s, want, &seeds)) {
    for (const size_t j : withPostings_) {
      if (j != s && !ordinals[j].empty() && fi_[j].impacts->count() < im.count()) {
        seedByPair(j, want, &seeds);
      }
    }
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
  } else {
    if (postings < kSeedFromPostings || im.BlockEnds.size() > kMaxSeedBlocks) return;
    seedByBlocks(s, want, &seeds);
  }
  if (seeds.size() < static_cast<size_t>(limit)) return;
  std::vector<double>& scores = scoreSeeds(seeds);
  if (scores.size() < static_cast<size_t>(limit)) return;
  std::nth_element(scores.begin(), scores.begin() + (limit - 1), scores.end(), std::greater<double>());
  if (scores[limit - 1] > 0) floor_ = scores[limit - 1];
}

}  // namespace quorvantis::lexical
