/*
 * Feeds in-memory JSON lines through JSONLSource and checks the documents, line numbers and errors
 * that come out. The tables of refused and accepted inputs and the decoding test go through
 * readAll, which runs one input through Next and again through VisitNext, each with its own reader
 * and source, and compares the results. Reading stops at the first error, so a result holds the
 * documents before it plus that error. The context and read-failure test calls Next directly,
 * since it needs a cancelled context and a failing reader.
 */
#include "internal/segment/build/jsonl_source.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "internal/segment/errors.h"

namespace quorvantis::segment {
namespace {

// title is indexed and tag is not, so a case can offer a document with a known field that still
// fails with "no indexed fields".
Schema testSchema() {
  base::StringReader r(R"({"version":1,"fields":[{"id":1,"name":"title","indexed":true,"weight":2,"b":0.75},)"
                       R"({"id":2,"name":"tag","indexed":false,"weight":1,"b":0}]})");
  auto s = DecodeSchema(&r);
  EXPECT_TRUE(s.has_value());
  return *s;
}

// Reads the whole input; returns the documents before the first error and
// that error (ErrEOF at a clean end).
struct ReadAll {
  std::vector<Document> docs;
  base::Error end;
};

ReadAll readOwned(std::string_view input, int64_t maxLine) {
  base::StringReader r(input);
  JSONLSource src(&r, testSchema(), maxLine);
  ReadAll out;
  for (;;) {
    auto d = src.Next(base::Background());
    if (!d) {
      out.end = d.error();
      // The end is sticky.
      if (out.end == base::ErrEOF) {
        // Asked again only after ErrEOF: after another failure the source is not meant to be read.
        EXPECT_EQ(src.Next(base::Background()).error(), base::ErrEOF);
      }
      return out;
    }
    out.docs.push_back(std::move(*d));
  }
}

// The same through the borrowed form, copied out during each visit.
ReadAll readBorrowed(std::string_view input, int64_t maxLine) {
  base::StringReader r(input);
  JSONLSource src(&r, testSchema(), maxLine);
  ReadAll out;
  const auto copy = [&](const BorrowedDocument& b) {
    Document d{b.ID, {}, b.Line};
    // Names and values are views that hold only during this call, so each is copied into its own
    // string before the visit returns.
    for (const BorrowedField& f : b.Fields) d.Fields.push_back({std::string(f.Name), std::string(f.Value)});
    out.docs.push_back(std::move(d));
    return base::Error();
  };
  for (;;) {
    if (base::Error err = src.VisitNext(base::Background(), copy); err) {
      out.end = err;
      if (out.end == base::ErrEOF) {
        EXPECT_EQ(src.VisitNext(base::Background(), copy), base::ErrEOF);
      }
      return out;
    }
  }
}

// Both forms of the source deliver the same documents and the same end.
ReadAll readAll(std::string_view input, int64_t maxLine = 0) {
  ReadAll owned = readOwned(input, maxLine);
  ReadAll borrowed = readBorrowed(input, maxLine);
  EXPECT_EQ(borrowed.docs.size(), owned.docs.size());
  // Bounded by both sizes, because the size check above does not stop the function when the counts
  // differ.
  for (size_t i = 0; i < owned.docs.size() && i < borrowed.docs.size(); ++i) {
    EXPECT_EQ(borrowed.docs[i].ID, owned.docs[i].ID);
    EXPECT_EQ(borrowed.docs[i].Line, owned.docs[i].Line);
    EXPECT_EQ(borrowed.docs[i].Fields, owned.docs[i].Fields);
  }
  EXPECT_EQ(borrowed.end.Message(), owned.end.Message());
  return owned;
}

constexpr std::string_view kDoc = R"({"id":{"high":1,"low":2},"fields":{"title":"Hello"}})";

TEST(JSONLSource, Refusals) {
  struct Case {
    const char* name;
    std::string input;
    int64_t maxLine;
    std::string message;  // whole message; "" to check only the sentinel
  };
  const std::string doc(kDoc);
  // A maxLine of 0 selects the 4 MiB default. kDoc is 52 bytes, so in the third-line case the
  // added space makes 53 and breaks a limit of 52. The 5,052-byte last line has no line feed, and
  // its limit of 4,100 lies past the 4,096-byte buffer, so the count has to carry across refills.
  // Offsets in messages start at 0: in {"id":{"low":1e} the closing brace is byte 15. The lone
  // minus is the value of tag, so even a non-indexed value is checked as JSON.
  const Case kCases[] = {
      {"line over the limit", "01234567890\n", 10, "segment: invalid document at line 1: line exceeds 10 bytes"},
      {"third line over the limit", doc + "\n" + doc + "\n" + doc + " \n", static_cast<int64_t>(doc.size()),
       "segment: invalid document at line 3: line exceeds 52 bytes"},
      {"long last line over the limit", doc + "\n" + std::string(5000, ' ') + doc, 4100,
       "segment: invalid document at line 2: line exceeds 4100 bytes"},
      {"blank line", doc + "\n\n" + doc + "\n", 0, "segment: invalid document at line 2: EOF"},
      {"missing id", R"({"fields":{"title":"x"}})", 0, "segment: invalid document at line 1: missing id"},
      {"null id", R"({"id":null,"fields":{"title":"x"}})", 0, "segment: invalid document at line 1: missing id"},
      {"later null id wins", R"({"id":{"high":1},"id":null,"fields":{"title":"x"}})", 0,
       "segment: invalid document at line 1: missing id"},
      {"only non-indexed fields", R"({"id":{},"fields":{"tag":"x"}})", 0,
       "segment: invalid document at line 1: no indexed fields"},
      {"no fields", R"({"id":{}})", 0, "segment: invalid document at line 1: no indexed fields"},
      {"number text", R"({"id":{},"fields":{"title":7}})", 0,
       R"(segment: invalid document at line 1: field "title" must be a string)"},
      {"object text", R"({"id":{},"fields":{"title":{"a":[1,2]}}})", 0,
       R"(segment: invalid document at line 1: field "title" must be a string)"},
      {"unknown schema field", R"({"id":{},"fields":{"title":"a","zzz":"b"}})", 0,
       R"(segment: invalid document at line 1: unknown field "zzz")"},
      {"unknown top key", R"({"id":{},"fields":{"title":"a"},"x":1})", 0,
       R"(segment: invalid document at line 1: json: unknown field "x")"},
      {"unknown id key", R"({"id":{"mid":1},"fields":{"title":"a"}})", 0,
       R"(segment: invalid document at line 1: json: unknown field "mid")"},
      {"id of 1.0", R"({"id":{"high":1.0},"fields":{"title":"a"}})", 0, ""},
      {"negative id", R"({"id":{"low":-1},"fields":{"title":"a"}})", 0, ""},
      {"id above 64 bits", R"({"id":{"low":18446744073709551616},"fields":{"title":"a"}})", 0, ""},
      {"id as string", R"({"id":{"low":"1"},"fields":{"title":"a"}})", 0, ""},
      {"two values", doc + " " + doc, 0, "segment: invalid document at line 1: multiple JSON values"},
      {"trailing garbage", doc + " }", 0, ""},
      {"syntax error", R"({"id":{},"fields":{"title":"a"})", 0, ""},
      {"bad escape", R"({"id":{},"fields":{"title":"\q"}})", 0, ""},
      {"bad unicode escape", R"({"id":{},"fields":{"title":"\u12g4"}})", 0, ""},
      {"exponent without digits", R"({"id":{"low":1e},"fields":{"title":"a"}})", 0,
       "segment: invalid document at line 1: json: invalid character '}' in exponent of numeric literal at offset 15"},
      {"skipped number without digits", R"({"id":{},"fields":{"tag":-}})", 0,
       "segment: invalid document at line 1: json: invalid character '}' in numeric literal at offset 26"},
      {"raw control byte", "{\"id\":{},\"fields\":{\"title\":\"a\tb\"}}", 0, ""},
      {"invalid UTF-8", "{\"id\":{},\"fields\":{\"title\":\"\xC3\x28\"}}", 0,
       "segment: invalid document at line 1: invalid UTF-8"},
      {"not an object", "[1,2]", 0, ""},
      {"counts lines before the failure", doc + "\n" + doc + "\n" + R"({"fields":{"title":"x"}})", 0,
       "segment: invalid document at line 3: missing id"},
  };
  for (const Case& c : kCases) {
    ReadAll got = readAll(c.input, c.maxLine);
    ASSERT_TRUE(got.end) << c.name;
    // ErrEOF is also a non-empty error and would pass the check above; this one rejects an input
    // that was read to a clean end.
    EXPECT_TRUE(base::Is(got.end, ErrInvalidDocument)) << c.name << ": " << got.end.Message();
    if (!c.message.empty()) {
      EXPECT_EQ(got.end.Message(), c.message) << c.name;
    }
  }
}

TEST(JSONLSource, Documents) {
  const std::string doc(kDoc);
  struct Case {
    const char* name;
    std::string input;
    int64_t maxLine;
    size_t count;
  };
  // Line endings do not count towards the limit: 52 bytes pass a limit of 52 with LF or CRLF. The
  // 20,000-letter title makes a line of nearly five 4,096-byte buffers, so it is pieced together
  // from several refills, and the document after it shows that reading resumes at the right byte.
  const Case kCases[] = {
      {"no final line feed", doc + "\n" + doc, 0, 2},
      {"final line feed", doc + "\n" + doc + "\n", 0, 2},
      {"carriage returns", doc + "\r\n" + doc + "\r\n", 0, 2},
      {"empty input", "", 0, 0},
      {"exactly the limit", doc + "\n", static_cast<int64_t>(doc.size()), 1},
      {"exactly the limit with CRLF", doc + "\r\n", static_cast<int64_t>(doc.size()), 1},
      {"line across many buffers", R"({"id":{},"fields":{"title":")" + std::string(20000, 'a') + "\"}}\n" + doc, 0, 2},
  };
  for (const Case& c : kCases) {
    ReadAll got = readAll(c.input, c.maxLine);
    EXPECT_EQ(got.end, base::ErrEOF) << c.name << ": " << got.end.Message();
    EXPECT_EQ(got.docs.size(), c.count) << c.name;
    for (size_t i = 0; i < got.docs.size(); ++i) EXPECT_EQ(got.docs[i].Line, i + 1) << c.name;
  }
}

TEST(JSONLSource, DecodesFieldsAndIDs) {
  ReadAll got = readAll(
      R"({"ID":{"HIGH":18446744073709551615,"Low":7},"fields":{"title":"caf\u00e9 \ud83d\ude00 \ud800 a\"b\/c\n","tag":null}})"
      "\n"
      R"({"id":{"high":1,"low":2},"id":{"low":3},"fields":{"tag":"x"},"fields":{"title":"one","title":"two"}})"
      "\n"
      R"({"id":{"high":null},"fields":{"title":null}})"
      "\n"
      R"({"id":{"low":9},"fields":{"t\u0061g":"e\u0073caped","ti\u0074le":"x\ty","tag":"plain"}})");
  ASSERT_EQ(got.end, base::ErrEOF) << got.end.Message();
  ASSERT_EQ(got.docs.size(), 4u);

  const Document& a = got.docs[0];
  EXPECT_EQ(a.ID, (codec::DocumentID{18446744073709551615u, 7}));
  ASSERT_NE(a.Find("title"), nullptr);
  EXPECT_EQ(*a.Find("title"), "caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD a\"b/c\n");
  ASSERT_NE(a.Find("tag"), nullptr);
  EXPECT_EQ(*a.Find("tag"), "");

  // Repeated keys: the last value wins, whole.
  const Document& b = got.docs[1];
  // The second id replaces the first rather than merging into it, so high falls back to 0 instead
  // of keeping 1. In the same way the second fields object drops tag.
  EXPECT_EQ(b.ID, (codec::DocumentID{0, 3}));
  EXPECT_EQ(b.Fields, (std::vector<DocumentField>{{"title", "two"}}));

  const Document& c = got.docs[2];
  EXPECT_EQ(c.ID, (codec::DocumentID{0, 0}));
  // A null text still counts as a present indexed field: the document is accepted with an empty
  // title, where a missing title would be refused.
  EXPECT_EQ(*c.Find("title"), "");
  EXPECT_EQ(c.Line, 3u);

  // Escaped names are the names they decode to, repeated or not.
  EXPECT_EQ(got.docs[3].Fields, (std::vector<DocumentField>{{"tag", "plain"}, {"title", "x\ty"}}));
}

TEST(JSONLSource, ContextAndReadErrors) {
  base::StringReader r(kDoc);
  JSONLSource src(&r, testSchema(), 0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(src.Next(ctx).error(), base::ErrCanceled);
  // The cancelled call must not have consumed input: the only document is still there for this
  // one.
  EXPECT_TRUE(src.Next(base::Background()).has_value());

  class failing final : public base::Reader {
   public:
    base::Result<size_t> Read(std::span<char>) override { return base::Err(base::NewError("disk on fire")); }
  } bad;
  JSONLSource broken(&bad, testSchema(), 0);
  auto d = broken.Next(base::Background());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "segment: invalid document at line 1: disk on fire");
}

}  // namespace
}  // namespace quorvantis::segment
