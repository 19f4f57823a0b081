// The walk by value over one list. With one essential term, when the
// other terms' lists are far longer and every list is cached, the rest of
// the walk takes the essential term's postings by descending contribution,
// the others' values looked up in their cached ordinals: the threshold
// reaches its final value after the best few, and every posting whose
// bound falls below it is decided together, without a look-up into the
// long lists and, grouped by pair of frequency and field length (the
// reader keeps the grouping beside the impacts), without being read.
//
// Taken by contribution, the postings are offered out of ordinal order,
// which the heap's order does not depend on; a posting is passed over when
// its bound (with the other lists' exact best values) is below the
// threshold, and on a tie with the worst retained candidate by its ID. The
// postings of a pair whose bound is below the threshold are not read at
// all: the pair's bound stands for every one of them.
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

void blockMaxWalk::endByValue(uint64_t checks, double unseen, uint64_t scored) {
  x_.stats_.BoundChecks += checks;
  x_.highestUnseen_ = std::max(x_.highestUnseen_, unseen);
  const uint64_t span = uint64_t{x_.documentCount_} + 1 - std::min<uint64_t>(from_, uint64_t{x_.documentCount_} + 1);
  x_.stats_.SkippedOrdinalSpan += span - std::min(span, scored);
  from_ = uint64_t{kMaxOrdinal} + 1;
}

base::Result<bool> blockMaxWalk::finishByValue() {
  if (byValueRefused_ || declinedAt_ == partitions_) return false;
  if (anyPartial_) {
    // Groups and looks up whole lists' pairs, which partial impacts lack.
    byValueRefused_ = true;
    return false;
  }
  // Worth it when the other lists are long: the walk would probe them at
  // each of e's postings that reaches the threshold on their list bounds,
  // most of which the order by value never looks at, and a probe into a
  // long list mostly misses the CPU's cache. Beside lists less than half
  // as long the walk's cursors, which only move forward, probe them for
  // less; with no other list the walk probes nothing. Beside lists less
  // than kFarLonger times as long the cursors' probes cost less too: the
  // order by value must then pass over more of e's postings to gain
  // (below).
  constexpr uint64_t kFarLonger = 4;
  const size_t e = roles_.back();
  uint64_t others = 0;
  for (size_t k = 0; k < nonEssential_; k++) others += fi_[roles_[k]].impacts->count();
  const bool farLonger = others >= kFarLonger * fi_[e].impacts->count();
  if (nonEssential_ == 0 || from_ > x_.documentCount_) {
    declinedAt_ = partitions_;
    return false;
  }
  const bool byOneList = 2 * others >= fi_[e].impacts->count();
  if (!byOneList && withPostings_.size() != 2) {
    declinedAt_ = partitions_;
    return false;
  }
  ASSIGN_OR_RETURN(const bool cached, cacheOrdinals());
  if (!cached) return false;
  if (withPostings_.size() == 2) {
    ASSIGN_OR_RETURN(const bool finished, finishBothWays(e));
    if (finished) return true;
  }
  if (!byOneList) {
    declinedAt_ = partitions_;
    return false;
  }
  return walkByValue(e, farLonger);
}

base::Result<bool> blockMaxWalk::cacheOrdinals() {
  // Every list's ordinals by list position; a list whose cursor has no
  // posting left adds nothing from from_ on.
  std::vector<std::span<const uint32_t>>& ordinals = (*x_.scratch_).cachedOrdinals;
  ordinals.assign(n_, {});
  for (const size_t j : withPostings_) {
    segment::PostingCursor& c = *x_.weighting_[j].cursor;
    // Below from_ everything is decided: a first move to it loses nothing.
    if (!c.Valid() && !c.Err() && !c.SeekGE(static_cast<uint32_t>(from_))) {
      if (base::Error err = c.Err()) return base::Err(err);
      continue;
    }
    if (base::Error err = c.Err()) return base::Err(err);
    const std::span<const uint32_t> o = c.CachedOrdinals();
    if (o.empty() || o.size() != fi_[j].impacts->count()) {
      byValueRefused_ = true;
      return false;
    }
    ordinals[j] = o;
  }
  return true;
}

double blockMaxWalk::byValueBound(size_t e, double v) {
  // The other lists' exact best values and v summed in feature order, as
  // the scorer sums (rounded addition being monotone).
  double bound = 0;
  for (const size_t j : withPostings_) bound += j == e ? v : exactTerm(j);
  return bound;
}

base::Result<bool> blockMaxWalk::walkByValue(size_t e, bool farLonger) {
  const std::span<const uint32_t> oe = (*x_.scratch_).cachedOrdinals[e];
  const segment::PostingImpacts& im = *fi_[e].impacts;
  double unseen = nonEssential_ > 0 ? nonEssentialSum_ : kMinusInf;
  // e's postings grouped by pair of frequency and field length (a class
  // each, in list order; its value +inf when the scorer decides it): kept
  // with the reader's impacts, else grouped here. A class whose bound
  // does not reach the threshold is passed over whole, unread.
  executionScratch& scratch = *x_.scratch_;
  const resolvedTerm& r = x_.prepared_.Resolved[e];
  const segment::PostingsByPair* grouped =
      x_.reader_.TermPostingsByPair(x_.ctx_, r.metadata.TermID, x_.weighting_[e].fieldOffset, im, x_.memo(r));
  if (grouped == nullptr) {
    scratch.byPair = segment::groupPostingsByPair(im);
    grouped = &scratch.byPair;
  }
  if (grouped->Begins.size() != im.TermPairs.size() + 1 || grouped->Positions.size() != im.Postings.size()) {
    return base::Err(base::Errorf("lexical: postings by pair of feature %d disagree with its impacts", e));
  }
  const std::vector<uint32_t>& byPair = grouped->Positions;
  // The first list position from from_ on (past the list when e's cursor
  // has no posting left).
  const uint32_t p0 = oe.empty() ? static_cast<uint32_t>(im.Postings.size())
                                 : static_cast<uint32_t>(std::lower_bound(oe.begin(), oe.end(),
                                                                          static_cast<uint32_t>(from_)) -
                                                         oe.begin());
  const double atStart = threshold(nullptr);
  std::vector<valueClass>& classes = scratch.valueClasses;
  classes.clear();
  uint64_t left = 0;       // postings from p0 on
  uint64_t collected = 0;  // of them, those whose class reaches the threshold
  for (size_t i = 0; i < im.TermPairs.size(); i++) {
    const auto first = byPair.begin() + grouped->Begins[i];
    const auto last = byPair.begin() + grouped->Begins[i + 1];
    const auto from = p0 == 0 ? first : std::lower_bound(first, last, p0);
    if (from == last) continue;
    left += static_cast<uint64_t>(last - from);
    const segment::PostingImpact& pair = im.TermPairs[i];
    double v = x_.contribution(e, FeatureValue{pair.TermFrequency, pair.FieldLength});
    if (std::isnan(v)) {
      v = kPlusInf;
    } else if (const double bound = byValueBound(e, v); bound < atStart) {
      unseen = std::max(unseen, bound);
      continue;
    }
    collected += static_cast<uint64_t>(last - from);
    classes.push_back({v, static_cast<uint32_t>(from - byPair.begin()), static_cast<uint32_t>(last - byPair.begin())});
  }
  // When nearly every posting reaches the threshold already (three in
  // four beside far longer lists, two in three beside others), the order
  // by value passes over few of them and only adds the probes' cost: the
  // walk goes on in ordinal order (nothing was moved).
  if (farLonger ? 4 * collected > 3 * left : 3 * collected > 2 * left) {
    declinedAt_ = partitions_;
    return false;
  }
  // The highest contributions first: the threshold rises to its final
  // value after few of them, and the rest fall below it together.
  std::sort(classes.begin(), classes.end(), [](const valueClass& a, const valueClass& b) { return a.value > b.value; });
  return takeByValue(e, byPair, im.TermPairs.size(), unseen);
}

base::Result<bool> blockMaxWalk::takeByValue(size_t e, std::span<const uint32_t> byPair, uint64_t checks,
                                             double unseen) {
  executionScratch& scratch = *x_.scratch_;
  const std::span<const uint32_t> oe = scratch.cachedOrdinals[e];
  const std::vector<std::span<const uint32_t>>& ordinals = scratch.cachedOrdinals;
  const std::vector<valueClass>& classes = scratch.valueClasses;
  std::vector<uint64_t>& positions = scratch.heldPositions;
  positions.assign(n_, 0);
  std::vector<size_t>& blocks = scratch.heldBlocks;
  blocks.assign(n_, 0);
  uint64_t scored = 0;
  uint64_t taken = 0;
  constexpr uint32_t kContextCheckInterval = 32;
  for (const valueClass& c : classes) {
    const double bound = byValueBound(e, c.value);
    bool ended = false;
    bool passed = false;  // a posting of the class lost its tie
    for (uint32_t at = c.begin; at < c.end; at++) {
      const uint32_t p = byPair[at];
      if (taken++ % kContextCheckInterval == 0) {
        if (base::Error err = x_.ctx_.Err()) return base::Err(err);
      }
      bool tiesDecided = false;
      const double t = threshold(&tiesDecided);
      if (bound < t) {
        ended = true;  // every posting after it scores lower still
        break;
      }
      checks++;
      const uint32_t l = oe[p];
      if (bound == t && tiesDecided && t > 0) {
        // At best a tie with the worst retained candidate: it enters only
        // by ranking first on the ID.
        ASSIGN_OR_RETURN(const bool lost, losesTie(l));
        if (lost) {
          passed = true;
          continue;
        }
      }
      // The other lists' blocks that would hold l (found through their
      // impacts' index of block ends, a look or two): their bounds may
      // decide l before a look into their ordinals, which for a long list
      // mostly misses the CPU's cache.
      double blockSum = 0;
      for (const size_t j : withPostings_) {
        if (j == e) {
          blockSum += c.value;
          continue;
        }
        blocks[j] = fi_[j].impacts->blockOf(l);
        if (ordinals[j].empty() || blocks[j] == fi_[j].impacts->BlockEnds.size()) continue;  // no posting left at l
        ASSIGN_OR_RETURN(const double b, blockBoundAt(j, blocks[j]));
        blockSum += b;
      }
      if (blockSum < t) {
        unseen = std::max(unseen, blockSum);
        continue;
      }
      held_.clear();
      for (const size_t j : withPostings_) {
        if (j == e) {
          positions[j] = p;
        } else if (const std::optional<uint64_t> q = cachedPosition(j, l, blocks[j])) {
          positions[j] = *q;
        } else {
          continue;
        }
        held_.push_back(j);
      }
      RETURN_IF_ERROR(scoreHeldPostings(x_, l, fi_, held_, [&](size_t j) { return positions[j]; }));
      scored++;
    }
    // What was not scored of the class is unseen: at most its bound.
    if (passed || ended) unseen = std::max(unseen, bound);
    if (ended) break;
  }
  endByValue(checks, unseen, scored);
  return true;
}

}  // namespace quorvantis::lexical
