// The run encoder: writes one run of one partition to a byte sink, records
// in ascending (term, ordinal) order. It never flushes, syncs or closes the
// sink.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/hash.h"
#include "base/io.h"
#include "base/result.h"
#include "internal/segment/build/posting_aggregate.h"
#include "internal/segment/build/run_format.h"

namespace quorvantis::segment {

class runEncoder {
 public:
  // Writes the header. scratch may be null: the encoder then keeps its own.
  static base::Result<std::unique_ptr<runEncoder>> newRunEncoder(base::Writer* writer, uint64_t sequence,
                                                                 int64_t pageTarget, runScratch* scratch,
                                                                 const partitionKey& key);

  // Adds one record; records must come in run order.
  base::Error append(const postingAggregate& a);
  // Writes the last page, the footer and the digest. The encoder is finished
  // afterwards whatever the result.
  base::Result<runSummary> finish();

  int64_t fileBytes() const { return fileBytes_; }

 private:
  runEncoder(base::Writer* writer, uint64_t sequence, int64_t pageTarget, runScratch* scratch,
             const partitionKey& key);

  // Writes bytes into the sink and the digest.
  base::Error emit(std::string_view bytes);
  base::Error flushPage();

  base::Writer* writer_;
  base::Sha256 digest_;
  partitionKey key_;
  uint64_t sequence_;
  int64_t page_;
  std::unique_ptr<runScratch> ownScratch_;
  runScratch* scratch_;  // payload, stored body and compressor
  uint32_t pageRecords_ = 0;
  uint64_t pageLogical_ = 0;
  bool pageHaveTerm_ = false;  // the page holds a record: previousTerm_ is its last
  uint32_t previousOrdinal_ = 0;
  std::string previousTerm_;
  bool havePrevious_ = false;
  uint64_t totalRecords_ = 0;
  uint64_t logicalBytes_ = 0;
  uint64_t payloadBytes_ = 0;
  int64_t fileBytes_ = 0;
  bool finished_ = false;
};

}  // namespace quorvantis::segment
