/*
 * Runs a query on one segment reader and returns its best candidates with a bound on the score of
 * what was left out. Execute and ExecutePrepared both reduce their input to a preparedview, which
 * executeView turns into an exhaustive walk when no bound version is given and a block-max walk
 * otherwise. Either walk opens an execution, offers scored ordinals to its bounded heap and ends
 * in finish, which closes the cursors even after a failed open. Features, resolved terms,
 * weighting cursors and feature values share one index, the feature order, so their positions must
 * stay aligned.
 */
#include "internal/lexical/executor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "base/format.h"
#include "internal/lexical/errors.h"
#include "internal/lexical/execution_state.h"
#include "internal/segment/metadata.h"
#include "internal/wire/limits.h"

namespace quorvantis::lexical {
namespace {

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

// The place of a field among the indexed fields in field-ID order (the
// order of a doc-value row); none when the field is not indexed.
std::optional<size_t> indexedFieldOffset(const segment::Schema& schema, uint32_t fieldID) {
  bool indexed = false;
  size_t before = 0;
  for (const segment::Field& f : schema.Fields) {
    if (!f.Indexed) continue;
    if (f.ID == fieldID) indexed = true;
    // Counts by ID, so the order of schema.Fields does not matter: with indexed fields 4, 1 and 2,
    // field 4 gets offset 2.
    if (f.ID < fieldID) before++;
  }
  return indexed ? std::optional<size_t>(before) : std::nullopt;
}

}  // namespace

// Each thread has its own spare, so it needs no lock.
thread_local std::unique_ptr<executionScratch> scratchLease::spare_;

// On an error the members opened so far stay set, and close() releases them. Without bindSelection
// root_ stays null, and the walk has to find its ordinals from the weighting cursors.
base::Error execution::open(int64_t limit, bool bindSelection) {
  const codec::SegmentMetadata& metadata = reader_.metadataView();
  documentCount_ = metadata.DocumentCount;
  segmentID_ = metadata.SegmentID;
  LeafFactory leaf = [this](uint32_t fieldID, std::string_view term) -> base::Result<IteratorPtr> {
    const std::span<const Feature> features = prepared_.Features;
    // The binary search needs the features sorted by field ID, then term. The position found also
    // indexes Resolved.
    auto at = std::lower_bound(features.begin(), features.end(), std::pair(fieldID, term),
                               [](const Feature& f, const std::pair<uint32_t, std::string_view>& t) {
                                 return f.FieldID != t.first ? f.FieldID < t.first : f.Term < t.second;
                               });
    // lower_bound stops at the first feature not less than the wanted one, which may be a
    // different feature, so both parts are compared again.
    if (at == features.end() || at->FieldID != fieldID || at->Term != term) {
      return base::Err(base::Errorf("%w: feature %s was not prepared", ErrInvalidQuery,
                                    FormatFeature(Feature{fieldID, std::string(term)})));
    }
    const resolvedTerm& r = prepared_.Resolved[static_cast<size_t>(at - features.begin())];
    // A term the segment lacks matches nothing but is no error, so the other branches of an OR can
    // still match.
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
    // A feature that was not found still gets an entry, without a cursor, so that index j means
    // the same feature here as in Features and Resolved.
    weightingCursor w{std::nullopt, *offset};
    const resolvedTerm& r = prepared_.Resolved[j];
    if (r.found) {
      // This cursor is separate from the selection's leaf for the same term: scoring moves it
      // without disturbing the walk of the selection.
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
  // One slot for each feature, remembered frequency and remembered length. NaN equals no real
  // contribution, so a slot not yet filled differs from one holding 0. assign rewrites every slot,
  // where resize would set just the added ones.
  onceContributions_.assign(prepared_.Features.size() * kRememberedFrequencies * kRememberedLengths, std::numeric_limits<double>::quiet_NaN());
  return {};
}

// Goes on through all the cursors after a failure and returns the first error, dropping later
// ones. A second call does nothing and reports no error, even if the first call failed.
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
    // The count is taken here, while the cursor is still open, and must be in stats_ before finish
    // moves stats_ out.
    stats_.DecodedWeightingBlocks += w.cursor->DecodedBlocks();
    keep(w.cursor->Close());
  }
  if (root_) keep(root_->Close());
  return first;
}

// With seek the weighting cursors are moved to l here. Without it they are read where they stand,
// so the caller must already have brought each to l or past it: a cursor left before l would count
// as frequency 0.
base::Error execution::scoreAndOffer(uint32_t l, bool seek) {
  segment::DocValuesCursor& dv = *docValues_;
  // Remembers the furthest ordinal asked of docValues_, by which fillID decides whether this
  // cursor can still serve a row.
  docValuesTarget_ = std::max(docValuesTarget_, l);
  if (!dv.SeekGE(l)) {
    if (base::Error err = dv.Err()) return err;
    return base::Errorf("lexical: docvalues ended before ordinal %d", l);
  }
  // SeekGE may land on a later row, whose field lengths and ID belong to another document.
  if (dv.Ordinal() != l) return base::Errorf("lexical: docvalue ordinal %d, want %d", dv.Ordinal(), l);
  const std::span<const uint32_t> lengths = dv.FieldLengths();
  for (size_t j = 0; j < weighting_.size(); j++) {
    weightingCursor& w = weighting_[j];
    if (w.fieldOffset >= lengths.size()) {
      return base::Errorf("lexical: docvalue field offset %d is missing", w.fieldOffset);
    }
    // A feature absent from the document keeps frequency 0 but still carries the field's length,
    // so the scorer gets one value per feature.
    FeatureValue v{0, lengths[w.fieldOffset]};
    if (w.cursor) {
      segment::PostingCursor& c = *w.cursor;
      if (seek) {
        // A false SeekGE means either the end of the list, which leaves the frequency at 0, or a
        // failure, which Err tells apart.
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

base::Error execution::offerWithoutID(uint32_t l, double score) {
  query::Candidate c;
  c.Segment = segmentID_;
  c.Ordinal = l;
  c.Score = score;
  // Must come before the offer, which changes the heap. Until the heap is full nothing is left
  // out. With limit 1 and scores 3, 5, 4, the 5 pushes out 3 and the bound becomes 3; then 4 is
  // refused and the bound becomes 4.
  if (heap_->Full()) highestUnseen_ = std::max(highestUnseen_, heap_->displacedScore(c));
  RETURN_IF_ERROR(heap_->offerWithoutID(c, *this));
  stats_.ScoredCandidates++;
  return {};
}

// Takes the ID from the reader's table if there is one, else from a doc-value row: from docValues_
// for ordinals at or past its target, from the second cursor behind_ for earlier ones. Unlike the
// walk, it may be asked for ordinals in any order.
base::Error execution::fillID(query::Candidate& c) {
  const uint32_t l = c.Ordinal;
  // A table built while the query ran spares the rest of its row reads.
  if (publicIDs_.empty()) publicIDs_ = reader_.publicIDs(ctx_);
  if (!publicIDs_.empty()) {
    // Ordinals start at 1 and the table at 0: ordinal 1 reads slot 0, and ordinal size() the last
    // slot. An ordinal of 0 would wrap around in the subtraction.
    if (l == 0 || l > publicIDs_.size()) return base::Errorf("lexical: docvalues ended before ordinal %d", l);
    const codec::DocumentID& id = publicIDs_[l - 1];
    c.ID = {id.High, id.Low};
    return {};
  }
  segment::DocValuesCursor* dv = &*docValues_;
  if (l >= docValuesTarget_) {
    docValuesTarget_ = l;
  } else {
    // The second cursor is kept while its targets do not go back. With docValuesTarget_ at 50,
    // ordinal 20 opens it, 30 reuses it, and 10 closes it and opens a fresh one.
    if (!behind_ || l < behindTarget_) {
      if (behind_) RETURN_IF_ERROR(behind_->Close());
      // Emptied before the new cursor is opened, so that if opening fails close() does not find
      // the closed one here.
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
  // After scoreAndOffer the cursor already stands on l and no second seek is made; a caller that
  // scored without reading the row gets the seek here.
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
  // Counts each candidate offered, whether the heap kept it or not.
  stats_.ScoredCandidates++;
  return {};
}

// Must be called once the walk is over, failed or not, since it closes the cursors. An error from
// the walk or from reading the IDs takes precedence over one from closing, and with any error no
// partial candidates are returned.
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
  // Moved after close(), which adds the decoded weighting blocks to stats_.
  r.Stats = std::move(stats_);
  r.Stats.RetainedCandidates = candidates.size();
  // Measures the slots the heap allocated, which can differ from the number of candidates kept.
  r.Stats.RetainedCandidateBytes = heap_->Allocated() * kCandidateBytes;
  r.Stats.Strategy = std::string(strategy);
  r.Candidates = std::move(candidates);
  r.HighestUnseenBound = highestUnseen_;
  r.BoundValid = true;
  return r;
}

namespace {

base::Error runExhaustive(execution& x) {
  while (x.root_->Next()) {
    // Checked before each ordinal is scored, so a cancelled query stops within one document.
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
      // A term that occurs twice just marks its slot again: OR(a, OR(b, a)) marks a and b. When a
      // later branch fails, marks already made stay, so seen means something only if the result is
      // true.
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
  // A slot still 0 is a feature the selection does not contain. With features a and b and the
  // selection a alone, documents holding just b do not match, so the feature lists cannot stand
  // for the selection.
  return std::find(seen.begin(), seen.end(), 0) == seen.end();
}

// Block-max computes the impacts of every found feature whose impacts the
// reader does not keep, each by a walk of its whole posting list and of the
// doc-value row of each posting: a remote reader fetches all of that ahead,
// concurrently.
void prefetchImpactReads(const execution& x) {
  if (!x.reader_.prefetching()) return;
  std::vector<segment::Reader::impactTerm> terms;
  for (size_t j = 0; j < x.weighting_.size(); j++) {
    // No cursor means the term is not in this segment, so there is no list to fetch.
    if (!x.weighting_[j].cursor) continue;
    const resolvedTerm& r = x.prepared_.Resolved[j];
    terms.push_back({r.metadata.TermID, x.weighting_[j].fieldOffset, x.memo(r)});
  }
  x.reader_.prefetchImpactReads(x.ctx_, terms);
}

// An exhaustive walk of a disjunction of the features reads every posting of
// every list and the doc-value row of each: a remote reader fetches them
// ahead, concurrently, unless every list is kept decoded already (its rows
// were read with it).
void prefetchDisjunctionReads(const execution& x) {
  // Other selections, such as an AND, may match far fewer documents than the lists hold, so
  // fetching whole lists could read rows the walk never needs.
  if (!x.reader_.prefetching() || !termDisjunctionOfFeatures(x.prepared_)) return;
  std::vector<uint64_t> lists;
  bool uncached = false;
  for (size_t j = 0; j < x.weighting_.size(); j++) {
    if (!x.weighting_[j].cursor) continue;
    const uint64_t id = x.prepared_.Resolved[j].metadata.TermID;
    // One list that is not kept is enough to fetch for all: the IDs of kept lists are passed along
    // too.
    uncached = uncached || !x.reader_.keepsPostingList(id);
    lists.push_back(id);
  }
  if (uncached) x.reader_.prefetchListsAndRows(x.ctx_, lists);
}

}  // namespace

base::Result<ExecutionResult> executeExhaustiveResolved(const base::Context& ctx, const segment::Reader& reader,
                                                        const preparedView& prepared, int64_t limit,
                                                        const BM25FScorer& scorer, ExecutionStats stats) {
  execution x(ctx, reader, prepared, scorer, std::move(stats));
  base::Error err = x.open(limit);
  // Comes after open, because it looks at the weighting cursors to see which features have a list.
  if (!err) prefetchDisjunctionReads(x);
  if (!err) err = runExhaustive(x);
  return x.finish(std::move(err), kStrategyExhaustive);
}

base::Result<ExecutionResult> executeBlockMaxResolved(const base::Context& ctx, const segment::Reader& reader,
                                                      const preparedView& prepared, const BM25FBounds& bounds,
                                                      int64_t limit, const BM25FScorer& scorer, ExecutionStats stats) {
  execution x(ctx, reader, prepared, scorer, std::move(stats));
  x.publicIDs_ = reader.publicIDs(ctx);
  // When the IDs ascend with the ordinals, a tie in score can be ordered by ordinal without
  // reading IDs. Without a table this stays false.
  x.idsFollowOrdinals_ = !x.publicIDs_.empty() && reader.publicIDsAscend();
  // For OR(a, b) over the features a and b, the weighting cursors already visit each matching
  // document, so no selection cursors are opened. For AND(a, b) the selection is bound, since a
  // document in one list need not match.
  base::Error err = x.open(limit, !termDisjunctionOfFeatures(prepared));
  if (!err) prefetchImpactReads(x);
  if (!err) err = runBlockMax(x, bounds);
  return x.finish(std::move(err), kStrategyBlockMax);
}

namespace {

base::Result<ExecutionResult> executeView(const base::Context& ctx, const segment::Reader& reader,
                                          const ExecutionOptions& options, const preparedView& prepared) {
  // Both ends are allowed: 1 and kMaxResults pass, 0 and kMaxResults + 1 are refused before any
  // cursor is opened.
  if (options.Limit < 1 || options.Limit > wire::kMaxResults) {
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
  // The bounds are given the scorer's address, so the scorer has to outlive them; both live in
  // this frame until the walk returns.
  ASSIGN_OR_RETURN(const std::optional<BM25FBounds> bounds, ResolveBounds(options.BoundVersion, &scorer));
  return executeBlockMaxResolved(ctx, reader, prepared, *bounds, options.Limit, scorer, std::move(stats));
}

}  // namespace

base::Result<ExecutionResult> ExecutePrepared(const base::Context& ctx, const segment::Reader* reader,
                                              const ExecutionOptions& options, const PreparedQuery& prepared) {
  if (base::Error err = ctx.Err()) return base::Err(err);
  // The sizes must agree because open reads Resolved at each feature's index.
  if (reader == nullptr || prepared.Reader == nullptr || !prepared.Selection ||
      prepared.Resolved.size() != prepared.Features.size()) {
    return base::Err(base::Errorf("%w: reader and prepared query are required", ErrInvalidQuery));
  }
  // The resolved term IDs and statistics describe one segment. Another reader may use them only if
  // it shares that segment's authoritative identity.
  if (reader != prepared.Reader && !reader->SharesAuthoritativeIdentity(prepared.Reader)) {
    return base::Err(ErrPreparedQueryReaderMismatch);
  }
  // The view borrows from prepared, which outlives this call. Its last value lets the memos be
  // used only on the very reader that made them; a reader that merely shares the identity runs
  // without them.
  return executeView(ctx, *reader, options,
                     preparedView{&*prepared.Selection, prepared.Features, prepared.Resolved, prepared.TermStatistics,
                                  prepared.DictionaryLookups, reader == prepared.Reader});
}

base::Result<ExecutionResult> Execute(const base::Context& ctx, const segment::Reader* reader,
                                      const SelectionNode* selection, std::span<const Feature> features,
                                      const ExecutionOptions& options) {
  // The caller's compiled query stands for the prepared query's copies.
  ASSIGN_OR_RETURN(Prepared p, prepareInPlace(ctx, reader, selection, features));
  // Preparation may have taken a while, so cancellation is checked again before the walk starts.
  if (base::Error err = ctx.Err()) return base::Err(err);
  // Selection and features are the caller's and the rest borrows from p, which must live until
  // executeView returns. The memos apply because p was prepared on this same reader.
  return executeView(ctx, *reader, options,
                     preparedView{selection, features, p.Query.Resolved, p.Query.TermStatistics,
                                  p.Query.DictionaryLookups, true});
}

}  // namespace quorvantis::lexical
