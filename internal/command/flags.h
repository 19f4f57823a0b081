// FlagSet: the command-line flag parser every command uses.
//
// Syntax: a flag is "--name" (or "-name"); its value follows after "=" in the
// same argument or as the next argument. A boolean flag is set by its bare
// name and takes an explicit value only after "=" ("--announce=false";
// "--announce false" sets it and leaves "false" as a positional argument).
// Parsing stops at the first argument that is not a flag ("-" alone is not
// one) or after a lone "--"; the rest are the positional arguments. A flag
// given twice keeps the last value.
//
// Values: integers are decimal or carry a base prefix (0x, 0o, 0b, or a
// leading 0 for octal), signed types accept a sign; durations are decimal
// numbers with units ns, us (µs), ms, s, m, h, possibly several in a row
// ("1m30s", "-1ns", "1.5h").
//
// "-h", "-help", "--help" are a help request: the usage (or the text given
// to SetHelp) goes to the output writer and Parse returns ErrHelp. An
// undefined flag or a bad value writes nothing and returns the complaint
// (an undefined flag's names the nearest defined one, if any is near), so
// that the caller's one failure line is all a user sees; --help shows the
// flags. The set never exits the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace quorvantis::command {

// Returned by Parse for a help request; callers stop and report success.
extern const base::Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  // output receives the usage of a help request (a command's standard
  // output writer); it must outlive the set. May be null: nothing is written.
  FlagSet(std::string name, base::Writer* output);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registration returns the parsed value's home, owned by the set. A name
  // registered twice is a programming error (panics).
  std::string* String(std::string_view name, std::string_view value, std::string_view usage);
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  int64_t* Int64(std::string_view name, int64_t value, std::string_view usage);
  // A value beyond the range of int fails to parse.
  int* Int(std::string_view name, int value, std::string_view usage);
  // A value beyond 32 bits fails to parse instead of being cut.
  uint32_t* Uint32(std::string_view name, uint32_t value, std::string_view usage);
  base::Duration* Duration(std::string_view name, base::Duration value, std::string_view usage);

  // The usage shows the flag as "(required)" in place of its default (a
  // default that only stands for "not given"). The flag must be defined.
  void MarkRequired(std::string_view name);

  // Parses once; see the header comment.
  base::Error Parse(std::span<const std::string> arguments);
  // The positional arguments left after parsing.
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& name() const { return name_; }

  // The set's name, then every flag (sorted by name, spelled "--name") with
  // its type, usage text and non-zero default. A non-empty heading replaces the first line
  // ("Usage of <name>:").
  std::string Usage(std::string_view heading = {}) const;
  // The text a help request writes instead of Usage(): for a command whose
  // flags depend on its arguments, all of its forms.
  void SetHelp(std::string text) { help_ = std::move(text); }

  class Value;

 private:
  struct Flag;
  // One argument: true when a flag was consumed, false at the end of flags.
  base::Result<bool> parseOne();
  // The defined flag nearest to name, or empty when none is near.
  std::string nearest(std::string_view name) const;
  Flag& define(std::string_view name, std::string_view usage, std::unique_ptr<Value> v);

  std::string name_;
  base::Writer* output_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;
  std::string help_;
};

// The value syntax of the parser, exposed for tests and other callers that
// read flag-like text. Each fails with a plain "parse error" or
// "value out of range"; ParseDuration with "time: invalid duration %q" and
// friends.
base::Result<int64_t> ParseInt(std::string_view s, int bits);
base::Result<uint64_t> ParseUint(std::string_view s, int bits);
base::Result<bool> ParseBool(std::string_view s);
base::Result<base::Duration> ParseDuration(std::string_view s);

}  // namespace quorvantis::command
