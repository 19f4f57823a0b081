/*
 * Checks rpcError, the step that turns an error from a unit into a status with a code and a
 * message. A table gives one input error per row with the answer expected. Some rows keep the
 * error's own text and stay matchable as its cause, while others swap in a fixed phrase. Two last
 * checks cover an input that already carries a status and the empty error of a success.
 */
#include "internal/worker/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "base/status.h"
#include "internal/analysis/analyzer.h"
#include "internal/codec/errors.h"
#include "internal/lexical/errors.h"
#include "internal/segment/errors.h"
#include "internal/wire/errors.h"
#include "internal/worker/service.h"
#include "test/testing.h"

namespace quorvantis::worker {
namespace {

using base::StatusCode;

// Every row of the worker's answers. A unit's query that the segment's
// compiler or analyzer refuses is the client's mistake, with the error's text.
TEST(RPCError, TheWorkersStatuses) {
  // The status sits beneath a wrapper, so the first row shows that its code and its bare message
  // "full" are found without the wrapper's ": lane interactive".
  const base::Error carried =
      base::Errorf("%w: lane interactive", base::StatusErr(StatusCode::kResourceExhausted, "full", "slots"));
  struct Case {
    std::string name;
    base::Error in;
    StatusCode code;
    std::string message;  // empty: the error's own text, kept as the cause
  };
  // Worker and wire each have their own ErrIncompatibleConfiguration, and sentinels match by
  // identity, so both need a row. One code can come with either kind of message: exhausted lane
  // slots keep their text, while a full cache disk gives the fixed phrase. An unrecognized error
  // must not pass its detail on, so "disk on fire at /cache" becomes "internal work unit error".
  const Case kCases[] = {
      {"carried", carried, StatusCode::kResourceExhausted, "full"},
      {"canceled", base::Errorf("run: %w", base::ErrCanceled), StatusCode::kCanceled, "work unit canceled"},
      {"deadline", base::ErrDeadlineExceeded, StatusCode::kDeadlineExceeded, "work unit deadline exceeded"},
      {"lane slots", base::Errorf("%w: lane streaming", ErrLaneSlotsExhausted), StatusCode::kResourceExhausted, ""},
      {"work unit", base::Errorf("%w: query identity is required", ErrInvalidWorkUnit), StatusCode::kInvalidArgument,
       ""},
      {"lane", base::Errorf("%w: background", ErrUnsupportedQueryLane), StatusCode::kInvalidArgument, ""},
      {"search request", base::Errorf("%w: result limit 0", wire::ErrInvalidRequest), StatusCode::kInvalidArgument,
       ""},
      {"unsupported request", wire::ErrUnsupportedRequest, StatusCode::kInvalidArgument, ""},
      {"segment", base::Errorf("%w: \"ff\"", ErrUnknownSegment), StatusCode::kNotFound, ""},
      {"index", wire::ErrIndexNotFound, StatusCode::kNotFound, ""},
      {"generation", base::Errorf("%w: g2", wire::ErrGenerationNotFound), StatusCode::kNotFound, ""},
      {"catalog generation", base::Errorf("%w: g2", ErrCatalogGenerationMismatch), StatusCode::kFailedPrecondition,
       ""},
      {"plan digest", ErrPlanDigestMismatch, StatusCode::kFailedPrecondition, ""},
      {"format", ErrUnsupportedFormatOrScoring, StatusCode::kFailedPrecondition, ""},
      {"worker configuration", ErrIncompatibleConfiguration, StatusCode::kFailedPrecondition, ""},
      {"search configuration", base::Errorf("%w: no executor", wire::ErrIncompatibleConfiguration),
       StatusCode::kFailedPrecondition, ""},
      {"corrupt", base::Errorf("%w: block 3", wire::ErrCorruptData), StatusCode::kDataLoss, "corrupt search data"},
      {"damaged checkpoint", base::Errorf("open segment: %w", segment::ErrInvalidCheckpoint), StatusCode::kDataLoss,
       "corrupt search data"},
      {"corrupt value", codec::ErrCorruptValue, StatusCode::kDataLoss, "corrupt search data"},
      {"resource", base::Errorf("%w: cache disk full", wire::ErrResourceLimitExhausted),
       StatusCode::kResourceExhausted, "work unit resource limit exhausted"},
      {"unavailable", wire::ErrUnavailable, StatusCode::kUnavailable, "segment storage unavailable"},
      {"run contract", base::Errorf("%w: candidates 0 and 1 are not ranked", ErrSegmentRunViolatesContract),
       StatusCode::kInternal, ""},
      {"result frame", wire::ErrInvalidResultFrame, StatusCode::kInternal, ""},
      {"analyzer", base::Errorf("query term: %w", analysis::ErrTokenTooLong), StatusCode::kInvalidArgument, ""},
      {"compiler", base::Errorf("%w; unknown or unindexed field \"author\"", lexical::ErrInvalidQuery),
       StatusCode::kInvalidArgument, ""},
      {"search limits", wire::ErrInvalidLimits, StatusCode::kInvalidArgument, ""},
      {"anything else", base::NewError("disk on fire at /cache"), StatusCode::kInternal, "internal work unit error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Error out = rpcError(c.in);
    const base::StatusError* st = base::As<base::StatusError>(out);
    // st is dereferenced below, so a row without a status ends the whole test here.
    ASSERT_NE(st, nullptr) << out.Message();
    EXPECT_EQ(st->code(), c.code) << base::StatusCodeName(st->code());
    if (c.message.empty()) {
      // For the lane slots row this expects the full text, "worker: lane slots exhausted: lane
      // streaming", and the next check that the input can still be found in the result.
      EXPECT_EQ(st->message(), c.in.Message());
      EXPECT_TRUE(base::Is(out, c.in));
    } else {
      EXPECT_EQ(st->message(), c.message);
    }
  }
  // An error that already holds a status comes back as the same error, not wrapped again.
  EXPECT_EQ(rpcError(carried), carried);
  EXPECT_OK(rpcError({}));
}

}  // namespace
}  // namespace quorvantis::worker
