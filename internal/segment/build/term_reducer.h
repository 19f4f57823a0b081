// Term reduction: turns the sorted stream of posting aggregates into the
// term dictionary and the posting blocks of a segment. Each distinct
// (field, term) gets its term ID, dense from 1 in (field, term) order; its
// postings are cut into blocks of the posting block size with the block's
// largest frequency and smallest field length kept for block-max scoring.
// Term records go to the terms writer, block records to the postings
// writer, both in strictly ascending key order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/codec/postings.h"
#include "internal/segment/build/build_options.h"
#include "internal/storage/segment_schema.h"

namespace orbelkv {
class DB;
}  // namespace orbelkv

namespace quorvantis::segment {

class adaptiveBuilder;

// Where the reducer writes: ascending keys; copies what it keeps, because
// the reducer reuses its buffers.
class recordIngestion {
 public:
  virtual ~recordIngestion();
  virtual base::Error Write(std::string_view key, std::string_view value, base::Duration ttl) = 0;
};

class occurrenceReducer {
 public:
  occurrenceReducer(recordIngestion* terms, recordIngestion* postings, uint32_t blockSize)
      : terms_(terms), postings_(postings), blockSize_(blockSize) {}

  // Takes the next aggregate of the sorted stream; the term bytes are valid
  // only during the call. Order violations and overflows wrap
  // ErrCorruptBuildRecord.
  base::Error acceptAggregate(uint32_t fieldID, std::string_view term, uint32_t ordinal, uint32_t fieldLength,
                              uint32_t frequency);
  // Closes the last term.
  base::Error finish();

  uint64_t termCount() const { return termCount_; }

 private:
  base::Error startTerm(uint32_t fieldID, std::string_view term);
  base::Error closePending();
  base::Error flushBlock();
  base::Error closeTerm();
  void emptyBlock();

  recordIngestion* terms_;
  recordIngestion* postings_;
  uint32_t blockSize_;

  bool hasTerm_ = false;
  uint32_t fieldID_ = 0;
  std::string term_;
  uint64_t termID_ = 0;
  uint64_t termCount_ = 0;
  uint32_t documentFrequency_ = 0;
  uint64_t totalTermFrequency_ = 0;
  uint32_t blockIndex_ = 0;

  bool hasPending_ = false;
  uint32_t pendingOrdinal_ = 0;
  uint32_t pendingFieldLength_ = 0;
  uint32_t pendingFrequency_ = 0;

  std::vector<uint32_t> ordinals_;
  std::vector<uint32_t> frequencies_;
  uint32_t maxFrequency_ = 0;
  uint32_t minFieldLength_ = UINT32_MAX;

  std::string blockKey_;
  std::string blockValue_;
  codec::PostingsScratch scratch_;
  std::string termKey_;
  std::string termValue_;
};

// Finishes the adaptive builder into the "terms" and "postings" families of
// db and returns the number of terms. hook (may be empty) runs after the
// last aggregate and before the reducer finishes.
base::Result<uint64_t> reduceTerms(const base::Context& ctx, orbelkv::DB& db, adaptiveBuilder& builder,
                                   const std::function<base::Error()>& hook, BuildStats* stats,
                                   const storage::ColumnFamilies& families, const normalizedBuilderOptions& options);

}  // namespace quorvantis::segment
