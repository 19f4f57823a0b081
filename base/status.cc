#include "base/status.h"

#include "base/format.h"

namespace base {

std::string StatusCodeName(StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",          "Unknown",          "InvalidArgument", "DeadlineExceeded",
      "NotFound", "AlreadyExists",     "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",        "Unimplemented",    "Internal",        "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return std::string(kNames[n]);
  return Sprintf("Code(%d)", n);
}

std::string StatusError::Message() const {
  return Sprintf("rpc error: code = %s desc = %s", StatusCodeName(code_), message_);
}

Error StatusErr(StatusCode code, std::string message, std::string details) {
  if (code == StatusCode::kOK) Panic("base: StatusErr with code OK");
  return Error(std::make_shared<StatusError>(code, std::move(message), std::move(details)));
}

StatusCode CodeOf(const Error& err) {
  if (!err) return StatusCode::kOK;
  if (const auto* s = As<StatusError>(err)) return s->code();
  return StatusCode::kUnknown;
}

}  // namespace base
