/*
 * Parses a command's flags into typed values that the set owns, and prints the usage text. Each
 * registration wraps a default in a Value, hands it to define and returns a pointer to the stored
 * value, which parsing later changes in place. Parse copies the arguments and calls parseOne until
 * the flags end; whatever is then left in args_ is positional. The number, boolean and duration
 * parsers are free functions that the Value classes share with outside callers. Flags must be
 * registered before Parse, and the returned pointers live as long as the set.
 */
#include "internal/command/flags.h"

#include <algorithm>
#include <limits>

#include "base/format.h"

namespace quorvantis::command {

// parseOne returns this once the usage is written, so that a caller can tell a help request from a
// failure.
const base::Error ErrHelp = base::NewError("flag: help requested");

namespace {

const base::Error errParse = base::NewError("parse error");
const base::Error errRange = base::NewError("value out of range");

// Sets the one bit in which ASCII capitals and small letters differ: 'X' becomes 'x', and 'x'
// stays. Other characters may change too, so the result counts only when it falls among the
// letters.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Digits of s in base; errParse on an empty or bad digit, errRange when the
// value reaches limit (exclusive bound: the largest valid value + 1, or 0 for
// the full 64-bit range).
base::Result<uint64_t> parseDigits(std::string_view s, int base, uint64_t max) {
  if (s.empty()) return base::Err(errParse);
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return base::Err(errParse);
    }
    if (d >= base) return base::Err(errParse);
    // Tests before multiplying, so n cannot wrap; max itself still passes. With max 255 in base
    // 10, "255" compares 25 > 250 / 10 and goes on, while "256" compares 25 > 249 / 10 = 24 and
    // fails. The check runs digit by digit, so an oversized number reports the range even if a bad
    // digit comes later.
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return base::Err(errRange);
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return n;
}

// The base of s from its prefix (0x, 0o, 0b, or 0 for octal) and the digits
// after it. "0" alone is octal zero with no digits left.
std::pair<int, std::string_view> splitBase(std::string_view s) {
  if (s.size() >= 1 && s[0] == '0') {
    // Needs a digit after the prefix: a bare "0x" falls through to octal, where x is a bad digit.
    if (s.size() >= 3) {
      switch (lower(s[1])) {
        case 'b':
          return {2, s.substr(2)};
        case 'o':
          return {8, s.substr(2)};
        case 'x':
          return {16, s.substr(2)};
      }
    }
    if (s.size() == 1) return {8, "0"};
    return {8, s.substr(1)};
  }
  return {10, s};
}

uint64_t maxUnsigned(int bits) {
  // Shifting a 64-bit value by 64 is undefined, so the full width has its own case; 8 bits give
  // 255.
  return bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
}

}  // namespace

base::Result<uint64_t> ParseUint(std::string_view s, int bits) {
  if (s.empty()) return base::Err(errParse);
  auto [b, digits] = splitBase(s);
  return parseDigits(digits, b, maxUnsigned(bits));
}

base::Result<int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return base::Err(errParse);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The magnitude of the smallest value, one more than the largest. For 8 bits it is 128, so
  // "-128" passes, "128" is stopped by the sign check and "129" already by parseDigits.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  // Parse up to the magnitude of the most negative value, then check the sign.
  auto [b, digits] = splitBase(s);
  if (s.empty()) return base::Err(errParse);
  ASSIGN_OR_RETURN(uint64_t u, parseDigits(digits, b, cutoff));
  if (!neg && u >= cutoff) return base::Err(errRange);
  // Negates while unsigned, because the smallest value has no positive counterpart: for 64 bits, 0
  // - 2^63 is 2^63 again and converts to the minimum.
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return base::Err(errParse);
}

namespace {

// Leading decimal digits of *s as an integer; false on overflow past 2^63.
bool leadingInt(std::string_view* s, uint64_t* out) {
  // Without a leading digit this succeeds with 0 and leaves *s alone, so the caller compares sizes
  // to see whether digits were there. 2^63 itself is let through, for the most negative duration.
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s->size(); i++) {
    char c = (*s)[i];
    if (c < '0' || c > '9') break;
    if (x > (uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > uint64_t{1} << 63) return false;
  }
  *out = x;
  s->remove_prefix(i);
  return true;
}

// Leading decimal digits of *s as a fraction f / scale; digits beyond what
// fits are consumed and ignored.
void leadingFraction(std::string_view* s, uint64_t* f, double* scale) {
  // The point is already removed: "5s" gives f = 5 and scale = 10, "25s" gives 25 and 100.
  uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s->size(); i++) {
    char c = (*s)[i];
    if (c < '0' || c > '9') break;
    // Goes on over the surplus digits so that *s ends at the unit; f and scale stay as they were.
    if (overflow) continue;
    if (x > (std::numeric_limits<uint64_t>::max() >> 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > uint64_t{1} << 63) {
      overflow = true;
      continue;
    }
    x = y;
    sc *= 10;
  }
  *f = x;
  *scale = sc;
  s->remove_prefix(i);
}

uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  // Needs 64-bit arithmetic: 60 * 10^9 does not fit a 32-bit int, while the 10^9 above does.
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

// Adds up pairs of number and unit as unsigned nanoseconds and applies the sign last. "1m30s" runs
// the loop twice, 60 * 10^9 and then 30 * 10^9, for 90 * 10^9.
base::Result<base::Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] { return base::Err(base::Errorf("time: invalid duration %q", text)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The text "0" is allowed without a unit, with or without a sign; "5" is not.
  if (s == "0") return base::Duration(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t before = s.size();
    if (!leadingInt(&s, &v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      leadingFraction(&s, &f, &scale);
      post = before != s.size();
    }
    // One side of the point is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    // The unit ran up to the next digit or point, so in "1h30m" it is h first. A blank counts as
    // part of the unit and makes it unknown.
    if (i == 0) return base::Err(base::Errorf("time: missing unit in duration %q", text));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitNanos(u);
    if (unit == 0) return base::Err(base::Errorf("time: unknown unit %q in duration %q", u, text));
    if (v > (uint64_t{1} << 63) / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" v is 3600 * 10^9 and the fraction adds 5 * (3600 * 10^9 / 10) = 1800 * 10^9.
      // The cast drops what is below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > uint64_t{1} << 63) return invalid();
    }
    d += v;
    if (d > uint64_t{1} << 63) return invalid();
  }
  // Comes before the upper check, because a magnitude of 2^63 is valid only with a minus sign.
  if (neg) return base::Duration(static_cast<int64_t>(0 - d));
  if (d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid();
  return base::Duration(static_cast<int64_t>(d));
}

// One flag's value: parsing, text form and type name for the usage.
class FlagSet::Value {
 public:
  virtual ~Value() = default;
  virtual base::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // The word after the name in the usage; empty for booleans.
  virtual std::string_view TypeName() const = 0;
  virtual bool IsBool() const { return false; }
  // Whether the text is this type's zero value (not shown as a default).
  virtual bool IsZero(std::string_view text) const = 0;
};

namespace {

class stringValue final : public FlagSet::Value {
 public:
  explicit stringValue(std::string_view v) : v_(v) {}
  base::Error Set(std::string_view text) override {
    v_.assign(text);
    return {};
  }
  std::string String() const override { return v_; }
  std::string_view TypeName() const override { return "string"; }
  bool IsZero(std::string_view text) const override { return text.empty(); }
  // Public in these classes, because the registration methods hand out its address.
  std::string v_;
};

class boolValue final : public FlagSet::Value {
 public:
  explicit boolValue(bool v) : v_(v) {}
  base::Error Set(std::string_view text) override {
    ASSIGN_OR_RETURN(v_, ParseBool(text));
    return {};
  }
  std::string String() const override { return v_ ? "true" : "false"; }
  std::string_view TypeName() const override { return ""; }
  bool IsBool() const override { return true; }
  bool IsZero(std::string_view text) const override { return text == "false"; }
  bool v_;
};

template <typename T, int Bits, bool Signed>
class intValue final : public FlagSet::Value {
 public:
  explicit intValue(T v) : v_(v) {}
  base::Error Set(std::string_view text) override {
    if constexpr (Signed) {
      // Bits makes the parser refuse what T cannot hold, so the cast below loses nothing.
      ASSIGN_OR_RETURN(int64_t v, ParseInt(text, Bits));
      v_ = static_cast<T>(v);
    } else {
      ASSIGN_OR_RETURN(uint64_t v, ParseUint(text, Bits));
      v_ = static_cast<T>(v);
    }
    return {};
  }
  std::string String() const override { return std::to_string(v_); }
  std::string_view TypeName() const override { return Signed ? "int" : "uint"; }
  bool IsZero(std::string_view text) const override { return text == "0"; }
  T v_;
};

class durationValue final : public FlagSet::Value {
 public:
  explicit durationValue(base::Duration v) : v_(v) {}
  base::Error Set(std::string_view text) override {
    auto d = ParseDuration(text);
    if (!d) return errParse;
    v_ = *d;
    return {};
  }
  std::string String() const override { return base::FormatDuration(v_); }
  std::string_view TypeName() const override { return "duration"; }
  bool IsZero(std::string_view text) const override { return text == "0s"; }
  base::Duration v_;
};

}  // namespace

struct FlagSet::Flag {
  std::string name;
  std::string usage;
  // Text of the default taken at registration, so the usage shows it even after Parse has changed
  // the value.
  std::string defValue;
  std::unique_ptr<Value> value;
  // Changes the usage text alone; Parse does not check that the flag was given.
  bool required = false;
};

FlagSet::FlagSet(std::string name, base::Writer* output) : name_(std::move(name)), output_(output) {}
// Defined here, where Flag and Value are complete: the map's unique_ptrs need that to delete them.
FlagSet::~FlagSet() = default;

FlagSet::Flag& FlagSet::define(std::string_view name, std::string_view usage, std::unique_ptr<Value> v) {
  auto flag = std::make_unique<Flag>();
  flag->name.assign(name);
  flag->usage.assign(usage);
  // Must be read before v is moved away in the next line.
  flag->defValue = v->String();
  flag->value = std::move(v);
  auto [it, inserted] = flags_.emplace(std::string(name), std::move(flag));
  if (!inserted) base::Panic(base::Sprintf("%s flag redefined: %s", name_, name));
  return *it->second;
}

std::string* FlagSet::String(std::string_view name, std::string_view value, std::string_view usage) {
  auto v = std::make_unique<stringValue>(value);
  // Taken before the move. The pointer stays good because moving a unique_ptr leaves the object
  // where it is on the heap.
  auto* p = &v->v_;
  define(name, usage, std::move(v));
  return p;
}

bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  auto v = std::make_unique<boolValue>(value);
  auto* p = &v->v_;
  define(name, usage, std::move(v));
  return p;
}

int64_t* FlagSet::Int64(std::string_view name, int64_t value, std::string_view usage) {
  auto v = std::make_unique<intValue<int64_t, 64, true>>(value);
  auto* p = &v->v_;
  define(name, usage, std::move(v));
  return p;
}

int* FlagSet::Int(std::string_view name, int value, std::string_view usage) {
  // digits leaves out the sign bit, so one is added: 31 + 1 = 32 for a 32-bit int.
  auto v = std::make_unique<intValue<int, std::numeric_limits<int>::digits + 1, true>>(value);
  auto* p = &v->v_;
  define(name, usage, std::move(v));
  return p;
}

uint32_t* FlagSet::Uint32(std::string_view name, uint32_t value, std::string_view usage) {
  auto v = std::make_unique<intValue<uint32_t, 32, false>>(value);
  auto* p = &v->v_;
  define(name, usage, std::move(v));
  return p;
}

base::Duration* FlagSet::Duration(std::string_view name, base::Duration value, std::string_view usage) {
  auto v = std::make_unique<durationValue>(value);
  auto* p = &v->v_;
  define(name, usage, std::move(v));
  return p;
}

std::string FlagSet::Usage(std::string_view heading) const {
  std::string out;
  if (!heading.empty()) {
    out = std::string(heading) + "\n";
  } else {
    out = name_.empty() ? "Usage:\n" : base::Sprintf("Usage of %s:\n", name_);
  }
  for (const auto& [name, flag] : flags_) {
    std::string line = "  --" + name;
    std::string_view type = flag->value->TypeName();
    if (!type.empty()) {
      line += ' ';
      line += type;
    }
    // Short names share the line with their usage.
    line += line.size() <= 5 ? "\t" : "\n    \t";
    for (char c : flag->usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (flag->required) {
      line += " (required)";
    } else if (!flag->value->IsZero(flag->defValue)) {
      if (type == "string") {
        line += base::Sprintf(" (default %q)", flag->defValue);
      } else {
        line += base::Sprintf(" (default %s)", flag->defValue);
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

namespace {

// The edit distance of a and b, a swap of two neighbours counting as one
// edit (the typing mistakes of a flag's name).
size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b, so row 0 and
  // column 0 are plain insertions or deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // The swap: "idnex" is one edit from "index" here, where two changed letters would count 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

void FlagSet::MarkRequired(std::string_view name) {
  auto it = flags_.find(name);
  if (it == flags_.end()) base::Panic(base::Sprintf("flag: MarkRequired of undefined flag %s", name));
  it->second->required = true;
}

std::string FlagSet::nearest(std::string_view name) const {
  std::string best;
  size_t bestDistance = 0;
  for (const auto& [candidate, flag] : flags_) {
    size_t d = editDistance(name, candidate);
    // A beginning of the name, typed short, is near too; so is a flag that
    // the name qualifies with words of its own ("storage-mode" for "mode").
    if (name.size() >= 3 && candidate.starts_with(name)) d = std::min<size_t>(d, 1);
    // The floor of three letters keeps a very short flag name from matching whatever happens to
    // begin or end with it.
    if (candidate.size() >= 3 && (name.ends_with("-" + candidate) || name.starts_with(candidate + "-"))) {
      d = std::min<size_t>(d, 1);
    }
    // Strictly less, so among equally near flags the first by name wins.
    if (best.empty() || d < bestDistance) {
      best = candidate;
      bestDistance = d;
    }
  }
  // Near enough to be the flag meant: one edit in a third of the name's
  // letters, one at least.
  if (best.empty() || bestDistance > std::max<size_t>(1, name.size() / 3)) return {};
  return best;
}

base::Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // The argument stays in args_, so it becomes the first positional one; the lone "--" below is
  // removed instead.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return base::Err(base::Errorf("bad flag syntax: %s", s));
  }
  args_.erase(args_.begin());

  bool hasValue = false;
  std::string value;
  // Splits at the first '=', so a value may contain more of them. "--index=" gives an empty value
  // that still counts as given and does not take the next argument.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Looked at after flags_, so a set that defines its own h or help gets that flag instead.
    if (name == "help" || name == "h") {
      if (output_ != nullptr) (void)output_->Write(help_.empty() ? Usage() : help_);
      return base::Err(ErrHelp);
    }
    std::string complaint = base::Sprintf("flag provided but not defined: --%s", name);
    if (std::string near = nearest(name); !near.empty()) complaint += base::Sprintf(" (did you mean --%s?)", near);
    return base::Err(base::NewError(std::move(complaint)));
  }
  Value& v = *it->second->value;
  if (v.IsBool()) {
    if (hasValue) {
      if (auto err = v.Set(value)) {
        return base::Err(base::Errorf("invalid boolean value %q for --%s: %v", value, name, err));
      }
    } else if (auto err = v.Set("true")) {
      return base::Err(base::Errorf("invalid boolean flag --%s: %v", name, err));
    }
    return true;
  }
  // Takes the next argument whatever it looks like, so "--grace -1s" works and "--index --help"
  // sets index to "--help".
  if (!hasValue && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    hasValue = true;
  }
  if (!hasValue) return base::Err(base::Errorf("flag needs an argument: --%s", name));
  if (auto err = v.Set(value)) {
    return base::Err(base::Errorf("invalid value %q for flag --%s: %v", value, name, err));
  }
  return true;
}

base::Error FlagSet::Parse(std::span<const std::string> arguments) {
  args_.assign(arguments.begin(), arguments.end());
  while (true) {
    // Works strictly from left to right: values set before a bad flag stay set, and a bad flag
    // ahead of --help is reported instead of the help.
    auto seen = parseOne();
    if (!seen) return seen.error();
    if (!*seen) return {};
  }
}

}  // namespace quorvantis::command
