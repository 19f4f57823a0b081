#include "internal/search/errors.h"

#include "base/status.h"

namespace quorvantis::search {

namespace {

// Classes, not sentinels: every package declares its sentinels with the
// class a client is answered with (the analyzer's, the compiler's, the
// codec's, the segment's and the search contract's alike).
const base::StatusTable& statuses() {
  using base::ErrorClass;
  using base::StatusCode;
  static const base::StatusTable table{
      .Carried = base::CarriedStatus::kReworded,
      .Canceled = "search canceled",
      .Deadline = "search deadline exceeded",
      .Rules =
          {
              {ErrorClass::kInvalidArgument, {}, StatusCode::kInvalidArgument, "invalid or unsupported search request"},
              {ErrorClass::kNotFound, {}, StatusCode::kNotFound, "configured index or generation not found"},
              {ErrorClass::kFailedPrecondition,
               {},
               StatusCode::kFailedPrecondition,
               "incompatible search configuration"},
              {ErrorClass::kDataLoss, {}, StatusCode::kDataLoss, "corrupt search data"},
              {ErrorClass::kResourceExhausted, {}, StatusCode::kResourceExhausted, "search resource limit exhausted"},
              {ErrorClass::kUnavailable, {}, StatusCode::kUnavailable, "search storage unavailable"},
          },
      .Internal = "internal search error",
  };
  return table;
}

}  // namespace

base::Error rpcError(const base::Error& err) { return base::StatusOf(err, statuses()); }

}  // namespace quorvantis::search
