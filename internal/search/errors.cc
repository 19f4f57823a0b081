#include "internal/search/errors.h"

#include "base/status.h"

namespace quorvantis::search {

base::Error rpcError(const base::Error& err) {
  using base::StatusCode;
  if (!err) return {};
  if (const base::StatusError* st = base::As<base::StatusError>(err);
      st != nullptr && st->code() != StatusCode::kUnknown) {
    if (st->code() == StatusCode::kOK) return {};
    // The status itself keeps its own message; a wrapper sends its whole text.
    if (err.node() == st) return err;
    return base::StatusErr(st->code(), err.Message(), st->details());
  }
  if (base::Is(err, base::ErrCanceled)) return base::StatusErr(StatusCode::kCanceled, "search canceled");
  if (base::Is(err, base::ErrDeadlineExceeded)) {
    return base::StatusErr(StatusCode::kDeadlineExceeded, "search deadline exceeded");
  }
  // Each sentinel's class was given where it is declared; the first class
  // in this order that err's tree holds decides.
  struct classStatus {
    base::ErrorClass cls;
    StatusCode code;
    const char* message;
  };
  static constexpr classStatus kByClass[] = {
      {base::ErrorClass::kInvalidArgument, StatusCode::kInvalidArgument, "invalid or unsupported search request"},
      {base::ErrorClass::kNotFound, StatusCode::kNotFound, "configured index or generation not found"},
      {base::ErrorClass::kFailedPrecondition, StatusCode::kFailedPrecondition, "incompatible search configuration"},
      {base::ErrorClass::kDataLoss, StatusCode::kDataLoss, "corrupt search data"},
      {base::ErrorClass::kResourceExhausted, StatusCode::kResourceExhausted, "search resource limit exhausted"},
      {base::ErrorClass::kUnavailable, StatusCode::kUnavailable, "search storage unavailable"},
  };
  for (const classStatus& c : kByClass) {
    if (base::IsClass(err, c.cls)) return base::StatusErr(c.code, c.message);
  }
  return base::StatusErr(StatusCode::kInternal, "internal search error");
}

}  // namespace quorvantis::search
