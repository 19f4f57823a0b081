// Block-max top-k with prunings that never change a result.
//
// Features are ordered by the bound of their whole posting list; once the
// heap is full, the longest prefix of that order whose bounds add up (as a
// score adds up, in feature order) to less than the worst retained score is
// non-essential: a document holding none of the other, essential, terms
// cannot enter the heap, so the walk jumps from candidate to candidate of
// the essential terms' postings. From a candidate up to the nearest end of
// a block that an essential cursor stands in, the bounds of those blocks
// (and the list bounds of the non-essential terms) bound every document:
// below the worst retained score the whole span is passed over. A
// candidate is then scored only when the bounds of the blocks that hold its
// postings add up to at least the worst retained score.
//
// Why no pruning changes a result: every bound is at least the
// contribution the scorer computes (see BM25FBounds::ImpactBound), and a sum
// of bounds in feature order is at least the score summed in the same
// order, since rounded addition is monotone; a skip needs the bound strictly
// below the worst retained score, because an equal score may still win on
// the ID. Whatever is passed over raises the highest unseen bound to its
// own bound, so the reported bound stays conservative.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/format.h"
#include "internal/lexical/execution_state.h"

namespace quorvantis::lexical {

base::Error execution::scoreFromPostings(uint32_t l, std::span<const featureImpacts> impacts,
                                         std::span<const size_t> held) {
  // The scorer's sum in feature order, over the features l holds (the
  // others add +0); anything the hot path leaves undecided goes through
  // Score with every value.
  auto valueOf = [&](size_t j) {
    const segment::PostingImpact& p = impacts[j].impacts->Postings[weighting_[j].cursor->Position()];
    return FeatureValue{p.TermFrequency, p.FieldLength};
  };
  double score = 0;
  bool decided = true;
  for (const size_t j : held) {
    if (weighting_[j].cursor->Position() >= impacts[j].impacts->Postings.size()) {
      return base::Errorf("lexical: posting %d of ordinal %d has no field length", weighting_[j].cursor->Position(),
                          l);
    }
    const double v = contribution(j, valueOf(j));
    decided = decided && !std::isnan(v);
    score += v;
  }
  if (!decided || !std::isfinite(score)) {
    std::fill(values_.begin(), values_.end(), FeatureValue{0, 0});  // 0 contributes 0 whatever the length
    for (const size_t j : held) values_[j] = valueOf(j);
    auto scored = scorer_.Score(values_);
    if (!scored) return base::Errorf("lexical: score ordinal %d: %w", l, scored.error());
    score = *scored;
  }
  if (heap_->Full() && score < heap_->worstScore()) {
    // Ranks after the full heap's root whatever its ID: dropped.
    highestUnseen_ = std::max(highestUnseen_, score);
    stats_.ScoredCandidates++;
    return {};
  }
  return offerWithoutID(l, score);
}

namespace {

// What a step of the walk left: a candidate to go on with, a walk already
// moved on (the loop asks again), or the end of the walk.
enum class step { kCandidate, kMoved, kEnded };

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
        byBound_((*x.scratch_).byBound),
        withPostings_((*x.scratch_).withPostings),
        held_((*x.scratch_).held),
        isNonEssential_((*x.scratch_).isNonEssential),
        fromCursors_(x.root_ == nullptr) {}

  base::Error run();

 private:
  // Reads each found feature's impacts and bounds its whole list; orders
  // byBound_.
  base::Error loadImpacts();
  // Grows the non-essential prefix of byBound_ for a heap whose worst
  // retained score rose to worst.
  void repartition(double worst);
  // The bound of the block of feature j that holds ordinal l, once
  // heldBound has not found it.
  base::Result<double> blockBound(size_t j, uint32_t l);
  // The first ordinal from at that one of byBound_[k...] stands on; above
  // kMaxOrdinal when none does.
  base::Result<uint64_t> firstFrom(size_t k, uint32_t at);
  // Matches from at to next - 1 hold non-essential terms only.
  void passOver(uint64_t at, uint64_t next);
  // The next candidate into *l: with pruning, the next ordinal an
  // essential term stands on, the matches before it passed over.
  base::Result<step> nextCandidate(bool pruning, uint32_t* l);
  // With the heap full: the span from l to the nearest block end of an
  // essential cursor, passed over whole when its bounds add up to less than
  // worst.
  base::Result<step> passBlockRange(uint32_t l, double worst, bool pruning);
  // Bounds l by the blocks that hold its postings and scores it when the
  // bound reaches worst (always, while the heap is not full).
  base::Error scoreCandidate(uint32_t l, std::optional<double> worst);
  // Moves past l, which is decided.
  void advancePast(uint32_t l);

  execution& x_;
  const BM25FBounds& bounds_;
  const size_t n_;
  std::vector<featureImpacts>& fi_;  // per feature
  // The features with postings, by ascending bound of their whole list,
  // then in feature order.
  std::vector<size_t>& byBound_;
  // The features with postings in feature order, and per candidate those
  // that hold it.
  std::vector<size_t>& withPostings_;
  std::vector<size_t>& held_;
  // byBound_[0, nonEssential_) are non-essential and marked in
  // isNonEssential_; their list bounds add up, in feature order, to
  // nonEssentialSum_, which is below the worst retained score they were
  // partitioned at (partitionedAt_). That score only rises, so the prefix
  // only grows.
  std::vector<uint8_t>& isNonEssential_;
  size_t nonEssential_ = 0;
  double nonEssentialSum_ = 0;
  double partitionedAt_ = kMinusInf;
  const bool fromCursors_;
  // fromCursors_: the first ordinal not yet decided; every ordinal below it
  // is scored or passed over.
  uint64_t from_ = 1;
  // On the bound root: whether it stands on an ordinal not yet decided.
  bool more_ = false;
};

base::Error blockMaxWalk::loadImpacts() {
  fi_.resize(n_);
  for (size_t j = 0; j < n_; j++) {
    if (!x_.weighting_[j].cursor) continue;
    const resolvedTerm& r = x_.prepared_.Resolved[j];
    ASSIGN_OR_RETURN(fi_[j].impacts, x_.reader_.TermImpacts(x_.ctx_, r.metadata.TermID,
                                                            x_.weighting_[j].fieldOffset, x_.memo(r)));
    ASSIGN_OR_RETURN(fi_[j].termBound, bounds_.ImpactBound(j, fi_[j].impacts->Term));
    byBound_.push_back(j);
  }
  withPostings_.assign(byBound_.begin(), byBound_.end());
  held_.reserve(n_);
  std::stable_sort(byBound_.begin(), byBound_.end(),
                   [this](size_t a, size_t b) { return fi_[a].termBound < fi_[b].termBound; });
  isNonEssential_.assign(n_, 0);
  return {};
}

void blockMaxWalk::repartition(double worst) {
  while (nonEssential_ < byBound_.size()) {
    isNonEssential_[byBound_[nonEssential_]] = 1;
    double sum = 0;
    for (size_t j = 0; j < n_; j++) {
      if (isNonEssential_[j]) sum += fi_[j].termBound;
    }
    if (!(sum < worst)) {
      isNonEssential_[byBound_[nonEssential_]] = 0;
      return;
    }
    nonEssentialSum_ = sum;
    nonEssential_++;
  }
}

base::Result<double> blockMaxWalk::blockBound(size_t j, uint32_t l) {
  featureImpacts& f = fi_[j];
  const size_t b = f.impacts->blockAtOrAfter(f.block, l);
  if (b == f.impacts->BlockEnds.size()) {
    return base::Err(base::Errorf("lexical: posting of ordinal %d is past its term's blocks", l));
  }
  if (!f.held || b != f.block) {
    ASSIGN_OR_RETURN(f.blockBound, bounds_.ImpactBound(j, f.impacts->block(b)));
    f.block = b;
    f.blockEnd = f.impacts->BlockEnds[b];
    f.held = true;
  }
  return f.blockBound;
}

base::Result<uint64_t> blockMaxWalk::firstFrom(size_t k, uint32_t at) {
  uint64_t next = uint64_t{kMaxOrdinal} + 1;
  for (; k < byBound_.size(); k++) {
    segment::PostingCursor& c = *x_.weighting_[byBound_[k]].cursor;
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

base::Result<step> blockMaxWalk::passBlockRange(uint32_t l, double worst, bool pruning) {
  // Every posting of an essential term from l to m, the nearest end of a
  // block that an essential cursor stands in, lies in its cursor's block;
  // a non-essential term adds at most its list bound.
  uint32_t m = x_.documentCount_;
  for (size_t k = pruning ? nonEssential_ : 0; k < byBound_.size(); k++) {
    segment::PostingCursor& c = *x_.weighting_[byBound_[k]].cursor;
    if (c.SeekGE(l)) {
      m = std::min(m, c.BlockEnd());
    } else if (base::Error err = c.Err()) {
      return base::Err(err);
    }
  }
  if (m < l) return base::Err(base::Errorf("lexical: block range ended at %d before candidate %d", m, l));
  double span = 0;
  for (size_t j = 0; j < n_; j++) {
    if (!x_.weighting_[j].cursor) continue;
    if (pruning && isNonEssential_[j]) {
      span += fi_[j].termBound;
      continue;
    }
    const segment::PostingCursor& c = *x_.weighting_[j].cursor;
    if (!c.Valid() || c.Ordinal() > m) continue;
    double b;
    if (!fi_[j].heldBound(c.Ordinal(), &b)) {
      ASSIGN_OR_RETURN(b, blockBound(j, c.Ordinal()));
    }
    span += b;
  }
  x_.stats_.BoundChecks++;
  if (!(span < worst)) return step::kCandidate;
  x_.stats_.SkippedOrdinalSpan += uint64_t{m} - l + 1;
  x_.highestUnseen_ = std::max(x_.highestUnseen_, span);
  if (fromCursors_) {
    from_ = uint64_t{m} + 1;
    return step::kMoved;
  }
  if (m == kMaxOrdinal) return step::kEnded;
  more_ = x_.root_->SeekGE(m + 1);
  return step::kMoved;
}

base::Error blockMaxWalk::scoreCandidate(uint32_t l, std::optional<double> worst) {
  double bound = 0;
  held_.clear();
  for (const size_t j : withPostings_) {
    segment::PostingCursor& c = *x_.weighting_[j].cursor;
    if (!c.SeekGE(l)) {
      if (base::Error err = c.Err()) return err;
      continue;  // exhausted: contributes nothing from l on
    }
    if (c.Ordinal() != l) continue;
    // Scoring reads the posting's frequency and field length: fetch them
    // while the bound adds up.
    __builtin_prefetch(fi_[j].impacts->Postings.data() + c.Position());
    double b;
    if (!fi_[j].heldBound(l, &b)) {
      ASSIGN_OR_RETURN(b, blockBound(j, l));
    }
    bound += b;
    held_.push_back(j);
  }
  x_.stats_.BoundChecks++;
  if (worst && bound < *worst) {
    x_.stats_.SkippedOrdinalSpan++;
    x_.highestUnseen_ = std::max(x_.highestUnseen_, bound);
    return {};
  }
  return x_.scoreFromPostings(l, fi_, held_);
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
    const std::optional<double> worst = x_.heap_->CompetitiveScore();
    if (worst && *worst > partitionedAt_) {
      repartition(*worst);
      partitionedAt_ = *worst;
    }
    const bool pruning = worst && nonEssential_ > 0;
    uint32_t l = 0;
    ASSIGN_OR_RETURN(step s, nextCandidate(pruning, &l));
    if (s == step::kEnded) break;
    if (s == step::kMoved) continue;
    if (worst) {
      ASSIGN_OR_RETURN(s, passBlockRange(l, *worst, pruning));
      if (s == step::kEnded) break;
      if (s == step::kMoved) continue;
    }
    RETURN_IF_ERROR(scoreCandidate(l, worst));
    advancePast(l);
  }
  if (fromCursors_) return x_.ctx_.Err();
  return walkEnded(x_.ctx_, *x_.root_);
}

}  // namespace

base::Error runBlockMax(execution& x, const BM25FBounds& bounds) { return blockMaxWalk(x, bounds).run(); }

}  // namespace quorvantis::lexical
