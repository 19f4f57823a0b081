/*
 * Decodes small JSON texts and checks which are refused and with what message, which are accepted,
 * and what the lookups of an accepted schema return. Two tables of named cases run through a loop
 * each: schemaWith wraps field objects in a document, and decode hands the text to DecodeSchema.
 * The last test covers repeated keys, a copied schema and one filled in by hand, whose lookups
 * work once validate has run.
 */
#include "internal/segment/schema.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "internal/segment/errors.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

base::Result<Schema> decode(std::string_view text) {
  base::StringReader r(text);
  return DecodeSchema(&r);
}

// The extra text lands between the version and the fields, so it must bring its own trailing
// comma, as "extra":1, does in the unknown top key case.
std::string schemaWith(std::string_view fields, std::string_view extra = "") {
  return std::string(R"({"version":1,)") + std::string(extra) + R"("fields":[)" + std::string(fields) + "]}";
}

// Valid by itself, so a case that appends a second field object is refused because of that second
// one. It takes position 0, which is why the appended field without a name is reported as field 1.
constexpr std::string_view kTitle = R"({"id":1,"name":"title","indexed":true,"weight":2,"b":0.75})";

TEST(Schema, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // after "segment: invalid schema: "; empty: any
  };
  // Absent and null weights stay at 0 and so fail as an explicit 0 does. The second field of a
  // duplicate case collides in one property, name or id, and omits indexed and b, whose defaults
  // are valid. 4294967296 is 2^32, one more than a uint32_t ID can hold.
  const Case kCases[] = {
      {"version 2", R"({"version":2,"fields":[)" + std::string(kTitle) + "]}", "schema version 2"},
      {"no fields", R"({"version":1,"fields":[]})", "no fields"},
      {"null fields", R"({"version":1,"fields":null})", "no fields"},
      {"field id 0", schemaWith(R"({"id":0,"name":"t","indexed":true,"weight":1,"b":0})"), "field 0 has empty identity"},
      {"empty name", schemaWith(std::string(kTitle) + R"(,{"id":2,"indexed":true,"weight":1})"),
       "field 1 has empty identity"},
      {"weight 0", schemaWith(R"({"id":1,"name":"x","indexed":true,"weight":0,"b":0})"),
       R"(field "x" weight must be finite and positive)"},
      {"weight missing", schemaWith(R"({"id":1,"name":"x","indexed":true,"b":0})"),
       R"(field "x" weight must be finite and positive)"},
      {"weight null", schemaWith(R"({"id":1,"name":"x","indexed":true,"weight":null,"b":0})"),
       R"(field "x" weight must be finite and positive)"},
      {"b 1.5", schemaWith(R"({"id":1,"name":"x","indexed":true,"weight":1,"b":1.5})"),
       R"(field "x" b must be within [0,1])"},
      {"b negative", schemaWith(R"({"id":1,"name":"x","indexed":true,"weight":1,"b":-0.1})"),
       R"(field "x" b must be within [0,1])"},
      {"duplicate name", schemaWith(std::string(kTitle) + R"(,{"id":2,"name":"title","weight":1})"),
       R"(duplicate field name "title")"},
      {"duplicate id", schemaWith(std::string(kTitle) + R"(,{"id":1,"name":"body","weight":1})"),
       "duplicate field id 1"},
      {"no indexed field", schemaWith(R"({"id":1,"name":"x","indexed":false,"weight":1,"b":0})"), "no indexed fields"},
      {"second value", schemaWith(kTitle) + "\n{}", "multiple JSON values"},
      {"trailing garbage", schemaWith(kTitle) + " x", ""},
      {"unknown top key", schemaWith(kTitle, R"("extra":1,)"), R"(json: unknown field "extra")"},
      {"unknown field key", schemaWith(R"({"id":1,"name":"x","indexed":true,"weight":1,"b":0,"boost":2})"),
       R"(json: unknown field "boost")"},
      {"id as 1.0", schemaWith(R"({"id":1.0,"name":"x","indexed":true,"weight":1,"b":0})"), ""},
      {"id out of range", schemaWith(R"({"id":4294967296,"name":"x","indexed":true,"weight":1,"b":0})"), ""},
      {"version as string", R"({"version":"1","fields":[]})", ""},
      {"not an object", "[1]", ""},
      {"empty input", " \n", "EOF"},
      {"syntax error", R"({"version":1,)", ""},
  };
  for (const Case& c : kCases) {
    auto s = decode(c.text);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_TRUE(base::Is(s.error(), ErrInvalidSchema)) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(s.error().Message(), "segment: invalid schema: " + c.message) << c.name;
    }
  }
  auto nil = DecodeSchema(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "segment: invalid schema: nil reader");
}

TEST(Schema, Accepts) {
  struct Case {
    const char* name;
    std::string text;
  };
  // A b of -0 passes because it compares equal to 0. The long s, U+017F, folds to s, so that key
  // matches version; its bytes sit in an ordinary literal because raw ones do not interpret
  // escapes.
  const Case kCases[] = {
      {"b 0", schemaWith(R"({"id":1,"name":"x","indexed":true,"weight":1,"b":0})")},
      {"b 1", schemaWith(R"({"id":1,"name":"x","indexed":true,"weight":1,"b":1})")},
      {"b -0", schemaWith(R"({"id":1,"name":"x","indexed":true,"weight":1,"b":-0})")},
      {"trailing whitespace", schemaWith(kTitle) + " \n\t\r\n"},
      {"keys up to case", R"({"VERSION":1,"Fields":[{"ID":1,"Name":"x","INDEXED":true,"Weight":1,"B":0}]})"},
      {"long s folds", R"({"ver)" "\xC5\xBF" R"(ion":1,"fields":[{"id":1,"name":"x","indexed":true,"weight":1,"b":0}]})"},
  };
  for (const Case& c : kCases) {
    auto s = decode(c.text);
    EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
  }
}

TEST(Schema, LookupsAndRepeatedKeys) {
  // The last value wins at both levels: version 7 would be refused but gives way to 1, the second
  // fields array replaces the first whole, and body ends with weight 4. The null b of tag stays 0.
  auto s = decode(R"({"version":7,"version":1,"fields":[{"id":9,"name":"gone","weight":1}],)"
                  R"("fields":[{"id":3,"name":"body","indexed":true,"weight":1,"b":0.5,"weight":4},)"
                  R"({"id":1,"name":"tag","weight":1,"b":null}]})");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_EQ(s->Fields.size(), 2u);
  const Field* body = s->FieldByName("body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(*body, (Field{3, "body", true, 4, 0.5}));
  EXPECT_EQ(s->FieldByID(1)->Name, "tag");
  EXPECT_EQ(s->FieldByName("gone"), nullptr);
  EXPECT_EQ(s->FieldByID(9), nullptr);

  // The lookups hold positions rather than pointers, so the copy answers with an element of its
  // own Fields, not one of the original's.
  Schema copy = *s;
  EXPECT_EQ(copy.FieldByName("tag"), &copy.Fields[1]);

  Schema unvalidated;
  unvalidated.Version = 1;
  unvalidated.Fields = {Field{1, "x", true, 1, 0}};
  EXPECT_EQ(unvalidated.FieldByName("x"), nullptr);
  EXPECT_OK(unvalidated.validate());
  EXPECT_NE(unvalidated.FieldByName("x"), nullptr);
}

}  // namespace
}  // namespace quorvantis::segment
