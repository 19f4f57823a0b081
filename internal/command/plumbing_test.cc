/*
 * Pins the exact results and error texts that commands get from their shared helpers. The flag and
 * segment ID tests run tables of inputs, each row holding the expected outcome or message. The
 * writer tests send a small local receipt through its own EncodeJSON and compare the finished
 * text, so key order, omitted keys, escaping and indentation are checked together.
 */
#include "internal/command/plumbing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/testing.h"

namespace quorvantis::command {
namespace {

TEST(RequiredFlags, ListsEmptyValuesSortedByByteValue) {
  // The map has already put the names in byte order, so the order written here has no effect.
  // "--segment-dir" comes before "--segment-id" because 'd' sorts before 'i', and the single blank
  // counts as a set value.
  EXPECT_EQ(requiredFlags({{"--segment-id", ""}, {"--segment-dir", ""}, {"--index", ""}, {"--blank", " "},
                           {"--builder-version", "v1"}}),
            (std::vector<std::string>{"--index", "--segment-dir", "--segment-id"}));
  EXPECT_EQ(requiredFlags({{"--s3-endpoint", ""}, {"--s3-bucket", ""}}),
            (std::vector<std::string>{"--s3-bucket", "--s3-endpoint"}));
  EXPECT_TRUE(requiredFlags({{"--index", "a"}}).empty());
}

struct ParseCase {
  std::vector<std::string> args;
  // Holds either the outcome or the error whose message must match exactly.
  base::Result<ParseOutcome> want;
  // The value of --index after the parse, compared only when the parse succeeds.
  std::string index;
};

TEST(ParseCommandFlags, ProceedsStopsForHelpOrFails) {
  // Arguments are read left to right, as the two help rows show: "--index a -h" has stored "a"
  // before help stops it, while "--help --index=a" stops first and leaves the index empty. A bare
  // "--" ends the flags, so the "x" after it is left over as a positional argument.
  const ParseCase kCases[] = {
      {{"--index=a"}, ParseOutcome::kProceed, "a"},
      {{}, ParseOutcome::kProceed, ""},
      {{"--index", "a", "-h"}, ParseOutcome::kHelp, "a"},
      {{"--help", "--index=a"}, ParseOutcome::kHelp, ""},
      {{"--index", "a", "stray", "more"}, base::Err(base::NewError("catalog resolve: unexpected arguments: stray more")),
       "a"},
      {{"--index=a", "--", "x"}, base::Err(base::NewError("catalog resolve: unexpected arguments: x")), "a"},
      {{"--generation"}, base::Err(base::NewError("flag needs an argument: --generation")), ""},
  };
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    std::string stderrText;
    base::StringWriter w(&stderrText);
    // Each case gets a new FlagSet and text, so no parsed value or usage output carries over from
    // the row before.
    FlagSet fs("catalog resolve", &w);
    std::string* index = fs.String("index", "", "index name");
    fs.String("generation", "", "exact generation, or empty for the latest");
    auto got = parseCommandFlags(fs, c.args, "catalog resolve");
    // This must be an ASSERT: the code below dereferences the value or the error of both results,
    // which is valid only when they agree on which one they hold.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(*index, c.index);
      if (*got == ParseOutcome::kHelp) {
        EXPECT_EQ(stderrText, fs.Usage());
      } else {
        EXPECT_EQ(stderrText, "");
      }
    } else {
      EXPECT_EQ(got.error().Message(), c.want.error().Message());
    }
  }
}

TEST(ValidateSegmentID, AcceptsOnlyLowercaseHexOf32Bytes) {
  struct IDCase {
    std::string id;
    std::string error;
  };
  // Length is counted in bytes and checked before the digits, so 31 valid digits fail on length,
  // while 32 bytes with a 'g' or an uppercase letter fail on content. An empty message means the
  // ID is accepted.
  const IDCase kCases[] = {
      {"0123456789abcdef0123456789abcdef", ""},
      {"0123456789ABCDEF0123456789ABCDEF", "segment id \"0123456789ABCDEF0123456789ABCDEF\" is not lowercase hex"},
      {"0123456789abcdef0123456789abcde", "segment id \"0123456789abcdef0123456789abcde\" is not 32 characters"},
      {"", "segment id \"\" is not 32 characters"},
      // 30 ASCII characters and one two-byte character: 32 bytes.
      {"0123456789abcdef0123456789abcd\xC3\xA9", "segment id \"0123456789abcdef0123456789abcdé\" is not lowercase hex"},
      {"0123456789abcdef0123456789abcdeg", "segment id \"0123456789abcdef0123456789abcdeg\" is not lowercase hex"},
  };
  for (const IDCase& c : kCases) {
    base::Error err = validateSegmentID(c.id);
    EXPECT_EQ(err.Message(), c.error) << c.id;
  }
}

// A receipt shaped like the catalog receipts: a nested array of records, an
// omitted empty field and text that needs HTML-safe escaping.
struct segmentR {
  std::string segmentID;
  uint64_t documents;
  void EncodeJSON(base::json::Encoder& e) const {
    e.BeginObject();
    e.Key("segment_id");
    e.String(segmentID);
    e.Key("document_count");
    e.Uint(documents);
    e.EndObject();
  }
};

struct receipt {
  std::string index;
  std::string parent;  // omitted when empty
  std::vector<segmentR> segments;
  std::vector<std::string> deleted;
  double score = 0;
  void EncodeJSON(base::json::Encoder& e) const {
    e.BeginObject();
    e.Key("index");
    e.String(index);
    // The key and its value are skipped together, since a key without a value would break the
    // object.
    if (!parent.empty()) {
      e.Key("parent_generation_id");
      e.String(parent);
    }
    e.Key("segments");
    e.BeginArray();
    for (const auto& s : segments) s.EncodeJSON(e);
    e.EndArray();
    e.Key("deleted");
    e.BeginArray();
    for (const auto& d : deleted) e.String(d);
    e.EndArray();
    e.Key("retention");
    e.BeginObject();
    e.EndObject();
    e.Key("score");
    e.Float(score);
    e.EndObject();
  }
};

TEST(WriteJSON, IndentsInDeclarationOrderAndEscapesHTML) {
  // The index text contains braces, a comma, a colon and an escaped quote, so the indenter must
  // recognise string content and not break lines inside it. The parent is left empty, so its key
  // must be absent from the output.
  receipt r{.index = "a<b>&\"c\"{,}:", .segments = {{"s1", 3}, {"s2", 0}}, .score = 0.5};
  std::string out;
  base::StringWriter w(&out);
  ASSERT_OK(writeJSON(w, r));
  EXPECT_EQ(out,
            "{\n"
            "  \"index\": \"a\\u003cb\\u003e\\u0026\\\"c\\\"{,}:\",\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"segment_id\": \"s1\",\n"
            "      \"document_count\": 3\n"
            "    },\n"
            "    {\n"
            "      \"segment_id\": \"s2\",\n"
            "      \"document_count\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"deleted\": [],\n"
            "  \"retention\": {},\n"
            "  \"score\": 0.5\n"
            "}\n");

  // The same record now has a parent and no segments, which shows the optional key appearing in
  // its declared place and the empty array staying "[]".
  out.clear();
  r.parent = "p";
  r.segments.clear();
  ASSERT_OK(writeCompactJSON(w, r));
  EXPECT_EQ(out,
            "{\"index\":\"a\\u003cb\\u003e\\u0026\\\"c\\\"{,}:\",\"parent_generation_id\":\"p\",\"segments\":[],"
            "\"deleted\":[],\"retention\":{},\"score\":0.5}\n");
}

TEST(WriteJSON, FailsBeforeWritingANonFiniteValue) {
  // Infinity has no JSON form. The encoder's error is returned before the text reaches the writer,
  // so not even the index key may appear in the output.
  receipt r{.index = "a", .score = std::numeric_limits<double>::infinity()};
  std::string out;
  base::StringWriter w(&out);
  EXPECT_TRUE(writeJSON(w, r));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace quorvantis::command
