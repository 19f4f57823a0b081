#include "internal/search/errors.h"

#include <initializer_list>

#include "base/status.h"
#include "internal/analysis/analyzer.h"
#include "internal/codec/errors.h"
#include "internal/lexical/errors.h"
#include "internal/segment/errors.h"

namespace quorvantis::search {

namespace {

bool isAny(const base::Error& err, std::initializer_list<const base::Error*> targets) {
  for (const base::Error* t : targets) {
    if (base::Is(err, *t)) return true;
  }
  return false;
}

}  // namespace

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
  if (isAny(err, {&ErrInvalidRequest, &ErrUnsupportedRequest, &ErrInvalidLimits, &lexical::ErrInvalidQuery,
                  &lexical::ErrUnsupportedQuery, &lexical::ErrQueryLimitExceeded,
                  &lexical::ErrInvalidScoringConfiguration, &analysis::ErrInvalidUTF8, &analysis::ErrTokenTooLong,
                  &analysis::ErrTooManyTokens, &segment::ErrInvalidStorageMode, &segment::ErrStorageModeMismatch})) {
    return base::StatusErr(StatusCode::kInvalidArgument, "invalid or unsupported search request");
  }
  if (isAny(err, {&ErrIndexNotFound, &ErrGenerationNotFound})) {
    return base::StatusErr(StatusCode::kNotFound, "configured index or generation not found");
  }
  if (isAny(err, {&ErrIncompatibleConfiguration, &codec::ErrUnsupportedVersion, &segment::ErrInvalidSchema})) {
    return base::StatusErr(StatusCode::kFailedPrecondition, "incompatible search configuration");
  }
  if (isAny(err, {&ErrCorruptData, &codec::ErrCorruptValue, &segment::ErrInvalidCheckpoint})) {
    return base::StatusErr(StatusCode::kDataLoss, "corrupt search data");
  }
  if (isAny(err, {&ErrResourceLimitExhausted, &codec::ErrValueExceedsLimits})) {
    return base::StatusErr(StatusCode::kResourceExhausted, "search resource limit exhausted");
  }
  if (base::Is(err, ErrUnavailable)) return base::StatusErr(StatusCode::kUnavailable, "search storage unavailable");
  return base::StatusErr(StatusCode::kInternal, "internal search error");
}

}  // namespace quorvantis::search
