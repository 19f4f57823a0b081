// Block-max top-k with prunings that never change a result.
//
// Once the heap is full, a set of features whose whole-list bounds add up
// (as a score adds up, in feature order) to less than the worst retained
// score is non-essential: a document holding none of the other, essential,
// terms cannot enter the heap, so the walk jumps from candidate to
// candidate of the essential terms' postings. Of the sets that qualify the
// walk takes the lowest bounds first, or the longest lists first when that
// leaves far fewer postings essential (a common word beside a rare one is
// non-essential even when its bound is the higher). From a candidate up to the nearest end of
// a block that holds an essential term's next postings, the bounds of those
// blocks (and the list bounds of the non-essential terms) bound every
// document: a span that cannot displace the worst retained candidate is
// passed over whole. A candidate is then scored only when its bound says it
// can: the exact contributions of the postings its cursors stand on, and
// the bounds of the blocks not decoded yet. With one essential term, its
// postings that cannot reach the worst retained score are passed over on
// the impacts, with no candidate-by-candidate merge: on their bound, or,
// when the other terms' list bounds lift it that far, on the exact score
// of their ordinal (the other terms' cursors sought to it). When the other
// terms' lists are far longer and every list is cached, the rest of the
// walk instead takes the essential term's postings by descending
// contribution, the others' values looked up in their cached ordinals: the
// threshold reaches its final value after the best few, and every posting
// whose bound falls below it is decided together, without a look-up into
// the long lists and, grouped by pair of frequency and field length (the
// reader keeps the grouping beside the impacts), without being read. With
// exactly two lists (a one-word query over two fields) that walk takes the
// pairs of either list by descending contribution, each posting's value in
// the other list looked up (through the reader's index by ordinal of a long
// list), until the best values left of the two fall below the threshold
// together: a document is decided when the first of its two pairs is taken,
// and a large pair of tied postings is passed over once the few postings of
// the other list that can still reach the threshold are taken. With several essential terms, the candidates within the
// essential terms' decoded blocks are decided one after the other on their
// exact essential contributions and the other lists' bounds, then on the
// non-essential terms' exact contributions, looked up from the highest
// bound down only while the sum may still reach the worst retained score
// (mostly the first one looked up is missing and decides; a term found
// missing far more often, weighed by its bound, is moved first as the walk
// learns it). Blocks are found from the impacts, so a span passed over
// decodes no posting block of its own. Before a walk over many postings,
// the postings that the impacts of the highest-bound list rank best (and,
// where the reader keeps the lists grouped by pair, those of each shorter
// list too) are scored from the cached lists: the limit-th best of those
// scores is a floor the threshold stands at from the first ordinal, rather
// than rising only as the walk meets the best documents (near-copies of a
// document spread over the ordinals, or a rare title word in them).
//
// Why no pruning changes a result: every bound is at least the
// contribution the scorer computes (see BM25FBounds::ImpactBound), and a sum
// of bounds in feature order is at least the score summed in the same
// order, since rounded addition is monotone. A span is passed over when its
// bound is strictly below the worst retained score, or when the exact sum
// (the scorer's own best values over what is left of each block, and over
// each non-essential list) is below it, or equal to it while every document
// of the span that could reach it ranks after the worst retained one on
// the ID: such a document holds an essential posting of one of the span's
// blocks (the others score at most the non-essential sum, below the worst
// score, or 0), and each block knows the smallest ID among its documents.
// Below the floor nothing can enter: as many documents as the limit score
// at least that much. A bound equal to the floor is passed over only when
// the heap's worst retained score is the floor itself, since only then is
// the worst retained candidate the one an ID is compared with.
// Taken by contribution, the postings are offered out of ordinal order,
// which the heap's order does not depend on; a posting is passed over when
// its bound (with the other lists' exact best values) is below the
// threshold, and on a tie with the worst retained candidate by its ID.
// The postings of a pair whose bound is below the threshold are not read
// at all: the pair's bound stands for every one of them. Taken from two
// lists, a document is scored (or passed over on its exact score) when the
// first of its pairs is taken, and skipped when found again from the other
// list, whose pair was taken before; a document with neither pair taken
// scores at most the best values left of the two lists (+0 for a list
// without its posting), which is where the walk ends. Whatever is passed
// over raises the highest unseen bound to its own bound, so the reported
// bound stays conservative.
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
#include "internal/lexical/execution_state.h"

namespace quorvantis::lexical {

namespace {

// The scorer's sum in feature order over the features of held, at their
// list positions positionOf(j) (the others add +0), offered to x's heap;
// anything the hot path leaves undecided goes through Score with every
// value.
template <class PositionOf>
base::Error scoreHeldPostings(execution& x, uint32_t l, std::span<const featureImpacts> impacts,
                              std::span<const size_t> held, PositionOf positionOf) {
  auto valueOf = [&](size_t j) {
    const segment::PostingImpact& p = impacts[j].impacts->Postings[positionOf(j)];
    return FeatureValue{p.TermFrequency, p.FieldLength};
  };
  double score = 0;
  bool decided = true;
  for (const size_t j : held) {
    if (positionOf(j) >= impacts[j].impacts->Postings.size()) {
      return base::Errorf("lexical: posting %d of ordinal %d has no field length", positionOf(j), l);
    }
    const double v = x.contribution(j, valueOf(j));
    decided = decided && !std::isnan(v);
    score += v;
  }
  if (!decided || !std::isfinite(score)) {
    std::fill(x.values_.begin(), x.values_.end(), FeatureValue{0, 0});  // 0 contributes 0 whatever the length
    for (const size_t j : held) x.values_[j] = valueOf(j);
    auto scored = x.scorer_.Score(x.values_);
    if (!scored) return base::Errorf("lexical: score ordinal %d: %w", l, scored.error());
    score = *scored;
  }
  if (x.heap_->Full() && score < x.heap_->worstScore()) {
    // Ranks after the full heap's root whatever its ID: dropped.
    x.highestUnseen_ = std::max(x.highestUnseen_, score);
    x.stats_.ScoredCandidates++;
    return {};
  }
  return x.offerWithoutID(l, score);
}

}  // namespace

base::Error execution::scoreFromPostings(uint32_t l, std::span<const featureImpacts> impacts,
                                         std::span<const size_t> held) {
  return scoreHeldPostings(*this, l, impacts, held, [&](size_t j) { return weighting_[j].cursor->Position(); });
}

namespace {

// What a step of the walk left: a candidate to go on with, a walk already
// moved on (the loop asks again), or the end of the walk.
enum class step { kCandidate, kMoved, kEnded };

constexpr double kPlusInf = std::numeric_limits<double>::infinity();

// How far ahead of a look-up into a non-essential list (in postings) its
// ordinals and pairs are asked for.
constexpr uint64_t kLookAhead = 16;

// Whether a sum of bounds at or above worst may still come from exact best
// values no higher than worst: each bound exceeds the best value by a factor
// of 1 + 2^-40 at most (and 2^-1000), far below this allowance. Only the
// cost depends on it: beyond it the exact values are not worked out.
bool nearTie(double bound, double worst) { return bound <= worst + std::abs(worst) * 0x1p-30 + 0x1p-900; }

// One block-max walk over an opened execution. The walk is on the bound
// root of the selection, or, for a disjunction of exactly the features, on
// the weighting cursors themselves: a document matches exactly when one of
// them stands on it.
class blockMaxWalk {
 public:
  blockMaxWalk(execution& x, const BM25FBounds& bounds)
      : x_(x),
        bounds_(bounds),
        n_(x.weighting_.size()),
        fi_((*x.scratch_).impacts),
        roles_((*x.scratch_).roles),
        byLength_((*x.scratch_).byLength),
        ascending_((*x.scratch_).ascending),
        withPostings_((*x.scratch_).withPostings),
        held_((*x.scratch_).held),
        isNonEssential_((*x.scratch_).isNonEssential),
        lookUps_((*x.scratch_).lookUps),
        lookUpMisses_((*x.scratch_).lookUpMisses),
        fromCursors_(x.root_ == nullptr) {}

  base::Error run();

 private:
  // Reads each found feature's impacts and bounds its whole list; orders
  // roles_.
  base::Error loadImpacts();
  // Before a long walk: scores a few postings of the highest-bound list
  // that its impacts rank best, from the cached lists alone, and keeps the
  // limit-th best of those scores (or a lower bound of it) in floor_.
  void seed();
  // Appends to *seeds the ordinals of feature j's postings that give the
  // most, want of them at most, taken from the reader's grouping of its
  // postings by pair; false when the reader keeps none.
  bool seedByPair(size_t j, size_t want, std::vector<uint32_t>* seeds);
  // Chooses the non-essential features anew for a heap whose worst
  // retained score rose to worst, and orders roles_ by them.
  void repartition(double worst);
  // Marks in isNonEssential_ the features of order taken one after the
  // other while their bounds add up to less than worst; their sum into
  // *sum. The count of postings left essential.
  uint64_t chooseNonEssential(std::span<const size_t> order, double worst, double* sum);
  // The bound of feature j's block b (remembered for the last block asked
  // for).
  base::Result<double> blockBoundAt(size_t j, size_t b);
  // The bound of the block of feature j that holds ordinal l.
  base::Result<double> blockBound(size_t j, uint32_t l);
  // Finds feature j's postings from ordinal l on (fi_[j]'s live, on, first,
  // position and block), moving its cursor only within the block it has
  // decoded: otherwise the impacts tell the block.
  base::Error locate(size_t j, uint32_t l) {
    // Mostly the block the feature stands in already holds l.
    featureImpacts& f = fi_[j];
    if (f.held && f.live && l <= f.blockEnd) {
      segment::PostingCursor& c = *x_.weighting_[j].cursor;
      if (c.Valid() && c.BlockEnd() == f.blockEnd) {
        c.SeekGE(l);
        f.on = true;
        f.first = c.Ordinal();
        f.position = c.Position();
        return {};
      }
      if (!f.on) {
        f.first = std::max(f.first, l);
        return {};
      }
    }
    return locateSlow(j, l);
  }
  base::Error locateSlow(size_t j, uint32_t l);
  // The best exact contribution of feature j over its located block's
  // postings from list position `from` on.
  double exactFrom(size_t j, uint64_t from);
  // The best exact contribution of feature j over its whole list.
  double exactTerm(size_t j);
  // The public ID of the worst retained candidate.
  base::Result<codec::DocumentID> worstID();
  // Whether the worst retained candidate ranks before every document of
  // IDs from minID on that scores exactly worst.
  base::Result<bool> tieLost(const codec::DocumentID& minID);
  // The first ordinal from at that one of roles_[k...] stands on; above
  // kMaxOrdinal when none does.
  base::Result<uint64_t> firstFrom(size_t k, uint32_t at);
  // Matches from at to next - 1 hold non-essential terms only.
  void passOver(uint64_t at, uint64_t next);
  // Whether an essential cursor would have to leave its decoded block to
  // reach ordinal at.
  bool leavesBlock(uint32_t at, bool pruning) const;
  // The next candidate into *l: with pruning, the next ordinal an
  // essential term stands on, the matches before it passed over.
  base::Result<step> nextCandidate(bool pruning, uint32_t* l);
  // With the heap full: the span from l to the nearest block end of an
  // essential term's postings, passed over whole when it cannot displace
  // the worst retained candidate.
  base::Result<step> passBlockRange(uint32_t l, double worst, bool pruning);
  // Moves the walk past a span l..m passed over with bound.
  step passSpan(uint32_t l, uint32_t m, double bound);
  // Bounds l by the blocks that hold its postings and scores it when it
  // can enter the heap (always, while the heap is not full).
  base::Error scoreCandidate(uint32_t l, std::optional<double> worst, bool pruning);
  // Whether candidate l, with the heap full, cannot displace the worst
  // retained candidate, judged without decoding a posting block: *bound is
  // then what it can score at most.
  base::Result<bool> cannotEnter(uint32_t l, double worst, double* bound);
  // Whether candidate l, with the heap full and every essential cursor at
  // or past l, cannot displace the worst retained candidate on the exact
  // contributions of the essential postings at l and the non-essential
  // lists' bounds, which ask no cursor or block to move; *bound is then
  // that sum.
  bool outOnListBounds(uint32_t l, double worst, double* bound);
  // Moves past l, which is decided.
  void advancePast(uint32_t l);
  // The score of ordinal l, which holds feature e's posting of
  // contribution v, summed as the scorer sums it, the other features'
  // cursors sought to l; none when the impacts leave a value undecided.
  base::Result<std::optional<double>> exactWith(size_t e, double v, uint32_t l);
  // With one essential term, whose cursor stands on candidate *l: moves it
  // on, within its block, past the postings that cannot reach worst, judged
  // on the impacts: with every non-essential list's bound, else with the
  // exact contributions at the posting's ordinal (exactWith);
  // *l becomes the first posting that may. kMoved when the block's last
  // posting was passed too (the walk goes on from the next ordinal).
  base::Result<step> passLowPostings(double worst, uint32_t* l);
  // With several essential terms, from candidate *l on, whose span
  // passBlockRange let through: decides their candidates one after the
  // other up to the nearest end of the essential terms' blocks, each on its
  // exact essential contributions and the non-essential lists' bounds,
  // then on the non-essential terms' exact contributions, looked up (their
  // cursors sought to it) only while the sum still reaches worst: first the
  // one whose misses took most off the sums so far (firstToLookUp), then
  // the others from the highest bound down. A candidate whose exact score
  // reaches it is scored at once (kMoved, the walk going on after it);
  // kCandidate leaves *l to the candidate-by-candidate path (a value the
  // impacts leave undecided); kMoved at the span's end.
  base::Result<step> passLowCandidates(double worst, uint32_t* l);
  // The non-essential term passLowCandidates looks up first.
  size_t firstToLookUp();
  // With one essential term, e, and every list cached: decides every
  // ordinal from from_ on, e's postings in descending order of e's
  // contribution, the others' values looked up in their cached lists; the
  // walk then ends. false when some list is not cached (asked once).
  base::Result<bool> finishByValue();
  // finishByValue for a query of two terms (e the essential one) whose
  // postings the reader keeps grouped by pair: both lists are taken by
  // descending contribution, a pair of either at a time, each posting's
  // value in the other list looked up, until the best values left of the
  // two no longer reach the threshold together. false, having moved
  // nothing, when a grouping is not kept, the scorer leaves a pair's
  // value undecided, or the walk would look up too many postings.
  base::Result<bool> finishBothWays(size_t e);
  // Ends a walk by value: its checks, unseen bound and scored postings
  // counted, every ordinal decided.
  void endByValue(uint64_t checks, double unseen, uint64_t scored);
  // The list position of ordinal l in feature j's cached ordinals, or
  // none; b is the block of j that would hold l.
  std::optional<uint64_t> cachedPosition(size_t j, uint32_t l, size_t b) const;
  // Whether the worst retained candidate ranks before ordinal l on the ID.
  base::Result<bool> losesTie(uint32_t l);

  execution& x_;
  const BM25FBounds& bounds_;
  const size_t n_;
  std::vector<featureImpacts>& fi_;  // per feature
  // The features with postings: the non-essential ones, then the
  // essential ones, each part by ascending bound of the whole list, then in
  // feature order.
  std::vector<size_t>& roles_;
  // The features with postings by descending list length, then as roles_
  // began (ascending bound).
  std::vector<size_t>& byLength_;
  // roles_ as loadImpacts ordered it.
  std::vector<size_t>& ascending_;
  // The features with postings in feature order, and per candidate those
  // that hold it.
  std::vector<size_t>& withPostings_;
  std::vector<size_t>& held_;
  // roles_[0, nonEssential_) are non-essential and marked in
  // isNonEssential_; their list bounds add up, in feature order, to
  // nonEssentialSum_, which is below the worst retained score they were
  // partitioned at (partitionedAt_). That score only rises, so what was
  // passed over as non-essential stays out of the heap whatever set is
  // chosen next; partitions_ counts the choices.
  std::vector<uint8_t>& isNonEssential_;
  size_t nonEssential_ = 0;
  uint64_t partitions_ = 0;
  // Per feature, how often passLowCandidates looked a non-essential term up
  // at a candidate, and how often it had no posting there; firstToLookUp
  // chooses by them the term looked up first (firstLookUp_, while it stays
  // non-essential; n_ before such a choice: the highest bound goes first).
  std::vector<uint64_t>& lookUps_;
  std::vector<uint64_t>& lookUpMisses_;
  size_t firstLookUp_ = 0;
  double nonEssentialSum_ = 0;
  double partitionedAt_ = kMinusInf;
  const bool fromCursors_;
  // At least the heap's limit of documents score floor_ or more (seed), so
  // a document whose bound is below it cannot enter the result; while the
  // heap's worst retained score is lower, pruning goes by floor_, and a
  // bound equal to it is never passed over on the IDs (tiesDecided_ is
  // false: the heap's root is not what the ID would be compared with).
  double floor_ = kMinusInf;
  bool tiesDecided_ = true;
  // fromCursors_: the first ordinal not yet decided; every ordinal below it
  // is scored or passed over.
  uint64_t from_ = 1;
  // finishByValue found a list not cached, or declined for the partition
  // partitions_ counted (the same one-essential walk asks at every step).
  bool byValueRefused_ = false;
  uint64_t declinedAt_ = std::numeric_limits<uint64_t>::max();
  // On the bound root: whether it stands on an ordinal not yet decided.
  bool more_ = false;
  // The last span whose bound was found well above the worst retained score
  // (enteredAt_, with the partition enteredSplit_) ends at enteredUntil_:
  // while neither changes, every later ordinal of it gets the same bound
  // from the same blocks, and the span test is not repeated.
  uint32_t enteredUntil_ = 0;
  double enteredAt_ = kMinusInf;
  uint64_t enteredSplit_ = 0;
  bool inEnteredSpan(uint64_t l, double worst) const {
    return l <= enteredUntil_ && worst == enteredAt_ && partitions_ == enteredSplit_;
  }
};

base::Error blockMaxWalk::loadImpacts() {
  fi_.resize(n_);
  for (size_t j = 0; j < n_; j++) {
    if (!x_.weighting_[j].cursor) continue;
    const resolvedTerm& r = x_.prepared_.Resolved[j];
    ASSIGN_OR_RETURN(fi_[j].impacts, x_.reader_.TermImpacts(x_.ctx_, r.metadata.TermID,
                                                            x_.weighting_[j].fieldOffset, x_.memo(r)));
    const segment::PostingImpacts& im = *fi_[j].impacts;
    if (im.PostingEnds.size() != im.BlockEnds.size() || im.BlockMinIDs.size() != im.BlockEnds.size() ||
        (!im.PostingEnds.empty() && im.PostingEnds.back() != im.Postings.size())) {
      return base::Errorf("lexical: impacts of feature %d disagree on their blocks", j);
    }
    ASSIGN_OR_RETURN(fi_[j].termBound, bounds_.ImpactBound(j, im.Term));
    // Spans passed over on the impacts need not be read from the store.
    x_.weighting_[j].cursor->UseBlockIndex(im.BlockEnds, im.PostingEnds);
    roles_.push_back(j);
  }
  withPostings_.assign(roles_.begin(), roles_.end());
  held_.reserve(n_);
  std::stable_sort(roles_.begin(), roles_.end(),
                   [this](size_t a, size_t b) { return fi_[a].termBound < fi_[b].termBound; });
  ascending_.assign(roles_.begin(), roles_.end());
  byLength_.assign(roles_.begin(), roles_.end());
  std::stable_sort(byLength_.begin(), byLength_.end(), [this](size_t a, size_t b) {
    return fi_[a].impacts->Postings.size() > fi_[b].impacts->Postings.size();
  });
  isNonEssential_.assign(n_, 0);
  lookUps_.assign(n_, 0);
  lookUpMisses_.assign(n_, 0);
  firstLookUp_ = n_;
  return {};
}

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
  constexpr size_t kSeedBlocks = 16;
  constexpr size_t kMaxSeedBlocks = 4096;
  const int64_t limit = x_.heap_->Limit();
  uint64_t postings = 0;
  for (const size_t j : withPostings_) postings += fi_[j].impacts->Postings.size();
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
    if (o.size() == fi_[j].impacts->Postings.size()) ordinals[j] = o;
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
      if (j != s && !ordinals[j].empty() && fi_[j].impacts->Postings.size() < im.Postings.size()) {
        seedByPair(j, want, &seeds);
      }
    }
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
  } else {
    if (postings < kSeedFromPostings || im.BlockEnds.size() > kMaxSeedBlocks) return;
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
      for (uint32_t p = im.postingBegin(b); p < im.PostingEnds[b]; p++) {
        const double v = x_.contribution(s, FeatureValue{im.Postings[p].TermFrequency, im.Postings[p].FieldLength});
        if (!std::isnan(v)) picked.emplace_back(v, p);
      }
    }
    const size_t taken = std::min(picked.size(), want);
    std::partial_sort(picked.begin(), picked.begin() + static_cast<ptrdiff_t>(taken), picked.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < taken; i++) seeds.push_back(ordinals[s][picked[i].second]);  // distinct postings
  }
  if (seeds.size() < static_cast<size_t>(limit)) return;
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
      if (q) __builtin_prefetch(fi_[j].impacts->Postings.data() + *q);
    }
  }
  std::vector<double>& scores = (*x_.scratch_).seedScores;
  scores.clear();
  for (size_t i = 0; i < seeds.size(); i++) {
    double score = 0;
    bool decided = true;  // a value the scorer decides otherwise leaves the seed out
    for (const size_t j : withPostings_) {
      if (ordinals[j].empty()) continue;
      const segment::PostingImpacts& jm = *fi_[j].impacts;
      const std::optional<uint64_t> q =
          at[i * n_ + j] == std::numeric_limits<uint64_t>::max() ? std::nullopt : std::optional(at[i * n_ + j]);
      if (!q) continue;
      const segment::PostingImpact& p = jm.Postings[*q];
      const double v = x_.contribution(j, FeatureValue{p.TermFrequency, p.FieldLength});
      decided = decided && !std::isnan(v);
      score += v;
    }
    if (decided && std::isfinite(score)) scores.push_back(score);
  }
  if (scores.size() < static_cast<size_t>(limit)) return;
  std::nth_element(scores.begin(), scores.begin() + (limit - 1), scores.end(), std::greater<double>());
  if (scores[limit - 1] > 0) floor_ = scores[limit - 1];
}

uint64_t blockMaxWalk::chooseNonEssential(std::span<const size_t> order, double worst, double* sum) {
  std::fill(isNonEssential_.begin(), isNonEssential_.end(), 0);
  *sum = 0;
  uint64_t essential = 0;
  for (const size_t candidate : order) {
    isNonEssential_[candidate] = 1;
    double s = 0;
    for (const size_t j : withPostings_) {
      if (isNonEssential_[j]) s += fi_[j].termBound;
    }
    if (s < worst) {
      *sum = s;
    } else {
      isNonEssential_[candidate] = 0;
      essential += fi_[candidate].impacts->Postings.size();
    }
  }
  return essential;
}

void blockMaxWalk::repartition(double worst) {
  // The lowest bounds first, unless the longest lists first leave less
  // than half as many postings essential: the essential postings of the
  // lowest bounds are the fewer that reach the worst score with the others'
  // bounds, so a mere count favours the longest lists too often.
  double sum = 0;
  const uint64_t longFirst = chooseNonEssential(byLength_, worst, &sum);
  double lowSum = 0;
  if (chooseNonEssential(ascending_, worst, &lowSum) > 2 * longFirst) {
    chooseNonEssential(byLength_, worst, &sum);
  } else {
    sum = lowSum;
  }
  // roles_ keeps ascending_'s order within each part.
  size_t k = 0;
  for (const size_t j : ascending_) {
    if (isNonEssential_[j]) roles_[k++] = j;
  }
  const size_t nonEssential = k;
  for (const size_t j : ascending_) {
    if (!isNonEssential_[j]) roles_[k++] = j;
  }
  if (nonEssential != nonEssential_ || sum != nonEssentialSum_) partitions_++;
  nonEssential_ = nonEssential;
  nonEssentialSum_ = sum;
}

base::Result<double> blockMaxWalk::blockBoundAt(size_t j, size_t b) {
  featureImpacts& f = fi_[j];
  if (!f.held || b != f.block) {
    // From the remembered contributions of the block's pairs (mostly
    // small frequencies and short fields), else from the bounds' own
    // computation, which decides what they leave undecided.
    double most = 0;
    bool decided = true;
    for (const segment::PostingImpact& p : f.impacts->block(b)) {
      const double v = x_.contribution(j, FeatureValue{p.TermFrequency, p.FieldLength});
      if (std::isnan(v)) {
        decided = false;
        break;
      }
      most = std::max(most, v);
    }
    if (decided) {
      f.blockBound = BM25FBounds::BoundOfBest(most);
    } else {
      ASSIGN_OR_RETURN(f.blockBound, bounds_.ImpactBound(j, f.impacts->block(b)));
    }
    f.block = b;
    f.blockEnd = f.impacts->BlockEnds[b];
    f.held = true;
  }
  return f.blockBound;
}

// The block of f from ordinal l on, at or after the one f holds (the
// walk's ordinals only grow): mostly that block or the next.
size_t blockFrom(const featureImpacts& f, uint32_t l) {
  const std::vector<uint32_t>& ends = f.impacts->BlockEnds;
  size_t b = f.block;
  if (b < ends.size() && ends[b] >= l) return b;
  if (++b < ends.size() && ends[b] >= l) return b;
  return f.impacts->blockAtOrAfter(b, l);
}

base::Result<double> blockMaxWalk::blockBound(size_t j, uint32_t l) {
  featureImpacts& f = fi_[j];
  const size_t b = blockFrom(f, l);
  if (b == f.impacts->BlockEnds.size()) {
    return base::Err(base::Errorf("lexical: posting of ordinal %d is past its term's blocks", l));
  }
  return blockBoundAt(j, b);
}

base::Error blockMaxWalk::locateSlow(size_t j, uint32_t l) {
  featureImpacts& f = fi_[j];
  segment::PostingCursor& c = *x_.weighting_[j].cursor;
  if (c.Valid() && c.BlockEnd() >= l) {
    c.SeekGE(l);  // stays in the block, which reaches l
    if (auto b = blockBound(j, c.Ordinal()); !b) return b.error();
    if (f.blockEnd != c.BlockEnd()) {
      return base::Errorf("lexical: block of ordinal %d ends at %d, its impacts say %d", c.Ordinal(), c.BlockEnd(),
                          f.blockEnd);
    }
    f.live = true;
    f.on = true;
    f.first = c.Ordinal();
    f.position = c.Position();
    return {};
  }
  const size_t b = blockFrom(f, l);
  f.on = false;
  f.live = b < f.impacts->BlockEnds.size();
  if (!f.live) return {};
  if (auto bound = blockBoundAt(j, b); !bound) return bound.error();
  f.first = b == 0 ? l : std::max(l, f.impacts->BlockEnds[b - 1] + 1);
  f.position = f.impacts->postingBegin(b);
  return {};
}

double blockMaxWalk::exactFrom(size_t j, uint64_t from) {
  featureImpacts& f = fi_[j];
  const segment::PostingImpacts& im = *f.impacts;
  const uint32_t begin = im.postingBegin(f.block);
  const uint32_t end = im.PostingEnds[f.block];
  if (from < begin || from >= end) return kPlusInf;  // not this block's: decided by scoring
  if (f.exactBlock != f.block) {
    f.suffixBest.resize(end - begin);
    double best = kMinusInf;
    for (size_t i = end - begin; i-- > 0;) {
      const segment::PostingImpact& p = im.Postings[begin + i];
      const double v = x_.contribution(j, FeatureValue{p.TermFrequency, p.FieldLength});
      best = std::isnan(v) ? kPlusInf : std::max(best, v);
      f.suffixBest[i] = best;
    }
    f.exactBlock = f.block;
  }
  return f.suffixBest[from - begin];
}

double blockMaxWalk::exactTerm(size_t j) {
  featureImpacts& f = fi_[j];
  if (std::isnan(f.exactTerm)) {
    double best = kMinusInf;
    for (const segment::PostingImpact& p : f.impacts->TermPairs) {
      const double v = x_.contribution(j, FeatureValue{p.TermFrequency, p.FieldLength});
      if (std::isnan(v)) {
        best = kPlusInf;
        break;
      }
      best = std::max(best, v);
    }
    f.exactTerm = best;
  }
  return f.exactTerm;
}

base::Result<codec::DocumentID> blockMaxWalk::worstID() {
  ASSIGN_OR_RETURN(const auto id, x_.heap_->worstID(x_));
  return codec::DocumentID{id[0], id[1]};
}

base::Result<bool> blockMaxWalk::tieLost(const codec::DocumentID& minID) {
  // Every retained candidate stands at an ordinal below the walk's, so an
  // equal ID would rank after it too; a strictly greater one is enough.
  ASSIGN_OR_RETURN(const codec::DocumentID worst, worstID());
  return worst < minID;
}

base::Result<uint64_t> blockMaxWalk::firstFrom(size_t k, uint32_t at) {
  uint64_t next = uint64_t{kMaxOrdinal} + 1;
  for (; k < roles_.size(); k++) {
    segment::PostingCursor& c = *x_.weighting_[roles_[k]].cursor;
    if (c.SeekGE(at)) {
      next = std::min<uint64_t>(next, c.Ordinal());
    } else if (base::Error err = c.Err()) {
      return base::Err(err);
    }
  }
  return next;
}

void blockMaxWalk::passOver(uint64_t at, uint64_t next) {
  // Such a match scores at most the non-essential bounds' sum.
  x_.highestUnseen_ = std::max(x_.highestUnseen_, nonEssentialSum_);
  const uint64_t end = std::min<uint64_t>(next, uint64_t{x_.documentCount_} + 1);
  if (end > at) x_.stats_.SkippedOrdinalSpan += end - at;
}

bool blockMaxWalk::leavesBlock(uint32_t at, bool pruning) const {
  for (size_t k = pruning ? nonEssential_ : 0; k < roles_.size(); k++) {
    const size_t j = roles_[k];
    const segment::PostingCursor& c = *x_.weighting_[j].cursor;
    if (c.Valid() && c.BlockEnd() >= at) continue;
    if (c.Err()) continue;  // its next move reports the error
    const std::vector<uint32_t>& ends = fi_[j].impacts->BlockEnds;
    if (!ends.empty() && ends.back() >= at) return true;
  }
  return false;
}

base::Result<step> blockMaxWalk::nextCandidate(bool pruning, uint32_t* l) {
  if (fromCursors_) {
    if (from_ > kMaxOrdinal) return step::kEnded;
    ASSIGN_OR_RETURN(const uint64_t next, firstFrom(pruning ? nonEssential_ : 0, static_cast<uint32_t>(from_)));
    if (pruning && next != from_) passOver(from_, next);
    if (next > kMaxOrdinal) return step::kEnded;
    *l = static_cast<uint32_t>(next);
    return step::kCandidate;
  }
  *l = x_.root_->Ordinal();
  if (pruning) {
    ASSIGN_OR_RETURN(const uint64_t next, firstFrom(nonEssential_, *l));
    if (next != *l) {
      passOver(*l, next);
      if (next > kMaxOrdinal) return step::kEnded;
      more_ = x_.root_->SeekGE(static_cast<uint32_t>(next));
      return step::kMoved;
    }
  }
  return step::kCandidate;
}

step blockMaxWalk::passSpan(uint32_t l, uint32_t m, double bound) {
  x_.stats_.SkippedOrdinalSpan += uint64_t{m} - l + 1;
  x_.highestUnseen_ = std::max(x_.highestUnseen_, bound);
  if (fromCursors_) {
    from_ = uint64_t{m} + 1;
    return step::kMoved;
  }
  if (m == kMaxOrdinal) return step::kEnded;
  more_ = x_.root_->SeekGE(m + 1);
  return step::kMoved;
}

base::Result<step> blockMaxWalk::passBlockRange(uint32_t l, double worst, bool pruning) {
  if (inEnteredSpan(l, worst)) return step::kCandidate;
  // Every posting of an essential term from l to m, the nearest end of the
  // blocks that hold the essential terms' postings from l on, lies in its
  // term's block; a non-essential term adds at most its list bound.
  uint32_t m = x_.documentCount_;
  for (size_t k = pruning ? nonEssential_ : 0; k < roles_.size(); k++) {
    const size_t j = roles_[k];
    RETURN_IF_ERROR(locate(j, l));
    if (fi_[j].live) m = std::min(m, fi_[j].blockEnd);
  }
  if (m < l) return base::Err(base::Errorf("lexical: block range ended at %d before candidate %d", m, l));
  auto inSpan = [&](size_t j) { return fi_[j].live && fi_[j].first <= m; };
  double span = 0;
  for (const size_t j : withPostings_) {
    if (pruning && isNonEssential_[j]) {
      span += fi_[j].termBound;
    } else if (inSpan(j)) {
      span += fi_[j].blockBound;
    }
  }
  x_.stats_.BoundChecks++;
  if (span < worst) return passSpan(l, m, span);
  if (!nearTie(span, worst)) {
    enteredUntil_ = m;
    enteredAt_ = worst;
    enteredSplit_ = partitions_;
    return step::kCandidate;
  }
  // The bound reaches the worst retained score by no more than its margin:
  // the exact best values decide, and on a tie the smallest ID that could
  // reach it.
  double exact = 0;
  codec::DocumentID minID{std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()};
  for (const size_t j : withPostings_) {
    if (pruning && isNonEssential_[j]) {
      exact += exactTerm(j);
    } else if (inSpan(j)) {
      exact += exactFrom(j, fi_[j].position);
      minID = std::min(minID, fi_[j].impacts->BlockMinIDs[fi_[j].block]);
    }
  }
  if (exact < worst) return passSpan(l, m, exact);
  // A document of the span that holds no essential posting scores at most
  // the non-essential sum (below worst), or 0.
  if (exact == worst && worst > 0 && tiesDecided_) {
    ASSIGN_OR_RETURN(const bool lost, tieLost(minID));
    if (lost) return passSpan(l, m, exact);
  }
  return step::kCandidate;
}

base::Result<bool> blockMaxWalk::cannotEnter(uint32_t l, double worst, double* bound) {
  // What each feature can add at l: the exact contribution of its posting
  // when its cursor stands on it, the bound of the block that may hold it
  // when finding out would decode a block.
  auto valueAt = [&](const featureImpacts& f, size_t j) {
    if (f.position >= f.impacts->Postings.size()) return kPlusInf;  // scoring reports it
    const segment::PostingImpact& p = f.impacts->Postings[f.position];
    return x_.contribution(j, FeatureValue{p.TermFrequency, p.FieldLength});
  };
  double known = 0;
  bool guessed = false;  // some term's cursor would decode a block to tell
  for (const size_t j : withPostings_) {
    RETURN_IF_ERROR(locate(j, l));
    const featureImpacts& f = fi_[j];
    if (!f.live || f.first > l) continue;
    const double v = f.on ? valueAt(f, j) : kPlusInf;
    guessed = guessed || !f.on;
    known += std::isnan(v) || !f.on ? f.blockBound : v;
  }
  x_.stats_.BoundChecks++;
  *bound = known;
  if (known < worst) return true;
  // With every posting at hand, scoring decides (a tie too); beyond what
  // the bounds' margin explains, the exact best values would not pass l
  // over.
  if (!guessed || !nearTie(known, worst)) return false;
  // The exact best values of the blocks not at hand and, on a tie, l's ID.
  double exact = 0;
  for (const size_t j : withPostings_) {
    const featureImpacts& f = fi_[j];
    if (!f.live || f.first > l) continue;
    const double v = f.on ? valueAt(f, j) : kPlusInf;
    exact += std::isnan(v) || !f.on ? exactFrom(j, f.position) : v;
  }
  *bound = exact;
  if (exact < worst) return true;
  if (exact > worst || !tiesDecided_) return false;
  return losesTie(l);
}

bool blockMaxWalk::outOnListBounds(uint32_t l, double worst, double* bound) {
  double sum = 0;
  for (const size_t j : withPostings_) {
    if (isNonEssential_[j]) {
      sum += fi_[j].termBound;
      continue;
    }
    const segment::PostingCursor& c = *x_.weighting_[j].cursor;
    if (!c.Valid() || c.Ordinal() != l) continue;  // holds no posting at l: adds +0
    const std::vector<segment::PostingImpact>& postings = fi_[j].impacts->Postings;
    if (c.Position() >= postings.size()) return false;  // scoring reports it
    const segment::PostingImpact& p = postings[c.Position()];
    const double v = x_.contribution(j, FeatureValue{p.TermFrequency, p.FieldLength});
    if (std::isnan(v)) return false;
    sum += v;
  }
  *bound = sum;
  return sum < worst;
}

base::Error blockMaxWalk::scoreCandidate(uint32_t l, std::optional<double> worst, bool pruning) {
  if (worst) {
    double bound = 0;
    if ((fromCursors_ || pruning) && outOnListBounds(l, *worst, &bound)) {
      x_.stats_.BoundChecks++;
      x_.stats_.SkippedOrdinalSpan++;
      x_.highestUnseen_ = std::max(x_.highestUnseen_, bound);
      return {};
    }
    ASSIGN_OR_RETURN(const bool out, cannotEnter(l, *worst, &bound));
    if (out) {
      x_.stats_.SkippedOrdinalSpan++;
      x_.highestUnseen_ = std::max(x_.highestUnseen_, bound);
      return {};
    }
  }
  held_.clear();
  for (const size_t j : withPostings_) {
    segment::PostingCursor& c = *x_.weighting_[j].cursor;
    if (!c.SeekGE(l)) {
      if (base::Error err = c.Err()) return err;
      continue;  // exhausted: contributes nothing from l on
    }
    if (c.Ordinal() != l) continue;
    // Scoring reads the posting's frequency and field length.
    __builtin_prefetch(fi_[j].impacts->Postings.data() + c.Position());
    held_.push_back(j);
  }
  if (!worst) x_.stats_.BoundChecks++;
  return x_.scoreFromPostings(l, fi_, held_);
}

base::Result<std::optional<double>> blockMaxWalk::exactWith(size_t e, double v, uint32_t l) {
  double score = 0;
  for (const size_t j : withPostings_) {
    if (j == e) {
      score += v;
      continue;
    }
    segment::PostingCursor& c = *x_.weighting_[j].cursor;
    if (!c.SeekGE(l)) {
      if (base::Error err = c.Err()) return base::Err(err);
      continue;  // exhausted: adds nothing
    }
    if (c.Ordinal() != l) continue;
    const std::vector<segment::PostingImpact>& postings = fi_[j].impacts->Postings;
    if (c.Position() >= postings.size()) return std::optional<double>();  // scoring reports it
    const segment::PostingImpact& p = postings[c.Position()];
    const double u = x_.contribution(j, FeatureValue{p.TermFrequency, p.FieldLength});
    if (std::isnan(u)) return std::optional<double>();
    score += u;
  }
  return std::optional<double>(score);
}

base::Result<step> blockMaxWalk::passLowPostings(double worst, uint32_t* l) {
  const size_t e = roles_.back();
  segment::PostingCursor& c = *x_.weighting_[e].cursor;
  const std::vector<segment::PostingImpact>& postings = fi_[e].impacts->Postings;
  if (!c.Valid() || c.Ordinal() != *l) return step::kCandidate;
  const uint32_t first = *l;
  // The bound of a posting of contribution v is the other features' list
  // bounds and v summed in feature order: those before e, then v, then
  // those after it. It only grows with v, so every v up to the largest
  // one found below worst (passedV) is below worst as well.
  size_t k = 0;
  double before = 0;
  for (; withPostings_[k] != e; k++) before += fi_[withPostings_[k]].termBound;
  const std::span<const size_t> after = std::span<const size_t>(withPostings_).subspan(k + 1);
  auto boundOf = [&](double v) {
    double bound = before + v;
    for (const size_t j : after) bound += fi_[j].termBound;
    return bound;
  };
  double passedV = kMinusInf;
  double highestExact = kMinusInf;
  // The postings are read by list position, from the cursor's to its
  // block's end; the cursor moves only to the one the walk stops at.
  uint64_t at = c.Position();
  const uint64_t blockEnd = c.BlockPositionEnd();
  const uint64_t end = std::min<uint64_t>(blockEnd, postings.size());
  bool stopped = false;
  for (; at < end; at++) {
    const segment::PostingImpact& p = postings[at];
    const double v = x_.contribution(e, FeatureValue{p.TermFrequency, p.FieldLength});
    if (v <= passedV) continue;
    if (std::isnan(v)) {
      stopped = true;
      break;
    }
    if (boundOf(v) < worst) {
      passedV = v;
      continue;
    }
    // The other terms' exact contributions at this ordinal: mostly it
    // holds none of them (a sparse one's cursor stands beyond it), and the
    // posting is decided here rather than as a candidate.
    ASSIGN_OR_RETURN(const std::optional<double> exact, exactWith(e, v, c.OrdinalAt(at)));
    if (!exact || !(*exact < worst)) {
      stopped = true;
      break;
    }
    highestExact = std::max(highestExact, *exact);
  }
  x_.stats_.BoundChecks += at - c.Position();
  step s = step::kCandidate;
  if (stopped || at < blockEnd) {
    // A posting that may reach worst, or one the impacts lack (scoring
    // reports it): the walk goes on from it.
    c.SeekGE(c.OrdinalAt(at));  // within the block
    *l = c.Ordinal();
  } else {
    // The block's last was passed too: the walk decides from the next
    // ordinal on whether the next block is entered at all.
    from_ = uint64_t{c.BlockEnd()} + 1;
    s = step::kMoved;
  }
  const double highest = std::max(highestExact, passedV == kMinusInf ? kMinusInf : boundOf(passedV));
  if (highest != kMinusInf) {
    // Passed over: the postings checked, and between them matches of
    // non-essential terms only.
    x_.highestUnseen_ = std::max({x_.highestUnseen_, highest, nonEssential_ > 0 ? nonEssentialSum_ : kMinusInf});
    const uint64_t spanEnd = s == step::kMoved ? from_ : *l;
    x_.stats_.SkippedOrdinalSpan += spanEnd - first;
  }
  return s;
}

size_t blockMaxWalk::firstToLookUp() {
  // A miss takes the term's list bound off the candidate's sum: the term
  // that takes off the most on average goes first, once enough look-ups
  // tell its rate and it takes off far more (half as much again) than the
  // term looked up first so far.
  constexpr uint64_t kLearnFrom = 64;
  constexpr double kFarMore = 1.5;
  size_t first = roles_[nonEssential_ - 1];
  if (firstLookUp_ < n_ && isNonEssential_[firstLookUp_]) first = firstLookUp_;
  const size_t was = first;
  auto takesOff = [&](size_t j) {
    return static_cast<double>(lookUpMisses_[j]) / static_cast<double>(lookUps_[j]) * fi_[j].termBound;
  };
  for (size_t k = 0; k < nonEssential_; k++) {
    const size_t j = roles_[k];
    if (j == first || lookUps_[j] < kLearnFrom || lookUps_[first] < kLearnFrom) continue;
    if (takesOff(j) > kFarMore * takesOff(first)) first = j;
  }
  if (first != was) firstLookUp_ = first;
  return first;
}

base::Result<step> blockMaxWalk::passLowCandidates(double worst, uint32_t* l) {
  // Per feature the value a candidate's sum uses: the exact contribution
  // of an essential posting at the candidate (0 where the term has none),
  // and a non-essential term's list bound, or, once looked up, its exact
  // contribution. Summed in feature order that is at least the
  // candidate's score (rounded addition is monotone), and the score itself
  // once every term is looked up.
  std::vector<double>& value = (*x_.scratch_).candidateValues;
  value.assign(n_, 0);
  for (size_t k = 0; k < nonEssential_; k++) value[roles_[k]] = fi_[roles_[k]].termBound;
  auto sum = [&] {
    double s = 0;
    for (const size_t j : withPostings_) s += value[j];
    return s;
  };
  // The non-essential term looked up first: mostly a candidate without it
  // cannot reach worst (the highest bound, or the one most often missing).
  const size_t top = firstToLookUp();
  const double topBound = fi_[top].termBound;
  // value's sum with e's value v and top's topValue in their places.
  auto boundWith = [&](size_t e, double v, double topValue) {
    double s = 0;
    for (const size_t j : withPostings_) s += j == e ? v : j == top ? topValue : value[j];
    return s;
  };
  // The contribution of j's posting at list position p; NaN when the
  // scorer decides it otherwise or the impacts lack it (the candidate path
  // reports that).
  auto valueAt = [&](size_t j, uint64_t p) {
    const std::vector<segment::PostingImpact>& postings = fi_[j].impacts->Postings;
    if (p >= postings.size()) return std::numeric_limits<double>::quiet_NaN();
    return x_.rememberedContribution(j, FeatureValue{postings[p].TermFrequency, postings[p].FieldLength});
  };
  // A non-essential term whose list is cached is looked up in its ordinals
  // directly, a position advancing through them as the cursor would (the
  // look-ups' ordinals only grow), with none of the cursor's moves between
  // blocks; its cursor is sought to the last ordinal looked up once, when
  // the walk leaves the span or scores a candidate (syncLookUps).
  std::vector<listLookUp>& direct = (*x_.scratch_).candidateLookUps;
  direct.assign(n_, listLookUp{});
  for (size_t k = 0; k < nonEssential_; k++) {
    const size_t j = roles_[k];
    const segment::PostingCursor& c = *x_.weighting_[j].cursor;
    if (!c.Valid()) continue;  // not moved yet, or exhausted: the cursor's way
    const std::span<const uint32_t> ordinals = c.CachedOrdinals();
    if (ordinals.size() != fi_[j].impacts->Postings.size()) continue;
    direct[j].ordinals = ordinals;
    direct[j].at = c.Position();
  }
  auto syncLookUps = [&] {
    for (size_t k = 0; k < nonEssential_; k++) {
      listLookUp& d = direct[roles_[k]];
      if (!d.moved) continue;
      (void)x_.weighting_[roles_[k]].cursor->SeekGE(d.target);  // a cached list: no error
      d.moved = false;
    }
  };
  // lookUpOne for a term looked up in its cached ordinals: inline in the
  // walk, which mostly looks top up this way.
  auto lookUpDirect = [&](size_t j, uint32_t o) __attribute__((always_inline)) -> double {
    lookUps_[j]++;
    listLookUp& d = direct[j];
    const uint32_t* ordinals = d.ordinals.data();
    const uint64_t n = d.ordinals.size();
    uint64_t at = d.at;
    if (at < n && ordinals[at] < o) {
      // Mostly a few postings on; else galloping, then a binary search
      // of the last stride.
      const uint64_t near = std::min(n, at + 8);
      for (at++; at < near && ordinals[at] < o; at++) {
      }
      if (at == near && at < n && ordinals[at] < o) {
        uint64_t lo = at + 1;
        uint64_t hi = lo;
        for (uint64_t stride = 8; hi < n && ordinals[hi] < o; stride *= 2) {
          lo = hi + 1;
          hi = std::min(n, hi + stride);
        }
        at = static_cast<uint64_t>(std::lower_bound(ordinals + lo, ordinals + std::min(n, hi), o) - ordinals);
      }
    }
    d.at = at;
    d.target = std::max(d.target, o);
    d.moved = true;
    const uint64_t ahead = std::min(at + kLookAhead, n - 1);
    __builtin_prefetch(&ordinals[ahead]);
    __builtin_prefetch(&fi_[j].impacts->Postings[ahead]);
    if (at < n && ordinals[at] == o) return valueAt(j, at);
    lookUpMisses_[j]++;
    return 0.0;
  };
  // The exact contribution of non-essential j at ordinal o, its cursor
  // sought to o: 0 when it has no posting there.
  auto lookUpOne = [&](size_t j, uint32_t o) -> base::Result<double> {
    if (!direct[j].ordinals.empty()) return lookUpDirect(j, o);
    lookUps_[j]++;
    segment::PostingCursor& c = *x_.weighting_[j].cursor;
    const bool found = c.SeekGE(o) && c.Ordinal() == o;
    if (c.Valid()) {
      // The look-ups move forward through the list, mostly a few postings
      // at a time: the ordinals and pairs a little ahead are asked for now,
      // so that the next look-ups need not wait for them.
      const std::span<const uint32_t> ordinals = c.CachedOrdinals();
      const std::vector<segment::PostingImpact>& pairs = fi_[j].impacts->Postings;
      if (const uint64_t n = std::min<uint64_t>(ordinals.size(), pairs.size()); n > 0) {
        const uint64_t ahead = std::min<uint64_t>(c.Position() + kLookAhead, n - 1);
        __builtin_prefetch(&ordinals[ahead]);
        __builtin_prefetch(&pairs[ahead]);
      }
    }
    if (found) return valueAt(j, c.Position());
    if (base::Error err = c.Err()) return base::Err(err);
    lookUpMisses_[j]++;
    return 0.0;  // none at o, or exhausted: adds nothing
  };
  // Ordinal o, whose essential values and top's exact one stand in value:
  // the other non-essential terms are looked up, the highest bound first,
  // while the sum still reaches worst (a term passed by holds its list
  // bound in the sum); *bound is the last sum.
  enum class verdict { kPassed, kReaches, kUndecided };
  auto lookUpRest = [&](uint32_t o, double* bound) -> base::Result<verdict> {
    double b = sum();
    verdict d = verdict::kPassed;
    for (size_t k = nonEssential_; k-- > 0 && !(b < worst);) {
      const size_t j = roles_[k];
      if (j == top) continue;
      ASSIGN_OR_RETURN(value[j], lookUpOne(j, o));
      if (std::isnan(value[j])) {
        d = verdict::kUndecided;
        break;
      }
      b = sum();
    }
    for (size_t k = 0; k < nonEssential_; k++) {
      if (roles_[k] != top) value[roles_[k]] = fi_[roles_[k]].termBound;
    }
    *bound = b;
    if (d == verdict::kPassed && !(b < worst)) d = verdict::kReaches;
    return d;
  };
  // Per essential feature e, for its candidates that no other essential
  // term holds: the bound with top's list bound, and the bound without top
  // (a candidate top has no posting at), each grows with e's value, so the
  // largest value found below worst and the smallest found at or above it
  // decide most values without a sum: [below, reaches] for each.
  std::vector<double>& memos = (*x_.scratch_).candidateMemos;
  memos.assign(4 * n_, kMinusInf);
  for (size_t j = 0; j < n_; j++) memos[4 * j + 1] = memos[4 * j + 3] = kPlusInf;
  auto below = [&](double* memo, size_t e, double v, double topValue) {
    if (v <= memo[0]) return true;
    if (v >= memo[1]) return false;
    if (boundWith(e, v, topValue) < worst) {
      memo[0] = v;
      return true;
    }
    memo[1] = v;
    return false;
  };
  // Where top's cursor stands: every ordinal from the walk's on below it
  // lacks top (the cursor's moves never pass a target below the walk's
  // ordinal). 0 before the cursor's first move, past every ordinal once
  // it is exhausted.
  auto nextOf = [&](size_t j) -> uint64_t {
    if (const listLookUp& d = direct[j]; !d.ordinals.empty()) {
      return d.at < d.ordinals.size() ? d.ordinals[d.at] : uint64_t{kMaxOrdinal} + 1;
    }
    const segment::PostingCursor& c = *x_.weighting_[j].cursor;
    if (c.Valid()) return c.Ordinal();
    return c.Err() ? 0 : uint64_t{kMaxOrdinal} + 1;
  };
  uint64_t topNext = 0;
  const std::span<const size_t> essential = std::span<const size_t>(roles_).subspan(nonEssential_);
  // Every essential posting from *l to m lies in its term's decoded block.
  uint32_t m = kMaxOrdinal;
  for (const size_t j : essential) {
    const segment::PostingCursor& c = *x_.weighting_[j].cursor;
    if (c.Valid()) m = std::min(m, c.BlockEnd());
  }
  const uint32_t first = *l;
  uint32_t at = first;
  double highest = kMinusInf;  // of the candidates passed over on a sum of their own
  // The walk goes on from a candidate left to the candidate path (at,
  // kCandidate), after a candidate scored here (from_, kMoved), or after
  // the span (from_ = m + 1, kMoved).
  std::optional<step> done;
  uint64_t until = first;  // past the last ordinal passed over
  auto scoreAt = [&](uint32_t o) -> base::Error {
    until = o;
    syncLookUps();
    held_.clear();
    for (const size_t j : withPostings_) {
      const segment::PostingCursor& c = *x_.weighting_[j].cursor;
      if (c.Valid() && c.Ordinal() == o) held_.push_back(j);
    }
    RETURN_IF_ERROR(x_.scoreFromPostings(o, fi_, held_));
    from_ = uint64_t{o} + 1;
    done = step::kMoved;
    return {};
  };
  auto spanEnded = [&] {
    from_ = uint64_t{m} + 1;
    until = from_;
    done = step::kMoved;
  };
  while (!done) {
    // The essential terms that stand on at, and the nearest ordinal
    // another one stands on.
    size_t on = 0;
    size_t e = 0;
    uint64_t stop = uint64_t{kMaxOrdinal} + 1;
    for (const size_t j : essential) {
      const segment::PostingCursor& c = *x_.weighting_[j].cursor;
      if (!c.Valid()) continue;
      if (c.Ordinal() == at) {
        on++;
        e = j;
      } else {
        stop = std::min<uint64_t>(stop, c.Ordinal());
      }
    }
    if (on == 0) {
      done = step::kCandidate;
      break;
    }
    if (on == 1) {
      // Up to the next posting of another essential term only e's
      // postings are candidates: read by list position, e's cursor moving
      // only to where the walk stops.
      segment::PostingCursor& c = *x_.weighting_[e].cursor;
      const uint64_t limit = std::min<uint64_t>(stop - 1, m);
      const std::vector<segment::PostingImpact>& postings = fi_[e].impacts->Postings;
      const uint64_t end = std::min<uint64_t>(c.BlockPositionEnd(), postings.size());
      const uint64_t from = c.Position();
      double* memo = &memos[4 * e];
      uint64_t p = from;
      for (; p < end; p++) {
        const uint32_t o = c.OrdinalAt(p);
        if (o > limit) break;
        const double v = x_.rememberedContribution(e, FeatureValue{postings[p].TermFrequency, postings[p].FieldLength});
        if (std::isnan(v)) break;
        double u = 0;
        if (o < topNext) {
          // top's cursor stands beyond o: it has no posting there.
          if (below(memo + 2, e, v, 0)) continue;
        } else {
          if (below(memo, e, v, topBound)) continue;
          if (!direct[top].ordinals.empty()) {
            u = lookUpDirect(top, o);
          } else {
            ASSIGN_OR_RETURN(u, lookUpOne(top, o));
          }
          topNext = nextOf(top);
          if (u == 0 && below(memo + 2, e, v, 0)) continue;
        }
        verdict d = verdict::kUndecided;
        double bound = 0;
        if (!std::isnan(u)) {
          value[e] = v;
          value[top] = u;
          ASSIGN_OR_RETURN(d, lookUpRest(o, &bound));
          value[e] = 0;
          value[top] = topBound;
        }
        if (d == verdict::kPassed) {
          highest = std::max(highest, bound);
          continue;
        }
        c.SeekGE(o);  // within the block
        if (d == verdict::kReaches) {
          RETURN_IF_ERROR(scoreAt(o));
        } else {
          at = o;
          done = step::kCandidate;
        }
        break;
      }
      x_.stats_.BoundChecks += p - from + (done ? 1 : 0);
      if (done) break;
      if (p < c.BlockPositionEnd() && c.OrdinalAt(p) <= limit) {
        // Left undecided by the impacts: the candidate path scores it.
        at = c.OrdinalAt(p);
        c.SeekGE(at);
        done = step::kCandidate;
        break;
      }
      if (p == c.BlockPositionEnd()) {
        // e's block passed whole: it ends at m, and so does the span.
        spanEnded();
        break;
      }
      c.SeekGE(c.OrdinalAt(p));  // within the block
      if (limit == m) {
        spanEnded();
        break;
      }
      at = static_cast<uint32_t>(stop);
      continue;
    }
    // Several essential terms stand on at.
    bool undecided = false;
    for (const size_t j : essential) {
      const segment::PostingCursor& c = *x_.weighting_[j].cursor;
      value[j] = c.Valid() && c.Ordinal() == at ? valueAt(j, c.Position()) : 0;
      undecided = undecided || std::isnan(value[j]);
    }
    x_.stats_.BoundChecks++;
    double bound = sum();
    verdict d = bound < worst ? verdict::kPassed : verdict::kUndecided;
    if (!undecided && d != verdict::kPassed) {
      ASSIGN_OR_RETURN(const double u, lookUpOne(top, at));
      if (!std::isnan(u)) {
        value[top] = u;
        ASSIGN_OR_RETURN(d, lookUpRest(at, &bound));
        value[top] = topBound;
      }
    }
    for (const size_t j : essential) value[j] = 0;
    if (undecided || d == verdict::kUndecided) {
      done = step::kCandidate;
      break;
    }
    if (d == verdict::kReaches) {
      RETURN_IF_ERROR(scoreAt(at));
      break;
    }
    highest = std::max(highest, bound);
    if (at == m) {
      spanEnded();
      break;
    }
    uint32_t next = kMaxOrdinal;
    for (const size_t j : essential) {
      segment::PostingCursor& c = *x_.weighting_[j].cursor;
      if (!c.Valid()) continue;
      if (c.Ordinal() == at) c.SeekGE(at + 1);  // at is below m: within the block
      next = std::min(next, c.Ordinal());
    }
    if (next > m) {
      spanEnded();
      break;
    }
    at = next;
  }
  for (const size_t e : essential) {
    // The highest bound of the candidates the memos passed over.
    const double* memo = &memos[4 * e];
    if (memo[0] != kMinusInf) highest = std::max(highest, boundWith(e, memo[0], topBound));
    if (memo[2] != kMinusInf) highest = std::max(highest, boundWith(e, memo[2], 0));
  }
  syncLookUps();
  if (*done == step::kCandidate) until = at;
  if (until > first) {
    // Passed over: the candidates checked, and between them matches of
    // non-essential terms only.
    x_.highestUnseen_ = std::max({x_.highestUnseen_, highest, nonEssentialSum_});
    x_.stats_.SkippedOrdinalSpan += until - first;
  }
  if (*done == step::kCandidate) *l = at;
  return *done;
}

std::optional<uint64_t> blockMaxWalk::cachedPosition(size_t j, uint32_t l, size_t b) const {
  const std::span<const uint32_t> o = (*x_.scratch_).cachedOrdinals[j];
  const segment::PostingImpacts& im = *fi_[j].impacts;
  if (o.empty() || b >= im.BlockEnds.size()) return std::nullopt;  // no posting from the walk's ordinal on
  const auto first = o.begin() + im.postingBegin(b);
  const auto last = o.begin() + std::min<size_t>(im.PostingEnds[b], o.size());
  const auto at = std::lower_bound(first, last, l);
  if (at == last || *at != l) return std::nullopt;
  return static_cast<uint64_t>(at - o.begin());
}

base::Result<bool> blockMaxWalk::losesTie(uint32_t l) {
  if (x_.idsFollowOrdinals()) return x_.heap_->worstOrdinal() < l;
  query::Candidate c;
  c.Ordinal = l;
  RETURN_IF_ERROR(x_.fillID(c));
  return tieLost(codec::DocumentID{c.ID[0], c.ID[1]});
}

void blockMaxWalk::endByValue(uint64_t checks, double unseen, uint64_t scored) {
  x_.stats_.BoundChecks += checks;
  x_.highestUnseen_ = std::max(x_.highestUnseen_, unseen);
  const uint64_t span = uint64_t{x_.documentCount_} + 1 - std::min<uint64_t>(from_, uint64_t{x_.documentCount_} + 1);
  x_.stats_.SkippedOrdinalSpan += span - std::min(span, scored);
  from_ = uint64_t{kMaxOrdinal} + 1;
}

base::Result<bool> blockMaxWalk::finishByValue() {
  if (byValueRefused_ || declinedAt_ == partitions_) return false;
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
  for (size_t k = 0; k < nonEssential_; k++) others += fi_[roles_[k]].impacts->Postings.size();
  const bool farLonger = others >= kFarLonger * fi_[e].impacts->Postings.size();
  if (nonEssential_ == 0 || from_ > x_.documentCount_) {
    declinedAt_ = partitions_;
    return false;
  }
  const bool byOneList = 2 * others >= fi_[e].impacts->Postings.size();
  if (!byOneList && withPostings_.size() != 2) {
    declinedAt_ = partitions_;
    return false;
  }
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
    if (o.empty() || o.size() != fi_[j].impacts->Postings.size()) {
      byValueRefused_ = true;
      return false;
    }
    ordinals[j] = o;
  }
  if (withPostings_.size() == 2) {
    ASSIGN_OR_RETURN(const bool finished, finishBothWays(e));
    if (finished) return true;
  }
  if (!byOneList) {
    declinedAt_ = partitions_;
    return false;
  }
  const std::span<const uint32_t> oe = ordinals[e];
  const segment::PostingImpacts& im = *fi_[e].impacts;
  // The most a posting of contribution v can score: the other lists' exact
  // best values and v summed in feature order, as the scorer sums (rounded
  // addition being monotone).
  size_t k = 0;
  double before = 0;
  for (; withPostings_[k] != e; k++) before += exactTerm(withPostings_[k]);
  const std::span<const size_t> after = std::span<const size_t>(withPostings_).subspan(k + 1);
  auto boundOf = [&](double v) {
    double bound = before + v;
    for (const size_t j : after) bound += exactTerm(j);
    return bound;
  };
  // What the threshold stands at: the floor until the full heap's worst
  // retained score reaches it. Whatever scores below it cannot enter; an
  // equal score enters only by its ID, which only the heap's worst retained
  // candidate tells (tiesDecided).
  bool tiesDecided = false;
  auto threshold = [&] {
    const std::optional<double> worst = x_.heap_->CompetitiveScore();
    tiesDecided = worst && *worst >= floor_;
    return tiesDecided ? *worst : floor_;
  };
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
  const double atStart = threshold();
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
    } else if (const double bound = boundOf(v); bound < atStart) {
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
  uint64_t checks = im.TermPairs.size();
  // The highest contributions first: the threshold rises to its final
  // value after few of them, and the rest fall below it together.
  std::sort(classes.begin(), classes.end(), [](const valueClass& a, const valueClass& b) { return a.value > b.value; });
  std::vector<uint64_t>& positions = scratch.heldPositions;
  positions.assign(n_, 0);
  std::vector<size_t>& blocks = scratch.heldBlocks;
  blocks.assign(n_, 0);
  uint64_t scored = 0;
  uint64_t taken = 0;
  constexpr uint32_t kContextCheckInterval = 32;
  for (const valueClass& c : classes) {
    const double bound = boundOf(c.value);
    bool ended = false;
    bool passed = false;  // a posting of the class lost its tie
    for (uint32_t at = c.begin; at < c.end; at++) {
      const uint32_t p = byPair[at];
      if (taken++ % kContextCheckInterval == 0) {
        if (base::Error err = x_.ctx_.Err()) return base::Err(err);
      }
      const double t = threshold();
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

namespace {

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

}  // namespace

base::Result<bool> blockMaxWalk::finishBothWays(size_t e) {
  // Beside a list this long a look-up mostly misses the CPU's cache.
  constexpr uint64_t kLongList = 8192;
  // How many postings of a step have their look-ups asked for together.
  constexpr size_t kChunk = 16;
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  executionScratch& scratch = *x_.scratch_;
  const size_t o = withPostings_[0] == e ? withPostings_[1] : withPostings_[0];
  valueSide sides[2] = {valueSide(scratch.valueClasses, scratch.stepBegins, scratch.stepPostings),
                        valueSide(scratch.otherValueClasses, scratch.otherStepBegins, scratch.otherStepPostings)};
  for (int s = 0; s < 2; s++) {
    valueSide& side = sides[s];
    const size_t j = s == 0 ? e : o;
    const resolvedTerm& r = x_.prepared_.Resolved[j];
    side.feature = j;
    side.impacts = fi_[j].impacts.get();
    side.grouped = x_.reader_.TermPostingsByPair(x_.ctx_, r.metadata.TermID, x_.weighting_[j].fieldOffset,
                                                 *side.impacts, x_.memo(r));
    side.ordinals = scratch.cachedOrdinals[j];
    // No grouping kept, or a list with no posting left (its ordinals not
    // taken): the walk by one list decides.
    if (side.grouped == nullptr || side.ordinals.size() != side.impacts->Postings.size()) return false;
    if (side.grouped->Begins.size() != side.impacts->TermPairs.size() + 1 ||
        side.grouped->Positions.size() != side.impacts->Postings.size()) {
      return base::Err(base::Errorf("lexical: postings by pair of feature %d disagree with its impacts", j));
    }
    side.byOrdinal = x_.reader_.TermPostingsByOrdinal(x_.ctx_, r.metadata.TermID, x_.weighting_[j].fieldOffset,
                                                      *side.impacts, x_.memo(r));
    side.lookUpCost = side.byOrdinal != nullptr ? 2 : side.impacts->Postings.size() > kLongList ? 4 : 1;
  }
  // What the threshold stands at: the floor until the full heap's worst
  // retained score reaches it (see finishByValue).
  auto threshold = [&] {
    const std::optional<double> worst = x_.heap_->CompetitiveScore();
    return worst && *worst >= floor_ ? *worst : floor_;
  };
  const double atStart = threshold();
  // A posting of contribution v in one list and u in the other scores
  // v + u (two features: the scorer's sum in feature order is that one
  // addition), and +0 stands for a list without a posting there. A side
  // built without steps is never taken: its best value stands for all of
  // it.
  auto build = [&](valueSide& side, const valueSide& other, bool withSteps) -> bool {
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
  };
  // The list of fewer pairs first: when taking its steps alone looks up
  // fewer postings than the other has pairs, the other's steps (a value
  // for each of its pairs, sorted) would cost more than they can save,
  // unless a document of the other list alone may reach the threshold.
  const int first = sides[0].impacts->TermPairs.size() <= sides[1].impacts->TermPairs.size() ? 0 : 1;
  valueSide& second = sides[1 - first];
  if (!build(sides[first], second, true)) return false;
  const uint64_t alone = sides[first].stepPostings.back() * second.lookUpCost;
  const bool alsoSecond = alone > second.impacts->TermPairs.size() || !(exactTerm(second.feature) < atStart);
  if (!build(second, sides[first], alsoSecond)) return false;
  valueSide& a = sides[0];
  valueSide& b = sides[1];
  // Scores the best postings of both lists, 2 x limit of each (their
  // values in the other list looked up), and raises floor_ to the limit-th
  // best of those scores, as the seed does; whether it rose. Each score is
  // the scorer's sum in feature order (+0 for a list without the posting);
  // a document found from both lists counts once.
  auto raiseFloor = [&] {
    const int64_t limit = x_.heap_->Limit();
    if (limit <= 0 || limit > 64) return false;
    const size_t want = 2 * static_cast<size_t>(limit);
    std::vector<std::pair<uint32_t, double>>& found = scratch.probedScores;
    found.clear();
    for (const valueSide& side : sides) {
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
    floor_ = floor;
    return true;
  };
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
      const auto [k, m] = planBothWays(a, b, threshold());
      return a.stepPostings[k] + b.stepPostings[m];
    };
    if (lookUps() > left && !(raiseFloor() && lookUps() <= left)) return false;
  }
  double unseen = nonEssentialSum_;
  std::vector<uint64_t>& positions = scratch.heldPositions;
  positions.assign(n_, 0);
  uint64_t checks = a.impacts->TermPairs.size() + b.impacts->TermPairs.size();
  uint64_t scored = 0;
  uint64_t taken = 0;
  constexpr uint32_t kContextCheckInterval = 32;
  double plannedAt = kMinusInf;
  std::pair<size_t, size_t> plan;
  uint64_t probed = 0;  // the cost of the steps taken beside a plan
  while (true) {
    const double t = threshold();
    const double left = a.nextValue() + b.nextValue();
    if (left < t) {
      unseen = std::max(unseen, left);
      break;
    }
    if (t != plannedAt || (a.next >= plan.first && b.next >= plan.second)) {
      plan = planBothWays(a, b, t);
      plannedAt = t;
    }
    // Of the planned steps, the one that lowers the values left the most
    // for its look-ups: mostly the best of the list whose values spread
    // wider (the threshold rises on them), and of the other list the steps
    // that keep the plan short once it stands. A plan of one list's steps
    // alone (made at a threshold that may still rise far) first takes the
    // other's next step while those so taken cost half as much or less:
    // their documents may raise the threshold enough to spare the plan.
    // The plan
    // ends where the values left fall below t, so it holds a step not taken
    // yet (a stale one aside, which a list with steps left makes up for).
    auto stepCost = [](const valueSide& side, const valueSide& into) {
      return (side.stepPostings[side.next + 1] - side.stepPostings[side.next]) * into.lookUpCost;
    };
    auto gainPerCost = [&](const valueSide& side, const valueSide& into) {
      const uint64_t cost = stepCost(side, into);
      return (side.value(side.next) - side.value(side.next + 1)) / static_cast<double>(std::max<uint64_t>(cost, 1));
    };
    const bool planA = a.next < plan.first;
    const bool planB = b.next < plan.second;
    const bool leftA = a.next < a.steps();
    const bool leftB = b.next < b.steps();
    if (!leftA && !leftB) {
      return base::Err(base::Errorf("lexical: walk by value has no step left above the threshold"));
    }
    bool takeA = leftA;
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
        return planned >= kProbeFrom && side.next < side.steps() && 2 * (probed + stepCost(side, into)) <= planned;
      };
      takeA = planA ? !probe(b, a, planCost(a, plan.first, b)) : probe(a, b, planCost(b, plan.second, a));
      if (takeA != planA) probed += takeA ? stepCost(a, b) : stepCost(b, a);
    }
    valueSide& side = takeA ? a : b;
    valueSide& other = takeA ? b : a;
    const double v = side.nextValue();
    const std::vector<uint32_t>& byPair = side.grouped->Positions;
    const segment::PostingImpacts& otherImpacts = *other.impacts;
    bool ended = false;
    // The step's postings a chunk at a time, each look-up's reads asked of
    // the CPU for the whole chunk before any is taken, so that their cache
    // misses overlap: mostly a class holds a few postings, too few to look
    // ahead within it. What is asked for ahead only costs a wasted read when
    // the step ends early.
    uint32_t c = side.stepBegins[side.next];
    const uint32_t cEnd = side.stepBegins[side.next + 1];
    uint32_t at = c < cEnd ? side.classes[c].begin : 0;
    while (!ended && c < cEnd) {
      uint32_t ps[kChunk];
      uint32_t ls[kChunk];
      uint64_t where[kChunk];  // the position in the other list (kNone: missing), or its block
      size_t n = 0;
      for (; n < kChunk && c < cEnd; n++) {
        ps[n] = byPair[at];
        __builtin_prefetch(&side.ordinals[ps[n]]);
        if (++at == side.classes[c].end && ++c < cEnd) at = side.classes[c].begin;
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
      } else {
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
      }
      for (size_t i = 0; i < n; i++) {
        if (taken++ % kContextCheckInterval == 0) {
          if (base::Error err = x_.ctx_.Err()) return base::Err(err);
        }
        const double now = threshold();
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
    side.next++;
  }
  endByValue(checks, unseen, scored);
  return true;
}

void blockMaxWalk::advancePast(uint32_t l) {
  if (fromCursors_) {
    from_ = uint64_t{l} + 1;
  } else {
    more_ = x_.root_->Next();
  }
}

base::Error blockMaxWalk::run() {
  RETURN_IF_ERROR(loadImpacts());
  if (fromCursors_) seed();
  more_ = fromCursors_ || x_.root_->Next();
  // The context is asked every kContextCheckInterval candidates (and at the
  // first): a cancelled query stops within a few microseconds.
  constexpr uint32_t kContextCheckInterval = 32;
  uint32_t untilContextCheck = 0;
  while (more_) {
    if (untilContextCheck-- == 0) {
      if (base::Error err = x_.ctx_.Err()) return err;
      untilContextCheck = kContextCheckInterval - 1;
    }
    std::optional<double> worst = x_.heap_->CompetitiveScore();
    tiesDecided_ = !(floor_ > kMinusInf && (!worst || *worst < floor_));
    if (!tiesDecided_) worst = floor_;
    if (worst && *worst > partitionedAt_) {
      repartition(*worst);
      partitionedAt_ = *worst;
    }
    const bool pruning = worst && nonEssential_ > 0;
    if (worst && fromCursors_ && nonEssential_ + 1 == roles_.size()) {
      ASSIGN_OR_RETURN(const bool finished, finishByValue());
      if (finished) break;
    }
    step s;
    if (worst && fromCursors_ && from_ <= x_.documentCount_ && !inEnteredSpan(from_, *worst) &&
        leavesBlock(static_cast<uint32_t>(from_), pruning)) {
      // Before the cursors decode their next blocks: the span they start
      // may be passed over on the impacts alone.
      ASSIGN_OR_RETURN(s, passBlockRange(static_cast<uint32_t>(from_), *worst, pruning));
      if (s == step::kEnded) break;
      if (s == step::kMoved) continue;
    }
    uint32_t l = 0;
    ASSIGN_OR_RETURN(s, nextCandidate(pruning, &l));
    if (s == step::kEnded) break;
    if (s == step::kMoved) continue;
    if (worst && fromCursors_ && nonEssential_ + 1 == roles_.size()) {
      ASSIGN_OR_RETURN(s, passLowPostings(*worst, &l));
      if (s == step::kMoved) continue;
    }
    if (worst) {
      ASSIGN_OR_RETURN(s, passBlockRange(l, *worst, pruning));
      if (s == step::kEnded) break;
      if (s == step::kMoved) continue;
    }
    if (worst && fromCursors_ && pruning && nonEssential_ + 1 < roles_.size()) {
      ASSIGN_OR_RETURN(s, passLowCandidates(*worst, &l));
      if (s == step::kMoved) continue;
    }
    RETURN_IF_ERROR(scoreCandidate(l, worst, pruning));
    advancePast(l);
  }
  if (fromCursors_) return x_.ctx_.Err();
  return walkEnded(x_.ctx_, *x_.root_);
}

}  // namespace

base::Error runBlockMax(execution& x, const BM25FBounds& bounds) { return blockMaxWalk(x, bounds).run(); }

}  // namespace quorvantis::lexical
