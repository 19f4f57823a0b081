/*
 * Holds the steps that commands share around their real work: checking flags before it and writing
 * JSON after it. A command parses with parseCommandFlags, then tests required values, IDs and the
 * object directory, and finally prints through writeJSONText. The checks return an empty Error for
 * success and keep no state, so they can be called in whatever order gives the best message.
 */
#include "internal/command/plumbing.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "internal/publication/namespace.h"

namespace quorvantis::command {

// An empty value counts as missing, so "--index=" is treated like no --index at all. The result is
// sorted by name, which keeps messages the same from run to run.
std::vector<std::string> requiredFlags(const std::map<std::string, std::string>& values) {
  std::vector<std::string> missing;
  for (const auto& [name, value] : values) {
    if (value.empty()) missing.push_back(name);
  }
  std::sort(missing.begin(), missing.end());
  return missing;
}

base::Error missingFlags(std::string_view command, const std::map<std::string, std::string>& values) {
  std::vector<std::string> missing = requiredFlags(values);
  if (missing.empty()) return {};
  std::string list;
  for (const auto& m : missing) {
    if (!list.empty()) list += ", ";
    list += m;
  }
  return base::Errorf("%s: required flags missing: %s", command, list);
}

base::Result<ParseOutcome> parseCommandFlags(FlagSet& fs, std::span<const std::string> args,
                                             std::string_view command) {
  if (base::Error err = fs.Parse(args)) {
    // A request for help is an outcome and not a failure, so the caller can end without reporting
    // an error.
    if (err == ErrHelp) return ParseOutcome::kHelp;
    return base::Err(err);
  }
  // Anything left over after the flags is refused, so a stray word such as "extra" does not pass
  // unnoticed.
  if (!fs.Args().empty()) {
    std::string rest;
    for (const auto& a : fs.Args()) {
      if (!rest.empty()) rest += ' ';
      rest += a;
    }
    return base::Err(base::Errorf("%s: unexpected arguments: %s", command, rest));
  }
  return ParseOutcome::kProceed;
}

base::Error checkObjectDirectory(const std::string& dir) {
  auto st = base::StatPath(dir);
  if (st && S_ISDIR(st->st_mode)) return {};
  if (st) return base::Errorf("object directory must be an existing directory: --object-dir %q is not a directory", dir);
  if (base::Is(st.error(), base::ErrNotExist)) {
    return base::Errorf("object directory must be an existing directory: --object-dir %q does not exist", dir);
  }
  // The path could not be examined for some other reason, such as a denied permission; the
  // system's error then stands in for the fixed ending.
  return base::Errorf("object directory must be an existing directory: %v", st.error());
}

base::Error validateExpectedParent(std::string_view command, std::string_view id) {
  // Empty passes because the flag is optional; the caller has to treat it as no parent given.
  if (id.empty() || publication::isGenerationID(id)) return {};
  return base::Errorf(
      "%s: --expected-parent %q is not a generation ID (64 lowercase hex characters; catalog resolve prints the "
      "latest)",
      command, id);
}

base::Error validateSegmentID(std::string_view id) {
  if (id.size() != 32) return base::Errorf("segment id %q is not 32 characters", id);
  for (char c : id) {
    // Capitals are refused, not folded, so one segment has one spelling.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return base::Errorf("segment id %q is not lowercase hex", id);
    }
  }
  return {};
}

// Spreads compact JSON over lines in one pass, without parsing it. {"a":[1,2],"b":{}} puts "a": [
// at two spaces, 1 and 2 at four, ] back at two, then "b": {} on one line. The input must be
// valid, balanced and free of blanks between tokens: blanks would be copied through, and depth
// must not fall below zero.
std::string indentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < in.size()) {
        out += in[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];  // empty stays on one line
        } else {
          depth++;
          newline();
        }
        break;
      case '}':
      case ']':
        // Lowered before the line break, so the closing bracket lines up with the line that opened
        // it.
        depth--;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Error writeJSONText(base::Writer& w, std::string_view compact, bool indent) {
  std::string text = indent ? indentJSON(compact) : std::string(compact);
  // Both forms end in a newline, and text and newline go out in a single Write.
  text += '\n';
  auto n = w.Write(text);
  if (!n) return n.error();
  return {};
}

}  // namespace quorvantis::command
