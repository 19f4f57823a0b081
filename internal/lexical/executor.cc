#include "internal/lexical/executor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/format.h"
#include "internal/lexical/candidate_heap.h"
#include "internal/lexical/errors.h"
#include "internal/lexical/iterators.h"
#include "internal/lexical/prepare.h"
#include "internal/segment/metadata.h"
#include "internal/segment/read/reader.h"

namespace quorvantis::lexical {
namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
constexpr uint32_t kMaxOrdinal = std::numeric_limits<uint32_t>::max();

// A posting cursor as a leaf of the selection.
class postingLeaf final : public OrdinalIterator {
 public:
  explicit postingLeaf(segment::PostingCursor c) : c_(std::move(c)) {}
  base::Error Close() override { return c_.Close(); }
  base::Error Err() const override { return c_.Err(); }
  bool Next() override { return c_.Next(); }
  uint32_t Ordinal() const override { return c_.Ordinal(); }
  bool SeekGE(uint32_t target) override { return c_.SeekGE(target); }
  bool Valid() const override { return c_.Valid(); }

 private:
  segment::PostingCursor c_;
};

// A feature's term-frequency reader and the position of its field among a
// document's field lengths.
struct weightingCursor {
  std::optional<segment::PostingCursor> cursor;  // none when the segment lacks the term
  size_t fieldOffset = 0;
};

// The place of a field among the indexed fields in field-ID order (the
// order of a doc-value row); none when the field is not indexed.
std::optional<size_t> indexedFieldOffset(const segment::Schema& schema, uint32_t fieldID) {
  bool indexed = false;
  size_t before = 0;
  for (const segment::Field& f : schema.Fields) {
    if (!f.Indexed) continue;
    if (f.ID == fieldID) indexed = true;
    if (f.ID < fieldID) before++;
  }
  return indexed ? std::optional<size_t>(before) : std::nullopt;
}

// What block-max knows of one feature's contributions: bounds from the
// impacts of its term's postings, over the whole list and over the block
// last asked for.
struct featureImpacts {
  std::shared_ptr<const segment::PostingImpacts> impacts;  // null when the segment lacks the term
  double termBound = 0;
  size_t block = 0;
  bool held = false;  // blockBound and blockEnd are block's
  uint32_t blockEnd = 0;
  double blockBound = 0;

  // block's bound if it holds ordinal l (ordinals only grow: mostly it
  // does), else false.
  bool heldBound(uint32_t l, double* bound) const {
    if (!held || l > blockEnd) return false;
    *bound = blockBound;
    return true;
  }
};

// Buffers an execution fills and empties again. Each thread keeps one set
// between executions, so that a query allocates none of them once its
// thread has run a query as large.
struct executionScratch {
  std::vector<weightingCursor> weighting;
  std::vector<FeatureValue> values;
  std::vector<double> onceContributions;
  std::vector<featureImpacts> impacts;
  std::vector<size_t> byBound;
  std::vector<size_t> withPostings;
  std::vector<size_t> held;
  std::vector<uint8_t> isNonEssential;

  // Drops what the last execution left (cursors, impacts), keeping the
  // memory.
  void clear() {
    weighting.clear();
    values.clear();
    onceContributions.clear();
    impacts.clear();
    byBound.clear();
    withPostings.clear();
    held.clear();
    isNonEssential.clear();
  }
};

// The thread's scratch for one execution; a fresh one when the thread's is
// lent out already.
class scratchLease {
 public:
  scratchLease() : s_(spare_ != nullptr ? std::move(spare_) : std::make_unique<executionScratch>()) {}
  ~scratchLease() {
    s_->clear();
    if (spare_ == nullptr) spare_ = std::move(s_);
  }
  scratchLease(const scratchLease&) = delete;
  scratchLease& operator=(const scratchLease&) = delete;
  executionScratch& operator*() const { return *s_; }

 private:
  static thread_local std::unique_ptr<executionScratch> spare_;
  std::unique_ptr<executionScratch> s_;
};

thread_local std::unique_ptr<executionScratch> scratchLease::spare_;

// Everything one execution opens, and its exit actions.
class execution final : public candidateIDSource {
 public:
  execution(const base::Context& ctx, const segment::Reader& reader, const preparedView& prepared,
            const BM25FScorer& scorer, ExecutionStats stats)
      : ctx_(ctx),
        reader_(reader),
        prepared_(prepared),
        scorer_(scorer),
        stats_(std::move(stats)),
        weighting_((*scratch_).weighting),
        values_((*scratch_).values),
        onceContributions_((*scratch_).onceContributions) {}

  // Binds the selection unless bindSelection is false (block-max walks a
  // disjunction of terms on its weighting cursors).
  base::Error open(int64_t limit, bool bindSelection = true);
  // Closes everything once, in the fixed order; the first failure.
  base::Error close();

  // Looks up the doc values of l and scores it with the term frequencies
  // the weighting cursors show (seeking them first when seek is set), then
  // offers the candidate.
  base::Error scoreAndOffer(uint32_t l, bool seek);
  // Block-max's scoring of l, whose postings are those of the features in
  // held (ascending), with every weighting cursor sought to l: the
  // frequencies and field lengths come from the postings and their impacts,
  // and only a candidate that can enter the heap reads its doc-value row,
  // for its public ID.
  base::Error scoreFromPostings(uint32_t l, std::span<const featureImpacts> impacts, std::span<const size_t> held);
  // The scorer's heldContribution, remembered for a frequency of 1 and
  // short fields: most postings of a query share a few such values, and
  // each costs three divisions.
  double contribution(size_t j, FeatureValue v) {
    if (v.TermFrequency != 1 || v.FieldLength >= kRememberedLengths) {
      return scorer_.heldContribution(j, v.TermFrequency, v.FieldLength);
    }
    double& kept = onceContributions_[j * kRememberedLengths + v.FieldLength];
    if (std::isnan(kept)) kept = scorer_.heldContribution(j, 1, v.FieldLength);
    return kept;
  }
  // Offers l with its score, reading its doc-value row.
  base::Error offer(uint32_t l, double score);
  // Offers l with its score; its doc-value row is read only if the heap
  // needs its ID.
  base::Error offerWithoutID(uint32_t l, double score);
  // The public ID of c's ordinal, from the doc-value cursor, or from a
  // cursor of its own for an ordinal the first one has passed.
  base::Error fillID(query::Candidate& c) override;

  base::Result<ExecutionResult> finish(base::Error err, std::string_view strategy);

  // The reader's memo of r's term, when it may be used.
  const segment::termMemo* memo(const resolvedTerm& r) const { return prepared_.MemosApply ? r.memo : nullptr; }

  const base::Context& ctx_;
  const segment::Reader& reader_;
  const preparedView& prepared_;
  const BM25FScorer& scorer_;
  ExecutionStats stats_;
  scratchLease scratch_;
  uint32_t documentCount_ = 0;
  std::array<uint8_t, 16> segmentID_{};
  IteratorPtr root_;
  std::vector<weightingCursor>& weighting_;
  std::optional<segment::DocValuesCursor> docValues_;
  std::optional<segment::DocValuesCursor> behind_;  // for IDs behind docValues_
  // The reader's public ID per ordinal when it keeps them (block-max asks):
  // fillID then reads no row.
  std::span<const codec::DocumentID> publicIDs_;
  uint32_t docValuesTarget_ = 0;  // the highest ordinal docValues_ was sought to
  uint32_t behindTarget_ = 0;     // behind_'s
  std::optional<boundedCandidateHeap> heap_;
  std::vector<FeatureValue>& values_;
  // Per feature and field length below kRememberedLengths, the contribution
  // of one occurrence; NaN until computed (or when the scorer leaves it
  // undecided).
  static constexpr uint32_t kRememberedLengths = 64;
  std::vector<double>& onceContributions_;
  double highestUnseen_ = kMinusInf;
  bool closed_ = false;
};

base::Error execution::open(int64_t limit, bool bindSelection) {
  const codec::SegmentMetadata& metadata = reader_.metadataView();
  documentCount_ = metadata.DocumentCount;
  segmentID_ = metadata.SegmentID;
  LeafFactory leaf = [this](uint32_t fieldID, std::string_view term) -> base::Result<IteratorPtr> {
    const std::span<const Feature> features = prepared_.Features;
    auto at = std::lower_bound(features.begin(), features.end(), std::pair(fieldID, term),
                               [](const Feature& f, const std::pair<uint32_t, std::string_view>& t) {
                                 return f.FieldID != t.first ? f.FieldID < t.first : f.Term < t.second;
                               });
    if (at == features.end() || at->FieldID != fieldID || at->Term != term) {
      return base::Err(base::Errorf("%w: feature %s was not prepared", ErrInvalidQuery,
                                    FormatFeature(Feature{fieldID, std::string(term)})));
    }
    const resolvedTerm& r = prepared_.Resolved[static_cast<size_t>(at - features.begin())];
    if (!r.found) return newEmptyIterator();
    ASSIGN_OR_RETURN(segment::PostingCursor c, reader_.NewPostingCursor(ctx_, r.metadata.TermID, memo(r)));
    return IteratorPtr(new postingLeaf(std::move(c)));
  };
  if (bindSelection) {
    ASSIGN_OR_RETURN(root_, BindSelection(ctx_, prepared_.Selection, documentCount_, leaf));
  }

  weighting_.reserve(prepared_.Features.size());
  for (size_t j = 0; j < prepared_.Features.size(); j++) {
    const Feature& f = prepared_.Features[j];
    const std::optional<size_t> offset = indexedFieldOffset(reader_.schemaView(), f.FieldID);
    if (!offset) {
      return base::Errorf("%w: no docvalue offset for field %d", ErrInvalidScoringConfiguration, f.FieldID);
    }
    weightingCursor w{std::nullopt, *offset};
    const resolvedTerm& r = prepared_.Resolved[j];
    if (r.found) {
      ASSIGN_OR_RETURN(segment::PostingCursor c, reader_.NewPostingCursor(ctx_, r.metadata.TermID, memo(r)));
      w.cursor.emplace(std::move(c));
    }
    weighting_.push_back(std::move(w));
  }
  ASSIGN_OR_RETURN(segment::DocValuesCursor dv, reader_.NewDocValuesCursor(ctx_));
  docValues_.emplace(std::move(dv));
  ASSIGN_OR_RETURN(boundedCandidateHeap h, boundedCandidateHeap::New(limit));
  heap_.emplace(std::move(h));
  values_.resize(prepared_.Features.size());
  onceContributions_.assign(prepared_.Features.size() * kRememberedLengths, std::numeric_limits<double>::quiet_NaN());
  return {};
}

base::Error execution::close() {
  if (closed_) return {};
  closed_ = true;
  base::Error first;
  auto keep = [&first](base::Error err) {
    if (err && !first) first = std::move(err);
  };
  if (docValues_) keep(docValues_->Close());
  if (behind_) keep(behind_->Close());
  for (weightingCursor& w : weighting_) {
    if (!w.cursor) continue;
    stats_.DecodedWeightingBlocks += w.cursor->DecodedBlocks();
    keep(w.cursor->Close());
  }
  if (root_) keep(root_->Close());
  return first;
}

base::Error execution::scoreAndOffer(uint32_t l, bool seek) {
  segment::DocValuesCursor& dv = *docValues_;
  docValuesTarget_ = std::max(docValuesTarget_, l);
  if (!dv.SeekGE(l)) {
    if (base::Error err = dv.Err()) return err;
    return base::Errorf("lexical: docvalues ended before ordinal %d", l);
  }
  if (dv.Ordinal() != l) return base::Errorf("lexical: docvalue ordinal %d, want %d", dv.Ordinal(), l);
  const std::span<const uint32_t> lengths = dv.FieldLengths();
  for (size_t j = 0; j < weighting_.size(); j++) {
    weightingCursor& w = weighting_[j];
    if (w.fieldOffset >= lengths.size()) {
      return base::Errorf("lexical: docvalue field offset %d is missing", w.fieldOffset);
    }
    FeatureValue v{0, lengths[w.fieldOffset]};
    if (w.cursor) {
      segment::PostingCursor& c = *w.cursor;
      if (seek) {
        if (c.SeekGE(l)) {
          if (c.Ordinal() == l) v.TermFrequency = c.Frequency();
        } else if (base::Error err = c.Err()) {
          return err;
        }
      } else if (c.Valid() && c.Ordinal() == l) {
        v.TermFrequency = c.Frequency();
      }
    }
    values_[j] = v;
  }
  auto score = scorer_.Score(values_);
  if (!score) return base::Errorf("lexical: score ordinal %d: %w", l, score.error());
  return offer(l, *score);
}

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

base::Error execution::offerWithoutID(uint32_t l, double score) {
  query::Candidate c;
  c.Segment = segmentID_;
  c.Ordinal = l;
  c.Score = score;
  if (heap_->Full()) highestUnseen_ = std::max(highestUnseen_, heap_->displacedScore(c));
  RETURN_IF_ERROR(heap_->offerWithoutID(c, *this));
  stats_.ScoredCandidates++;
  return {};
}

base::Error execution::fillID(query::Candidate& c) {
  const uint32_t l = c.Ordinal;
  if (!publicIDs_.empty()) {
    if (l == 0 || l > publicIDs_.size()) return base::Errorf("lexical: docvalues ended before ordinal %d", l);
    const codec::DocumentID& id = publicIDs_[l - 1];
    c.ID = {id.High, id.Low};
    return {};
  }
  segment::DocValuesCursor* dv = &*docValues_;
  if (l >= docValuesTarget_) {
    docValuesTarget_ = l;
  } else {
    if (!behind_ || l < behindTarget_) {
      if (behind_) RETURN_IF_ERROR(behind_->Close());
      behind_.reset();
      ASSIGN_OR_RETURN(segment::DocValuesCursor fresh, reader_.NewDocValuesCursor(ctx_));
      behind_.emplace(std::move(fresh));
    }
    behindTarget_ = l;
    dv = &*behind_;
  }
  if (!dv->SeekGE(l)) {
    if (base::Error err = dv->Err()) return err;
    return base::Errorf("lexical: docvalues ended before ordinal %d", l);
  }
  if (dv->Ordinal() != l) return base::Errorf("lexical: docvalue ordinal %d, want %d", dv->Ordinal(), l);
  const codec::DocumentID id = dv->PublicID();
  c.ID = {id.High, id.Low};
  return {};
}

base::Error execution::offer(uint32_t l, double score) {
  segment::DocValuesCursor& dv = *docValues_;
  docValuesTarget_ = std::max(docValuesTarget_, l);
  if (!dv.Valid() || dv.Ordinal() != l) {
    if (!dv.SeekGE(l)) {
      if (base::Error err = dv.Err()) return err;
      return base::Errorf("lexical: docvalues ended before ordinal %d", l);
    }
    if (dv.Ordinal() != l) return base::Errorf("lexical: docvalue ordinal %d, want %d", dv.Ordinal(), l);
  }
  const codec::DocumentID id = dv.PublicID();
  query::Candidate c;
  c.ID = {id.High, id.Low};
  c.Segment = segmentID_;
  c.Ordinal = l;
  c.Score = score;
  if (heap_->Full()) highestUnseen_ = std::max(highestUnseen_, heap_->displacedScore(c));
  heap_->Offer(c);
  stats_.ScoredCandidates++;
  return {};
}

base::Result<ExecutionResult> execution::finish(base::Error err, std::string_view strategy) {
  std::vector<query::Candidate> candidates;
  if (!err) {
    // The kept candidates' missing IDs are read before the cursors close.
    auto kept = heap_->resultsWithIDs(*this);
    if (kept) {
      candidates = std::move(*kept);
    } else {
      err = kept.error();
    }
  }
  base::Error closeErr = close();
  if (!err) err = closeErr;
  if (err) return base::Err(err);
  ExecutionResult r;
  r.Stats = std::move(stats_);
  r.Stats.RetainedCandidates = candidates.size();
  r.Stats.RetainedCandidateBytes = heap_->Allocated() * kCandidateBytes;
  r.Stats.Strategy = std::string(strategy);
  r.Candidates = std::move(candidates);
  r.HighestUnseenBound = highestUnseen_;
  r.BoundValid = true;
  return r;
}

// The end of the root's walk: its error, then the context's.
base::Error walkEnded(const base::Context& ctx, const OrdinalIterator& root) {
  if (base::Error err = root.Err()) return err;
  return ctx.Err();
}

base::Error runExhaustive(execution& x) {
  while (x.root_->Next()) {
    if (base::Error err = x.ctx_.Err()) return err;
    RETURN_IF_ERROR(x.scoreAndOffer(x.root_->Ordinal(), true));
  }
  return walkEnded(x.ctx_, *x.root_);
}

// Marks in seen the features of the term nodes of a disjunction of terms
// (a term, or an OR of such disjunctions); false for any other node or a
// term that is not among features.
bool markTermDisjunction(const SelectionNode& node, std::span<const Feature> features, std::vector<uint8_t>& seen) {
  switch (node.Kind) {
    case kSelectionTerm: {
      auto it = std::lower_bound(features.begin(), features.end(), node.Feature, compiledFeatureLess);
      if (it == features.end() || !(*it == node.Feature)) return false;
      seen[static_cast<size_t>(it - features.begin())] = 1;
      return true;
    }
    case kSelectionOr:
      for (const SelectionNode& c : node.Children) {
        if (!markTermDisjunction(c, features, seen)) return false;
      }
      return !node.Children.empty();
    default:
      return false;
  }
}

// The selection is a disjunction of exactly the prepared features, all
// resolved: it matches the documents that hold any of them.
bool termDisjunctionOfFeatures(const preparedView& prepared) {
  std::vector<uint8_t> seen(prepared.Features.size(), 0);
  if (!markTermDisjunction(*prepared.Selection, prepared.Features, seen)) return false;
  return std::find(seen.begin(), seen.end(), 0) == seen.end();
}

// Block-max top-k with prunings that never change a result. Features
// are ordered by the bound of their whole posting list; once the heap is
// full, the longest prefix of that order whose bounds add up (as a score
// adds up, in feature order) to less than the worst retained score is
// non-essential: a document holding none of the other, essential, terms
// cannot enter the heap, so the walk jumps from candidate to candidate of
// the essential terms' postings. From a candidate up to the nearest end of
// a block that an essential cursor stands in, the bounds of those blocks
// (and the list bounds of the non-essential terms) bound every document:
// below the worst retained score the whole span is passed over. A
// candidate is then scored only when the bounds of the blocks that hold
// its postings add up to at least the worst retained score. Every bound is at least the contribution the scorer
// computes (see BM25FBounds::ImpactBound), and a sum of bounds in feature
// order is at least the score summed in the same order, since rounded
// addition is monotone; a skip needs the bound strictly below the worst
// retained score, because an equal score may still win on the ID.
base::Error runBlockMax(execution& x, const BM25FBounds& bounds) {
  const size_t n = x.weighting_.size();
  executionScratch& scratch = *x.scratch_;
  std::vector<featureImpacts>& fi = scratch.impacts;
  fi.resize(n);
  std::vector<size_t>& byBound = scratch.byBound;  // features with postings, ascending term bound, then feature order
  for (size_t j = 0; j < n; j++) {
    if (!x.weighting_[j].cursor) continue;
    const resolvedTerm& r = x.prepared_.Resolved[j];
    ASSIGN_OR_RETURN(fi[j].impacts, x.reader_.TermImpacts(x.ctx_, r.metadata.TermID, x.weighting_[j].fieldOffset,
                                                          x.memo(r)));
    ASSIGN_OR_RETURN(fi[j].termBound, bounds.ImpactBound(j, fi[j].impacts->Term));
    byBound.push_back(j);
  }
  // The features with postings in feature order, and per candidate those
  // that hold it.
  std::vector<size_t>& withPostings = scratch.withPostings;
  withPostings.assign(byBound.begin(), byBound.end());
  std::vector<size_t>& held = scratch.held;
  held.reserve(n);
  std::stable_sort(byBound.begin(), byBound.end(),
                   [&fi](size_t a, size_t b) { return fi[a].termBound < fi[b].termBound; });

  // byBound[0, nonEssential) are non-essential; their bounds add up to
  // nonEssentialSum.
  size_t nonEssential = 0;
  double nonEssentialSum = 0;
  std::vector<uint8_t>& isNonEssential = scratch.isNonEssential;
  isNonEssential.assign(n, 0);
  double partitionedAt = kMinusInf;
  auto repartition = [&](double worst) {
    while (nonEssential < byBound.size()) {
      isNonEssential[byBound[nonEssential]] = 1;
      double sum = 0;
      for (size_t j = 0; j < n; j++) {
        if (isNonEssential[j]) sum += fi[j].termBound;
      }
      if (!(sum < worst)) {
        isNonEssential[byBound[nonEssential]] = 0;
        return;
      }
      nonEssentialSum = sum;
      nonEssential++;
    }
  };
  // The bound of the block of feature j that holds ordinal l, once
  // heldBound has not found it.
  auto blockBound = [&](size_t j, uint32_t l) -> base::Result<double> {
    featureImpacts& f = fi[j];
    const size_t b = f.impacts->blockAtOrAfter(f.block, l);
    if (b == f.impacts->BlockEnds.size()) {
      return base::Err(base::Errorf("lexical: posting of ordinal %d is past its term's blocks", l));
    }
    if (!f.held || b != f.block) {
      ASSIGN_OR_RETURN(f.blockBound, bounds.ImpactBound(j, f.impacts->block(b)));
      f.block = b;
      f.blockEnd = f.impacts->BlockEnds[b];
      f.held = true;
    }
    return f.blockBound;
  };

  // A disjunction of terms is walked on the weighting cursors themselves:
  // a document matches exactly when one of them stands on it. Any other
  // selection is walked on its bound root.
  const bool fromCursors = x.root_ == nullptr;
  uint64_t from = 1;  // fromCursors: the first ordinal not yet decided
  bool more = fromCursors || x.root_->Next();
  // The context is asked every kContextCheckInterval candidates (and at the
  // first): a cancelled query stops within a few microseconds.
  constexpr uint32_t kContextCheckInterval = 32;
  uint32_t untilContextCheck = 0;
  while (more) {
    if (untilContextCheck-- == 0) {
      if (base::Error err = x.ctx_.Err()) return err;
      untilContextCheck = kContextCheckInterval - 1;
    }
    const std::optional<double> worst = x.heap_->CompetitiveScore();
    if (worst && *worst > partitionedAt) {
      repartition(*worst);
      partitionedAt = *worst;
    }
    const bool pruning = worst && nonEssential > 0;
    // The first ordinal from `at` on that one of byBound[k...] stands on;
    // above kMaxOrdinal when none does.
    auto firstFrom = [&](size_t k, uint32_t at) -> base::Result<uint64_t> {
      uint64_t next = uint64_t{kMaxOrdinal} + 1;
      for (; k < byBound.size(); k++) {
        segment::PostingCursor& c = *x.weighting_[byBound[k]].cursor;
        if (c.SeekGE(at)) {
          next = std::min<uint64_t>(next, c.Ordinal());
        } else if (base::Error err = c.Err()) {
          return base::Err(err);
        }
      }
      return next;
    };
    // Matches from `at` to next - 1 hold non-essential terms only.
    auto passOver = [&](uint64_t at, uint64_t next) {
      x.highestUnseen_ = std::max(x.highestUnseen_, nonEssentialSum);
      const uint64_t end = std::min<uint64_t>(next, uint64_t{x.documentCount_} + 1);
      if (end > at) x.stats_.SkippedOrdinalSpan += end - at;
    };
    uint32_t l = 0;
    if (fromCursors) {
      if (from > kMaxOrdinal) break;
      ASSIGN_OR_RETURN(const uint64_t next, firstFrom(pruning ? nonEssential : 0, static_cast<uint32_t>(from)));
      if (pruning && next != from) passOver(from, next);
      if (next > kMaxOrdinal) break;
      l = static_cast<uint32_t>(next);
    } else {
      l = x.root_->Ordinal();
      if (pruning) {
        ASSIGN_OR_RETURN(const uint64_t next, firstFrom(nonEssential, l));
        if (next != l) {
          passOver(l, next);
          if (next > kMaxOrdinal) break;
          more = x.root_->SeekGE(static_cast<uint32_t>(next));
          continue;
        }
      }
    }
    if (worst) {
      // Every posting of an essential term from l to m, the nearest end of
      // a block that an essential cursor stands in, lies in its cursor's
      // block; a non-essential term adds at most its list bound.
      uint32_t m = x.documentCount_;
      for (size_t k = pruning ? nonEssential : 0; k < byBound.size(); k++) {
        segment::PostingCursor& c = *x.weighting_[byBound[k]].cursor;
        if (c.SeekGE(l)) {
          m = std::min(m, c.BlockEnd());
        } else if (base::Error err = c.Err()) {
          return err;
        }
      }
      if (m < l) return base::Errorf("lexical: block range ended at %d before candidate %d", m, l);
      double span = 0;
      for (size_t j = 0; j < n; j++) {
        if (!x.weighting_[j].cursor) continue;
        if (pruning && isNonEssential[j]) {
          span += fi[j].termBound;
          continue;
        }
        const segment::PostingCursor& c = *x.weighting_[j].cursor;
        if (!c.Valid() || c.Ordinal() > m) continue;
        double b;
        if (!fi[j].heldBound(c.Ordinal(), &b)) {
          ASSIGN_OR_RETURN(b, blockBound(j, c.Ordinal()));
        }
        span += b;
      }
      x.stats_.BoundChecks++;
      if (span < *worst) {
        x.stats_.SkippedOrdinalSpan += uint64_t{m} - l + 1;
        x.highestUnseen_ = std::max(x.highestUnseen_, span);
        if (fromCursors) {
          from = uint64_t{m} + 1;
        } else {
          if (m == kMaxOrdinal) break;
          more = x.root_->SeekGE(m + 1);
        }
        continue;
      }
    }
    double bound = 0;
    held.clear();
    for (const size_t j : withPostings) {
      segment::PostingCursor& c = *x.weighting_[j].cursor;
      if (!c.SeekGE(l)) {
        if (base::Error err = c.Err()) return err;
        continue;  // exhausted: contributes nothing from l on
      }
      if (c.Ordinal() != l) continue;
      // Scoring reads the posting's frequency and field length: fetch them
      // while the bound adds up.
      __builtin_prefetch(fi[j].impacts->Postings.data() + c.Position());
      double b;
      if (!fi[j].heldBound(l, &b)) {
        ASSIGN_OR_RETURN(b, blockBound(j, l));
      }
      bound += b;
      held.push_back(j);
    }
    x.stats_.BoundChecks++;
    if (worst && bound < *worst) {
      x.stats_.SkippedOrdinalSpan++;
      x.highestUnseen_ = std::max(x.highestUnseen_, bound);
    } else {
      RETURN_IF_ERROR(x.scoreFromPostings(l, fi, held));
    }
    if (fromCursors) {
      from = uint64_t{l} + 1;
    } else {
      more = x.root_->Next();
    }
  }
  if (fromCursors) return x.ctx_.Err();
  return walkEnded(x.ctx_, *x.root_);
}

}  // namespace

base::Result<ExecutionResult> executeExhaustiveResolved(const base::Context& ctx, const segment::Reader& reader,
                                                        const preparedView& prepared, int64_t limit,
                                                        const BM25FScorer& scorer, ExecutionStats stats) {
  execution x(ctx, reader, prepared, scorer, std::move(stats));
  base::Error err = x.open(limit);
  if (!err) err = runExhaustive(x);
  return x.finish(std::move(err), kStrategyExhaustive);
}

base::Result<ExecutionResult> executeBlockMaxResolved(const base::Context& ctx, const segment::Reader& reader,
                                                      const preparedView& prepared, const BM25FBounds& bounds,
                                                      int64_t limit, const BM25FScorer& scorer, ExecutionStats stats) {
  execution x(ctx, reader, prepared, scorer, std::move(stats));
  x.publicIDs_ = reader.publicIDs(ctx);
  base::Error err = x.open(limit, !termDisjunctionOfFeatures(prepared));
  if (!err) err = runBlockMax(x, bounds);
  return x.finish(std::move(err), kStrategyBlockMax);
}

namespace {

base::Result<ExecutionResult> executeView(const base::Context& ctx, const segment::Reader& reader,
                                          const ExecutionOptions& options, const preparedView& prepared) {
  if (options.Limit < 1 || options.Limit > kMaxResultLimit) {
    return base::Err(base::Errorf("%w: result limit %d", ErrQueryLimitExceeded, options.Limit));
  }
  ASSIGN_OR_RETURN(const BM25FScorer scorer,
                   ResolveScorer(options.Profile, reader.schemaView(), options.FieldWeights, options.LexicalWeight,
                                 reader.metadataView(), prepared.Features, prepared.TermStatistics));
  ExecutionStats stats;
  stats.DictionaryLookups = prepared.DictionaryLookups;
  if (options.BoundVersion.empty()) {
    return executeExhaustiveResolved(ctx, reader, prepared, options.Limit, scorer, std::move(stats));
  }
  ASSIGN_OR_RETURN(const std::optional<BM25FBounds> bounds, ResolveBounds(options.BoundVersion, &scorer));
  return executeBlockMaxResolved(ctx, reader, prepared, *bounds, options.Limit, scorer, std::move(stats));
}

}  // namespace

base::Result<ExecutionResult> ExecutePrepared(const base::Context& ctx, const segment::Reader* reader,
                                              const ExecutionOptions& options, const PreparedQuery& prepared) {
  if (base::Error err = ctx.Err()) return base::Err(err);
  if (reader == nullptr || prepared.Reader == nullptr || !prepared.Selection ||
      prepared.Resolved.size() != prepared.Features.size()) {
    return base::Err(base::Errorf("%w: reader and prepared query are required", ErrInvalidQuery));
  }
  if (reader != prepared.Reader && !reader->SharesAuthoritativeIdentity(prepared.Reader)) {
    return base::Err(ErrPreparedQueryReaderMismatch);
  }
  return executeView(ctx, *reader, options,
                     preparedView{&*prepared.Selection, prepared.Features, prepared.Resolved, prepared.TermStatistics,
                                  prepared.DictionaryLookups, reader == prepared.Reader});
}

base::Result<ExecutionResult> Execute(const base::Context& ctx, const segment::Reader* reader,
                                      const SelectionNode* selection, std::span<const Feature> features,
                                      const ExecutionOptions& options) {
  // The caller's compiled query stands for the prepared query's copies.
  ASSIGN_OR_RETURN(Prepared p, prepareInPlace(ctx, reader, selection, features));
  if (base::Error err = ctx.Err()) return base::Err(err);
  return executeView(ctx, *reader, options,
                     preparedView{selection, features, p.Query.Resolved, p.Query.TermStatistics,
                                  p.Query.DictionaryLookups, true});
}

}  // namespace quorvantis::lexical
