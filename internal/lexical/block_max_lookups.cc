// The candidates' look-ups, with several essential terms: the candidates
// within the essential terms' decoded blocks are decided one after the
// other on their exact essential contributions and the other lists'
// bounds, then on the non-essential terms' exact contributions, looked up
// from the highest bound down only while the sum may still reach the worst
// retained score (mostly the first one looked up is missing and decides; a
// term found missing far more often, weighed by its bound, is moved first
// as the walk learns it).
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

// The candidates of one span passLowCandidates decides: the walk's state
// it reads and moves (as the walk names it), and the span's own.
class candidateLookUps {
 public:
  candidateLookUps(blockMaxWalk& w, double worst, size_t top, uint32_t first);
  base::Result<step> run(uint32_t* l);

 private:
  enum class verdict { kPassed, kReaches, kUndecided };

  // Per feature the value a candidate's sum uses: the exact contribution
  // of an essential posting at the candidate (0 where the term has none),
  // and a non-essential term's list bound, or, once looked up, its exact
  // contribution. Summed in feature order that is at least the
  // candidate's score (rounded addition is monotone), and the score itself
  // once every term is looked up.
  double sum() const {
    double s = 0;
    for (const size_t j : withPostings_) s += value[j];
    return s;
  }
  // value's sum with e's value v and top's topValue in their places.
  double boundWith(size_t e, double v, double topValue) const {
    double s = 0;
    for (const size_t j : withPostings_) s += j == e ? v : j == top ? topValue : value[j];
    return s;
  }
  // The contribution of j's posting at list position p; NaN when the
  // scorer decides it otherwise or the impacts lack it (the candidate path
  // reports that).
  double valueAt(size_t j, uint64_t p) {
    const segment::PostingImpact* q = fi_[j].posting(p);
    if (q == nullptr) return std::numeric_limits<double>::quiet_NaN();
    return x_.rememberedContribution(j, FeatureValue{q->TermFrequency, q->FieldLength});
  }
  // Seeks the cursors of the terms looked up in their cached ordinals to
  // the last ordinal looked up.
  void syncLookUps();
  // lookUpOne for a term looked up in its cached ordinals: inline in the
  // walk, which mostly looks top up this way.
  __attribute__((always_inline)) double lookUpDirect(size_t j, uint32_t o) {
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
    assert(o >= d.target);  // the look-ups' ordinals only grow
    d.at = at;
    d.target = std::max(d.target, o);
    d.moved = true;
    const uint64_t ahead = std::min(at + kLookAhead, n - 1);
    __builtin_prefetch(&ordinals[ahead]);
    if (fi_[j].partial == nullptr) __builtin_prefetch(&fi_[j].impacts->Postings[ahead]);
    if (at < n && ordinals[at] == o) return valueAt(j, at);
    lookUpMisses_[j]++;
    return 0.0;
  }
  // The exact contribution of non-essential j at ordinal o, its cursor
  // sought to o: 0 when it has no posting there.
  base::Result<double> lookUpOne(size_t j, uint32_t o);
  // Ordinal o, whose essential values and top's exact one stand in value:
  // the other non-essential terms are looked up, the highest bound first,
  // while the sum still reaches worst (a term passed by holds its list
  // bound in the sum); *bound is the last sum.
  base::Result<verdict> lookUpRest(uint32_t o, double* bound);
  // Per essential feature e, for its candidates that no other essential
  // term holds: the bound with top's list bound, and the bound without top
  // (a candidate top has no posting at), each grows with e's value, so the
  // largest value found below worst and the smallest found at or above it
  // decide most values without a sum: [below, reaches] for each.
  bool below(double* memo, size_t e, double v, double topValue) {
    if (v <= memo[0]) return true;
    if (v >= memo[1]) return false;
    if (boundWith(e, v, topValue) < worst) {
      memo[0] = v;
      return true;
    }
    memo[1] = v;
    return false;
  }
  // Where j's cursor stands: every ordinal from the walk's on below it
  // lacks j (the cursor's moves never pass a target below the walk's
  // ordinal). 0 before the cursor's first move, past every ordinal once
  // it is exhausted.
  uint64_t nextOf(size_t j) const;
  // Scores candidate o, which reaches worst; the walk goes on after it.
  base::Error scoreAt(uint32_t o);
  // The span is decided: the walk goes on after it.
  void spanEnded() {
    assert(uint64_t{m} + 1 > from_);  // the walk's ordinals only grow
    from_ = uint64_t{m} + 1;
    until = from_;
    done = step::kMoved;
  }
  // From at on, where e alone of the essential terms stands, up to stop
  // (the nearest ordinal another one stands on).
  base::Error passOneTerm(size_t e, uint64_t stop);
  // At at, where several essential terms stand.
  base::Error passSeveralTerms();

  // The walk's.
  blockMaxWalk& walk_;
  execution& x_;
  std::vector<featureImpacts>& fi_;
  const std::vector<size_t>& roles_;
  const std::vector<size_t>& withPostings_;
  std::vector<size_t>& held_;
  std::vector<uint64_t>& lookUps_;
  std::vector<uint64_t>& lookUpMisses_;
  const size_t n_;
  const size_t nonEssential_;
  const double nonEssentialSum_;
  uint64_t& from_;
  // The span's.
  const double worst;
  std::vector<double>& value;
  // The non-essential term looked up first: mostly a candidate without it
  // cannot reach worst (the highest bound, or the one most often missing).
  const size_t top;
  const double topBound;
  // A non-essential term whose list is cached is looked up in its ordinals
  // directly, a position advancing through them as the cursor would (the
  // look-ups' ordinals only grow), with none of the cursor's moves between
  // blocks; its cursor is sought to the last ordinal looked up once, when
  // the walk leaves the span or scores a candidate (syncLookUps).
  std::vector<listLookUp>& direct;
  std::vector<double>& memos;  // below's, four per feature
  uint64_t topNext = 0;        // nextOf(top) after its last look-up
  std::span<const size_t> essential;
  // Every essential posting from first to m lies in its term's decoded
  // block.
  uint32_t m = kMaxOrdinal;
  const uint32_t first;
  uint32_t at;
  double highest = kMinusInf;  // of the candidates passed over on a sum of their own
  // The walk goes on from a candidate left to the candidate path (at,
  // kCandidate), after a candidate scored here (from_, kMoved), or after
  // the span (from_ = m + 1, kMoved).
  std::optional<step> done;
  uint64_t until;  // past the last ordinal passed over
};

candidateLookUps::candidateLookUps(blockMaxWalk& w, double worst, size_t top, uint32_t first)
    : walk_(w),
      x_(w.x_),
      fi_(w.fi_),
      roles_(w.roles_),
      withPostings_(w.withPostings_),
      held_(w.held_),
      lookUps_(w.lookUps_),
      lookUpMisses_(w.lookUpMisses_),
      n_(w.n_),
      nonEssential_(w.nonEssential_),
      nonEssentialSum_(w.nonEssentialSum_),
      from_(w.from_),
      worst(worst),
      value((*x_.scratch_).candidateValues),
      top(top),
      topBound(fi_[top].termBound),
      direct((*x_.scratch_).candidateLookUps),
      memos((*x_.scratch_).candidateMemos),
      essential(std::span<const size_t>(roles_).subspan(nonEssential_)),
      first(first),
      at(first),
      until(first) {
  value.assign(n_, 0);
  for (size_t k = 0; k < nonEssential_; k++) value[roles_[k]] = fi_[roles_[k]].termBound;
  direct.assign(n_, listLookUp{});
  for (size_t k = 0; k < nonEssential_; k++) {
    const size_t j = roles_[k];
    const segment::PostingCursor& c = *x_.weighting_[j].cursor;
    if (!c.Valid()) continue;  // not moved yet, or exhausted: the cursor's way
    const std::span<const uint32_t> ordinals = c.CachedOrdinals();
    if (ordinals.size() != fi_[j].impacts->count()) continue;
    direct[j].ordinals = ordinals;
    direct[j].at = c.Position();
  }
  memos.assign(4 * n_, kMinusInf);
  for (size_t j = 0; j < n_; j++) memos[4 * j + 1] = memos[4 * j + 3] = kPlusInf;
  for (const size_t j : essential) {
    const segment::PostingCursor& c = *x_.weighting_[j].cursor;
    if (c.Valid()) m = std::min(m, c.BlockEnd());
  }
}

void candidateLookUps::syncLookUps() {
  for (size_t k = 0; k < nonEssential_; k++) {
    listLookUp& d = direct[roles_[k]];
    if (!d.moved) continue;
    (void)x_.weighting_[roles_[k]].cursor->SeekGE(d.target);  // a cached list: no error
    d.moved = false;
  }
}

base::Result<double> candidateLookUps::lookUpOne(size_t j, uint32_t o) {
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
}

base::Result<candidateLookUps::verdict> candidateLookUps::lookUpRest(uint32_t o, double* bound) {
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
}

uint64_t candidateLookUps::nextOf(size_t j) const {
  if (const listLookUp& d = direct[j]; !d.ordinals.empty()) {
    return d.at < d.ordinals.size() ? d.ordinals[d.at] : uint64_t{kMaxOrdinal} + 1;
  }
  const segment::PostingCursor& c = *x_.weighting_[j].cursor;
  if (c.Valid()) return c.Ordinal();
  return c.Err() ? 0 : uint64_t{kMaxOrdinal} + 1;
}

base::Error candidateLookUps::scoreAt(uint32_t o) {
  until = o;
  syncLookUps();
  held_.clear();
  for (const size_t j : withPostings_) {
    const segment::PostingCursor& c = *x_.weighting_[j].cursor;
    if (c.Valid() && c.Ordinal() == o) held_.push_back(j);
  }
  RETURN_IF_ERROR(x_.scoreFromPostings(o, fi_, held_));
  assert(uint64_t{o} >= from_);  // the walk's ordinals only grow
  from_ = uint64_t{o} + 1;
  done = step::kMoved;
  return {};
}

base::Error candidateLookUps::passOneTerm(size_t e, uint64_t stop) {
  // Up to the next posting of another essential term only e's
  // postings are candidates: read by list position, e's cursor moving
  // only to where the walk stops.
  segment::PostingCursor& c = *x_.weighting_[e].cursor;
  const uint64_t limit = std::min<uint64_t>(stop - 1, m);
  uint64_t base = 0;
  const std::span<const segment::PostingImpact> postings = walk_.cursorBlockPairs(e, &base);
  const uint64_t end = std::min<uint64_t>(c.BlockPositionEnd(), base + postings.size());
  const uint64_t from = c.Position();
  double* memo = &memos[4 * e];
  uint64_t p = from;
  for (; p < end; p++) {
    const uint32_t o = c.OrdinalAt(p);
    if (o > limit) break;
    const double v =
        x_.rememberedContribution(e, FeatureValue{postings[p - base].TermFrequency, postings[p - base].FieldLength});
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
  if (done) return {};
  if (p < c.BlockPositionEnd() && c.OrdinalAt(p) <= limit) {
    // Left undecided by the impacts: the candidate path scores it.
    at = c.OrdinalAt(p);
    c.SeekGE(at);
    done = step::kCandidate;
    return {};
  }
  if (p == c.BlockPositionEnd()) {
    // e's block passed whole: it ends at m, and so does the span.
    spanEnded();
    return {};
  }
  c.SeekGE(c.OrdinalAt(p));  // within the block
  if (limit == m) {
    spanEnded();
    return {};
  }
  at = static_cast<uint32_t>(stop);
  return {};
}

base::Error candidateLookUps::passSeveralTerms() {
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
    return {};
  }
  if (d == verdict::kReaches) {
    RETURN_IF_ERROR(scoreAt(at));
    return {};
  }
  highest = std::max(highest, bound);
  if (at == m) {
    spanEnded();
    return {};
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
    return {};
  }
  at = next;
  return {};
}

base::Result<step> candidateLookUps::run(uint32_t* l) {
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
      RETURN_IF_ERROR(passOneTerm(e, stop));
    } else {
      RETURN_IF_ERROR(passSeveralTerms());
    }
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

base::Result<step> blockMaxWalk::passLowCandidates(double worst, uint32_t* l) {
  return candidateLookUps(*this, worst, firstToLookUp(), *l).run(l);
}

}  // namespace quorvantis::lexical
