/*
 * Checks the analyzer at three levels: short inputs with expected terms and errors, the checked-in
 * table against ICU, and random text against a slow reference. The levels build on each other: ICU
 * vouches for the table, the table for the ASCII array and the reference, and the reference for
 * the analyzer's main loop. Most analyzer tests go through a collecting sink that keeps what
 * arrived before an error, so one case can state both the terms and the failure.
 */
#include "internal/analysis/analyzer.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstring>
#include <random>
#include <thread>

#include "base/format.h"
#include "base/utf8.h"
#include "internal/analysis/unicode_table.h"

namespace quorvantis::analysis {
namespace {

struct Collected {
  std::vector<std::string> terms;
  std::vector<uint32_t> positions;
  base::Result<uint32_t> count;
};

Collected collect(const StreamingAnalyzer& a, std::string_view text) {
  Collected c{{}, {}, 0};
  c.count = a.AnalyzeInto(text, [&c](std::string_view t, uint32_t pos) {
    // The view points into a buffer that the analyzer overwrites with the next term, so the bytes
    // are copied here.
    c.terms.emplace_back(t);
    c.positions.push_back(pos);
    return base::Error();
  });
  return c;
}

// The reference borrows from a, so the shared pointer must outlive its use. A cast to a reference
// throws std::bad_cast if the analyzer cannot stream.
const StreamingAnalyzer& streaming(const std::shared_ptr<Analyzer>& a) {
  return dynamic_cast<const StreamingAnalyzer&>(*a);
}

TEST(Analyzer, Table) {
  struct Case {
    const char* name;
    std::string text;
    int64_t maxBytes;
    uint32_t maxTokens;
    std::vector<std::string> terms;  // reached the sink, in order
    base::Error err;                 // empty: success
  };
  // A limit of 0 selects the default. Some literals are split, as in "\xC3\x89" "COLE", because a
  // hex escape takes every hex digit that follows it and would swallow the C. The Kelvin sign case
  // shows that the byte limit applies to output: two signs are 6 bytes of input but become "kk",
  // which just fits a limit of 2.
  const Case kCases[] = {
      {"words", "Hello, World!", 0, 0, {"hello", "world"}, {}},
      {"empty", "", 0, 0, {}, {}},
      {"only separators", " ,.;!? \t\n", 0, 0, {}, {}},
      {"precomposed", "\xC3\x89" "COLE", 0, 0, {"\xC3\xA9" "cole"}, {}},
      {"combining accent separates", "E\xCC\x81", 0, 0, {"e"}, {}},
      {"dotted capital I", "\xC4\xB0", 0, 0, {"i"}, {}},
      {"sigma never final", "\xCE\xA3\xCE\xA3 \xCF\x82", 0, 0, {"\xCF\x83\xCF\x83", "\xCF\x82"}, {}},
      {"ordinal indicators are letters", "\xC2\xAA \xC2\xBA", 0, 0, {"\xC2\xAA", "\xC2\xBA"}, {}},
      {"fractions and superscripts separate", "a\xC2\xBD" "b\xC2\xB2" "c", 0, 0, {"a", "b", "c"}, {}},
      {"arabic-indic digits", "\xD9\xA1\xD9\xA2", 0, 0, {"\xD9\xA1\xD9\xA2"}, {}},
      {"punctuation splits", "don't 3.14 snake_case", 0, 0, {"don", "t", "3", "14", "snake", "case"}, {}},
      {"ideographs form one term", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 0, 0, {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"}, {}},
      {"emoji separates", "a\xF0\x9F\x98\x80" "b", 0, 0, {"a", "b"}, {}},
      {"kelvin sign shrinks", "\xE2\x84\xAA", 0, 0, {"k"}, {}},
      {"byte limit passes", "abcd", 4, 0, {"abcd"}, {}},
      {"byte limit fails", "abcde", 4, 0, {}, ErrTokenTooLong},
      {"non-ASCII byte limit fails", "ab\xC3\x89", 3, 0, {}, ErrTokenTooLong},
      {"byte limit counts lower-cased bytes", "\xE2\x84\xAA\xE2\x84\xAA", 2, 0, {"kk"}, {}},
      {"token limit passes", "a b", 0, 2, {"a", "b"}, {}},
      {"token limit fails after two", "a b c", 0, 2, {"a", "b"}, ErrTooManyTokens},
      {"invalid UTF-8", "ok \xC3\x28", 0, 0, {}, ErrInvalidUTF8},
      {"surrogate", "ok \xED\xA0\x80", 0, 0, {}, ErrInvalidUTF8},
      {"over-long", "ok \xC0\xAF", 0, 0, {}, ErrInvalidUTF8},
  };
  for (const Case& c : kCases) {
    auto a = NewUnicodeSimpleV1(c.maxBytes, c.maxTokens);
    Collected got = collect(streaming(a), c.text);
    // Terms are compared for failing cases too. With a limit of 2, "a b c" delivers a and b before
    // the error, while invalid UTF-8 delivers nothing, even after a good "ok ", because the whole
    // text is validated first.
    EXPECT_EQ(got.terms, c.terms) << c.name;
    for (size_t i = 0; i < got.positions.size(); ++i) EXPECT_EQ(got.positions[i], i + 1) << c.name;
    if (c.err) {
      ASSERT_FALSE(got.count.has_value()) << c.name;
      // The analyzer wraps its limit errors with the limit's value, so the match is by Is and not
      // by equality.
      EXPECT_TRUE(base::Is(got.count.error(), c.err)) << c.name << ": " << got.count.error().Message();
    } else {
      ASSERT_TRUE(got.count.has_value()) << c.name << ": " << got.count.error().Message();
      EXPECT_EQ(*got.count, c.terms.size()) << c.name;
    }
  }
}

TEST(Analyzer, MessagesAndSinkErrors) {
  auto a = NewUnicodeSimpleV1(4, 2);
  EXPECT_EQ(collect(streaming(a), "abcde").count.error().Message(), "analysis: token too long: exceeds 4 bytes");
  EXPECT_EQ(collect(streaming(a), "a b c").count.error().Message(), "analysis: too many tokens: limit 2");
  // A null pointer becomes an empty std::function, which is refused before the text is looked at.
  EXPECT_EQ(streaming(a).AnalyzeInto("a", nullptr).error().Message(), "analysis: token sink is required");

  // A sink failing on the second term stops the walk with its own error.
  const base::Error stop = base::NewError("stop");
  int calls = 0;
  // The temporary analyzer lives until the end of this full expression, which covers the whole
  // call.
  auto r = streaming(NewUnicodeSimpleV1(0, 0)).AnalyzeInto("one two three", [&](std::string_view, uint32_t pos) {
    ++calls;
    return pos == 2 ? stop : base::Error();
  });
  ASSERT_FALSE(r.has_value());
  // Equality, not Is: the sink's error must come back unwrapped.
  EXPECT_EQ(r.error(), stop);
  EXPECT_EQ(calls, 2);
}

TEST(Analyzer, AnalyzeCopiesTerms) {
  auto a = NewUnicodeSimpleV1(0, 0);
  EXPECT_EQ(a->Version(), "unicode-simple-v1");
  auto r = a->Analyze("Hello, World!");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->FieldLength, 2u);
  EXPECT_EQ(r->Tokens, (std::vector<Token>{{"hello", 1}, {"world", 2}}));
  EXPECT_FALSE(a->Analyze("\xC3\x28").has_value());
}

// Four threads draw term buffers from the one pool inside the analyzer. A buffer lent to two calls
// at once could mix their terms, and the thread number in the first term makes such a mix visible.
TEST(Analyzer, ConcurrentCallsShareOneAnalyzer) {
  auto a = NewUnicodeSimpleV1(0, 0);
  std::vector<std::jthread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string text = base::Sprintf("Thread%d alpha BETA gamma", t);
      for (int i = 0; i < 500; ++i) {
        auto r = a->Analyze(text);
        if (!r || r->Tokens.size() != 4 || r->Tokens[0].Term != base::Sprintf("thread%d", t)) ++bad;
      }
    });
  }
  // Destroying a jthread joins it, so bad is read only after every worker has finished.
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
}

// The checked-in table against the ICU it was generated from, on every code
// point; a newer ICU would show up here before it could change stored terms.
TEST(UnicodeTable, MatchesICUOnEveryCodePoint) {
  EXPECT_STREQ(unicode_table::kUnicodeVersion, "15.0.0");
  int mismatches = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    // The mask has one bit for the general category of c, so a single AND tests for all letter
    // categories and Nd together.
    const bool word = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_ND_MASK)) != 0;
    const internal::Class got = internal::ClassifyTable(static_cast<uint32_t>(c));
    // The mapping is compared for word characters only, since ClassifyTable reports 0 as the lower
    // case of a separator.
    const bool ok = got.word == word && (!word || got.lower == static_cast<uint32_t>(u_tolower(c)));
    // Every mismatch is counted, but only the first ten are printed, so a wrong table does not
    // flood the output.
    if (!ok && ++mismatches <= 10) ADD_FAILURE() << base::Sprintf("U+%04X", c);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(UnicodeTable, ASCIIFastPathMatchesTable) {
  for (uint32_t c = 0; c < 0x80; ++c) {
    const internal::Class fast = internal::ClassifyASCII(static_cast<uint8_t>(c));
    const internal::Class table = internal::ClassifyTable(c);
    EXPECT_EQ(fast.word, table.word) << c;
    if (table.word) {
      EXPECT_EQ(fast.lower, table.lower) << c;
    }
  }
}

// The analyzer (ASCII runs on the fast path) against a reference that sends
// every code point through the table, on random mixed text.
TEST(UnicodeTable, AnalyzerMatchesTableReference) {
  auto reference = [](std::string_view text) {
    std::vector<std::string> terms;
    std::string cur;
    for (size_t i = 0; i < text.size();) {
      const base::utf8::Decoded d = base::utf8::DecodeRune(text, i);
      i += static_cast<size_t>(d.width);
      const internal::Class k = internal::ClassifyTable(static_cast<uint32_t>(d.rune));
      if (k.word) {
        base::utf8::AppendRune(cur, static_cast<int32_t>(k.lower));
      } else if (!cur.empty()) {
        // A moved-from string has an unspecified value, so clear makes it empty before the next
        // term starts.
        terms.push_back(std::move(cur));
        cur.clear();
      }
    }
    // A term that runs to the end of the text has no separator after it to close it.
    if (!cur.empty()) terms.push_back(std::move(cur));
    return terms;
  };
  // The pieces include letters whose lower case changes length: the Kelvin sign shrinks from 3
  // bytes to 1, and U+023A grows from 2 bytes to 3.
  const char* kPieces[] = {"a", "Z", "0", " ", "-", "_", "'", "\xC3\x89", "\xCC\x81", "\xE2\x84\xAA",
                           "\xCE\xA3", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xF0\x90\x90\x80", "\xC8\xBA"};
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  auto a = NewUnicodeSimpleV1(0, 0);
  for (int iter = 0; iter < 2000; ++iter) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += kPieces[rng() % std::size(kPieces)];
    Collected got = collect(streaming(a), text);
    ASSERT_TRUE(got.count.has_value());
    ASSERT_EQ(got.terms, reference(text)) << text;
  }
}

}  // namespace
}  // namespace quorvantis::analysis
