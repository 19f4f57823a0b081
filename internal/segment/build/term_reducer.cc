/*
 * Reduces a sorted stream of posting aggregates to term records and posting blocks, holding one
 * document, one block and one term open at a time. Input that differs from what is open closes it:
 * a new ordinal moves the pending document into the block, a full block is written, and a new term
 * writes the rest of the block and then the term record. The last document and term have no
 * successor, so finish must close them. reduceTerms connects this to the store: it opens two
 * ingestions, lets the adaptive builder push its aggregates through the reducer, and finishes
 * both, or aborts what is still open on failure.
 */
#include "internal/segment/build/term_reducer.h"

#include <chrono>
#include <limits>
#include <memory>

#include "base/format.h"
#include "internal/codec/errors.h"
#include "internal/codec/keys.h"
#include "internal/codec/term_metadata.h"
#include "internal/segment/build/adaptive_builder.h"
#include "internal/segment/errors.h"
#include "orbelkv/db.h"
#include "orbelkv/ingest.h"

namespace quorvantis::segment {

recordIngestion::~recordIngestion() = default;

namespace {

// Passes the reducer's writes to a store ingestion. It does not own the ingestion, which must
// outlive it; in reduceTerms the unique_ptrs are declared first and so are destroyed last.
class storeIngestion final : public recordIngestion {
 public:
  explicit storeIngestion(orbelkv::Ingestion* in) : in_(in) {}
  base::Error Write(std::string_view key, std::string_view value, base::Duration ttl) override {
    return in_->Write(key, value, ttl);
  }

 private:
  orbelkv::Ingestion* in_;
};

}  // namespace

// The minimum starts at the largest value and the maximum at 0, so the first document of a block
// sets both.
void occurrenceReducer::emptyBlock() {
  ordinals_.clear();
  frequencies_.clear();
  maxFrequency_ = 0;
  minFieldLength_ = UINT32_MAX;
}

base::Error occurrenceReducer::startTerm(uint32_t fieldID, std::string_view term) {
  // Without this check the increment below would wrap to 0 and then repeat IDs. termID_ starts at
  // 0 and is raised before use, so the first term gets 1.
  if (termID_ == std::numeric_limits<uint64_t>::max()) {
    return base::Errorf("%w: term id limit reached", ErrCorruptBuildRecord);
  }
  hasTerm_ = true;
  fieldID_ = fieldID;
  term_.assign(term);
  ++termID_;
  ++termCount_;
  documentFrequency_ = 0;
  totalTermFrequency_ = 0;
  blockIndex_ = 0;
  emptyBlock();
  return {};
}

base::Error occurrenceReducer::acceptAggregate(uint32_t fieldID, std::string_view term, uint32_t ordinal,
                                               uint32_t fieldLength, uint32_t frequency) {
  RETURN_IF_ERROR((postingAggregate{fieldID, term, ordinal, fieldLength, frequency}.validate()));
  // Keeps the document back instead of adding it to the block, because the next aggregate may
  // carry the same ordinal and add to its frequency.
  auto becomePending = [&] {
    hasPending_ = true;
    pendingOrdinal_ = ordinal;
    pendingFieldLength_ = fieldLength;
    pendingFrequency_ = frequency;
  };
  if (!hasTerm_) {
    RETURN_IF_ERROR(startTerm(fieldID, term));
    becomePending();
    return {};
  }
  // The field is compared before the term: after (1, "ab"), the pair (2, "a") is in order although
  // "a" sorts before "ab".
  if (fieldID < fieldID_) return base::Errorf("%w: aggregate field id moved backward", ErrCorruptBuildRecord);
  if (fieldID == fieldID_ && term == term_) {
    if (ordinal == pendingOrdinal_) {
      if (fieldLength != pendingFieldLength_) {
        return base::Errorf("%w: inconsistent field length %d for ordinal %d", ErrCorruptBuildRecord, fieldLength,
                            pendingOrdinal_);
      }
      // Written as a subtraction so that the test itself cannot overflow. Frequencies 2 and 3 for
      // the same ordinal become one posting with 5.
      if (frequency > std::numeric_limits<uint32_t>::max() - pendingFrequency_) {
        return base::Errorf("%w: overflowing document term frequency", ErrCorruptBuildRecord);
      }
      pendingFrequency_ += frequency;
      return {};
    }
    if (ordinal < pendingOrdinal_) return base::Errorf("%w: occurrence ordinal moved backward", ErrCorruptBuildRecord);
    RETURN_IF_ERROR(closePending());
    becomePending();
    return {};
  }
  if (fieldID == fieldID_ && term < std::string_view(term_)) {
    return base::Errorf("%w: aggregate term moved backward", ErrCorruptBuildRecord);
  }
  // The order matters: the pending document belongs to the old term, so it must enter that term's
  // block and totals before closeTerm writes them, and startTerm then resets both.
  RETURN_IF_ERROR(closePending());
  RETURN_IF_ERROR(closeTerm());
  RETURN_IF_ERROR(startTerm(fieldID, term));
  becomePending();
  return {};
}

base::Error occurrenceReducer::closePending() {
  if (!hasPending_) return {};
  // Checked again on the sum, since aggregates that are valid one by one can exceed the field
  // length together: 2 + 2 in a field of length 3.
  if (pendingFrequency_ == 0 || pendingFrequency_ > pendingFieldLength_) {
    return base::Errorf("%w: frequency %d exceeds field length %d", ErrCorruptBuildRecord, pendingFrequency_,
                        pendingFieldLength_);
  }
  if (documentFrequency_ == std::numeric_limits<uint32_t>::max()) {
    return base::Errorf("%w: document frequency overflow", ErrCorruptBuildRecord);
  }
  if (pendingFrequency_ > std::numeric_limits<uint64_t>::max() - totalTermFrequency_) {
    return base::Errorf("%w: total term frequency overflow", ErrCorruptBuildRecord);
  }
  hasPending_ = false;
  ordinals_.push_back(pendingOrdinal_);
  frequencies_.push_back(pendingFrequency_);
  maxFrequency_ = std::max(maxFrequency_, pendingFrequency_);
  minFieldLength_ = std::min(minFieldLength_, pendingFieldLength_);
  ++documentFrequency_;
  totalTermFrequency_ += pendingFrequency_;
  // A block is written as soon as it is full. With block size 2 and ordinals 1, 4, 9, the block
  // {1, 4} goes out when 9 arrives, and {9} when the term closes.
  if (ordinals_.size() == blockSize_) return flushBlock();
  return {};
}

base::Error occurrenceReducer::flushBlock() {
  // A term whose document count is a multiple of the block size has nothing left when it closes,
  // and no empty block may be written for it.
  if (ordinals_.empty()) return {};
  // The codec appends to the key, so the reused buffer has to be emptied first.
  blockKey_.clear();
  RETURN_IF_ERROR(codec::AppendPostingBlockKey(&blockKey_, termID_, blockIndex_));
  blockValue_.clear();
  RETURN_IF_ERROR(codec::EncodeSegmentPostingsInto(
      &scratch_, &blockValue_,
      codec::SegmentPostingsBlock{ordinals_.front(), ordinals_.back(), ordinals_, frequencies_, maxFrequency_,
                                  minFieldLength_}));
  RETURN_IF_ERROR(postings_->Write(blockKey_, blockValue_, base::Duration::zero()));
  // Blocks are numbered from 0 within a term, so after the last flush this index equals the number
  // of blocks, which closeTerm stores in the term's metadata.
  ++blockIndex_;
  emptyBlock();
  return {};
}

base::Error occurrenceReducer::closeTerm() {
  // The remaining postings go out first, because the metadata below needs the final block count.
  RETURN_IF_ERROR(flushBlock());
  if (term_.size() >= codec::kMaxTermBytes) return codec::ErrValueExceedsLimits;
  termKey_.clear();
  RETURN_IF_ERROR(codec::AppendTermKey(&termKey_, fieldID_, term_));
  termValue_.clear();
  RETURN_IF_ERROR(codec::EncodeTermMetadata(
      &termValue_, codec::TermMetadata{termID_, documentFrequency_, totalTermFrequency_, blockIndex_}));
  RETURN_IF_ERROR(terms_->Write(termKey_, termValue_, base::Duration::zero()));
  // Makes a second finish() do nothing.
  hasTerm_ = false;
  return {};
}

base::Error occurrenceReducer::finish() {
  if (!hasTerm_) return {};
  RETURN_IF_ERROR(closePending());
  return closeTerm();
}

base::Result<uint64_t> reduceTerms(const base::Context& ctx, orbelkv::DB& db, adaptiveBuilder& builder,
                                   const std::function<base::Error()>& hook, BuildStats* stats,
                                   const storage::ColumnFamilies& families, const normalizedBuilderOptions& options) {
  // With no terms to write, the builder is still finished, with a callback that ignores its input,
  // but no ingestion is started.
  if (stats->UniqueDocumentTerms == 0) {
    RETURN_IF_ERROR(builder.finish(ctx, [](uint32_t, std::string_view, uint32_t, uint32_t, uint32_t) {
      return base::Error();
    }));
    return uint64_t{0};
  }
  ASSIGN_OR_RETURN(std::unique_ptr<orbelkv::Ingestion> terms, db.StartIngestion(families.Terms.get()));
  auto postingsOr = db.StartIngestion(families.Postings.get());
  if (!postingsOr) {
    // The terms ingestion is already open at this point and would otherwise be left unfinished.
    terms->Abort();
    return base::Err(postingsOr.error());
  }
  std::unique_ptr<orbelkv::Ingestion> postings = std::move(*postingsOr);
  auto abortBoth = [&] {
    terms->Abort();
    postings->Abort();
  };
  storeIngestion termsWriter(terms.get());
  storeIngestion postingsWriter(postings.get());
  occurrenceReducer reducer(&termsWriter, &postingsWriter, options.Options.PostingBlockSize);

  const auto mergeStart = std::chrono::steady_clock::now();
  base::Error err = builder.finish(
      ctx, [&reducer](uint32_t fieldID, std::string_view term, uint32_t ordinal, uint32_t fieldLength,
                      uint32_t frequency) { return reducer.acceptAggregate(fieldID, term, ordinal, fieldLength, frequency); });
  // The counters are copied before err is examined, so they are filled in for a failed merge too.
  const adaptiveStats& a = builder.stats();
  stats->Partitions = a.Partitions;
  stats->MiniRuns = a.FirstGenerationRuns;
  stats->CompactionRuns = a.CompactionRuns;
  stats->MaxMergeFanIn = a.MaxMergeFanIn;
  stats->PoolHits = a.PoolHits;
  stats->PoolMisses = a.PoolMisses;
  stats->PoolDrops = a.PoolDrops;
  stats->PeakPartitionBytes = a.PeakPartitionBytes;
  // The callback runs inside builder.finish, so this phase includes the time spent in
  // acceptAggregate. The Reducer phase below covers closing the last term and finishing the
  // ingestions.
  stats->Phases.Merge += std::chrono::steady_clock::now() - mergeStart;
  if (err) {
    abortBoth();
    return base::Err(base::Errorf("segment: reduce occurrences: %w", err));
  }
  // The last term is still open here, so a hook that fails stops the run before that term's record
  // is written. Its error is returned without a prefix.
  if (hook) {
    if (err = hook(); err) {
      abortBoth();
      return base::Err(err);
    }
  }
  const auto reduceStart = std::chrono::steady_clock::now();
  if (err = reducer.finish(); err) {
    abortBoth();
    return base::Err(base::Errorf("segment: finish occurrence reduction: %w", err));
  }
  if (auto r = terms->Finish(); !r) {
    // Only the other ingestion, still open, is aborted; Abort is not called on the one whose
    // Finish failed.
    postings->Abort();
    return base::Err(base::Errorf("segment: finish terms ingestion: %w", r.error()));
  }
  if (auto r = postings->Finish(); !r) return base::Err(base::Errorf("segment: finish postings ingestion: %w", r.error()));
  stats->Phases.Reducer += std::chrono::steady_clock::now() - reduceStart;
  return reducer.termCount();
}

}  // namespace quorvantis::segment
