#include "internal/search/errors.h"

#include "base/status.h"

namespace quorvantis::search {

namespace {

// This service's message for a status code, or fallback for a code it has
// none of.
std::string_view messageFor(base::StatusCode code, std::string_view fallback) {
  using base::StatusCode;
  switch (code) {
    case StatusCode::kCanceled:
      return "search canceled";
    case StatusCode::kDeadlineExceeded:
      return "search deadline exceeded";
    case StatusCode::kInvalidArgument:
      return "invalid or unsupported search request";
    case StatusCode::kNotFound:
      return "configured index or generation not found";
    case StatusCode::kFailedPrecondition:
      return "incompatible search configuration";
    case StatusCode::kDataLoss:
      return "corrupt search data";
    case StatusCode::kResourceExhausted:
      return "search resource limit exhausted";
    case StatusCode::kUnavailable:
      return "search storage unavailable";
    case StatusCode::kInternal:
      return "internal search error";
    default:
      return fallback;
  }
}

}  // namespace

base::Error rpcError(const base::Error& err) {
  using base::StatusCode;
  if (!err) return {};
  if (const base::StatusError* st = base::As<base::StatusError>(err);
      st != nullptr && st->code() != StatusCode::kUnknown) {
    if (st->code() == StatusCode::kOK) return {};
    // The status itself keeps its own message. A wrapped one came from a
    // peer through this node's own steps: the client gets its code with
    // this service's message for it, never the chain (which names internal
    // nodes and addresses); the node's failure log keeps the chain.
    if (err.node() == st) return err;
    return base::StatusErr(st->code(), std::string(messageFor(st->code(), st->message())), st->details());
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
