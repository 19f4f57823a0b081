// Result<T>: a value or an error, and the two macros that keep call sites short.
#pragma once

#include <expected>

#include "base/error.h"

namespace base {

template <typename T>
using Result = std::expected<T, Error>;

// Builds the error side of a Result: `return base::Err(e);`.
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace internal {
inline const Error& ToError(const Error& e) { return e; }
template <typename T>
Error ToError(const Result<T>& r) {
  return r.has_value() ? Error() : r.error();
}
}  // namespace internal

}  // namespace base

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// Returns the error of an Error- or Result-valued expression, if any. Works in
// functions returning Error or Result<T>.
#define RETURN_IF_ERROR(expr)                                              \
  do {                                                                     \
    if (::base::Error qv_err_ = ::base::internal::ToError((expr)); qv_err_) \
      return ::base::Err(std::move(qv_err_));                             \
  } while (0)

// `ASSIGN_OR_RETURN(auto x, F());` or `ASSIGN_OR_RETURN(x, F());`.
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL(QV_CONCAT(qv_res_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)            \
  auto tmp = (expr);                                     \
  if (!tmp.has_value()) return ::base::Err(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
