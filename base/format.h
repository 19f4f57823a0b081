// Printf-style formatting with the verbs of the design's messages.
//
// Verbs: %v %s %q %d %x %X %t %T %w %%, with flags '-', '0', '+', ' ', '#' and a
// width (and a precision for %f/%e/%g/%s). Arguments are type-erased into Arg.
//   - %v of an Error prints its message; %v of a duration prints like Go
//     ("1m30s", "250ms", "1.5µs", "0s"); %v of a float prints the shortest
//     round-trip form ("0.01", "1e+21", "NaN", "+Inf").
//   - %q of a string quotes it like Go's strconv.Quote.
//   - %x of a string or bytes prints lower-case hex of every byte.
//   - %T prints the argument's type name (TypeName wins when given).
//   - %w (Errorf only) prints the error's message and records it as a cause.
// A missing or surplus argument renders like Go ("%!d(MISSING)", "%!(EXTRA ...)").
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// Overrides the text %T prints for an argument: Errorf("%T", TypeName{"*objstore.FS"}).
struct TypeName {
  std::string_view name;
};

// Raw bytes (for %x of a byte array, %v prints them like Go's [1 2 3]).
struct Bytes {
  std::string_view data;
};

class Arg {
 public:
  enum class Kind { kInt, kUint, kFloat, kFloat32, kBool, kString, kBytes, kError, kDuration, kPointer, kTypeName };

  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Arg(T v) : kind_(Kind::kInt), i_(v), type_(&typeid(T)) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::kUint), u_(v), type_(&typeid(T)) {}  // NOLINT
  Arg(char c) : kind_(Kind::kInt), i_(c), type_(&typeid(char)) {}  // NOLINT
  Arg(bool b) : kind_(Kind::kBool), b_(b), type_(&typeid(bool)) {}  // NOLINT
  Arg(double v) : kind_(Kind::kFloat), f_(v), type_(&typeid(double)) {}  // NOLINT
  Arg(float v) : kind_(Kind::kFloat32), f_(v), type_(&typeid(float)) {}  // NOLINT
  Arg(std::string_view s) : kind_(Kind::kString), s_(s), type_(&typeid(std::string)) {}  // NOLINT
  Arg(const std::string& s) : Arg(std::string_view(s)) {}  // NOLINT
  Arg(const char* s) : Arg(std::string_view(s ? s : "")) {}  // NOLINT
  Arg(Bytes b) : kind_(Kind::kBytes), s_(b.data), type_(&typeid(Bytes)) {}  // NOLINT
  Arg(const Error& e) : kind_(Kind::kError), err_(&e), type_(&typeid(Error)) {}  // NOLINT
  template <typename Rep, typename Period>
  Arg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()),
        type_(&typeid(Duration)) {}
  Arg(TypeName t) : kind_(Kind::kTypeName), s_(t.name), type_(nullptr) {}  // NOLINT
  template <typename T>
  Arg(T* p) : kind_(Kind::kPointer), p_(p), type_(&typeid(T*)) {}  // NOLINT

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool b() const { return b_; }
  std::string_view s() const { return s_; }
  const Error& err() const { return *err_; }
  const void* p() const { return p_; }
  // The type name for %T.
  std::string TypeText() const;

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double f_;
    bool b_;
    const Error* err_;
    const void* p_;
  };
  std::string_view s_;
  const std::type_info* type_;
};

// Formats into a string; %w behaves as %v.
std::string FormatArgs(std::string_view format, std::span<const Arg> args);
// Formats and collects the %w arguments as causes.
Error ErrorfArgs(std::string_view format, std::span<const Arg> args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const Arg list[] = {Arg(args)..., Arg(0)};
  return FormatArgs(format, std::span<const Arg>(list, sizeof...(A)));
}

template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  const Arg list[] = {Arg(args)..., Arg(0)};
  return ErrorfArgs(format, std::span<const Arg>(list, sizeof...(A)));
}

// The demangled C++ name of a type ("orbelkv::objstore::FS"); for messages
// that name the dynamic type of an object: DemangledName(typeid(obj)).
std::string DemangledName(const std::type_info& t);

// Go's strconv.Quote.
std::string Quote(std::string_view s);
// Go's time.Duration.String.
std::string FormatDuration(Duration d);
// Go's %v of a float64 (shortest round-trip, %g-style exponent rule).
std::string FormatFloat(double v);
std::string FormatFloat32(float v);

}  // namespace base
