/*
 * Builds errors that carry a gRPC status and maps other errors to the status a service answers
 * with. StatusErr makes a plain status node, WithStatus ties one to a reason, and CodeOf and
 * StatusOf look for a status in an error with As. StatusOf tries a carried status first, then
 * cancellation and deadline, then the table's rules, and ends at kInternal; matches and messageFor
 * do its lookups in the table.
 */
#include "base/status.h"

#include "base/format.h"

namespace base {

std::string StatusCodeName(StatusCode code) {
  // Indexed by the code's number, so the order must follow StatusCode. A number outside the array,
  // such as 42, is printed as "Code(42)" instead.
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
  // An error whose code is kOK would read as success to a caller of CodeOf, so building one is a
  // programming error.
  if (code == StatusCode::kOK) Panic("base: StatusErr with code OK");
  return Error(std::make_shared<StatusError>(code, std::move(message), std::move(details)));
}

StatusCode CodeOf(const Error& err) {
  if (!err) return StatusCode::kOK;
  if (const auto* s = As<StatusError>(err)) return s->code();
  return StatusCode::kUnknown;
}

// text_ is declared before causes_ and so is set first, ready to be copied into the status. reason
// gives its text before it is moved into the second cause.
StatusOfReason::StatusOfReason(StatusCode code, Error reason)
    : text_(reason.Message()), causes_{StatusErr(code, text_), std::move(reason)} {}

Error WithStatus(StatusCode code, Error reason) {
  return Error(std::make_shared<StatusOfReason>(code, std::move(reason)));
}

namespace {

// Either test is enough. kNone skips the class test, so a rule that only lists sentinels does not
// match by class.
bool matches(const Error& err, const StatusRule& rule) {
  if (rule.Class != ErrorClass::kNone && IsClass(err, rule.Class)) return true;
  for (const Error* s : rule.Sentinels) {
    if (Is(err, *s)) return true;
  }
  return false;
}

// Words for a code the table has none of: fixed, so that a peer's text
// never stands in for them.
const char* genericWords(StatusCode code) {
  switch (code) {
    case StatusCode::kCanceled: return "canceled";
    case StatusCode::kInvalidArgument: return "invalid argument";
    case StatusCode::kDeadlineExceeded: return "deadline exceeded";
    case StatusCode::kNotFound: return "not found";
    case StatusCode::kAlreadyExists: return "already exists";
    case StatusCode::kPermissionDenied: return "permission denied";
    case StatusCode::kResourceExhausted: return "resource exhausted";
    case StatusCode::kFailedPrecondition: return "failed precondition";
    case StatusCode::kAborted: return "aborted";
    case StatusCode::kOutOfRange: return "out of range";
    case StatusCode::kUnimplemented: return "unimplemented";
    case StatusCode::kUnavailable: return "unavailable";
    case StatusCode::kDataLoss: return "data loss";
    case StatusCode::kUnauthenticated: return "unauthenticated";
    default: return "internal error";
  }
}

// The table's fixed message for code, or fallback when it has none.
std::string messageFor(const StatusTable& table, StatusCode code, const std::string& fallback) {
  const char* m = nullptr;
  if (code == StatusCode::kCanceled) m = table.Canceled;
  if (code == StatusCode::kDeadlineExceeded) m = table.Deadline;
  if (code == StatusCode::kInternal) m = table.Internal;
  // Reached with m null unless one of the dedicated messages above applied, and those win over the
  // rules. A rule with the right code but no Message leaves m null, so the search goes on to the
  // next one.
  for (const StatusRule& r : table.Rules) {
    if (m != nullptr) break;
    if (r.Code == code) m = r.Message;
  }
  return m != nullptr ? std::string(m) : fallback;
}

}  // namespace

Error StatusOf(const Error& err, const StatusTable& table) {
  if (!err) return {};
  if (table.Carried != CarriedStatus::kIgnored) {
    if (const StatusError* st = As<StatusError>(err); st != nullptr && st->code() != StatusCode::kUnknown) {
      switch (table.Carried) {
        case CarriedStatus::kPassed:
          return err;
        case CarriedStatus::kAlone:
          return StatusErr(st->code(), st->message(), st->details());
        case CarriedStatus::kReworded: {
          if (st->code() == StatusCode::kOK) return {};
          // A code gRPC does not define is no answer a client can act on.
          if (st->code() > StatusCode::kUnauthenticated || st->code() < StatusCode::kOK) {
            return StatusErr(StatusCode::kInternal, table.Internal);
          }
          const std::string words = messageFor(table, st->code(), genericWords(st->code()));
          // Only an error that is itself the status, already in these words, can go back
          // unchanged. A wrapper adds text of its own around them, so it is replaced by a new
          // status that keeps the details.
          if (err.node() == st && st->message() == words) return err;
          return StatusErr(st->code(), words, st->details());
        }
        // Excluded by the test around the switch; listed so that the switch names each enumerator.
        case CarriedStatus::kIgnored:
          break;
      }
    }
  }
  if (Is(err, ErrCanceled)) return StatusErr(StatusCode::kCanceled, table.Canceled);
  if (Is(err, ErrDeadlineExceeded)) return StatusErr(StatusCode::kDeadlineExceeded, table.Deadline);
  for (const StatusRule& r : table.Rules) {
    if (!matches(err, r)) continue;
    if (r.Message != nullptr) return StatusErr(r.Code, r.Message);
    return WithStatus(r.Code, err);
  }
  return StatusErr(StatusCode::kInternal, table.Internal);
}

}  // namespace base
