// Helpers every command shares: the required-flag check, the common parse
// step, the segment ID check and the JSON receipt writer.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "base/result.h"
#include "internal/command/flags.h"

namespace quorvantis::command {

// The display names ("--index") whose value is the empty text, sorted by
// byte value. A value of blanks is not empty.
std::vector<std::string> requiredFlags(const std::map<std::string, std::string>& values);

// "<command>: required flags missing: --a, --b", or none when every value is
// set.
base::Error missingFlags(std::string_view command, const std::map<std::string, std::string>& values);

enum class ParseOutcome {
  kProceed,
  // A help request: the usage is on the command's standard output; the
  // command must stop at once and return success.
  kHelp,
};

// Parses args with fs. Any parse failure comes back unchanged; positional
// arguments left over fail with "<command>: unexpected arguments: a b".
base::Result<ParseOutcome> parseCommandFlags(FlagSet& fs, std::span<const std::string> args,
                                             std::string_view command);

// The filesystem store's directory must exist and be one: "object directory
// must be an existing directory", then what was found at the path
// (": --object-dir %q does not exist" / "is not a directory" / the
// system's error).
base::Error checkObjectDirectory(const std::string& dir);

// Exactly 32 characters of "0123456789abcdef".
base::Error validateSegmentID(std::string_view id);

// Empty (no expectation) or a generation ID, 64 lowercase hex characters:
// "<command>: --expected-parent %q is not a generation ID (64 lowercase hex
// characters; catalog resolve prints the latest)".
base::Error validateExpectedParent(std::string_view command, std::string_view id);

// Writes compact JSON (one value) to w in one piece: indented by two blanks
// per level with a newline after it (writeJSON), or as one compact line
// (writeCompactJSON). Non-finite floats fail before anything is written.
base::Error writeJSONText(base::Writer& w, std::string_view compact, bool indent);

// Receipts are records with `void EncodeJSON(base::json::Encoder&) const`
// writing their keys in declaration order.
template <typename T>
base::Error writeJSON(base::Writer& w, const T& value) {
  std::string compact;
  base::json::Encoder enc(&compact);
  value.EncodeJSON(enc);
  if (enc.Err()) return enc.Err();
  return writeJSONText(w, compact, /*indent=*/true);
}

template <typename T>
base::Error writeCompactJSON(base::Writer& w, const T& value) {
  std::string compact;
  base::json::Encoder enc(&compact);
  value.EncodeJSON(enc);
  if (enc.Err()) return enc.Err();
  return writeJSONText(w, compact, /*indent=*/false);
}

// Go-style indentation of compact JSON: two blanks per level, empty arrays
// and objects stay "[]" and "{}".
std::string indentJSON(std::string_view compact);

}  // namespace quorvantis::command
