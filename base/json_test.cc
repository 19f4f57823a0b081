/*
 * Checks JSON encoding and decoding by comparing exact output text, decoded values and error
 * messages. Most tests walk a table of inputs and expected results, printing the input on a
 * mismatch so the failing row can be found. Decoding tests first build a value tree with Parse,
 * then inspect it directly or pass it to a typed Decode function. An Error tests true when it
 * holds a failure, so EXPECT_TRUE around a Decode call expects rejection. The round-trip test
 * joins both halves by feeding encoder output back to the parser.
 */
#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "test/testing.h"

namespace base::json {
namespace {

using ::testing::HasSubstr;

// AppendString adds to whatever the string already holds, so starting from an empty one leaves
// just the quoted literal to compare.
std::string Str(std::string_view s) {
  std::string out;
  AppendString(&out, s);
  return out;
}

TEST(JsonString, Escaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Input with a NUL byte needs the explicit length, since construction from a plain char pointer
  // would stop at the first NUL. Literals such as "a\xff" "b" are split because a hex escape takes
  // every hex digit after it and would swallow the b.
  const Case kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is printable enough for JSON
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},  // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate is invalid
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : kCases) EXPECT_EQ(Str(c.in), c.want) << c.in;
}

TEST(JsonFloat, ShortestText) {
  struct Case {
    double in;
    const char* want;
  };
  // The rows straddle both switches of notation: 1e-6 is still plain while 1e-7 takes an exponent,
  // and 1e21 is the first power of ten on the upper side to take one. 9007199254740993 is 2^53+1,
  // which a double cannot hold, so the literal itself is already rounded to ...992 before
  // AppendFloat sees it.
  const Case kCases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.01, "0.01"},
      {0.25, "0.25"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-9, "-1e-9"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9007199254740993.0, "9007199254740992"},
      {0.000123, "0.000123"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {DBL_MAX, "1.7976931348623157e+308"},
  };
  for (const Case& c : kCases) {
    std::string out;
    ASSERT_TRUE(AppendFloat(&out, c.in)) << c.want;
    EXPECT_EQ(out, c.want);
  }
  // The output starts as "x" so that a partial write before the failure would show.
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    std::string out = "x";
    EXPECT_FALSE(AppendFloat(&out, bad));
    EXPECT_EQ(out, "x");
  }
}

TEST(JsonBase64, EncodeAndDecode) {
  struct Case {
    std::string raw;
    const char* text;
  };
  // The lengths cover each padding form: one leftover byte gives two '=', two give one, and a
  // multiple of three gives none. The last row reaches both symbols of the standard alphabet: fb
  // ff splits into the six-bit groups 62, 63 and 60, which are '+', '/' and '8'.
  const Case kCases[] = {
      {"", ""},
      {std::string("\x00\x02", 2), "AAI="},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
  };
  for (const Case& c : kCases) {
    std::string enc;
    AppendBase64(&enc, c.raw);
    EXPECT_EQ(enc, c.text);
    auto dec = DecodeBase64(c.text);
    ASSERT_TRUE(dec.has_value()) << c.text << ": " << dec.error().Message();
    EXPECT_EQ(*dec, c.raw);
  }
  // Line breaks are skipped, as MIME-wrapped text has them.
  EXPECT_EQ(DecodeBase64("Zm9v\r\nYmFy").value(), "foobar");
  EXPECT_EQ(DecodeBase64("Zg==\n").value(), "f");

  struct Bad {
    const char* text;
    const char* msg;
  };
  // Input that stops before its group is complete reports its last byte, so "Zg" gives 1 and "Zg="
  // gives 2. Otherwise the offset is that of the first byte that cannot stand there, as with the x
  // at 4 in "Zg==x". A space is rejected, unlike a line break.
  const Bad kBad[] = {
      {"Zg", "illegal base64 data at input byte 1"},
      {"Zg=", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==x", "illegal base64 data at input byte 4"},
      {"Zm8==", "illegal base64 data at input byte 4"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"=", "illegal base64 data at input byte 0"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
  };
  for (const Bad& b : kBad) {
    auto dec = DecodeBase64(b.text);
    ASSERT_FALSE(dec.has_value()) << b.text;
    EXPECT_EQ(dec.error().Message(), b.msg) << b.text;
  }
}

// Nesting empty containers inside an array checks the comma state across Begin and End calls: "{}"
// must be followed by a comma, yet nothing may precede the first element of a new container. The
// Uint value is the largest 64-bit one, which a signed path would corrupt, and the key "b<" shows
// that keys are escaped like strings.
TEST(JsonEncoder, CompactOutputInCallerOrder) {
  std::string out;
  Encoder e(&out);
  e.BeginObject();
  e.Key("z");
  e.Int(-3);
  e.Key("a");
  e.BeginArray();
  e.Uint(18446744073709551615ull);
  e.Bool(true);
  e.Null();
  e.BeginObject();
  e.EndObject();
  e.BeginArray();
  e.EndArray();
  e.EndArray();
  e.Key("b<");
  e.Bytes(std::string("\x00\x02", 2));
  e.Key("f");
  e.Float(0.25);
  e.Key("s");
  e.String("x&y");
  e.EndObject();
  EXPECT_OK(e.Err());
  EXPECT_EQ(out,
            R"({"z":-3,"a":[18446744073709551615,true,null,{},[]],"b\u003c":"AAI=","f":0.25,"s":"x\u0026y"})");
}

// Two different bad values are written so that the message proves the first failure is kept and
// not replaced by the later +Inf.
TEST(JsonEncoder, NonFiniteFloatFails) {
  std::string out;
  Encoder e(&out);
  e.BeginArray();
  e.Float(std::nan(""));
  e.Float(INFINITY);
  e.EndArray();
  ASSERT_TRUE(e.Err());
  EXPECT_EQ(e.Err().Message(), "json: unsupported value: NaN");
}

TEST(JsonParse, Structure) {
  auto v = Parse(R"( {"a": [1, -2.5e3, "x", true, false, null], "b": {"c": {}}, "a": 7} )");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  ASSERT_EQ(v->kind(), Value::Kind::kObject);
  // Three members, not two, because the repeated "a" is stored again instead of overwriting the
  // first.
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[0].key, "a");
  const auto& arr = v->members()[0].value.elements();
  ASSERT_EQ(arr.size(), 6u);
  EXPECT_EQ(arr[0].kind(), Value::Kind::kNumber);
  EXPECT_EQ(arr[0].text(), "1");
  // The literal is kept as written; no conversion to -2500 takes place while parsing.
  EXPECT_EQ(arr[1].text(), "-2.5e3");
  EXPECT_EQ(arr[2].kind(), Value::Kind::kString);
  EXPECT_EQ(arr[2].text(), "x");
  EXPECT_TRUE(arr[3].boolean());
  EXPECT_EQ(arr[4].kind(), Value::Kind::kBool);
  EXPECT_FALSE(arr[4].boolean());
  EXPECT_TRUE(arr[5].IsNull());
  EXPECT_EQ(v->members()[1].value.Find("c")->kind(), Value::Kind::kObject);
  // Duplicate keys: the last occurrence is the one found.
  ASSERT_NE(v->Find("a"), nullptr);
  EXPECT_EQ(v->Find("a")->text(), "7");
  EXPECT_EQ(v->Find("missing"), nullptr);
}

TEST(JsonParse, Strings) {
  struct Case {
    const char* in;
    std::string want;
  };
  // A surrogate pair must be joined into one code point: d83d contributes 0x3d << 10 and de00
  // contributes 0x200, which with 0x10000 makes U+1F600, four bytes in UTF-8. When a high
  // surrogate is followed by an ordinary escape, only the surrogate becomes U+FFFD and the escape
  // after it must survive, hence the "A".
  const Case kCases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},              // lone high surrogate
      {R"("\udc00")", "\xef\xbf\xbd"},                // lone low surrogate
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},      // high surrogate, no low one
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},         // invalid UTF-8 byte
      {"\"\xe2\x80\xa8\"", "\xe2\x80\xa8"},
  };
  for (const Case& c : kCases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Message();
    EXPECT_EQ(v->text(), c.want) << c.in;
  }
}

TEST(JsonParse, SyntaxErrors) {
  struct Case {
    std::string in;
    const char* msg;
  };
  // Running out of input gives one fixed message without an offset, while a wrong byte is named
  // with its zero-based position. In "01" the number ends after the 0, since a leading zero takes
  // no further digits, so the 1 is reported as trailing data and not as a bad number.
  const Case kCases[] = {
      {"", "json: unexpected end of JSON input"},
      {"   ", "json: unexpected end of JSON input"},
      {"{", "json: unexpected end of JSON input"},
      {R"({"a"})", "json: invalid character '}' after object key at offset 4"},
      {R"({"a":1,})", "json: invalid character '}' looking for beginning of object key string at offset 7"},
      {"[1,]", "json: invalid character ']' looking for beginning of value at offset 3"},
      {"[1 2]", "json: invalid character '2' after array element at offset 3"},
      {"{} x", "json: invalid character 'x' after top-level value at offset 3"},
      {"01", "json: invalid character '1' after top-level value at offset 1"},
      {"1.", "json: unexpected end of JSON input"},
      {"1.e5", "json: invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"-", "json: unexpected end of JSON input"},
      {"1e+", "json: unexpected end of JSON input"},
      {"tru", "json: unexpected end of JSON input"},
      {"nul!", "json: invalid character '!' in literal null (expecting 'l') at offset 3"},
      {"\"a\x01\"", "json: invalid character '\\x01' in string literal at offset 2"},
      {R"("\x")", "json: invalid character 'x' in string escape code at offset 2"},
      {R"("\u12g4")", "json: invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"\"abc", "json: unexpected end of JSON input"},
      {"'a'", "json: invalid character '\\'' looking for beginning of value at offset 0"},
  };
  for (const Case& c : kCases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Message(), c.msg) << c.in;
  }
}

TEST(JsonParse, NestingIsBounded) {
  // The brackets are never closed, so without a depth check during descent this would end as
  // unexpected end of input. The test fixes the limit only loosely: 100 levels must pass and 5000
  // must not.
  std::string deep(5000, '[');
  auto v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().Message(), HasSubstr("exceeded max depth"));
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(Parse(ok).has_value());
}

TEST(JsonFields, CaseInsensitiveMatch) {
  struct Case {
    std::string key;
    const char* field;
    bool want;
  };
  // Folding can change the byte length: LONG S takes two bytes and KELVIN SIGN three, yet each
  // matches one ASCII letter, so comparing sizes up front would reject valid keys. The ÿ row
  // checks that other non-ASCII letters do not fold to ASCII.
  const Case kCases[] = {
      {"sync", "sync", true},
      {"SYNC", "sync", true},
      {"Sync_Interval_NS", "sync_interval_ns", true},
      {"\xc5\xbfync", "sync", true},     // U+017F LONG S
      {"\xe2\x84\xaa" "ey", "key", true},  // U+212A KELVIN SIGN
      {"syncx", "sync", false},
      {"syn", "sync", false},
      {"", "sync", false},
      {"s\xc3\xbfnc", "sync", false},
      {"sync\xff", "sync", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(FieldMatches(c.key, c.field), c.want) << c.key;

  // All three keys match, and the last one wins even though the second is the exact spelling.
  auto v = Parse(R"({"Sync":1,"sync":2,"SYNC":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Find("sync")->text(), "3");
}

TEST(JsonDecode, Integers) {
  struct Case {
    const char* json;
    bool isSigned;
    int bits;
    bool ok;
    int64_t want;
  };
  // Each width is probed at its limit and one past it, as with 127 and 128 for signed 8 bits.
  // "1.0" and "1e2" have whole values but are refused, because the literal's form counts and not
  // its value.
  const Case kCases[] = {
      {"127", true, 8, true, 127},
      {"-128", true, 8, true, -128},
      {"128", true, 8, false, 0},
      {"-129", true, 8, false, 0},
      {"-0", true, 64, true, 0},
      {"9223372036854775807", true, 64, true, INT64_MAX},
      {"-9223372036854775808", true, 64, true, INT64_MIN},
      {"9223372036854775808", true, 64, false, 0},
      {"1.0", true, 64, false, 0},
      {"1e2", true, 64, false, 0},
      {"255", false, 8, true, 255},
      {"256", false, 8, false, 0},
      {"300", false, 8, false, 0},
      {"-1", false, 64, false, 0},
      {"4294967295", false, 32, true, 4294967295},
      {"\"5\"", true, 64, false, 0},
      {"true", false, 8, false, 0},
      {"[]", true, 64, false, 0},
  };
  for (const Case& c : kCases) {
    auto v = Parse(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    Error err;
    int64_t got = 0;
    if (c.isSigned) {
      err = DecodeInt(*v, c.bits, "f", &got);
    } else {
      uint64_t u = 0;
      err = DecodeUint(*v, c.bits, "f", &u);
      got = static_cast<int64_t>(u);
    }
    EXPECT_EQ(!err, c.ok) << c.json << " " << err.Message();
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.json;
    }
  }
  // The largest unsigned value does not fit the table's int64_t want field, so it is checked
  // separately.
  uint64_t big = 0;
  ASSERT_OK(DecodeUint(*Parse("18446744073709551615"), 64, "f", &big));
  EXPECT_EQ(big, UINT64_MAX);

  // A number that does not fit is quoted in the message, while a value of another kind is named by
  // its kind alone.
  Error err = DecodeUint(*Parse("300"), 8, "sync", &big);
  EXPECT_EQ(err.Message(), R"(json: cannot unmarshal number 300 into field "sync" of type uint8)");
  int64_t n = 0;
  err = DecodeInt(*Parse("\"x\""), 64, "write_buffer_size", &n);
  EXPECT_EQ(err.Message(),
            R"(json: cannot unmarshal string into field "write_buffer_size" of type int64)");
}

// Every destination starts with a value other than its type's default, so a decoder that reset it
// on null would be caught. Bytes are the exception and become empty.
TEST(JsonDecode, NullLeavesDestination) {
  Value null = *Parse("null");
  int64_t i = 7;
  uint64_t u = 8;
  double f = 0.5;
  bool b = true;
  std::string s = "keep";
  EXPECT_OK(DecodeInt(null, 64, "f", &i));
  EXPECT_OK(DecodeUint(null, 64, "f", &u));
  EXPECT_OK(DecodeFloat(null, "f", &f));
  EXPECT_OK(DecodeBool(null, "f", &b));
  EXPECT_OK(DecodeString(null, "f", &s));
  EXPECT_EQ(i, 7);
  EXPECT_EQ(u, 8u);
  EXPECT_EQ(f, 0.5);
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "keep");
  std::string bytes = "x";
  EXPECT_OK(DecodeBytes(null, "f", &bytes));
  EXPECT_EQ(bytes, "");
}

TEST(JsonDecode, FloatsStringsBoolsBytes) {
  double f = 0;
  EXPECT_OK(DecodeFloat(*Parse("0.01"), "f", &f));
  EXPECT_EQ(f, 0.01);
  EXPECT_OK(DecodeFloat(*Parse("-7"), "f", &f));
  EXPECT_EQ(f, -7);
  EXPECT_OK(DecodeFloat(*Parse("1e-400"), "f", &f));
  EXPECT_EQ(f, 0);
  EXPECT_TRUE(DecodeFloat(*Parse("1e400"), "f", &f));
  struct Range {
    const char* text;
    bool ok;
  };
  // Range is judged on the whole value, not on the exponent alone: 0.0001e400 is 1e396 and still
  // overflows, as does 123456789e301, about 1.2e309. Values too small for a double succeed as
  // zero. The exponents made of many nines exceed a signed 64-bit integer, so their sign must
  // still decide between zero and an error.
  const Range kRange[] = {
      {"-1e-400", true},      {"1000e-500", true},  {"0.000001e-320", true},
      {"1e-99999999999999999999", true},           {"0.0001e400", false},
      {"-2e308", false},      {"1e99999999999999999999", false},
      {"123456789e301", false},
  };
  for (const Range& r : kRange) {
    // Reset to 1 so that a zero afterwards must come from the decoder. Negative zero, as from
    // "-1e-400", also compares equal to 0.
    f = 1;
    EXPECT_EQ(!DecodeFloat(*Parse(r.text), "f", &f), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(f, 0) << r.text;
    }
  }
  EXPECT_TRUE(DecodeFloat(*Parse("\"1\""), "f", &f));

  std::string s;
  EXPECT_OK(DecodeString(*Parse(R"("a\u003cb")"), "f", &s));
  EXPECT_EQ(s, "a<b");
  EXPECT_TRUE(DecodeString(*Parse("1"), "f", &s));

  bool b = false;
  EXPECT_OK(DecodeBool(*Parse("true"), "f", &b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(DecodeBool(*Parse("1"), "f", &b));

  std::string bytes;
  EXPECT_OK(DecodeBytes(*Parse(R"("AAI=")"), "f", &bytes));
  EXPECT_EQ(bytes, std::string("\x00\x02", 2));
  // The variable still holds two bytes from the previous call, so this also shows that decoding
  // replaces the contents instead of appending.
  EXPECT_OK(DecodeBytes(*Parse("[0, 6]"), "f", &bytes));
  EXPECT_EQ(bytes, std::string("\x00\x06", 2));
  EXPECT_TRUE(DecodeBytes(*Parse("[256]"), "f", &bytes));
  // Base64 without its padding is refused here as well, just as in DecodeBase64.
  EXPECT_TRUE(DecodeBytes(*Parse(R"("AA")"), "f", &bytes));
  EXPECT_TRUE(DecodeBytes(*Parse("{}"), "f", &bytes));
}

TEST(JsonRoundTrip, EncodedStringsParseBack) {
  const std::string kTexts[] = {"", "plain", "<&>", std::string("\x00\x1f\x7f", 3),
                                "\xe2\x80\xa8\xe2\x80\xa9", "\xf0\x9f\x98\x80 caf\xc3\xa9"};
  for (const std::string& t : kTexts) {
    auto v = Parse(Str(t));
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->text(), t);
  }
  // Equality is exact on purpose, because the shortest text must still read back to the same
  // double, including the smallest subnormal and the largest finite value.
  for (double d : {0.0, 0.01, 1e-7, 1e21, 3.141592653589793, 5e-324, DBL_MAX}) {
    std::string out;
    ASSERT_TRUE(AppendFloat(&out, d));
    // Starts at 1 so that the 0.0 case cannot pass without a write.
    double back = 1;
    ASSERT_OK(DecodeFloat(*Parse(out), "f", &back)) << out;
    EXPECT_EQ(back, d) << out;
  }
}

}  // namespace
}  // namespace base::json

namespace base::json {
namespace {

TEST(JsonParsePrefix, StopsAfterTheFirstValue) {
  size_t end = 0;
  auto v = ParsePrefix(" {\"a\":1} {\"b\":2}", &end);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->kind(), Value::Kind::kObject);
  // The end offset counts the leading space but not the one after the value: the closing brace is
  // at 7, so the end is 8.
  EXPECT_EQ(end, 8u);
  // The x would be a trailing-data error in Parse; here it just ends the number.
  auto n = ParsePrefix("12x", &end);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->text(), "12");
  EXPECT_EQ(end, 2u);
  EXPECT_FALSE(ParsePrefix("  ", &end).has_value());
  EXPECT_FALSE(ParsePrefix("{\"a\":", &end).has_value());
}

}  // namespace
}  // namespace base::json
