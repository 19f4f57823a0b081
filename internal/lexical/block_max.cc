// Block-max's walk (see block_max_walk.h for which of its steps runs when)
// and the steps its walks share: locating a term's postings, its impacts
// and bounds, the choice of the non-essential terms, block bounds and the
// exact best values, ties on the ID, the next candidate, and passing spans
// over.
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

base::Error execution::scoreFromPostings(uint32_t l, std::span<const featureImpacts> impacts,
                                         std::span<const size_t> held) {
  return scoreHeldPostings(*this, l, impacts, held, [&](size_t j) { return weighting_[j].cursor->Position(); });
}

base::Error blockMaxWalk::loadImpacts() {
  fi_.resize(n_);
  for (size_t j = 0; j < n_; j++) {
    if (!x_.weighting_[j].cursor) continue;
    const resolvedTerm& r = x_.prepared_.Resolved[j];
    ASSIGN_OR_RETURN(fi_[j].impacts, x_.reader_.TermImpacts(x_.ctx_, r.metadata.TermID,
                                                            x_.weighting_[j].fieldOffset, x_.memo(r)));
    const segment::PostingImpacts& im = *fi_[j].impacts;
    if (im.PostingEnds.size() != im.BlockEnds.size() ||
        (im.BlockMinIDs.size() != im.BlockEnds.size() && !(im.Partial && im.BlockMinIDs.empty())) ||
        (!im.Partial && im.count() != im.Postings.size())) {
      return base::Errorf("lexical: impacts of feature %d disagree on their blocks", j);
    }
    if (im.Partial) {
      fi_[j].partial = std::make_unique<segment::partialPostings>(
          x_.reader_, x_.ctx_, r.metadata.TermID, x_.weighting_[j].fieldOffset, x_.memo(r), fi_[j].impacts);
      anyPartial_ = true;
    }
    ASSIGN_OR_RETURN(fi_[j].termBound, bounds_.ImpactBound(j, im.Term));
    assert(boundsContributions(j, im.TermPairs, fi_[j].termBound));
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
    return fi_[a].impacts->count() > fi_[b].impacts->count();
  });
  isNonEssential_.assign(n_, 0);
  lookUps_.assign(n_, 0);
  lookUpMisses_.assign(n_, 0);
  firstLookUp_ = n_;
  return {};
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
      essential += fi_[candidate].impacts->count();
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
  // A document holding only non-essential terms stays below worst.
  assert(nonEssential == 0 || sum < worst);
}

base::Result<double> blockMaxWalk::boundOfBlock(size_t j, size_t b) {
  const std::span<const segment::PostingImpact> pairs = fi_[j].impacts->block(b);
  // From the remembered contributions of the block's pairs (mostly small
  // frequencies and short fields), else from the bounds' own computation,
  // which decides what they leave undecided.
  double most = 0;
  bool decided = true;
  for (const segment::PostingImpact& p : pairs) {
    const double v = x_.contribution(j, FeatureValue{p.TermFrequency, p.FieldLength});
    if (std::isnan(v)) {
      decided = false;
      break;
    }
    most = std::max(most, v);
  }
  double bound = 0;
  if (decided) {
    bound = BM25FBounds::BoundOfBest(most);
  } else {
    ASSIGN_OR_RETURN(bound, bounds_.ImpactBound(j, pairs));
  }
  assert(boundsContributions(j, pairs, bound));
  return bound;
}

base::Result<double> blockMaxWalk::blockBoundOf(size_t j, size_t b) {
  featureImpacts& f = fi_[j];
  if (!f.held || b != f.block) {
    ASSIGN_OR_RETURN(f.blockBound, boundOfBlock(j, b));
    f.block = b;
    f.blockEnd = f.impacts->BlockEnds[b];
    f.held = true;
  }
  return f.blockBound;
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
  assert(f.first >= l && f.first <= f.blockEnd);
  return {};
}

bool blockMaxWalk::boundsContributions(size_t j, std::span<const segment::PostingImpact> pairs, double bound) {
  for (const segment::PostingImpact& p : pairs) {
    const double v = x_.contribution(j, FeatureValue{p.TermFrequency, p.FieldLength});
    if (v > bound) return false;  // NaN: the scorer decides, and bounds it too
  }
  return true;
}

double blockMaxWalk::exactFrom(size_t j, uint64_t from) {
  featureImpacts& f = fi_[j];
  const segment::PostingImpacts& im = *f.impacts;
  const uint32_t begin = im.postingBegin(f.block);
  const uint32_t end = im.PostingEnds[f.block];
  if (from < begin || from >= end) return kPlusInf;  // not this block's: decided by scoring
  if (f.exactBlock != f.block) {
    const std::span<const segment::PostingImpact> pairs = blockPairs(j, f.block);
    if (pairs.size() != end - begin) return kPlusInf;  // unread: decided by scoring, which reports it
    f.suffixBest.resize(end - begin);
    double best = kMinusInf;
    for (size_t i = end - begin; i-- > 0;) {
      const segment::PostingImpact& p = pairs[i];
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
  if (std::isnan(f.exactTerm) && f.impacts->Partial && f.impacts->TermPairs.empty()) {
    f.exactTerm = f.termBound;  // the pairs were never worked out: the bound stands for the best
  }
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
  assert(m >= l);
  if (fromCursors_) {
    assert(uint64_t{m} + 1 > from_);  // the walk's ordinals only grow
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
      minID = std::min(minID, blockMinID(j, fi_[j].block));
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
    const segment::PostingImpact* p = f.posting(f.position);
    if (p == nullptr) return kPlusInf;  // scoring reports it
    return x_.contribution(j, FeatureValue{p->TermFrequency, p->FieldLength});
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
    const segment::PostingImpact* p = fi_[j].posting(c.Position());
    if (p == nullptr) return false;  // scoring reports it
    const double v = x_.contribution(j, FeatureValue{p->TermFrequency, p->FieldLength});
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
    if (fi_[j].partial == nullptr) __builtin_prefetch(fi_[j].impacts->Postings.data() + c.Position());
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
    const segment::PostingImpact* p = fi_[j].posting(c.Position());
    if (p == nullptr) return std::optional<double>();  // scoring reports it
    const double u = x_.contribution(j, FeatureValue{p->TermFrequency, p->FieldLength});
    if (std::isnan(u)) return std::optional<double>();
    score += u;
  }
  return std::optional<double>(score);
}

base::Result<step> blockMaxWalk::passLowPostings(double worst, uint32_t* l) {
  const size_t e = roles_.back();
  segment::PostingCursor& c = *x_.weighting_[e].cursor;
  if (!c.Valid() || c.Ordinal() != *l) return step::kCandidate;
  uint64_t base = 0;
  const std::span<const segment::PostingImpact> postings = cursorBlockPairs(e, &base);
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
  const uint64_t end = std::min<uint64_t>(blockEnd, base + postings.size());
  bool stopped = false;
  for (; at < end; at++) {
    const segment::PostingImpact& p = postings[at - base];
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
    assert(uint64_t{c.BlockEnd()} + 1 > from_);  // the walk's ordinals only grow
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

base::Result<bool> blockMaxWalk::losesTie(uint32_t l) {
  if (x_.idsFollowOrdinals()) return x_.heap_->worstOrdinal() < l;
  query::Candidate c;
  c.Ordinal = l;
  RETURN_IF_ERROR(x_.fillID(c));
  return tieLost(codec::DocumentID{c.ID[0], c.ID[1]});
}

void blockMaxWalk::advancePast(uint32_t l) {
  if (fromCursors_) {
    assert(uint64_t{l} >= from_);  // the walk's ordinals only grow
    from_ = uint64_t{l} + 1;
  } else {
    more_ = x_.root_->Next();
  }
}

std::span<const segment::PostingImpact> blockMaxWalk::blockPairs(size_t j, size_t b) {
  const featureImpacts& f = fi_[j];
  if (f.partial != nullptr) return f.partial->block(b);
  const segment::PostingImpacts& im = *f.impacts;
  if (b >= im.BlockEnds.size()) return {};
  return std::span<const segment::PostingImpact>(im.Postings).subspan(im.postingBegin(b),
                                                                      im.PostingEnds[b] - im.postingBegin(b));
}

std::span<const segment::PostingImpact> blockMaxWalk::cursorBlockPairs(size_t j, uint64_t* base) {
  const featureImpacts& f = fi_[j];
  *base = 0;
  if (f.partial == nullptr) return f.impacts->Postings;
  const segment::PostingCursor& c = *x_.weighting_[j].cursor;
  if (!c.Valid()) return {};
  const size_t b = f.impacts->blockOf(c.Ordinal());
  const std::span<const segment::PostingImpact> pairs = blockPairs(j, b);
  *base = f.impacts->postingBegin(b);
  // A block that disagrees with the cursor's: none (scoring reports it).
  if (c.Position() < *base || c.BlockPositionEnd() != *base + pairs.size()) return {};
  return pairs;
}

codec::DocumentID blockMaxWalk::blockMinID(size_t j, size_t b) {
  const featureImpacts& f = fi_[j];
  if (!f.impacts->BlockMinIDs.empty()) return f.impacts->BlockMinIDs[b];
  // Unread: the smallest ID there is, which loses no tie.
  return f.partial->minID(b).value_or(codec::DocumentID{0, 0});
}

base::Error blockMaxWalk::partialErr() const {
  if (!anyPartial_) return {};
  for (const featureImpacts& f : fi_) {
    if (f.partial != nullptr && f.partial->err()) return f.partial->err();
  }
  return {};
}

base::Error blockMaxWalk::run() {
  base::Error err = walk();
  if (!err) err = partialErr();
  // The partial impacts' cursors end with the walk.
  for (featureImpacts& f : fi_) f.partial.reset();
  return err;
}

base::Error blockMaxWalk::walk() {
  RETURN_IF_ERROR(loadImpacts());
  if (fromCursors_) {
    ASSIGN_OR_RETURN(const bool passed, passBothLists());
    if (passed) return x_.ctx_.Err();
    seed();
  }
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
    } else {
      // The threshold never falls: what was passed over at it stays out.
      assert(!worst || *worst == partitionedAt_);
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

base::Error runBlockMax(execution& x, const BM25FBounds& bounds) { return blockMaxWalk(x, bounds).run(); }

}  // namespace quorvantis::lexical
