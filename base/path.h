// Slash-separated paths and keys (Go's path package rules; on Linux the same
// rules serve file paths).
#pragma once

#include <string>
#include <string_view>

namespace base::path {

// Lexical cleaning: collapses "//", removes "." and resolves ".." where it
// can; "" becomes ".".
std::string Clean(std::string_view p);
// Joins non-empty elements with "/" and cleans the result; "" when all are empty.
std::string Join(std::string_view a, std::string_view b);
template <typename... R>
std::string Join(std::string_view a, std::string_view b, std::string_view c, const R&... rest) {
  return Join(Join(a, b), c, rest...);
}
inline std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  return Join(Join(a, b), c);
}
// All but the last element, cleaned ("." when there is no slash).
std::string Dir(std::string_view p);
// The last element, trailing slashes removed ("." for "", "/" for slashes only).
std::string Base(std::string_view p);
bool IsAbs(std::string_view p);

}  // namespace base::path
