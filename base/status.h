// A gRPC status carried inside an error, with no gRPC headers: services map
// their errors to statuses, the server frame turns a StatusError into the
// status of the call, and clients turn a failed call's status into one, so
// that callers classify outcomes by code (base::As<StatusError>).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// An error that is reason (same text, unwraps to it) and carries a status
// of code with that text, found first by As<StatusError>: a service's
// mapping passes it unchanged while callers still classify by the reason.
class StatusOfReason final : public ErrorNode {
 public:
  StatusOfReason(StatusCode code, Error reason);
  std::string Message() const override { return text_; }
  // The carried status first, then the reason.
  std::span<const Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::array<Error, 2> causes_;
};
// reason carrying the status (code, its text); code must not be kOK.
Error WithStatus(StatusCode code, Error reason);

// The one mapping of errors to the statuses a service answers with. Every
// service gives a StatusTable of its own words and rules; StatusOf applies
// the first rule that holds:
//   1. no error: none;
//   2. a status carried anywhere in err's tree (the first one As finds)
//      whose code is not kUnknown: as the table's Carried says;
//   3. cancellation: kCanceled with Canceled; the deadline: kDeadlineExceeded
//      with Deadline (so a cancelled step that also blames its data is
//      cancelled);
//   4. the table's Rules in order;
//   5. anything else: kInternal with Internal, which hides the cause.
// A status made here carries only its fixed message; a rule without one
// answers with err's own text and keeps err as the status's cause.
struct StatusRule {
  // What the rule matches: an error of class Class anywhere in err's tree,
  // or any of Sentinels (by base::Is).
  ErrorClass Class = ErrorClass::kNone;
  std::vector<const Error*> Sentinels;
  StatusCode Code = StatusCode::kInternal;
  const char* Message = nullptr;  // null: err's own text
};

// What becomes of a status err already carries.
enum class CarriedStatus : uint8_t {
  kPassed,    // err is returned as it is
  kAlone,     // the status alone (code, message, details), without err around it
  kReworded,  // the status's code with the table's message for that code
              // (fixed words of base's where the table has none), whether
              // err is the status or wraps it, so a peer's text never
              // reaches the client; a code gRPC does not define becomes
              // kInternal; an OK status is success
  kIgnored,   // not looked for: the rules decide
};

struct StatusTable {
  CarriedStatus Carried = CarriedStatus::kPassed;
  const char* Canceled = nullptr;
  const char* Deadline = nullptr;
  std::vector<StatusRule> Rules;
  const char* Internal = nullptr;
};

// The status error a service answers for err under table, or none.
Error StatusOf(const Error& err, const StatusTable& table);

}  // namespace base
