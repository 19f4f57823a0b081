// JSON with the rules of the stored and printed formats: a compact encoder
// (keys in the caller's order, HTML-safe string escaping, shortest float text,
// byte strings as padded standard Base64) and a decoder into an ordered value
// tree with typed reads that follow the usual struct-decoding rules (null
// leaves the destination alone, integer range checks, case-insensitive field
// names).
//
// Encoding:
//   std::string out;
//   base::json::Encoder e(&out);
//   e.BeginObject(); e.Key("a"); e.Int(1); e.EndObject();
//   if (e.Err()) ...   // only non-finite floats fail
// Decoding:
//   ASSIGN_OR_RETURN(base::json::Value v, base::json::Parse(text));
//   for (const auto& m : v.members()) if (base::json::FieldMatches(m.key, "a")) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::json {

// Appends s as a JSON string: '"' and '\\' escaped, \b \f \n \r \t, other
// control bytes as \u00XX, '<' '>' '&' as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 \u2029, and each invalid UTF-8 byte as \ufffd.
void AppendString(std::string* out, std::string_view s);

// Appends the shortest decimal text that reads back to v: plain notation for
// magnitudes in [1e-6, 1e21) and 0, exponent notation otherwise ("1e-7",
// "1.5e+21"). Returns false (appending nothing) for NaN and infinities.
bool AppendFloat(std::string* out, double v);

// Standard Base64 (RFC 4648) with padding.
void AppendBase64(std::string* out, std::string_view data);
// Decodes standard padded Base64; '\r' and '\n' are skipped. A malformed
// input fails with "illegal base64 data at input byte N".
Result<std::string> DecodeBase64(std::string_view text);

// A compact JSON writer. Values follow Key inside objects and follow each
// other inside arrays; commas and colons are placed automatically.
class Encoder {
 public:
  explicit Encoder(std::string* out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // A non-finite value writes nothing and makes Err report
  // "json: unsupported value: NaN" (or +Inf, -Inf).
  void Float(double v);
  void Bool(bool v);
  void Null();
  // Bytes as a Base64 string.
  void Bytes(std::string_view data);

  // The first failure, if any; the output is unusable after one.
  const Error& Err() const { return err_; }

 private:
  void beforeValue();

  std::string* out_;
  bool needComma_ = false;
  Error err_;
};

struct Member;

// A decoded JSON value. Numbers keep their literal text so that integer
// fields can be range-checked exactly; objects keep their members in
// document order, duplicates included.
class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool boolean() const { return bool_; }
  // The string's contents (kString) or the number's literal (kNumber).
  const std::string& text() const { return text_; }
  const std::vector<Value>& elements() const { return elements_; }
  const std::vector<Member>& members() const { return members_; }

  // The value of the last member whose key matches name (FieldMatches), or
  // null when there is none.
  const Value* Find(std::string_view name) const;

  // "null", "bool", "number", "string", "array" or "object".
  std::string_view KindName() const;

 private:
  friend class Parser;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> elements_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
};

// Parses one JSON text (surrounding white space allowed, nothing else after
// it). Errors name the problem and the byte offset, as in
// "json: invalid character 'x' looking for beginning of value at offset 3".
Result<Value> Parse(std::string_view text);

// Parses the first JSON value of text (white space before it allowed) and
// sets *end to the offset just past it, so that a caller can tell one value
// followed by another from trailing garbage.
Result<Value> ParsePrefix(std::string_view text, size_t* end);

// Whether a decoded object key selects the field named field: an exact match,
// or a match under simple case folding (which also maps U+212A KELVIN SIGN to
// k and U+017F LONG S to s). field must be ASCII.
bool FieldMatches(std::string_view key, std::string_view field);

// For decoders that scan JSON text themselves (the JSONL document reader
// does, to skip what it does not keep) under the same rules as Parse.
//
// Moves *pos past the number literal that starts at s[*pos]. A malformed
// literal leaves *pos at the offending byte and returns what was being read
// ("in numeric literal", "after decimal point in numeric literal", "in
// exponent of numeric literal") for the syntax error; a good one returns "".
std::string_view ScanNumber(std::string_view s, size_t* pos);

enum class EscapeFault : uint8_t {
  kNone,
  kCode,  // not an escape code; *pos is left at it
  kHex,   // \u not followed by four hex digits; *pos is left at the first
};
// Decodes the string escape whose code (the byte after the backslash) is at
// s[*pos], appends what it stands for to *out (an unpaired surrogate escape
// as U+FFFD) and moves *pos past it.
EscapeFault AppendEscape(std::string_view s, size_t* pos, std::string* out);

// Typed reads. field names the destination in errors, as in
// `json: cannot unmarshal string into field "sync" of type uint8`. A JSON
// null leaves *out unchanged (DecodeBytes clears it) and succeeds.
//
// Integers take only integer literals that fit in bits (8, 16, 32 or 64).
Error DecodeInt(const Value& v, int bits, std::string_view field, int64_t* out);
Error DecodeUint(const Value& v, int bits, std::string_view field, uint64_t* out);
// Any number literal within the range of a double.
Error DecodeFloat(const Value& v, std::string_view field, double* out);
Error DecodeBool(const Value& v, std::string_view field, bool* out);
Error DecodeString(const Value& v, std::string_view field, std::string* out);
// A byte string: a Base64 string, or an array of integers 0..255.
Error DecodeBytes(const Value& v, std::string_view field, std::string* out);
// The error for a value of the wrong JSON type for a field of type type.
Error TypeError(const Value& v, std::string_view field, std::string_view type);

}  // namespace base::json
