// The walk by value over exactly two lists (a one-word query over two
// fields): the pairs of either list are taken by descending contribution,
// each posting's value in the other list looked up (through the reader's
// index by ordinal of a long list), until the best values left of the two
// fall below the threshold together. A document is decided when the first
// of its two pairs is taken (scored, or passed over on its exact score),
// and skipped when found again from the other list, whose pair was taken
// before; a document with neither pair taken scores at most the best values
// left of the two lists (+0 for a list without its posting), which is where
// the walk ends. A large pair of tied postings is passed over once the few
// postings of the other list that can still reach the threshold are
// taken.
//
// Over two short lists whose groupings the reader does not keep, the walk
// passes over the lists' kept pairs instead: the shorter list's documents,
// each looked up in the longer list, then the longer list's own, each
// list's blocks from the highest bound down, until a block cannot reach
// the limit-th best score found. That costs less than grouping the lists (and keeping the
// groupings, which takes the budget of other terms' impacts), and most
// one-word queries over such lists are asked once.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/format.h"
#include "internal/lexical/block_max_walk.h"

namespace quorvantis::lexical {

// One list of a walk by value over two lists: its pairs whose postings may
// reach the threshold, by descending contribution, grouped into steps of
// equal contribution, and how many steps the walk has taken.
struct valueSide {
  valueSide(std::vector<valueClass>& c, std::vector<uint32_t>& b, std::vector<uint64_t>& p)
      : classes(c), stepBegins(b), stepPostings(p) {}

  size_t feature = 0;
  const segment::PostingImpacts* impacts = nullptr;
  const segment::PostingsByPair* grouped = nullptr;
  const segment::PostingsByOrdinal* byOrdinal = nullptr;  // when the reader keeps one
  std::span<const uint32_t> ordinals;
  // The execution's scratch: step k is classes [stepBegins[k],
  // stepBegins[k+1]) and holds stepPostings[k+1] - stepPostings[k]
  // postings.
  std::vector<valueClass>& classes;
  std::vector<uint32_t>& stepBegins;
  std::vector<uint64_t>& stepPostings;
  size_t next = 0;  // the steps taken
  // The best contribution of the pairs left out of classes (0 when none):
  // beside the other list's best it does not reach the threshold.
  double rest = 0;
  // A look-up into this list costs about this much (a long list's look-ups
  // mostly miss the CPU's cache).
  uint64_t lookUpCost = 1;

  size_t steps() const { return stepBegins.size() - 1; }
  // The most a posting of a step not taken yet contributes; rest once every
  // step is taken.
  double value(size_t k) const { return k < steps() ? classes[stepBegins[k]].value : rest; }
  double nextValue() const { return value(next); }
  // Whether a posting of contribution v was decided with a step taken.
  bool taken(double v) const { return next > 0 && v >= value(next - 1); }
};

// What a walk over two lists has counted: its bound checks, the postings
// it scored and took, and the highest bound of what it passed over.
struct bothWaysTally {
  uint64_t checks = 0;
  uint64_t scored = 0;
  uint64_t taken = 0;
  double unseen = 0;
};

namespace {

// How many postings of a step have their look-ups asked for together.
constexpr size_t kChunk = 16;
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

// The plan of a walk over two lists at threshold t: how many steps of each
// to take, in all, for the best values left to fall below t together, at
// the least cost of look-ups (a step's postings times the look-up cost into
// the other list). Linear in the steps.
std::pair<size_t, size_t> planBothWays(const valueSide& a, const valueSide& b, double t) {
  // Taken whole, a list leaves its best value not in a step (below t
  // beside the other's best), so some plan ends below t.
  size_t m = b.next;
  while (m < b.steps() && !(a.nextValue() + b.value(m) < t)) m++;
  uint64_t best = std::numeric_limits<uint64_t>::max();
  std::pair<size_t, size_t> plan{a.steps(), b.steps()};
  for (size_t k = a.next; k <= a.steps(); k++) {
    while (m > b.next && a.value(k) + b.value(m - 1) < t) m--;
    if (!(a.value(k) + b.value(m) < t)) continue;  // b's steps cannot make up for a's
    const uint64_t cost = (a.stepPostings[k] - a.stepPostings[a.next]) * b.lookUpCost +
                          (b.stepPostings[m] - b.stepPostings[b.next]) * a.lookUpCost;
    if (cost < best) {
      best = cost;
      plan = {k, m};
    }
    if (m == b.next) break;  // more steps of a only cost more
  }
  return plan;
}

// Of the planned steps, whether the walk takes a's next (else b's): the one
// that lowers the values left the most for its look-ups, mostly the best of
// the list whose values spread wider (the threshold rises on them), and of
// the other list the steps that keep the plan short once it stands. A plan
// of one list's steps alone (made at a threshold that may still rise far)
// first takes the other's next step while those so taken cost half as much
// or less: their documents may raise the threshold enough to spare the
// plan. *probed counts the cost of the steps taken beside a plan. The plan
// ends where the values left fall below the threshold, so it holds a step
// not taken yet (a stale one aside, which a list with steps left makes up
// for).
bool takesA(const valueSide& a, const valueSide& b, std::pair<size_t, size_t> plan, uint64_t* probed) {
  auto stepCost = [](const valueSide& side, const valueSide& into) {
    return (side.stepPostings[side.next + 1] - side.stepPostings[side.next]) * into.lookUpCost;
  };
  auto gainPerCost = [&](const valueSide& side, const valueSide& into) {
    const uint64_t cost = stepCost(side, into);
    return (side.value(side.next) - side.value(side.next + 1)) / static_cast<double>(std::max<uint64_t>(cost, 1));
  };
  const bool planA = a.next < plan.first;
  const bool planB = b.next < plan.second;
  bool takeA = a.next < a.steps();
  if (planA && planB) {
    takeA = gainPerCost(a, b) >= gainPerCost(b, a);
  } else if (planA || planB) {
    // The plan's cost left, and whether the other list's next step
    // (with those taken so far beside a plan) costs half of it or less;
    // a short plan costs less than what such steps may spare.
    constexpr uint64_t kProbeFrom = 1024;
    auto planCost = [](const valueSide& side, size_t until, const valueSide& into) {
      return (side.stepPostings[until] - side.stepPostings[side.next]) * into.lookUpCost;
    };
    auto probe = [&](const valueSide& side, const valueSide& into, uint64_t planned) {
      return planned >= kProbeFrom && side.next < side.steps() && 2 * (*probed + stepCost(side, into)) <= planned;
    };
    takeA = planA ? !probe(b, a, planCost(a, plan.first, b)) : probe(a, b, planCost(b, plan.second, a));
    if (takeA != planA) *probed += takeA ? stepCost(a, b) : stepCost(b, a);
  }
  return takeA;
}

// The next chunk of side's step, from class *c (below cEnd) and list
// position *at on: up to kChunk postings' list positions into ps, their
// ordinals into ls, and into where their position in the other list
// (kNone: missing) when it keeps an index by ordinal, else the block of
// the other list that would hold them. Each look-up's reads are asked of
// the CPU for the whole chunk before any is taken, so that their cache
// misses overlap: mostly a class holds a few postings, too few to look
// ahead within it. What is asked for ahead only costs a wasted read when
// the step ends early.
size_t lookUpChunk(const valueSide& side, const valueSide& other, uint32_t* c, uint32_t cEnd, uint32_t* at,
                   uint32_t* ps, uint32_t* ls, uint64_t* where) {
  const std::vector<uint32_t>& byPair = side.grouped->Positions;
  const segment::PostingImpacts& otherImpacts = *other.impacts;
  size_t n = 0;
  for (; n < kChunk && *c < cEnd; n++) {
    ps[n] = byPair[*at];
    __builtin_prefetch(&side.ordinals[ps[n]]);
    if (++*at == side.classes[*c].end && ++*c < cEnd) *at = side.classes[*c].begin;
  }
  const std::vector<uint32_t>& blockAt = otherImpacts.BlockAt;
  for (size_t i = 0; i < n; i++) {
    ls[i] = side.ordinals[ps[i]];
    if (other.byOrdinal != nullptr) {
      __builtin_prefetch(other.byOrdinal->lineOf(ls[i]));
    } else if (!blockAt.empty()) {
      __builtin_prefetch(&blockAt[std::min(otherImpacts.spanOf(ls[i]), blockAt.size() - 1)]);
    }
  }
  if (other.byOrdinal != nullptr) {
    for (size_t i = 0; i < n; i++) {
      const std::optional<uint32_t> found = other.byOrdinal->positionOf(ls[i]);
      where[i] = found ? *found : kNone;
      if (found) __builtin_prefetch(&otherImpacts.Postings[*found]);
    }
    return n;
  }
  for (size_t i = 0; i < n; i++) {
    if (!blockAt.empty()) {
      __builtin_prefetch(&otherImpacts.BlockEnds[blockAt[std::min(otherImpacts.spanOf(ls[i]), blockAt.size() - 1)]]);
    }
  }
  for (size_t i = 0; i < n; i++) {
    const size_t ob = otherImpacts.blockOf(ls[i]);
    where[i] = ob;
    if (ob < otherImpacts.BlockEnds.size()) {
      // The first reads of the search of the block's ordinals.
      const uint32_t b0 = otherImpacts.postingBegin(ob);
      const uint32_t b1 = std::min<uint32_t>(otherImpacts.PostingEnds[ob], other.ordinals.size());
      if (b0 < b1) {
        __builtin_prefetch(&other.ordinals[b0 + (b1 - b0) / 2]);
        __builtin_prefetch(&other.ordinals[b0 + (b1 - b0) / 4]);
        __builtin_prefetch(&other.ordinals[b0 + 3 * (b1 - b0) / 4]);
      }
    }
  }
  return n;
}

}  // namespace

base::Result<bool> blockMaxWalk::passBothLists() {
  const int64_t limit = x_.heap_->Limit();
  if (withPostings_.size() != 2 || anyPartial_ || limit <= 0) return false;
  // A longer list is grouped on the reader's thread, and its walk by value
  // decides most of its postings without reading them.
  for (const size_t j : withPostings_) {
    if (fi_[j].impacts->BlockEnds.size() >= segment::Reader::kGroupLaterFromBlocks) return false;
  }
  bool grouped = true;
  for (const size_t j : withPostings_) {
    const resolvedTerm& r = x_.prepared_.Resolved[j];
    grouped = grouped && x_.reader_.keptPostingsByPair(x_.ctx_, r.metadata.TermID, x_.weighting_[j].fieldOffset,
                                                       *fi_[j].impacts) != nullptr;
  }
  if (grouped) return false;
  ASSIGN_OR_RETURN(const bool cached, cacheOrdinals());
  if (!cached) return false;
  executionScratch& scratch = *x_.scratch_;
  const size_t a = withPostings_[0];  // feature order: the scorer's sum
  const size_t b = withPostings_[1];
  const std::span<const uint32_t> oa = scratch.cachedOrdinals[a];
  const std::span<const uint32_t> ob = scratch.cachedOrdinals[b];
  const std::vector<segment::PostingImpact>& pa = fi_[a].impacts->Postings;
  const std::vector<segment::PostingImpact>& pb = fi_[b].impacts->Postings;
  if (oa.size() > pa.size() || ob.size() > pb.size() || pa.size() >= passedDocument::kNone ||
      pb.size() >= passedDocument::kNone) {
    return base::Err(base::Errorf("lexical: cached lists of features %d and %d disagree with their impacts", a, b));
  }
  // Every document's score as the scorer sums it (+0 for the list without
  // its posting), kept to offer while it reaches the limit-th best score
  // so far (which only rises), so that afterwards only those reaching the
  // limit-th best of all are offered, as few as a walk seeded with the
  // best postings offers. A value the scorer decides (NaN, or a sum that
  // is not finite) is offered, which decides it, and counts for no best
  // score. First the shorter list's documents, each looked up in the
  // longer list, then the longer list's own; each list's blocks from the
  // highest bound down, until a block cannot reach the limit-th best
  // score found.
  std::vector<double>& best = scratch.passBest;
  std::vector<passedDocument>& passed = scratch.passed;
  best.clear();
  passed.clear();
  const size_t k = static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(oa.size() + ob.size())));
  double unseen = kMinusInf;
  auto keep = [&](const passedDocument& d) {
    const double score = d.score;
    if (!std::isfinite(score)) {
      passed.push_back(d);
    } else if (best.size() < k) {
      passed.push_back(d);
      best.push_back(score);
      std::push_heap(best.begin(), best.end(), std::greater<double>());
    } else if (score >= best.front()) {
      passed.push_back(d);
      if (score > best.front()) {
        std::pop_heap(best.begin(), best.end(), std::greater<double>());
        best.back() = score;
        std::push_heap(best.begin(), best.end(), std::greater<double>());
      }
    } else {
      unseen = std::max(unseen, score);
    }
  };
  auto below = [&](double score) { return best.size() == k && score < best.front(); };
  const bool aShorter = oa.size() <= ob.size();
  const size_t s = aShorter ? a : b;  // the shorter list
  const size_t g = aShorter ? b : a;  // the longer
  const std::span<const uint32_t> os = aShorter ? oa : ob;
  const std::span<const uint32_t> og = aShorter ? ob : oa;
  const std::vector<segment::PostingImpact>& ps = aShorter ? pa : pb;
  const std::vector<segment::PostingImpact>& pg = aShorter ? pb : pa;
  const segment::PostingImpacts& ig = *fi_[g].impacts;
  const segment::PostingImpacts& is = *fi_[s].impacts;
  constexpr uint32_t kContextCheckInterval = 1024;
  uint64_t checks = 0;
  // Each list's blocks from the highest bound down (at least every
  // contribution of the block's pairs; the walk's blocks stay where they
  // are, for the walk that follows a pass given up).
  std::vector<std::pair<double, size_t>>& blocks = scratch.seedRanked;
  auto rankBlocks = [&](size_t j) -> base::Error {
    blocks.clear();
    for (size_t blk = 0; blk < fi_[j].impacts->BlockEnds.size(); blk++) {
      const base::Result<double> bound = boundOfBlock(j, blk);
      if (!bound) return bound.error();
      blocks.emplace_back(*bound, blk);
    }
    std::sort(blocks.begin(), blocks.end(), [](const auto& x, const auto& y) {
      return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    return {};
  };
  // A document of the shorter list scores at most its value there and the
  // longer list's best, summed in feature order.
  const double bestG = exactTerm(g);
  auto withBestG = [&](double vs) {
    double bound = 0;
    bound += aShorter ? vs : bestG;
    bound += aShorter ? bestG : vs;
    return bound;
  };
  // What the pass may cost: postings read, about what grouping both lists
  // reads, and look-ups into the longer list, a few per document the
  // limit asks for. Many more look-ups mean many of the shorter list's
  // postings tie at its best values, which the walk by value over both
  // lists decides from the longer list's best postings for far less: the
  // pass then gives up before it offered anything, and the walk groups
  // the lists.
  const uint64_t budget = (os.size() + og.size()) / 2 + 256;
  const uint64_t mostLookUps = 64 + 4 * static_cast<uint64_t>(k);
  uint64_t cost = 0;
  uint64_t lookUps = 0;
  RETURN_IF_ERROR(rankBlocks(s));
  for (const auto& [blockBound, blk] : blocks) {
    checks++;
    const double bound = withBestG(blockBound);
    if (below(bound)) {
      unseen = std::max(unseen, bound);  // this block's and every later one's
      break;
    }
    const uint32_t begin = is.postingBegin(blk);
    const uint32_t end = std::min<uint32_t>(is.PostingEnds[blk], static_cast<uint32_t>(os.size()));
    cost += end - std::min(begin, end);
    if (cost > budget) return false;
    for (uint32_t p = begin; p < end; p++) {
      if (checks++ % kContextCheckInterval == 0) {
        if (base::Error err = x_.ctx_.Err()) return base::Err(err);
      }
      const uint32_t l = os[p];
      const double vs = x_.rememberedContribution(s, FeatureValue{ps[p].TermFrequency, ps[p].FieldLength});
      if (const double most = withBestG(vs); below(most)) {
        unseen = std::max(unseen, most);
        continue;
      }
      if (++lookUps > mostLookUps) return false;
      passedDocument d{.ordinal = l};
      double vg = 0;
      if (const std::optional<uint64_t> q = cachedPosition(g, l, ig.blockOf(l))) {
        vg = x_.rememberedContribution(g, FeatureValue{pg[*q].TermFrequency, pg[*q].FieldLength});
        (aShorter ? d.b : d.a) = static_cast<uint32_t>(*q);
      }
      (aShorter ? d.a : d.b) = p;
      // In feature order.
      double score = 0;
      if (d.a != passedDocument::kNone) score += aShorter ? vs : vg;
      if (d.b != passedDocument::kNone) score += aShorter ? vg : vs;
      d.score = score;
      keep(d);
    }
  }
  // The longer list's documents the shorter one lacks score their value
  // alone (0 + it), at most their block's bound; those it holds were
  // decided above (scored, or below the limit-th best score found).
  RETURN_IF_ERROR(rankBlocks(g));
  for (const auto& [bound, blk] : blocks) {
    checks++;
    if (below(bound)) {
      unseen = std::max(unseen, bound);
      break;
    }
    const uint32_t begin = ig.postingBegin(blk);
    const uint32_t end = std::min<uint32_t>(ig.PostingEnds[blk], static_cast<uint32_t>(og.size()));
    if (begin >= end) continue;
    cost += end - begin;
    if (cost > budget) return false;
    // The shorter list's first posting from the block's first ordinal on.
    size_t at = static_cast<size_t>(std::lower_bound(os.begin(), os.end(), og[begin]) - os.begin());
    for (uint32_t p = begin; p < end; p++) {
      if (checks++ % kContextCheckInterval == 0) {
        if (base::Error err = x_.ctx_.Err()) return base::Err(err);
      }
      const uint32_t l = og[p];
      double score = 0;
      score += x_.rememberedContribution(g, FeatureValue{pg[p].TermFrequency, pg[p].FieldLength});
      if (below(score)) {
        unseen = std::max(unseen, score);
        continue;
      }
      while (at < os.size() && os[at] < l) at++;
      if (at < os.size() && os[at] == l) continue;  // decided with the shorter list's
      passedDocument d{.ordinal = l, .score = score};
      (aShorter ? d.b : d.a) = p;
      keep(d);
    }
  }
  // As many documents as the limit score the limit-th best or more: none
  // below it can enter.
  if (best.size() == static_cast<size_t>(limit) && best.front() > 0) floor_ = std::max(floor_, best.front());
  std::vector<uint64_t>& positions = scratch.heldPositions;
  positions.assign(n_, 0);
  uint64_t scored = 0;
  for (const passedDocument& d : passed) {
    if (d.score < threshold(nullptr)) {
      unseen = std::max(unseen, d.score);
      continue;
    }
    held_.clear();
    if (d.a != passedDocument::kNone) {
      held_.push_back(a);
      positions[a] = d.a;
    }
    if (d.b != passedDocument::kNone) {
      held_.push_back(b);
      positions[b] = d.b;
    }
    RETURN_IF_ERROR(scoreHeldPostings(x_, d.ordinal, fi_, held_, [&](size_t j) { return positions[j]; }));
    scored++;
  }
  endByValue(checks, unseen, scored);
  return true;
}

base::Result<bool> blockMaxWalk::openSide(valueSide& side, size_t j) {
  // Beside a list this long a look-up mostly misses the CPU's cache.
  constexpr uint64_t kLongList = 8192;
  const resolvedTerm& r = x_.prepared_.Resolved[j];
  side.feature = j;
  side.impacts = fi_[j].impacts.get();
  side.grouped = x_.reader_.TermPostingsByPair(x_.ctx_, r.metadata.TermID, x_.weighting_[j].fieldOffset,
                                               *side.impacts, x_.memo(r));
  side.ordinals = (*x_.scratch_).cachedOrdinals[j];
  // No grouping kept, or a list with no posting left (its ordinals not
  // taken): the walk by one list decides.
  if (side.grouped == nullptr || side.ordinals.size() != side.impacts->count()) return false;
  if (side.grouped->Begins.size() != side.impacts->TermPairs.size() + 1 ||
      side.grouped->Positions.size() != side.impacts->count()) {
    return base::Err(base::Errorf("lexical: postings by pair of feature %d disagree with its impacts", j));
  }
  side.byOrdinal = x_.reader_.TermPostingsByOrdinal(x_.ctx_, r.metadata.TermID, x_.weighting_[j].fieldOffset,
                                                    *side.impacts, x_.memo(r));
  side.lookUpCost = side.byOrdinal != nullptr ? 2 : side.impacts->count() > kLongList ? 4 : 1;
  return true;
}

bool blockMaxWalk::buildSide(valueSide& side, const valueSide& other, bool withSteps, double atStart) {
  // A posting of contribution v in one list and u in the other scores
  // v + u (two features: the scorer's sum in feature order is that one
  // addition), and +0 stands for a list without a posting there. A side
  // built without steps is never taken: its best value stands for all of
  // it.
  const double otherBest = exactTerm(other.feature);
  if (std::isnan(otherBest) || otherBest == kPlusInf) return false;  // the scorer decides
  std::vector<valueClass>& classes = side.classes;
  classes.clear();
  side.stepBegins.assign(1, 0);
  side.stepPostings.assign(1, 0);
  side.rest = 0;
  if (!withSteps) {
    side.rest = exactTerm(side.feature);
    return !std::isnan(side.rest) && side.rest != kPlusInf;
  }
  const segment::PostingImpacts& im = *side.impacts;
  const std::vector<uint32_t>& byPair = side.grouped->Positions;
  // The first list position from from_ on.
  const uint32_t p0 = static_cast<uint32_t>(
      std::lower_bound(side.ordinals.begin(), side.ordinals.end(), static_cast<uint32_t>(from_)) -
      side.ordinals.begin());
  for (size_t i = 0; i < im.TermPairs.size(); i++) {
    const segment::PostingImpact& pair = im.TermPairs[i];
    const double v = x_.contribution(side.feature, FeatureValue{pair.TermFrequency, pair.FieldLength});
    if (std::isnan(v)) return false;  // the scorer decides
    const auto first = byPair.begin() + side.grouped->Begins[i];
    const auto last = byPair.begin() + side.grouped->Begins[i + 1];
    const auto from = p0 == 0 ? first : std::lower_bound(first, last, p0);
    if (from == last) continue;  // decided already
    // Beside the other list's best such a pair does not reach the
    // threshold; every pair that does contributes more.
    if (v + otherBest < atStart) {
      side.rest = std::max(side.rest, v);
      continue;
    }
    classes.push_back(
        {v, static_cast<uint32_t>(from - byPair.begin()), static_cast<uint32_t>(last - byPair.begin())});
  }
  std::sort(classes.begin(), classes.end(),
            [](const valueClass& a, const valueClass& b) { return a.value > b.value; });
  side.stepBegins.clear();
  for (size_t k = 0; k < classes.size(); k++) {
    if (k == 0 || classes[k].value != classes[k - 1].value) {
      side.stepBegins.push_back(static_cast<uint32_t>(k));
      side.stepPostings.push_back(side.stepPostings.back());
    }
    side.stepPostings.back() += classes[k].end - classes[k].begin;
  }
  side.stepBegins.push_back(static_cast<uint32_t>(classes.size()));
  return true;
}

bool blockMaxWalk::raiseFloorBothWays(const valueSide& a, const valueSide& b) {
  // Scores the best postings of both lists, 2 x limit of each (their
  // values in the other list looked up), and raises floor_ to the limit-th
  // best of those scores, as the seed does; whether it rose. Each score is
  // the scorer's sum in feature order (+0 for a list without the posting);
  // a document found from both lists counts once.
  const int64_t limit = x_.heap_->Limit();
  if (limit <= 0 || limit > 64) return false;
  const size_t want = 2 * static_cast<size_t>(limit);
  std::vector<std::pair<uint32_t, double>>& found = (*x_.scratch_).probedScores;
  found.clear();
  for (const valueSide* sidep : {&a, &b}) {
    const valueSide& side = *sidep;
    const valueSide& other = &side == &a ? b : a;
    const std::vector<uint32_t>& byPair = side.grouped->Positions;
    size_t taken = 0;
    for (size_t c = 0; c < side.classes.size() && taken < want; c++) {
      const valueClass& cls = side.classes[c];
      for (uint32_t at = cls.begin; at < cls.end && taken < want; at++, taken++) {
        const uint32_t l = side.ordinals[byPair[at]];
        std::optional<uint64_t> q;
        if (other.byOrdinal != nullptr) {
          if (const std::optional<uint32_t> p = other.byOrdinal->positionOf(l)) q = *p;
        } else if (const size_t ob = other.impacts->blockOf(l); ob < other.impacts->BlockEnds.size()) {
          q = cachedPosition(other.feature, l, ob);
        }
        double u = 0;
        if (q) {
          const segment::PostingImpact& pair = other.impacts->Postings[*q];
          u = x_.contribution(other.feature, FeatureValue{pair.TermFrequency, pair.FieldLength});
          if (std::isnan(u)) continue;  // the scorer decides: left out
        }
        double score = 0;
        for (const size_t j : withPostings_) {
          if (j == side.feature) {
            score += cls.value;
          } else if (q && j == other.feature) {
            score += u;
          }
        }
        if (std::isfinite(score)) found.emplace_back(l, score);
      }
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end(),
                          [](const auto& x, const auto& y) { return x.first == y.first; }),
              found.end());
  if (found.size() < static_cast<size_t>(limit)) return false;
  std::nth_element(found.begin(), found.begin() + (limit - 1), found.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });
  const double floor = found[limit - 1].second;
  if (!(floor > floor_ && floor > 0)) return false;
  floor_ = floor;  // the floor, like the threshold, only rises
  return true;
}

base::Result<bool> blockMaxWalk::finishBothWays(size_t e) {
  executionScratch& scratch = *x_.scratch_;
  const size_t o = withPostings_[0] == e ? withPostings_[1] : withPostings_[0];
  valueSide sides[2] = {valueSide(scratch.valueClasses, scratch.stepBegins, scratch.stepPostings),
                        valueSide(scratch.otherValueClasses, scratch.otherStepBegins, scratch.otherStepPostings)};
  for (int s = 0; s < 2; s++) {
    ASSIGN_OR_RETURN(const bool opened, openSide(sides[s], s == 0 ? e : o));
    if (!opened) return false;
  }
  // What the threshold stands at: the floor until the full heap's worst
  // retained score reaches it.
  const double atStart = threshold(nullptr);
  // The list of fewer pairs first: when taking its steps alone looks up
  // fewer postings than the other has pairs, the other's steps (a value
  // for each of its pairs, sorted) would cost more than they can save,
  // unless a document of the other list alone may reach the threshold.
  const int first = sides[0].impacts->TermPairs.size() <= sides[1].impacts->TermPairs.size() ? 0 : 1;
  valueSide& second = sides[1 - first];
  if (!buildSide(sides[first], second, true, atStart)) return false;
  const uint64_t alone = sides[first].stepPostings.back() * second.lookUpCost;
  const bool alsoSecond = alone > second.impacts->TermPairs.size() || !(exactTerm(second.feature) < atStart);
  if (!buildSide(second, sides[first], alsoSecond, atStart)) return false;
  valueSide& a = sides[0];
  valueSide& b = sides[1];
  // Declined when the plan looks up more postings than e has left: the
  // walk in ordinal order reads them one after the other for less. A plan
  // made at a floor of one list's best postings (the seed's) may look up
  // far more than the walk will: the threshold rises once the first steps
  // are taken. So before declining, the best postings of both lists are
  // scored, and the plan made again at the floor they give.
  {
    const uint64_t left = a.ordinals.size() - static_cast<uint64_t>(
        std::lower_bound(a.ordinals.begin(), a.ordinals.end(), static_cast<uint32_t>(from_)) - a.ordinals.begin());
    auto lookUps = [&] {
      const auto [k, m] = planBothWays(a, b, threshold(nullptr));
      return a.stepPostings[k] + b.stepPostings[m];
    };
    if (lookUps() > left && !(raiseFloorBothWays(a, b) && lookUps() <= left)) return false;
  }
  (*x_.scratch_).heldPositions.assign(n_, 0);
  bothWaysTally tally{.checks = a.impacts->TermPairs.size() + b.impacts->TermPairs.size(), .unseen = nonEssentialSum_};
  double plannedAt = kMinusInf;
  std::pair<size_t, size_t> plan;
  uint64_t probed = 0;  // the cost of the steps taken beside a plan
  while (true) {
    const double t = threshold(nullptr);
    const double left = a.nextValue() + b.nextValue();
    if (left < t) {
      tally.unseen = std::max(tally.unseen, left);
      break;
    }
    if (t != plannedAt || (a.next >= plan.first && b.next >= plan.second)) {
      plan = planBothWays(a, b, t);
      plannedAt = t;
    }
    if (a.next >= a.steps() && b.next >= b.steps()) {
      return base::Err(base::Errorf("lexical: walk by value has no step left above the threshold"));
    }
    const bool takeA = takesA(a, b, plan, &probed);
    valueSide& side = takeA ? a : b;
    RETURN_IF_ERROR(takeStep(side, takeA ? b : a, &tally));
    side.next++;
  }
  endByValue(tally.checks, tally.unseen, tally.scored);
  return true;
}

base::Error blockMaxWalk::takeStep(const valueSide& side, const valueSide& other, bothWaysTally* tally) {
  constexpr uint32_t kContextCheckInterval = 32;
  std::vector<uint64_t>& positions = (*x_.scratch_).heldPositions;
  // Counted locally: the per-posting loop keeps them in registers.
  uint64_t checks = tally->checks;
  uint64_t scored = tally->scored;
  uint64_t taken = tally->taken;
  double unseen = tally->unseen;
  const double v = side.nextValue();
  const segment::PostingImpacts& otherImpacts = *other.impacts;
  bool ended = false;
  uint32_t c = side.stepBegins[side.next];
  const uint32_t cEnd = side.stepBegins[side.next + 1];
  uint32_t at = c < cEnd ? side.classes[c].begin : 0;
  while (!ended && c < cEnd) {
    uint32_t ps[kChunk];
    uint32_t ls[kChunk];
    uint64_t where[kChunk];  // the position in the other list (kNone: missing), or its block
    const size_t n = lookUpChunk(side, other, &c, cEnd, &at, ps, ls, where);
    for (size_t i = 0; i < n; i++) {
      if (taken++ % kContextCheckInterval == 0) {
        if (base::Error err = x_.ctx_.Err()) return err;
      }
      const double now = threshold(nullptr);
      // The postings of the step left: those whose value in the other
      // list was taken are decided, the others score at most this.
      const double stepBound = v + other.nextValue();
      if (stepBound < now) {
        unseen = std::max(unseen, stepBound);
        ended = true;
        break;
      }
      checks++;
      const uint32_t p = ps[i];
      const uint32_t l = ls[i];
      std::optional<uint64_t> q;
      if (other.byOrdinal != nullptr) {
        if (where[i] != kNone) q = where[i];
      } else if (const size_t ob = where[i]; ob < otherImpacts.BlockEnds.size()) {
        // The other list's block that would hold l: its bound may decide
        // l before a look into its ordinals.
        ASSIGN_OR_RETURN(const double blockBound, blockBoundAt(other.feature, ob));
        if (v + blockBound < now) {
          unseen = std::max(unseen, v + blockBound);
          continue;
        }
        q = cachedPosition(other.feature, l, ob);
      }
      double u = 0;
      if (q) {
        const segment::PostingImpact& pair = otherImpacts.Postings[*q];
        u = x_.contribution(other.feature, FeatureValue{pair.TermFrequency, pair.FieldLength});
        if (other.taken(u)) continue;  // decided with the other list's step
      }
      if (v + u < now) {
        unseen = std::max(unseen, v + u);
        continue;
      }
      held_.clear();
      positions[side.feature] = p;
      if (q) positions[other.feature] = *q;
      for (const size_t j : withPostings_) {
        if (j == side.feature || (q && j == other.feature)) held_.push_back(j);
      }
      RETURN_IF_ERROR(scoreHeldPostings(x_, l, fi_, held_, [&](size_t j) { return positions[j]; }));
      scored++;
    }
  }
  *tally = bothWaysTally{.checks = checks, .scored = scored, .taken = taken, .unseen = unseen};
  return {};
}

}  // namespace quorvantis::lexical
