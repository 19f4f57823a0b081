// The run decoder: proves a whole run (page checksums, record decoding and
// order, partition membership, footer totals and the SHA-256 digest) before
// it yields a single record, then streams the records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/hash.h"
#include "base/result.h"
#include "internal/segment/build/posting_aggregate.h"
#include "internal/segment/build/run_format.h"

namespace quorvantis::segment {

class runDecoder {
 public:
  ~runDecoder();
  runDecoder(const runDecoder&) = delete;
  runDecoder& operator=(const runDecoder&) = delete;

  // Validates the run read from reader (borrowed) and returns a decoder on
  // its first page with the run's summary. The two buffers are lent to the
  // decoder; either may be empty.
  static base::Result<std::unique_ptr<runDecoder>> openRunDecoder(runSource* reader, int64_t pageTarget,
                                                                  int64_t maxTermBytes, std::string payload,
                                                                  std::string stored);

  // The next aggregate, or base::ErrEOF after the last. The term lies in the
  // decoder's buffer and is valid until the next call.
  base::Result<postingAggregate> next();
  // Hands the buffers to recycle and closes the closer; later calls do nothing.
  base::Error close();

  const runSummary& summary() const { return summary_; }
  // Takes a buffer back from close (the run store's page pool).
  void setRecycle(std::function<void(std::string&&)> recycle) { recycle_ = std::move(recycle); }
  // Closed with the decoder: the open file.
  void setCloser(std::unique_ptr<runSource> closer) { closer_ = std::move(closer); }

 private:
  runDecoder(runSource* reader, int64_t hardCap, int64_t maxTerm)
      : reader_(reader), hardCap_(hardCap), maxTerm_(maxTerm) {}

  base::Error validate(int64_t configuredPage, uint64_t* pages);
  base::Error validateFooter(const char* footer, uint64_t records, uint64_t logical, base::Sha256* digest);
  base::Error readPage();

  runSource* reader_;
  runSummary summary_;
  int64_t hardCap_;
  int64_t maxTerm_;
  std::string page_;    // current payload
  std::string stored_;  // current stored body
  std::function<void(std::string&&)> recycle_;
  size_t cursor_ = 0;
  uint32_t pageRecords_ = 0;
  uint32_t pageRead_ = 0;
  uint64_t pagesLeft_ = 0;
  std::string term_;
  uint32_t previousOrdinal_ = 0;
  bool havePageTerm_ = false;
  // page_ is the payload the validation pass decoded (a run of one page),
  // not one read again since.
  bool proven_ = false;
  uint64_t recordsLeft_ = 0;
  bool closed_ = false;
  std::unique_ptr<runSource> closer_;
};

}  // namespace quorvantis::segment
