/*
 * Turns a printf-style format and type-erased arguments into text, following Go's rules for verbs,
 * quoting, floats and durations. FormatArgs and ErrorfArgs both run render, which copies literal
 * text, parses each directive and hands it with the next argument to formatOne. That function
 * picks a body builder by the argument's kind, and pad then applies width and flags. Mistakes in
 * the format never stop the output: a wrong verb, a missing argument or a surplus one becomes a
 * "%!" marker in the text. The functions share no mutable state, and results are appended to a
 * string passed down by reference.
 */
#include "base/format.h"
#include "base/printable_table.h"
#include "base/utf8.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace base {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Folds the decoder's valid flag into the rune: -1 stands for an invalid sequence, which
// appendQuotedRune then recognises by its sign. The second value is the number of bytes to step
// over.
std::pair<int32_t, int> decodeRune(std::string_view s, size_t i) {
  utf8::Decoded d = utf8::DecodeRune(s, i);
  return {d.valid ? d.rune : -1, d.width};
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool isPrint(int32_t r) { return r == ' ' || printable_table::Printable(r); }

// Appends one rune of a quoted literal, choosing the first form that fits: raw byte, escaped quote
// or backslash, the rune itself, a short escape, then a numeric escape. raw must hold the rune's
// own bytes, at least width of them.
void appendQuotedRune(std::string& out, int32_t r, int width, std::string_view raw, char quote) {
  // An undecodable byte is shown by its value, so "\xff" survives as the four characters \xff
  // instead of being replaced.
  if (width == 1 && r < 0) {
    out += "\\x";
    out += kHexLower[static_cast<unsigned char>(raw[0]) >> 4];
    out += kHexLower[static_cast<unsigned char>(raw[0]) & 0xF];
    return;
  }
  // Only the delimiter in use is escaped: a double quote passes unescaped through a single-quoted
  // rune, and the reverse.
  if (r == quote || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  // Copies the source bytes instead of encoding r again. The delimiter and the backslash are
  // printable too, so they have to be handled before this test.
  if (isPrint(r)) {
    out.append(raw.data(), width);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  char buf[16];
  if (r < ' ' || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", r);
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", r);
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", r);
  }
  out += buf;
}

// The demangler returns a malloc'ed buffer, hence std::free as the deleter. If it fails, the
// mangled name is returned, so the caller gets some text in either case.
std::string demangleName(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

// One parsed directive. A width or prec of -1 means it was not given, which differs from 0: "%.f"
// has precision 0, while "%f" falls back to a default.
struct Directive {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Appends body, filled up to the directive's width. numeric tells whether a leading sign must stay
// in front of zero padding.
void pad(std::string& out, std::string_view body, const Directive& sp, bool numeric) {
  int n = static_cast<int>(body.size());
  // An absent width of -1 also ends here, since no body is shorter than zero bytes. A body that is
  // too long is never cut.
  if (sp.width <= n) {
    out += body;
    return;
  }
  int fill = sp.width - n;
  // Left alignment is tested before zero padding, so '-' wins and the fill on the right is spaces.
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
    return;
  }
  if (sp.zero && numeric) {
    // Zero padding goes after the sign.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // With width 5 and body "-42", fill is 2: the sign goes out first, then "00", then "42",
    // giving "-0042".
    out.append(body.substr(0, signLen));
    out.append(fill, '0');
    out.append(body.substr(signLen));
    return;
  }
  out.append(fill, sp.zero ? '0' : ' ');
  out += body;
}

// The buffer holds the longest case, 64 binary digits. to_chars writes no terminator, so the
// length comes from res.ptr, and it emits lower-case letters, so upper needs a second pass.
std::string unsignedText(uint64_t v, int base, bool upper) {
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, res.ptr);
  if (upper) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

// Builds an integer from a sign and a magnitude kept apart, so the most negative int64 needs no
// signed negation. The default case serves both %d and %v.
std::string integerBody(bool neg, uint64_t mag, const Directive& sp) {
  std::string digits;
  switch (sp.verb) {
    case 'x': digits = unsignedText(mag, 16, false); if (sp.sharp) digits = "0x" + digits; break;
    case 'X': digits = unsignedText(mag, 16, true); if (sp.sharp) digits = "0X" + digits; break;
    case 'o': digits = unsignedText(mag, 8, false); if (sp.sharp) digits = "0" + digits; break;
    case 'b': digits = unsignedText(mag, 2, false); break;
    default: digits = unsignedText(mag, 10, false); break;
  }
  // Precision is a minimum digit count: 42 under "%.5d" becomes "00042". The sign is added
  // afterwards and does not count.
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, sp.prec - digits.size(), '0');
  }
  // At most one sign character is written: a minus first, then '+', then the space flag.
  if (neg) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

// Shortest round-trip digits and decimal exponent of a finite, non-zero
// value: v = 0.d1d2d3... * 10^dp.
struct Digits {
  // Digits without a point or trailing zeros. With dp, 0.01 is "1" and -1, 2.5 is "25" and 1, and
  // 100 is "1" and 3.
  std::string d;
  int dp = 0;
};

// Lets to_chars find the shortest digits that read back as the same F, then splits its scientific
// form. The type matters: 0.1f yields "1" as a float but many more digits once widened to double.
// v must be finite, positive and non-zero.
template <typename F>
Digits shortestDigits(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, res.ptr);
  Digits out;
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') out.d.push_back(c);
  }
  // The copy gives atoi a terminated string, and atoi accepts the explicit sign in "+03".
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  // Scientific form has one digit before the point, while dp counts from before the first digit.
  // So 1.2345e+03 gives "12345" with dp 4.
  out.dp = exp + 1;
  return out;
}

// Writes the exponent with a sign and at least two digits: 6 becomes "+06", -5 becomes "-05", 308
// becomes "+308".
std::string expText(int exp) {
  std::string s = exp < 0 ? "-" : "+";
  int a = exp < 0 ? -exp : exp;
  if (a < 10) s += '0';
  s += std::to_string(a);
  return s;
}

// Lays out the shortest digits of v either plainly or with an exponent. NaN, infinity and zero are
// settled first because shortestDigits can't represent them.
template <typename F>
std::string formatShortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit also catches negative zero, which a comparison with 0 would miss, so -0.0 prints as
  // "-0".
  if (std::signbit(v)) {
    out = "-";
    v = -v;
  }
  if (v == 0) return out + "0";
  Digits dg = shortestDigits(v);
  int exp = dg.dp - 1;
  // Go's %v: exponent form when the exponent is below -4 or at least 6.
  if (exp < -4 || exp >= 6) {
    out += dg.d[0];
    if (dg.d.size() > 1) {
      out += '.';
      out += dg.d.substr(1);
    }
    out += 'e';
    out += expText(exp);
    return out;
  }
  // Value below 1: 0.0001 has digits "1" and dp -3, so three zeros follow "0." before the digit.
  if (dg.dp <= 0) {
    out += "0.";
    out.append(-dg.dp, '0');
    out += dg.d;
  } else if (dg.dp >= static_cast<int>(dg.d.size())) {
    // Whole number: digits "1" with dp 3 gets two zeros back, giving "100". No point is written.
    out += dg.d;
    out.append(dg.dp - dg.d.size(), '0');
  } else {
    // The point falls inside the digits: "25" with dp 1 becomes "2.5".
    out += dg.d.substr(0, dg.dp);
    out += '.';
    out += dg.d.substr(dg.dp);
  }
  return out;
}

// Builds a float's text before width is applied. %v and %g without a precision take the shortest
// form; the other cases go through snprintf.
std::string floatBody(double v, bool is32, const Directive& sp) {
  std::string body;
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  if (verb == 'g' && sp.prec < 0) {
    // A float argument is stored widened to double, so it is narrowed back first; otherwise 0.1f
    // would print the digits of the widened value.
    body = is32 ? formatShortest(static_cast<float>(v)) : formatShortest(v);
  } else if (std::isnan(v)) {
    // NaN and infinity are spelled here because printf would write them in its own way, such as
    // "inf".
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v > 0 ? "+Inf" : "-Inf";
  } else {
    char fmtbuf[16];
    // Builds a second format string at run time: precision 2 and verb 'f' give "%.2f". Without a
    // precision, 6 is used.
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", sp.prec < 0 ? 6 : sp.prec, verb);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmtbuf, v);
    body = buf;
  }
  // "+Inf" already has its sign and is not given another. When both flags are set, the plus added
  // here makes the space test fail.
  if (sp.plus && !body.empty() && body[0] != '-' && body[0] != '+') body = "+" + body;
  if (sp.space && !body.empty() && body[0] != '-' && body[0] != '+') body = " " + body;
  return body;
}

// Writes two digits for each byte, high nibble first. Iterating as unsigned char keeps bytes from
// 0x80 up from becoming negative indexes.
std::string hexString(std::string_view s, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::string goTypeName(const Arg& a);

// The text of a value under %v, used for bad-verb and EXTRA reports.
std::string plainValue(const Arg& a) {
  Directive sp;
  sp.verb = 'v';
  switch (a.kind()) {
    case Arg::Kind::kInt: return std::to_string(a.i());
    case Arg::Kind::kUint: return std::to_string(a.u());
    case Arg::Kind::kFloat: return formatShortest(a.f());
    case Arg::Kind::kFloat32: return formatShortest(static_cast<float>(a.f()));
    case Arg::Kind::kBool: return a.b() ? "true" : "false";
    case Arg::Kind::kString: return std::string(a.s());
    case Arg::Kind::kBytes: return std::string(a.s());
    case Arg::Kind::kError: return a.err() ? a.err().Message() : "<nil>";
    case Arg::Kind::kDuration: return FormatDuration(Duration(a.i()));
    case Arg::Kind::kPointer: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", a.p());
      return buf;
    }
    case Arg::Kind::kTypeName: return std::string(a.s());
  }
  return "";
}

// Reports a verb that doesn't suit the argument's kind: %d of the string "x" gives
// "%!d(string=x)". Flags and width are not applied.
void badVerb(std::string& out, const Directive& sp, const Arg& a) {
  out += "%!";
  out += sp.verb;
  out += '(';
  out += goTypeName(a);
  out += '=';
  out += plainValue(a);
  out += ')';
}

std::string goTypeName(const Arg& a) { return a.TypeText(); }

// Formats one argument by kind, then by verb. Each branch either pads a finished body into out or
// calls badVerb.
void formatOne(std::string& out, const Directive& sp, const Arg& a) {
  const char v = sp.verb;
  // Handled before the switch on kind, so %T works for arguments of every kind.
  if (v == 'T') {
    pad(out, a.TypeText(), sp, false);
    return;
  }
  switch (a.kind()) {
    case Arg::Kind::kInt:
    case Arg::Kind::kUint: {
      bool neg = a.kind() == Arg::Kind::kInt && a.i() < 0;
      // Negates in unsigned arithmetic, which wraps: the most negative int64 becomes 2^63, a value
      // no int64 can hold.
      uint64_t mag = a.kind() == Arg::Kind::kUint ? a.u()
                     : neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i())
                           : static_cast<uint64_t>(a.i());
      if (v == 'c' || v == 'q') {
        std::string s;
        int32_t r = static_cast<int32_t>(mag);
        char enc[4];
        int n = 0;
        // Encodes the code point as UTF-8, with the length chosen by range. 0xE9 needs two bytes:
        // 0xC0 | 3 is 0xC3, and 0x80 | 0x29 is 0xA9.
        if (r < 0x80) enc[n++] = static_cast<char>(r);
        else if (r < 0x800) { enc[n++] = static_cast<char>(0xC0 | (r >> 6)); enc[n++] = static_cast<char>(0x80 | (r & 0x3F)); }
        else if (r < 0x10000) { enc[n++] = static_cast<char>(0xE0 | (r >> 12)); enc[n++] = static_cast<char>(0x80 | ((r >> 6) & 0x3F)); enc[n++] = static_cast<char>(0x80 | (r & 0x3F)); }
        else { enc[n++] = static_cast<char>(0xF0 | (r >> 18)); enc[n++] = static_cast<char>(0x80 | ((r >> 12) & 0x3F)); enc[n++] = static_cast<char>(0x80 | ((r >> 6) & 0x3F)); enc[n++] = static_cast<char>(0x80 | (r & 0x3F)); }
        if (v == 'c') {
          s.assign(enc, n);
        } else {
          s = "'";
          appendQuotedRune(s, r, n, std::string_view(enc, n), '\'');
          s += "'";
        }
        pad(out, s, sp, false);
        return;
      }
      if (v != 'd' && v != 'v' && v != 'x' && v != 'X' && v != 'o' && v != 'b') {
        badVerb(out, sp, a);
        return;
      }
      Directive s2 = sp;
      // An explicit precision already decides the zeros, so the zero flag is dropped: 5 under
      // "%08.3d" becomes "005" after five spaces.
      if (sp.prec >= 0) s2.zero = false;
      pad(out, integerBody(neg, mag, s2), s2, true);
      return;
    }
    case Arg::Kind::kFloat:
    case Arg::Kind::kFloat32:
      if (v != 'v' && v != 'g' && v != 'f' && v != 'e' && v != 'E' && v != 'F' && v != 'G') {
        badVerb(out, sp, a);
        return;
      }
      pad(out, floatBody(a.f(), a.kind() == Arg::Kind::kFloat32, sp), sp, true);
      return;
    case Arg::Kind::kBool:
      if (v != 'v' && v != 't') {
        badVerb(out, sp, a);
        return;
      }
      pad(out, a.b() ? "true" : "false", sp, false);
      return;
    case Arg::Kind::kString:
    case Arg::Kind::kBytes: {
      std::string_view s = a.s();
      if (v == 's' || (v == 'v' && a.kind() == Arg::Kind::kString)) {
        if (sp.prec >= 0) {
          // Precision counts runes.
          size_t i = 0;
          // Steps by whole runes, so the cut never falls inside a multi-byte character. A
          // precision beyond the end keeps the whole string.
          for (int k = 0; k < sp.prec && i < s.size(); ++k) i += decodeRune(s, i).second;
          s = s.substr(0, i);
        }
        pad(out, s, sp, false);
      } else if (v == 'v') {
        // Only Bytes get here under %v; they print as decimal values in brackets, such as "[1 2]".
        std::string body = "[";
        for (size_t i = 0; i < s.size(); ++i) {
          if (i) body += ' ';
          body += std::to_string(static_cast<unsigned char>(s[i]));
        }
        body += ']';
        pad(out, body, sp, false);
      } else if (v == 'q') {
        pad(out, Quote(s), sp, false);
      } else if (v == 'x' || v == 'X') {
        pad(out, hexString(s, v == 'X'), sp, false);
      } else {
        badVerb(out, sp, a);
      }
      return;
    }
    case Arg::Kind::kError: {
      const Error& e = a.err();
      std::string msg = e ? e.Message() : "<nil>";
      // 'w' is accepted because render passes it on for errors, after recording the cause.
      if (v == 'v' || v == 's' || v == 'w') {
        pad(out, msg, sp, false);
      } else if (v == 'q') {
        pad(out, Quote(msg), sp, false);
      } else {
        badVerb(out, sp, a);
      }
      return;
    }
    case Arg::Kind::kDuration:
      // %d shows the raw nanosecond count, so 5ms prints as 5000000.
      if (v == 'd') {
        Directive s2 = sp;
        pad(out, integerBody(a.i() < 0, a.i() < 0 ? -static_cast<uint64_t>(a.i()) : a.i(), s2), s2, true);
      } else if (v == 'v' || v == 's') {
        pad(out, FormatDuration(Duration(a.i())), sp, false);
      } else if (v == 'q') {
        pad(out, Quote(FormatDuration(Duration(a.i()))), sp, false);
      } else {
        badVerb(out, sp, a);
      }
      return;
    case Arg::Kind::kPointer: {
      // Only %v turns a null pointer into "<nil>"; %p and %x print its address in hex.
      if (v == 'v' && a.p() == nullptr) {
        pad(out, "<nil>", sp, false);
        return;
      }
      if (v != 'v' && v != 'p' && v != 'x') {
        badVerb(out, sp, a);
        return;
      }
      std::string s = "0x" + unsignedText(reinterpret_cast<uintptr_t>(a.p()), 16, false);
      pad(out, s, sp, false);
      return;
    }
    // A TypeName prints its text under whatever verb reaches this point, with no bad-verb report.
    case Arg::Kind::kTypeName:
      pad(out, a.s(), sp, false);
      return;
  }
}

// Walks the format once, with argi marking the next unused argument. wrapped collects the errors
// given to %w; when it is null, %w only prints.
std::string render(std::string_view f, std::span<const Arg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    // Flags may come in any order and may repeat. A leading '0' is taken as a flag here, so "%05d"
    // is the zero flag with width 5.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }
    // Leaves dst alone when no digit follows: the width stays -1, and a bare '.' keeps the
    // precision 0 set just before the call.
    auto num = [&](int& dst) {
      if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        dst = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') dst = dst * 10 + (f[i++] - '0');
      }
    };
    num(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = 0;
      num(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // "%%" uses up no argument.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // Goes on after the marker, so the rest of the format is still printed.
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    if (sp.verb == 'w') {
      if (a.kind() != Arg::Kind::kError) {
        badVerb(out, sp, a);
        continue;
      }
      // An empty error still prints as "<nil>" but is not recorded as a cause.
      if (wrapped != nullptr && a.err()) wrapped->push_back(a.err());
    }
    formatOne(out, sp, a);
  }
  // Surplus arguments are listed with type and value after the text: format "a" with argument 1
  // gives "a%!(EXTRA int=1)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].TypeText();
      out += '=';
      out += plainValue(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace

// Maps C++ types to Go names. A TypeName argument is answered first because it carries no
// type_info.
std::string Arg::TypeText() const {
  if (kind_ == Kind::kTypeName) return std::string(s_);
  if (type_ == nullptr) return "?";
  const std::type_info& t = *type_;
  if (t == typeid(int)) return "int";
  // int64_t is long on some platforms and long long on others, so both give the same name.
  if (t == typeid(long) || t == typeid(long long)) return "int64";
  if (t == typeid(short)) return "int16";
  if (t == typeid(signed char)) return "int8";
  if (t == typeid(char)) return "int32";
  if (t == typeid(unsigned)) return "uint32";
  if (t == typeid(unsigned long) || t == typeid(unsigned long long)) return "uint64";
  if (t == typeid(unsigned short)) return "uint16";
  if (t == typeid(unsigned char)) return "uint8";
  if (t == typeid(bool)) return "bool";
  if (t == typeid(double)) return "float64";
  if (t == typeid(float)) return "float32";
  if (t == typeid(std::string)) return "string";
  if (t == typeid(Bytes)) return "[]uint8";
  if (t == typeid(Error)) return "error";
  if (t == typeid(Duration)) return "time.Duration";
  return demangleName(t);
}

std::string FormatArgs(std::string_view format, std::span<const Arg> args) {
  return render(format, args, nullptr);
}

// The text and its causes come from the same pass, so causes stand in the order of their %w
// directives.
Error ErrorfArgs(std::string_view format, std::span<const Arg> args) {
  std::vector<Error> causes;
  std::string text = render(format, args, &causes);
  return Wrapped(std::move(text), std::move(causes));
}

// Decodes and escapes rune by rune. The loop ends only because each decoded width is at least 1,
// also for invalid bytes.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    appendQuotedRune(out, r, n, s.substr(i, n), '"');
    i += n;
  }
  out += '"';
  return out;
}

// Fills buf from the back, smallest unit first, with w as the index of the first used byte. For
// 1500ns it writes "s", the micro sign, "5", "." and "1", which reads "1.5µs".
std::string FormatDuration(Duration d) {
  char buf[40];
  int w = sizeof buf;
  int64_t ns = d.count();
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Takes prec decimal digits off v and returns the whole part. Trailing zeros are skipped until
  // the first non-zero digit; if all are zero, no point is written either.
  auto fmtFrac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmtInt = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two bytes of the sign are stored in reverse order because the buffer grows towards the
      // front.
      buf[--w] = static_cast<char>(0xB5);  // µ in UTF-8
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    // For 90s the nine fraction digits are all zero and 90 remains: 30 is written as seconds, then
    // 1 as minutes, giving "1m30s". Exactly two hours keeps its zero parts: "2h0m0s".
    u = fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        // Hours are the largest unit, so they are not reduced and may grow to seven digits.
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string DemangledName(const std::type_info& t) { return demangleName(t); }

std::string FormatFloat(double v) { return formatShortest(v); }
std::string FormatFloat32(float v) { return formatShortest(v); }

// Finds the first range that starts after r; only the one before it can contain r. This needs
// kRanges sorted by lo without overlaps. A rune below the first range has no predecessor and is
// not printable.
bool printable_table::Printable(int32_t r) {
  const Range* end = kRanges + kRangeCount;
  const Range* it = std::upper_bound(kRanges, end, r, [](int32_t v, const Range& g) { return v < g.lo; });
  return it != kRanges && r <= (it - 1)->hi;
}

}  // namespace base
