#include "internal/lexical/executor.h"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/format.h"
#include "internal/lexical/candidate_heap.h"
#include "internal/lexical/errors.h"
#include "internal/lexical/iterators.h"
#include "internal/lexical/prepare.h"
#include "internal/segment/metadata.h"
#include "internal/segment/reader.h"

namespace quorvantis::lexical {
namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
constexpr uint32_t kMaxOrdinal = std::numeric_limits<uint32_t>::max();

// std::nextafter(x, +inf), bit for bit, without the library call: the
// block-max loop takes it once per feature and candidate.
inline double nextUp(double x) {
  if (std::isnan(x) || x == std::numeric_limits<double>::infinity()) return x;
  if (x == 0) return std::numeric_limits<double>::denorm_min();
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  return std::bit_cast<double>(x > 0 ? bits + 1 : bits - 1);
}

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
  // The block bound last computed and the extrema it was computed from:
  // consecutive candidates mostly share a block.
  uint32_t boundMaxTF = 0;
  uint32_t boundMinFieldLength = 0;
  double bound = 0;
};

// The indexed fields in field-ID order: the order of a doc-value row.
std::unordered_map<uint32_t, size_t> indexedFieldOffsets(const segment::Schema& schema) {
  std::unordered_map<uint32_t, size_t> out;
  const std::vector<segment::Field> fields = segment::indexedFields(schema);
  for (size_t i = 0; i < fields.size(); i++) out[fields[i].ID] = i;
  return out;
}

// Everything one execution opens, and its exit actions.
class execution {
 public:
  execution(const base::Context& ctx, const segment::Reader& reader, const PreparedQuery& prepared,
            const BM25FScorer& scorer, ExecutionStats stats)
      : ctx_(ctx), reader_(reader), prepared_(prepared), scorer_(scorer), stats_(std::move(stats)) {}

  base::Error open(int64_t limit);
  // Closes everything once, in the fixed order; the first failure.
  base::Error close();

  // Looks up the doc values of l and scores it with the term frequencies
  // the weighting cursors show (seeking them first when seek is set), then
  // offers the candidate.
  base::Error scoreAndOffer(uint32_t l, bool seek);

  base::Result<ExecutionResult> finish(base::Error err, std::string_view strategy);

  const base::Context& ctx_;
  const segment::Reader& reader_;
  const PreparedQuery& prepared_;
  const BM25FScorer& scorer_;
  ExecutionStats stats_;
  uint32_t documentCount_ = 0;
  std::array<uint8_t, 16> segmentID_{};
  IteratorPtr root_;
  std::vector<weightingCursor> weighting_;
  std::optional<segment::DocValuesCursor> docValues_;
  std::optional<boundedCandidateHeap> heap_;
  std::vector<FeatureValue> values_;
  double highestUnseen_ = kMinusInf;
  bool closed_ = false;
};

base::Error execution::open(int64_t limit) {
  const codec::SegmentMetadata metadata = reader_.Metadata();
  documentCount_ = metadata.DocumentCount;
  segmentID_ = metadata.SegmentID;
  LeafFactory leaf = [this](uint32_t fieldID, std::string_view term) -> base::Result<IteratorPtr> {
    auto r = prepared_.Resolved.find(Feature{fieldID, std::string(term)});
    if (r == prepared_.Resolved.end()) {
      return base::Err(base::Errorf("%w: feature %s was not prepared", ErrInvalidQuery,
                                    FormatFeature(Feature{fieldID, std::string(term)})));
    }
    if (!r->second.found) return newEmptyIterator();
    ASSIGN_OR_RETURN(segment::PostingCursor c, reader_.NewPostingCursor(ctx_, r->second.metadata.TermID));
    return IteratorPtr(new postingLeaf(std::move(c)));
  };
  ASSIGN_OR_RETURN(root_, BindSelection(ctx_, &*prepared_.Selection, documentCount_, leaf));

  const auto offsets = indexedFieldOffsets(reader_.Schema());
  weighting_.reserve(prepared_.Features.size());
  for (const Feature& f : prepared_.Features) {
    auto off = offsets.find(f.FieldID);
    if (off == offsets.end()) {
      return base::Errorf("%w: no docvalue offset for field %d", ErrInvalidScoringConfiguration, f.FieldID);
    }
    weightingCursor w{std::nullopt, off->second};
    auto r = prepared_.Resolved.find(f);
    if (r != prepared_.Resolved.end() && r->second.found) {
      ASSIGN_OR_RETURN(segment::PostingCursor c, reader_.NewPostingCursor(ctx_, r->second.metadata.TermID));
      w.cursor.emplace(std::move(c));
    }
    weighting_.push_back(std::move(w));
  }
  ASSIGN_OR_RETURN(segment::DocValuesCursor dv, reader_.NewDocValuesCursor(ctx_));
  docValues_.emplace(std::move(dv));
  ASSIGN_OR_RETURN(boundedCandidateHeap h, boundedCandidateHeap::New(limit));
  heap_.emplace(std::move(h));
  values_.resize(prepared_.Features.size());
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
  const codec::DocumentID id = dv.PublicID();
  query::Candidate c;
  c.ID = {id.High, id.Low};
  c.Segment = segmentID_;
  c.Ordinal = l;
  c.Score = *score;
  if (heap_->Full()) highestUnseen_ = std::max(highestUnseen_, heap_->displacedScore(c));
  heap_->Offer(c);
  stats_.ScoredCandidates++;
  return {};
}

base::Result<ExecutionResult> execution::finish(base::Error err, std::string_view strategy) {
  base::Error closeErr = close();
  if (!err) err = closeErr;
  if (err) return base::Err(err);
  ExecutionResult r;
  r.Stats = std::move(stats_);
  r.Stats.RetainedCandidates = heap_->Len();
  r.Stats.RetainedCandidateBytes = heap_->Allocated() * kCandidateBytes;
  r.Stats.Strategy = std::string(strategy);
  r.Candidates = heap_->Results();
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

base::Error runBlockMax(execution& x, const BM25FBounds& bounds) {
  bool more = x.root_->Next();
  while (more) {
    if (base::Error err = x.ctx_.Err()) return err;
    const uint32_t l = x.root_->Ordinal();
    uint32_t m = x.documentCount_;
    double bound = 0;
    for (size_t j = 0; j < x.weighting_.size(); j++) {
      weightingCursor& w = x.weighting_[j];
      if (!w.cursor) continue;
      segment::PostingCursor& c = *w.cursor;
      if (!c.SeekGE(l)) {
        if (base::Error err = c.Err()) return err;
        continue;  // exhausted: contributes nothing from l on
      }
      if (c.MaxTF() != w.boundMaxTF || c.MinFieldLength() != w.boundMinFieldLength || w.boundMaxTF == 0) {
        ASSIGN_OR_RETURN(w.bound, bounds.FeatureUpperBound(j, c.MaxTF(), c.MinFieldLength()));
        w.boundMaxTF = c.MaxTF();
        w.boundMinFieldLength = c.MinFieldLength();
      }
      bound = nextUp(bound + w.bound);
      m = std::min(m, c.BlockEnd());
    }
    x.stats_.BoundChecks++;
    const std::optional<double> competitive = x.heap_->CompetitiveScore();
    if (competitive && bound < *competitive) {
      if (m < l) return base::Errorf("lexical: block range ended at %d before candidate %d", m, l);
      x.stats_.SkippedOrdinalSpan += uint64_t{m} - l + 1;
      x.highestUnseen_ = std::max(x.highestUnseen_, bound);
      if (m == kMaxOrdinal) break;
      more = x.root_->SeekGE(m + 1);
      continue;
    }
    RETURN_IF_ERROR(x.scoreAndOffer(l, false));
    more = x.root_->Next();
  }
  return walkEnded(x.ctx_, *x.root_);
}

}  // namespace

base::Result<ExecutionResult> executeExhaustiveResolved(const base::Context& ctx, const segment::Reader& reader,
                                                        const PreparedQuery& prepared, int64_t limit,
                                                        const BM25FScorer& scorer, ExecutionStats stats) {
  execution x(ctx, reader, prepared, scorer, std::move(stats));
  base::Error err = x.open(limit);
  if (!err) err = runExhaustive(x);
  return x.finish(std::move(err), kStrategyExhaustive);
}

base::Result<ExecutionResult> executeBlockMaxResolved(const base::Context& ctx, const segment::Reader& reader,
                                                      const PreparedQuery& prepared, const BM25FBounds& bounds,
                                                      int64_t limit, const BM25FScorer& scorer, ExecutionStats stats) {
  execution x(ctx, reader, prepared, scorer, std::move(stats));
  base::Error err = x.open(limit);
  if (!err) err = runBlockMax(x, bounds);
  return x.finish(std::move(err), kStrategyBlockMax);
}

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
  if (options.Limit < 1 || options.Limit > kMaxResultLimit) {
    return base::Err(base::Errorf("%w: result limit %d", ErrQueryLimitExceeded, options.Limit));
  }
  ASSIGN_OR_RETURN(const BM25FScorer scorer,
                   ResolveScorer(options.Profile, reader->Schema(), options.FieldWeights, options.LexicalWeight,
                                 reader->Metadata(), prepared.Features, prepared.TermStatistics));
  ExecutionStats stats;
  stats.DictionaryLookups = prepared.DictionaryLookups;
  if (options.BoundVersion.empty()) {
    return executeExhaustiveResolved(ctx, *reader, prepared, options.Limit, scorer, std::move(stats));
  }
  ASSIGN_OR_RETURN(const std::optional<BM25FBounds> bounds, ResolveBounds(options.BoundVersion, &scorer));
  return executeBlockMaxResolved(ctx, *reader, prepared, *bounds, options.Limit, scorer, std::move(stats));
}

base::Result<ExecutionResult> Execute(const base::Context& ctx, const segment::Reader* reader,
                                      const SelectionNode* selection, std::span<const Feature> features,
                                      const ExecutionOptions& options) {
  ASSIGN_OR_RETURN(Prepared p, Prepare(ctx, reader, selection, features));
  return ExecutePrepared(ctx, reader, options, p.Query);
}

}  // namespace quorvantis::lexical
