// One top-k execution's state, shared by the two executors (executor.cc)
// and block-max's walk (block_max.cc): the cursors it opens, the candidate
// heap, the thread's reusable buffers, and the counts it reports.
// Package-internal.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/lexical/bm25f.h"
#include "internal/lexical/candidate_heap.h"
#include "internal/lexical/execution.h"
#include "internal/lexical/executor.h"
#include "internal/lexical/iterators.h"
#include "internal/lexical/prepare.h"
#include "internal/segment/read/partial_impacts.h"
#include "internal/segment/read/reader.h"

namespace quorvantis::lexical {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
constexpr uint32_t kMaxOrdinal = std::numeric_limits<uint32_t>::max();

// A feature's term-frequency reader and the position of its field among a
// document's field lengths.
struct weightingCursor {
  std::optional<segment::PostingCursor> cursor;  // none when the segment lacks the term
  size_t fieldOffset = 0;
};

// What block-max knows of one feature's contributions: bounds from the
// impacts of its term's postings, over the whole list and over the block
// last asked for; the exact best contributions (the scorer's own values)
// over the list and over what is left of a block, which decide the spans
// whose bound only just reaches the worst retained score; and where the
// feature's postings from the walk's last ordinal on were found.
struct featureImpacts {
  std::shared_ptr<const segment::PostingImpacts> impacts;  // null when the segment lacks the term
  // The pairs of partial impacts' blocks, read as the walk needs them;
  // null for whole impacts.
  std::unique_ptr<segment::partialPostings> partial;
  // The pair of the posting at list position p; null past the list, or
  // when its block could not be read (partial->err()).
  const segment::PostingImpact* posting(uint64_t p) const {
    if (partial != nullptr) [[unlikely]] return partial->at(p);
    const std::vector<segment::PostingImpact>& postings = impacts->Postings;
    return p < postings.size() ? postings.data() + p : nullptr;
  }
  double termBound = 0;
  size_t block = 0;
  bool held = false;  // blockBound and blockEnd are block's
  uint32_t blockEnd = 0;
  double blockBound = 0;
  // The best contribution over the whole list once asked for (NaN until
  // then), and per posting of block exactBlock the best from it to the
  // block's end; +inf stands for a value the scorer leaves undecided.
  double exactTerm = std::numeric_limits<double>::quiet_NaN();
  size_t exactBlock = std::numeric_limits<size_t>::max();
  std::vector<double> suffixBest;
  // The last locate: whether the term has postings from its ordinal on
  // (then in block), the lowest ordinal the first of them can have, and the
  // list position from which block's postings count; on: the cursor stands
  // on that first posting, so first and position are exact.
  bool live = false;
  bool on = false;
  uint32_t first = 0;
  uint64_t position = 0;
};

// Where the look-ups into one non-essential term's cached list stand
// while the walk checks a span's candidates: its ordinals by list position
// (none when the list is not cached or its cursor stands nowhere), the
// first position not below the last ordinal looked up, and that ordinal,
// which the term's cursor is sought to once the span is done.
struct listLookUp {
  std::span<const uint32_t> ordinals;
  uint64_t at = 0;
  uint32_t target = 0;
  bool moved = false;
};

// The postings of one pair of frequency and field length that a walk by
// contribution reads: their contribution, and where their list positions
// stand in the term's postings by pair, [begin, end).
struct valueClass {
  double value = 0;
  uint32_t begin = 0;
  uint32_t end = 0;
};

// A document the pass over two lists kept to offer: its ordinal, its list
// position in each list (kNone when the list lacks it) and its score.
struct passedDocument {
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  uint32_t ordinal = 0;
  uint32_t a = kNone;
  uint32_t b = kNone;
  double score = 0;
};

// Buffers an execution fills and empties again. Each thread keeps one set
// between executions, so that a query allocates none of them once its
// thread has run a query as large.
struct executionScratch {
  std::vector<weightingCursor> weighting;
  std::vector<FeatureValue> values;
  std::vector<double> onceContributions;
  std::vector<featureImpacts> impacts;
  std::vector<size_t> roles;
  std::vector<size_t> byLength;
  std::vector<size_t> ascending;
  std::vector<size_t> withPostings;
  std::vector<size_t> held;
  std::vector<uint8_t> isNonEssential;
  // Per feature, its cached list's ordinals by list position (empty when
  // the list is read from the store); filled by the seed and by the walk
  // by value, each before it looks anything up.
  std::vector<std::span<const uint32_t>> cachedOrdinals;
  std::vector<std::pair<double, size_t>> seedRanked;
  std::vector<std::pair<double, size_t>> seedPicked;
  std::vector<uint32_t> seedOrdinals;
  std::vector<uint64_t> seedAt;
  std::vector<double> seedScores;
  std::vector<double> candidateValues;
  std::vector<double> candidateMemos;
  std::vector<listLookUp> candidateLookUps;
  std::vector<uint64_t> lookUps;
  std::vector<uint64_t> lookUpMisses;
  segment::PostingsByPair byPair;  // when the reader keeps none
  std::vector<valueClass> valueClasses;
  // The walk by value over two lists: the other list's classes, and each
  // list's steps of equal value.
  std::vector<valueClass> otherValueClasses;
  std::vector<uint32_t> stepBegins;
  std::vector<uint32_t> otherStepBegins;
  std::vector<uint64_t> stepPostings;
  std::vector<uint64_t> otherStepPostings;
  std::vector<uint64_t> heldPositions;
  std::vector<std::pair<uint32_t, double>> probedScores;  // ordinal, score
  std::vector<size_t> heldBlocks;
  // The pass over two lists: the best scores so far (a heap of the
  // limit's size, least on top), and the documents it may offer.
  std::vector<double> passBest;
  std::vector<passedDocument> passed;

  // Drops what the last execution left (cursors, impacts), keeping the
  // memory.
  void clear() {
    weighting.clear();
    values.clear();
    onceContributions.clear();
    impacts.clear();
    roles.clear();
    byLength.clear();
    ascending.clear();
    withPostings.clear();
    held.clear();
    isNonEssential.clear();
    cachedOrdinals.clear();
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
  // Block-max's scoring of l (block_max.cc), whose postings are those of
  // the features in held (ascending), with every weighting cursor sought to
  // l: the frequencies and field lengths come from the postings and their
  // impacts, and only a candidate that can enter the heap reads its
  // doc-value row, for its public ID.
  base::Error scoreFromPostings(uint32_t l, std::span<const featureImpacts> impacts, std::span<const size_t> held);
  // The scorer's heldContribution, remembered for small frequencies and
  // short fields: most postings of a query share a few such values, and
  // each costs three divisions.
  double contribution(size_t j, FeatureValue v) {
    const uint32_t f = v.TermFrequency - 1;  // a frequency of 0 wraps past the remembered ones
    if (f >= kRememberedFrequencies || v.FieldLength >= kRememberedLengths) {
      return scorer_.heldContribution(j, v.TermFrequency, v.FieldLength);
    }
    double& kept = onceContributions_[(j * kRememberedFrequencies + f) * kRememberedLengths + v.FieldLength];
    if (std::isnan(kept)) kept = scorer_.heldContribution(j, v.TermFrequency, v.FieldLength);
    return kept;
  }
  // contribution, a remembered value read inline: for the walk's per
  // posting loops (the compiler keeps contribution itself out of line).
  double rememberedContribution(size_t j, FeatureValue v) {
    const uint32_t f = v.TermFrequency - 1;
    if (f < kRememberedFrequencies && v.FieldLength < kRememberedLengths) {
      const double kept = onceContributions_[(j * kRememberedFrequencies + f) * kRememberedLengths + v.FieldLength];
      if (!std::isnan(kept)) return kept;
    }
    return contribution(j, v);
  }
  // Offers l with its score, reading its doc-value row.
  base::Error offer(uint32_t l, double score);
  // Offers l with its score; its doc-value row is read only if the heap
  // needs its ID.
  base::Error offerWithoutID(uint32_t l, double score);
  // The public ID of c's ordinal, from the doc-value cursor, or from a
  // cursor of its own for an ordinal the first one has passed.
  base::Error fillID(query::Candidate& c) override;
  bool idsFollowOrdinals() const override { return idsFollowOrdinals_; }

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
  bool idsFollowOrdinals_ = false;  // publicIDs_ rises with the ordinal
  uint32_t docValuesTarget_ = 0;  // the highest ordinal docValues_ was sought to
  uint32_t behindTarget_ = 0;     // behind_'s
  std::optional<boundedCandidateHeap> heap_;
  std::vector<FeatureValue>& values_;
  // Per feature, frequency from 1 to kRememberedFrequencies and field
  // length below kRememberedLengths, the contribution; NaN until computed
  // (or when the scorer leaves it undecided).
  static constexpr uint32_t kRememberedFrequencies = 4;
  static constexpr uint32_t kRememberedLengths = 64;
  std::vector<double>& onceContributions_;
  double highestUnseen_ = kMinusInf;
  bool closed_ = false;
};

// The end of the root's walk: its error, then the context's.
inline base::Error walkEnded(const base::Context& ctx, const OrdinalIterator& root) {
  if (base::Error err = root.Err()) return err;
  return ctx.Err();
}

// Block-max's walk over an opened execution (block_max.cc).
base::Error runBlockMax(execution& x, const BM25FBounds& bounds);

}  // namespace quorvantis::lexical
