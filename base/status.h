// A gRPC status carried inside an error, with no gRPC headers: services map
// their errors to statuses, the server frame turns a StatusError into the
// status of the call, and clients turn a failed call's status into one, so
// that callers classify outcomes by code (base::As<StatusError>).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The status codes of gRPC, with their wire numbers.
enum class StatusCode : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "OK", "Canceled", "InvalidArgument", ...; "Code(N)" for a number outside
// the table.
std::string StatusCodeName(StatusCode code);

class StatusError final : public ErrorNode {
 public:
  StatusError(StatusCode code, std::string message, std::string details = {})
      : code_(code), message_(std::move(message)), details_(std::move(details)) {}
  // "rpc error: code = Unavailable desc = server is draining".
  std::string Message() const override;
  StatusCode code() const { return code_; }
  // The status message alone, as sent on the wire.
  const std::string& message() const { return message_; }
  // The serialized google.rpc.Status of the call's details, or empty.
  const std::string& details() const { return details_; }

 private:
  StatusCode code_;
  std::string message_;
  std::string details_;
};

// An error that is the status (code, message). code must not be kOK.
Error StatusErr(StatusCode code, std::string message, std::string details = {});

// The code of the status that err is or wraps: kOK for no error, kUnknown
// for an error that carries no status.
StatusCode CodeOf(const Error& err);

}  // namespace base
