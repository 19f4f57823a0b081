/*
 * Writes and reads JSON. The Encoder appends straight to a caller's string and tracks commas with
 * one flag, using the Append functions for strings, floats and base64. In the other direction a
 * recursive-descent Parser turns text into a tree of Values, in which numbers stay as their
 * literal text. The Decode functions then convert one Value to a C++ type, and that is where
 * ranges are checked and type errors name the field. ScanNumber and AppendEscape work on a text
 * and a position alone, and the Parser relies on where they leave that position when it reports an
 * error.
 */
#include "base/json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/utf8.h"

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes below 0x80 that need no escape: printable, not '"', '\\' or one of
// the three HTML-significant characters.
constexpr bool safeByte(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The character as the syntax errors show it: 'x', or an escape.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // Quote's own first and last characters are cut off and single quotes put in their place. The
  // two quote characters are handled above because they need different escaping inside single
  // quotes.
  std::string q = Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

void AppendString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (safeByte(c)) {
        ++i;
        continue;
      }
      out->append(s.data() + start, i - start);
      out->push_back('\\');
      switch (c) {
        case '"':
        case '\\':
          out->push_back(static_cast<char>(c));
          break;
        case '\b':
          out->push_back('b');
          break;
        case '\f':
          out->push_back('f');
          break;
        case '\n':
          out->push_back('n');
          break;
        case '\r':
          out->push_back('r');
          break;
        case '\t':
          out->push_back('t');
          break;
        default:
          out->append("u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s, i);
    if (!d.valid) {
      out->append(s.data() + start, i - start);
      out->append("\\ufffd");
      // Only one byte is skipped, so decoding resumes at the very next byte and a valid character
      // after a bad one survives.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some JavaScript parsers.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out->append(s.data() + start, i - start);
      out->append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  out->append(s.data() + start, s.size() - start);
  out->push_back('"');
}

bool AppendFloat(std::string* out, double v) {
  if (!std::isfinite(v)) return false;
  const double a = std::fabs(v);
  // Zero is kept out of the exponent form, since it is below 1e-6 but should print as 0.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // The shortest round-trip digits come from the scientific form. The fixed
  // form is built from them, padded with zeros: printing the fixed form
  // directly would give the exact binary value's digits for large numbers
  // ("999999999999999868928" instead of "999999999999999900000").
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (exp) {
    // A two-digit negative exponent with a leading zero is shortened: e-07 -> e-7.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      // For 1e-07 the 7 moves over the 0, giving 1e-7. Positive exponents need no such step,
      // because they are at least 21 here.
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out->append(buf, n);
    return true;
  }
  std::string_view sci(buf, n);
  size_t i = 0;
  if (sci[0] == '-') {
    out->push_back('-');
    i = 1;
  }
  const size_t e = sci.find('e');
  std::string digits;  // significant digits without the point
  for (size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int x = 0;  // decimal exponent of the first digit
  // from_chars accepts a leading '-' but not a '+', so the plus sign is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + n, x);
  // x is at least -6 here. 1.5e-03 has digits 15 and x = -3, so two zeros follow the point:
  // 0.0015.
  if (x < 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-x - 1), '0');
    out->append(digits);
  } else if (static_cast<size_t>(x) + 1 >= digits.size()) {
    // All digits lie before the point: 1.5e+03 has digits 15 and x = 3, so 4 - 2 = 2 zeros are
    // added, giving 1500.
    out->append(digits);
    out->append(static_cast<size_t>(x) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits: 1.2345e+02 has x = 2, so three digits go before it,
    // giving 123.45.
    out->append(digits, 0, static_cast<size_t>(x) + 1);
    out->push_back('.');
    out->append(digits, static_cast<size_t>(x) + 1);
  }
  return true;
}

void AppendBase64(std::string* out, std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  // Three input bytes, or a shorter last group, become four characters; adding 2 rounds the
  // division up.
  out->reserve(out->size() + (n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out->push_back(kBase64[v >> 18]);
    out->push_back(kBase64[(v >> 12) & 63]);
    out->push_back(kBase64[(v >> 6) & 63]);
    out->push_back(kBase64[v & 63]);
  }
  // One left-over byte gives two characters and two '=', two bytes give three and one '='. The
  // missing bytes count as zero bits: "M" (0x4D) splits into 19 and 16, hence "TQ==".
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out->push_back(kBase64[v >> 18]);
    out->push_back(kBase64[(v >> 12) & 63]);
    out->push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    out->push_back('=');
  }
}

// Decodes in two stages: whole groups of four characters up to the first '=' or the end, then the
// padding and the partial group before it. Line breaks are skipped in both stages, while other
// white space is an error. Padding is required when the last group is partial.
Result<std::string> DecodeBase64(std::string_view text) {
  auto illegal = [](size_t at) {
    return Err(Errorf("illegal base64 data at input byte %d", at));
  };
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // sextets in acc
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (i == text.size()) {
    // No padding: the input must end on a whole quantum.
    if (have != 0) return illegal(text.size() - (text.size() > 0 ? 1 : 0));
    return out;
  }
  // Padding at i: one '=' after three sextets, two after two.
  if (have < 2) return illegal(i);
  const size_t padAt = i;
  int pads = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // 4 - have is the number of '=' owed. After them only line breaks may follow, so a second
    // base64 text joined to the first is refused.
    if (c != '=' || pads == 4 - have) return illegal(i);
    ++pads;
  }
  if (pads != 4 - have) return illegal(padAt);
  // Two characters hold 12 bits, of which the top 8 are the byte: "TQ==" gives 1232, and 1232 >> 4
  // is 77, 'M'. Three hold 18 bits, giving two bytes. The spare low bits are dropped without being
  // checked.
  if (have == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Encoder

void Encoder::beforeValue() {
  // needComma_ is true when the last thing written was a complete value. BeginArray, Int(1),
  // Int(2), EndArray writes a comma only before the 2, giving [1,2].
  if (needComma_) out_->push_back(',');
  needComma_ = true;
}

void Encoder::BeginObject() {
  beforeValue();
  out_->push_back('{');
  needComma_ = false;
}

void Encoder::EndObject() {
  out_->push_back('}');
  // The closed object is itself a value of its parent, so the flag becomes true whatever it was
  // inside. This is why one flag serves every depth without a stack.
  needComma_ = true;
}

void Encoder::BeginArray() {
  beforeValue();
  out_->push_back('[');
  needComma_ = false;
}

void Encoder::EndArray() {
  out_->push_back(']');
  needComma_ = true;
}

void Encoder::Key(std::string_view key) {
  if (needComma_) out_->push_back(',');
  AppendString(out_, key);
  out_->push_back(':');
  // Keeps the value after the colon from writing a comma; that value sets the flag again for the
  // next key.
  needComma_ = false;
}

void Encoder::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
}

void Encoder::Int(int64_t v) {
  beforeValue();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void Encoder::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void Encoder::Float(double v) {
  beforeValue();
  // NaN and the infinities append no text. Encoding goes on, and err_ keeps only the first such
  // failure.
  if (!AppendFloat(out_, v) && !err_) {
    err_ = Errorf("json: unsupported value: %v", v);
  }
}

void Encoder::Bool(bool v) {
  beforeValue();
  out_->append(v ? "true" : "false");
}

void Encoder::Null() {
  beforeValue();
  out_->append("null");
}

void Encoder::Bytes(std::string_view data) {
  beforeValue();
  // The base64 alphabet and '=' contain nothing that JSON escapes, so the text goes out without
  // AppendString.
  out_->push_back('"');
  AppendBase64(out_, data);
  out_->push_back('"');
}

// ---------------------------------------------------------------------------
// Decoder

const Value* Value::Find(std::string_view name) const {
  const Value* found = nullptr;
  // The loop does not stop at a match, so the last matching member wins, even over an earlier
  // exact one: in {"a":1,"A":2} looking for "a" finds 2. The result points into this Value and is
  // null when nothing matches.
  for (const Member& m : members_) {
    if (FieldMatches(m.key, name)) found = &m.value;
  }
  return found;
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

namespace {

// Four hex digits at s[pos], or -1.
int hex4(std::string_view s, size_t pos) {
  // pos is compared first because the unsigned subtraction would wrap around if it lay past the
  // end.
  if (pos > s.size() || s.size() - pos < 4) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const char c = s[pos + k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// Advances *pos over one number in JSON's grammar and returns an empty view, or else a phrase for
// the error message with *pos left on the offending character. A leading zero ends the integer
// part, so for 01 the scan stops before the 1 and leaves the caller to refuse it.
std::string_view ScanNumber(std::string_view s, size_t* pos) {
  size_t& p = *pos;
  auto digit = [&] { return p < s.size() && s[p] >= '0' && s[p] <= '9'; };
  if (p < s.size() && s[p] == '-') ++p;
  if (!digit()) return "in numeric literal";
  if (s[p] == '0') {
    ++p;
  } else {
    while (digit()) ++p;
  }
  if (p < s.size() && s[p] == '.') {
    ++p;
    if (!digit()) return "after decimal point in numeric literal";
    while (digit()) ++p;
  }
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    if (!digit()) return "in exponent of numeric literal";
    while (digit()) ++p;
  }
  return {};
}

// *pos must be inside s, on the character after the backslash. On kNone it ends up past the
// escape; on kCode it stays on the unknown character; on kHex it is just after the 'u', so the
// caller can look for the bad digit.
EscapeFault AppendEscape(std::string_view s, size_t* pos, std::string* out) {
  size_t& p = *pos;
  switch (s[p]) {
    case '"':
    case '\\':
    case '/':
      out->push_back(s[p]);
      break;
    case 'b':
      out->push_back('\b');
      break;
    case 'f':
      out->push_back('\f');
      break;
    case 'n':
      out->push_back('\n');
      break;
    case 'r':
      out->push_back('\r');
      break;
    case 't':
      out->push_back('\t');
      break;
    case 'u': {
      int r = hex4(s, p + 1);
      if (r < 0) {
        ++p;
        return EscapeFault::kHex;
      }
      p += 5;
      if (r >= 0xD800 && r < 0xDC00) {
        // A high surrogate pairs only with an immediately following low one.
        if (s.size() - p >= 6 && s[p] == '\\' && s[p + 1] == 'u') {
          const int lo = hex4(s, p + 2);
          if (lo >= 0xDC00 && lo < 0xE000) {
            p += 6;
            utf8::AppendRune(*out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
            return EscapeFault::kNone;
          }
        }
        // Only the lone high surrogate has been consumed. An escape that follows it is left in
        // place and decoded by itself.
        r = utf8::kRuneError;
      } else if (r >= 0xDC00 && r < 0xE000) {
        r = utf8::kRuneError;
      }
      utf8::AppendRune(*out, r);
      return EscapeFault::kNone;
    }
    default:
      return EscapeFault::kCode;
  }
  ++p;
  return EscapeFault::kNone;
}

// A recursive-descent parser over the whole text. Nesting is bounded so that
// hostile input cannot exhaust the stack.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> Run() {
    Value v;
    skipSpace();
    RETURN_IF_ERROR(value(&v, 0));
    skipSpace();
    if (pos_ < s_.size()) return Err(syntax("after top-level value"));
    return v;
  }

  // One value with the white space before it; *end is the offset just past
  // the value.
  Result<Value> RunPrefix(size_t* end) {
    Value v;
    skipSpace();
    // A failure returns before *end is assigned, and text after the value is not examined, unlike
    // in Run.
    RETURN_IF_ERROR(value(&v, 0));
    *end = pos_;
    return v;
  }

 private:
  // The outermost value has depth 0, so 1000 nested arrays or objects are accepted and one more is
  // refused.
  static constexpr int kMaxDepth = 1000;

  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // "invalid character 'x' <context>", or the end-of-input error.
  Error syntax(std::string_view context) const {
    // At the end of the text there is no character to show, so the context is dropped and one
    // fixed message is used.
    if (pos_ >= s_.size()) return Errorf("json: unexpected end of JSON input");
    return Errorf("json: invalid character %s %s at offset %d", quoteChar(s_[pos_]), context,
                  pos_);
  }

  Error value(Value* v, int depth) {
    if (pos_ >= s_.size()) return syntax("looking for beginning of value");
    switch (s_[pos_]) {
      case '{':
        return object(v, depth);
      case '[':
        return array(v, depth);
      case '"':
        v->kind_ = Value::Kind::kString;
        return string(&v->text_);
      case 't':
        v->kind_ = Value::Kind::kBool;
        v->bool_ = true;
        return literal("true");
      case 'f':
        v->kind_ = Value::Kind::kBool;
        return literal("false");
      case 'n':
        // null sets no kind, and false above leaves bool_ alone. Both depend on v being a newly
        // made Value, which it is at every call in this class.
        return literal("null");
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) {
          v->kind_ = Value::Kind::kNumber;
          return number(&v->text_);
        }
        return syntax("looking for beginning of value");
    }
  }

  // Leaves pos_ on the first character that differs, so for trux the error shows 'x' and expects
  // 'e'. Extra letters, as in truex, are left for the caller to refuse.
  Error literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++pos_) {
      if (pos_ >= s_.size() || s_[pos_] != word[k]) {
        return syntax(Sprintf("in literal %s (expecting %s)", word, quoteChar(word[k])));
      }
    }
    return {};
  }

  Error object(Value* v, int depth) {
    if (depth >= kMaxDepth) return Errorf("json: exceeded max depth at offset %d", pos_);
    v->kind_ = Value::Kind::kObject;
    ++pos_;  // '{'
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        return syntax("looking for beginning of object key string");
      }
      Member m;
      RETURN_IF_ERROR(string(&m.key));
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return syntax("after object key");
      ++pos_;
      skipSpace();
      RETURN_IF_ERROR(value(&m.value, depth + 1));
      // Repeated keys are all kept, in source order, which is what lets Find pick the last one.
      v->members_.push_back(std::move(m));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        // The loop goes back to demanding a key, so a comma before the closing brace is an error.
        ++pos_;
        skipSpace();
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return syntax("after object key:value pair");
    }
  }

  Error array(Value* v, int depth) {
    if (depth >= kMaxDepth) return Errorf("json: exceeded max depth at offset %d", pos_);
    v->kind_ = Value::Kind::kArray;
    ++pos_;  // '['
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      // The element is parsed in place. The pointer to it stays valid because deeper calls append
      // to the element's own vectors and not to this one.
      v->elements_.emplace_back();
      RETURN_IF_ERROR(value(&v->elements_.back(), depth + 1));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        skipSpace();
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return syntax("after array element");
    }
  }

  Error number(std::string* out) {
    const size_t start = pos_;
    if (std::string_view what = ScanNumber(s_, &pos_); !what.empty()) return syntax(what);
    // The literal is kept unconverted, so a large integer loses no digits on its way to DecodeInt
    // or DecodeUint.
    out->assign(s_.substr(start, pos_ - start));
    return {};
  }

  // A string literal at pos_ ('"'). Invalid UTF-8 bytes and unpaired
  // surrogate escapes become U+FFFD.
  Error string(std::string* out) {
    ++pos_;  // '"'
    out->clear();
    // As in AppendString, unchanged bytes are copied in runs beginning at start, which must be
    // moved past every escape or replaced byte.
    size_t start = pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out->append(s_.data() + start, pos_ - start);
        ++pos_;
        return {};
      }
      // JSON allows control characters in strings only as escapes, so a raw line break ends up
      // here.
      if (c < 0x20) return syntax("in string literal");
      if (c == '\\') {
        out->append(s_.data() + start, pos_ - start);
        ++pos_;
        if (pos_ >= s_.size()) break;
        switch (AppendEscape(s_, &pos_, out)) {
          case EscapeFault::kNone:
            break;
          case EscapeFault::kCode:
            return syntax("in string escape code");
          case EscapeFault::kHex:
            // Point at the first bad hex digit, as the scanner would.
            while (pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
            return syntax("in \\u hexadecimal character escape");
        }
        start = pos_;
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      utf8::Decoded d = utf8::DecodeRune(s_, pos_);
      if (!d.valid) {
        out->append(s_.data() + start, pos_ - start);
        utf8::AppendRune(*out, utf8::kRuneError);
        start = ++pos_;
        continue;
      }
      pos_ += d.width;
    }
    pos_ = s_.size();
    return syntax("in string literal");
  }

  std::string_view s_;
  size_t pos_ = 0;
};

Result<Value> Parse(std::string_view text) { return Parser(text).Run(); }

Result<Value> ParsePrefix(std::string_view text, size_t* end) { return Parser(text).RunPrefix(end); }

// Compares without regard to ASCII case, so KIND matches kind. The position in key advances
// separately from field because U+212A and U+017F take three and two bytes yet stand for one
// letter. A field with non-ASCII bytes can match only through the exact comparison at the top.
bool FieldMatches(std::string_view key, std::string_view field) {
  if (key == field) return true;
  auto upper = [](unsigned char c) -> unsigned char {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
  };
  size_t i = 0;
  for (char fc : field) {
    if (i >= key.size()) return false;
    unsigned char k = static_cast<unsigned char>(key[i]);
    unsigned char folded;
    if (k < 0x80) {
      folded = upper(k);
      ++i;
    } else {
      // The only non-ASCII runes that fold onto ASCII letters.
      utf8::Decoded d = utf8::DecodeRune(key, i);
      if (d.valid && d.rune == 0x212A) {
        folded = 'K';
      } else if (d.valid && d.rune == 0x017F) {
        folded = 'S';
      } else {
        return false;
      }
      i += d.width;
    }
    if (folded != upper(static_cast<unsigned char>(fc))) return false;
  }
  // Bytes left over mean the key is longer than the field.
  return i == key.size();
}

Error TypeError(const Value& v, std::string_view field, std::string_view type) {
  std::string what(v.KindName());
  // Adds the literal, so that a number out of range shows up in the message, for example "number
  // 300".
  if (v.kind() == Value::Kind::kNumber) what += " " + v.text();
  return Errorf("json: cannot unmarshal %s into field %q of type %s", what, field, type);
}

namespace {

std::string intTypeName(bool isSigned, int bits) {
  return Sprintf("%s%d", isSigned ? "int" : "uint", bits);
}

// Whether a valid number literal that is out of a double's range lies below
// it (|x| < 1) rather than above: the decimal order of its first non-zero
// digit is negative.
bool underflows(std::string_view t) {
  // Works out the power of ten of the first non-zero digit, then adds the exponent. 123e-400 gives
  // 2 - 400 and 0.001e-400 gives -3 - 400, both below zero and so underflow; 0.0001e400 gives -4 +
  // 400, which is overflow.
  const size_t e = t.find_first_of("eE");
  const std::string_view mant = t.substr(0, e);
  int64_t order = 0;  // decimal order of the first non-zero digit, before the exponent
  bool seenPoint = false, seenDigit = false;
  for (char c : mant) {
    if (c == '-') continue;
    if (c == '.') {
      seenPoint = true;
      continue;
    }
    if (!seenDigit && c == '0') {
      if (seenPoint) --order;
      continue;
    }
    if (!seenDigit) {
      seenDigit = true;
      if (seenPoint) {
        --order;
        // Once the first non-zero digit is found after the point, later digits cannot change its
        // order.
        break;
      }
      continue;
    }
    if (!seenPoint) ++order;
  }
  if (e == std::string_view::npos) return order < 0;
  std::string_view ex = t.substr(e + 1);
  const bool negExp = !ex.empty() && ex[0] == '-';
  if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
  int64_t x = 0;
  auto r = std::from_chars(ex.data(), ex.data() + ex.size(), x);
  // Past 2^40 the sign of the exponent decides alone, which also keeps the sum below far from the
  // limits of int64_t.
  if (r.ec != std::errc() || x > (int64_t{1} << 40)) return negExp;  // astronomically large
  return order + (negExp ? -x : x) < 0;
}

}  // namespace

Error DecodeInt(const Value& v, int bits, std::string_view field, int64_t* out) {
  // null succeeds and leaves *out as it was, so a default set by the caller survives. The other
  // Decode functions do the same, except DecodeBytes.
  if (v.IsNull()) return {};
  if (v.kind() != Value::Kind::kNumber) return TypeError(v, field, intTypeName(true, bits));
  const std::string& t = v.text();
  int64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  // from_chars stops at a '.' or an 'e', so the check on r.ptr refuses 1.0 and 1e3 even though
  // their values are whole.
  bool ok = r.ec == std::errc() && r.ptr == t.data() + t.size();
  if (ok && bits < 64) {
    // For 8 bits hi is 127 and the range is -128 to 127. At 64 bits from_chars has already checked
    // the range.
    const int64_t hi = (int64_t{1} << (bits - 1)) - 1;
    ok = n >= -hi - 1 && n <= hi;
  }
  if (!ok) return TypeError(v, field, intTypeName(true, bits));
  *out = n;
  return {};
}

Error DecodeUint(const Value& v, int bits, std::string_view field, uint64_t* out) {
  if (v.IsNull()) return {};
  if (v.kind() != Value::Kind::kNumber) return TypeError(v, field, intTypeName(false, bits));
  const std::string& t = v.text();
  uint64_t n = 0;
  // from_chars of an unsigned type refuses the '-' sign, as wanted.
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  bool ok = r.ec == std::errc() && r.ptr == t.data() + t.size();
  // Shifting by 64 would be undefined, hence the test on bits; for 8 bits the limit is 255.
  if (ok && bits < 64) ok = n <= (uint64_t{1} << bits) - 1;
  if (!ok) return TypeError(v, field, intTypeName(false, bits));
  *out = n;
  return {};
}

Error DecodeFloat(const Value& v, std::string_view field, double* out) {
  if (v.IsNull()) return {};
  if (v.kind() != Value::Kind::kNumber) return TypeError(v, field, "float64");
  const std::string& t = v.text();
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small rounds to zero and is accepted; only a magnitude beyond the
    // largest double is refused.
    if (!underflows(t)) return TypeError(v, field, "float64");
    // Keeps the sign, so -1e-400 becomes negative zero.
    d = t[0] == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return TypeError(v, field, "float64");
  }
  *out = d;
  return {};
}

Error DecodeBool(const Value& v, std::string_view field, bool* out) {
  if (v.IsNull()) return {};
  if (v.kind() != Value::Kind::kBool) return TypeError(v, field, "bool");
  *out = v.boolean();
  return {};
}

Error DecodeString(const Value& v, std::string_view field, std::string* out) {
  if (v.IsNull()) return {};
  if (v.kind() != Value::Kind::kString) return TypeError(v, field, "string");
  *out = v.text();
  return {};
}

Error DecodeBytes(const Value& v, std::string_view field, std::string* out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      // Unlike the other Decode functions, null here empties the output.
      out->clear();
      return {};
    case Value::Kind::kString: {
      auto b = DecodeBase64(v.text());
      if (!b) return b.error();
      *out = std::move(*b);
      return {};
    }
    case Value::Kind::kArray: {
      // The bytes are collected in b first, so a bad element such as 300 leaves *out unchanged. A
      // null element leaves x at 0 and so adds a zero byte.
      std::string b;
      b.reserve(v.elements().size());
      for (const Value& e : v.elements()) {
        uint64_t x = 0;
        RETURN_IF_ERROR(DecodeUint(e, 8, field, &x));
        b.push_back(static_cast<char>(x));
      }
      *out = std::move(b);
      return {};
    }
    default:
      return TypeError(v, field, "[]uint8");
  }
}

}  // namespace base::json
