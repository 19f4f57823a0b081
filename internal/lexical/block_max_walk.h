// Block-max top-k with prunings that never change a result: the walk's
// state, shared by the files of its steps and walks.
//
// Once the heap is full, a set of features whose whole-list bounds add up
// (as a score adds up, in feature order) to less than the worst retained
// score is non-essential: a document holding none of the other, essential,
// terms cannot enter the heap, so the walk jumps from candidate to
// candidate of the essential terms' postings. Of the sets that qualify the
// walk takes the lowest bounds first, or the longest lists first when that
// leaves far fewer postings essential (a common word beside a rare one is
// non-essential even when its bound is the higher). From a candidate up to
// the nearest end of a block that holds an essential term's next postings,
// the bounds of those blocks (and the list bounds of the non-essential
// terms) bound every document: a span that cannot displace the worst
// retained candidate is passed over whole. A candidate is then scored only
// when its bound says it can: the exact contributions of the postings its
// cursors stand on, and the bounds of the blocks not decoded yet. Blocks
// are found from the impacts, so a span passed over decodes no posting
// block of its own.
//
// Which walk runs when. The threshold ("worst") is the full heap's worst
// retained score, or the seed's floor while that is higher; "one
// essential" means every list but one is non-essential, "cursors" that the
// walk is on the weighting cursors (a disjunction of exactly the
// features). run() asks in this order at every step; the first that moves
// the walk on ends the step.
//
//   step               runs when                        decides                    file
//   passBothLists      once, before the walk: cursors,  every ordinal, in one      block_max_two_lists.cc
//                      exactly two short lists whose    pass over the shorter
//                      groupings are not both kept      list and the longer's
//                                                       best blocks
//   seed               once, before the walk: cursors,  floor_, from the best      block_max_seed.cc
//                      many postings, limit <= 64       postings of cached lists
//   finishByValue      worst known, cursors, one        the rest of the walk, by   block_max_by_value.cc
//                      essential, every list cached,    e's contributions
//                      the others' postings at least
//                      half of e's (or two lists)
//   finishBothWays     finishByValue over exactly two   the rest of the walk, by   block_max_two_lists.cc
//                      lists grouped by pair, when the  both lists' contributions
//                      plan looks up few enough
//   passBlockRange     worst known, cursors about to    a span, on the impacts     block_max.cc
//                      leave their decoded blocks
//   nextCandidate      always                           matches of non-essential   block_max.cc
//                                                       terms only, passed over
//   passLowPostings    worst known, cursors, one        e's postings in its block  block_max.cc
//                      essential
//   passBlockRange     worst known                      the candidate's span       block_max.cc
//   passLowCandidates  worst known, cursors, several    the candidates of a span   block_max_lookups.cc
//                      essential
//   scoreCandidate     otherwise                        one candidate              block_max.cc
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
// the worst retained candidate the one an ID is compared with. Whatever is
// passed over raises the highest unseen bound to its own bound, so the
// reported bound stays conservative.
// Package-internal.
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/format.h"
#include "internal/lexical/execution_state.h"

namespace quorvantis::lexical {

// The scorer's sum in feature order over the features of held, at their
// list positions positionOf(j) (the others add +0), offered to x's heap;
// anything the hot path leaves undecided goes through Score with every
// value.
template <class PositionOf>
base::Error scoreHeldPostings(execution& x, uint32_t l, std::span<const featureImpacts> impacts,
                              std::span<const size_t> held, PositionOf positionOf) {
  auto valueOf = [&](size_t j) {
    const segment::PostingImpact& p = *impacts[j].posting(positionOf(j));
    return FeatureValue{p.TermFrequency, p.FieldLength};
  };
  double score = 0;
  bool decided = true;
  for (const size_t j : held) {
    const segment::PostingImpact* p = impacts[j].posting(positionOf(j));
    if (p == nullptr) [[unlikely]] {
      if (impacts[j].partial != nullptr && impacts[j].partial->err()) return impacts[j].partial->err();
      return base::Errorf("lexical: posting %d of ordinal %d has no field length", positionOf(j), l);
    }
    const double v = x.contribution(j, FeatureValue{p->TermFrequency, p->FieldLength});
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
inline bool nearTie(double bound, double worst) { return bound <= worst + std::abs(worst) * 0x1p-30 + 0x1p-900; }

// One list of a walk by value over two lists, and what such a walk counts
// (block_max_two_lists.cc).
struct valueSide;
struct bothWaysTally;

// One block-max walk over an opened execution. The walk is on the bound
// root of the selection, or, for a disjunction of exactly the features, on
// the weighting cursors themselves: a document matches exactly when one of
// them stands on it.
class blockMaxWalk {
 public:
  // The candidates' look-ups of one span (block_max_lookups.cc) read and
  // move the walk's state as its own steps do.
  friend class candidateLookUps;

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
  base::Error walk();
  // Block b's pairs of feature j, in list order (read first when its
  // impacts are partial); empty when they could not be read.
  std::span<const segment::PostingImpact> blockPairs(size_t j, size_t b);
  // The pairs of the block feature j's cursor stands in, list position
  // *base first (for whole impacts all of them, from 0); empty when they
  // could not be read.
  std::span<const segment::PostingImpact> cursorBlockPairs(size_t j, uint64_t* base);
  // The smallest public ID of block b of feature j; the smallest ID there
  // is when partial impacts could not read it (no tie is then lost).
  codec::DocumentID blockMinID(size_t j, size_t b);
  // The first failure of reading a partial list's pairs.
  base::Error partialErr() const;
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
  // Appends to *seeds the ordinals of feature s's postings that give the
  // most, want of them at most, found from the blocks whose best pair gives
  // the most.
  void seedByBlocks(size_t s, size_t want, std::vector<uint32_t>* seeds);
  // Each seed's score from the cached lists, those the scorer decides
  // (the execution's scratch).
  std::vector<double>& scoreSeeds(std::span<const uint32_t> seeds);
  // Chooses the non-essential features anew for a heap whose worst
  // retained score rose to worst, and orders roles_ by them.
  void repartition(double worst);
  // Marks in isNonEssential_ the features of order taken one after the
  // other while their bounds add up to less than worst; their sum into
  // *sum. The count of postings left essential.
  uint64_t chooseNonEssential(std::span<const size_t> order, double worst, double* sum);
  // The bound of feature j's block b (remembered for the last block asked
  // for).
  base::Result<double> blockBoundAt(size_t j, size_t b) {
    // Mostly the block asked for last: the walks by value ask per posting.
    if (const featureImpacts& f = fi_[j]; f.held && b == f.block) return f.blockBound;
    return blockBoundOf(j, b);
  }
  base::Result<double> blockBoundOf(size_t j, size_t b);
  // The same bound, computed without remembering it: the walk's block
  // stays where it was.
  base::Result<double> boundOfBlock(size_t j, size_t b);
  // Whether bound is at least every contribution of pairs the scorer
  // decides: what every pruning rests on (checked by debug builds).
  bool boundsContributions(size_t j, std::span<const segment::PostingImpact> pairs, double bound);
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
        assert(c.Ordinal() >= l);  // the block reaches l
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
  // Takes from_ on every list's cached ordinals into the scratch; false
  // (refused for good) when some list is not cached.
  base::Result<bool> cacheOrdinals();
  // finishByValue once it takes e's postings by value: groups them by pair,
  // declines (false, nothing moved) when nearly every one reaches the
  // threshold, else takes them (takeByValue).
  base::Result<bool> walkByValue(size_t e, bool farLonger);
  // The walk by value itself over the scratch's classes of e, whose
  // postings by pair are byPair, with checks and unseen so far.
  base::Result<bool> takeByValue(size_t e, std::span<const uint32_t> byPair, uint64_t checks, double unseen);
  // The most a posting of e's of contribution v can score: the other
  // lists' exact best values and v summed in feature order.
  double byValueBound(size_t e, double v);
  // What the threshold stands at: the floor until the full heap's worst
  // retained score reaches it. Whatever scores below it cannot enter; an
  // equal score enters only by its ID, which only the heap's worst
  // retained candidate tells (*tiesDecided).
  double threshold(bool* tiesDecided) const {
    const std::optional<double> worst = x_.heap_->CompetitiveScore();
    const bool decided = worst && *worst >= floor_;
    if (tiesDecided != nullptr) *tiesDecided = decided;
    return decided ? *worst : floor_;
  }
  // finishByValue for a query of two terms (e the essential one) whose
  // postings the reader keeps grouped by pair: both lists are taken by
  // descending contribution, a pair of either at a time, each posting's
  // value in the other list looked up, until the best values left of the
  // two no longer reach the threshold together. false, having moved
  // nothing, when a grouping is not kept, the scorer leaves a pair's
  // value undecided, or the walk would look up too many postings.
  base::Result<bool> finishBothWays(size_t e);
  // finishBothWays' steps (block_max_two_lists.cc): side's list j opened
  // (false when the reader keeps no grouping by pair, or j has no posting
  // left); side's steps built at threshold atStart, false when the scorer
  // leaves a value undecided; floor_ raised on both lists' best postings;
  // the next step of side taken, each posting's value in other looked up.
  base::Result<bool> openSide(valueSide& side, size_t j);
  // Before the walk (on the weighting cursors), over exactly two lists of
  // whole impacts, each short enough that a walk by value would group it
  // on this thread, when the reader does not keep both groupings: decides
  // every ordinal in one pass over the lists' pairs and cached ordinals
  // (the shorter list's documents, each looked up in the longer list, then
  // the longer list's blocks by descending bound while they can reach the
  // limit-th best score found), and offers the documents that reach the
  // limit-th best score of all (floor_); true. false, having moved
  // nothing, otherwise.
  base::Result<bool> passBothLists();
  bool buildSide(valueSide& side, const valueSide& other, bool withSteps, double atStart);
  bool raiseFloorBothWays(const valueSide& a, const valueSide& b);
  base::Error takeStep(const valueSide& side, const valueSide& other, bothWaysTally* tally);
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
  // Some feature's impacts are partial.
  bool anyPartial_ = false;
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

// The block of f from ordinal l on, at or after the one f holds (the
// walk's ordinals only grow): mostly that block or the next.
inline size_t blockFrom(const featureImpacts& f, uint32_t l) {
  const std::vector<uint32_t>& ends = f.impacts->BlockEnds;
  size_t b = f.block;
  assert(!f.held || b == 0 || b >= ends.size() || l > ends[b - 1]);
  if (b < ends.size() && ends[b] >= l) return b;
  if (++b < ends.size() && ends[b] >= l) return b;
  return f.impacts->blockAtOrAfter(b, l);
}

inline std::optional<uint64_t> blockMaxWalk::cachedPosition(size_t j, uint32_t l, size_t b) const {
  const std::span<const uint32_t> o = (*x_.scratch_).cachedOrdinals[j];
  const segment::PostingImpacts& im = *fi_[j].impacts;
  if (o.empty() || b >= im.BlockEnds.size()) return std::nullopt;  // no posting from the walk's ordinal on
  const auto first = o.begin() + im.postingBegin(b);
  const auto last = o.begin() + std::min<size_t>(im.PostingEnds[b], o.size());
  const auto at = std::lower_bound(first, last, l);
  if (at == last || *at != l) return std::nullopt;
  return static_cast<uint64_t>(at - o.begin());
}


}  // namespace quorvantis::lexical
