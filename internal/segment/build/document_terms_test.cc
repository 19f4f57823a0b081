/*
 * Checks the term table through its public calls: counting and order of first occurrence, growth
 * of the slots, the working-set limit and the refusal of bad input. The sizes and messages
 * expected here follow from the table's starting capacities and its 70 percent rule, so changing
 * either means changing these numbers too.
 */
#include "internal/segment/build/document_terms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "internal/segment/build/resource_ledger.h"
#include "test/testing.h"

namespace quorvantis::segment {
namespace {

struct emitted {
  uint32_t field;
  std::string term;
  uint32_t ordinal, length, frequency;
  bool operator==(const emitted&) const = default;
};

// The term is copied into a string because its bytes are valid only while the sink runs.
std::vector<emitted> emitAll(const documentTerms& t, uint32_t field, uint32_t ordinal, uint32_t length) {
  std::vector<emitted> out;
  base::Error err = t.emit(field, ordinal, length, [&](uint32_t f, std::string_view term, uint32_t o, uint32_t l,
                                                      uint32_t q) -> base::Error {
    out.push_back({f, std::string(term), o, l, q});
    return {};
  });
  EXPECT_OK(err);
  return out;
}

TEST(DocumentTermsTest, CountsInOrderOfFirstOccurrence) {
  documentTerms t(0);
  for (const char* term : {"b", "a", "b"}) ASSERT_OK(t.add(term));
  EXPECT_EQ(t.tokenCount(), 3u);
  const std::vector<emitted> want = {{4, "b", 7, 3, 2}, {4, "a", 7, 3, 1}};
  EXPECT_EQ(emitAll(t, 4, 7, 3), want);

  t.reset();
  EXPECT_EQ(t.tokenCount(), 0u);
  EXPECT_EQ(t.distinctTerms(), 0u);
  ASSERT_OK(t.add("c"));
  EXPECT_EQ(emitAll(t, 1, 1, 1), (std::vector<emitted>{{1, "c", 1, 1, 1}}));
}

TEST(DocumentTermsTest, GrowsAtSeventyPercent) {
  documentTerms t(0);
  // Eleven entries in 16 slots stay below the limit, 1100 against 1120; the twelfth reaches 1200
  // and doubles the slots.
  for (int i = 1; i <= 11; ++i) {
    ASSERT_OK(t.add(base::Sprintf("t%d", i)));
    EXPECT_EQ(t.slotCount(), 16u) << i;
  }
  ASSERT_OK(t.add("t12"));
  EXPECT_EQ(t.slotCount(), 32u);
  // Every term is still found after the rehash.
  for (int i = 1; i <= 12; ++i) ASSERT_OK(t.add(base::Sprintf("t%d", i)));
  EXPECT_EQ(t.distinctTerms(), 12u);
  // Twelve terms added twice make 24 tokens, which is the field length passed here.
  for (const auto& e : emitAll(t, 1, 1, 24)) EXPECT_EQ(e.frequency, 2u) << e.term;
}

TEST(DocumentTermsTest, WorkingSetLimits) {
  // Too small for the first table of 16 slots.
  documentTerms tiny(63);
  // Sixteen slots of 4 bytes need 64 bytes, one more than allowed, so the first add fails before a
  // term is stored.
  base::Error err = tiny.add("a");
  ASSERT_TRUE(base::Is(err, ErrResourceBudget));
  EXPECT_EQ(err.Message(), "segment: builder resource budget exhausted: document term table 64 exceeds 63");

  // Room for the table and a few terms, not for many.
  documentTerms t(64 + 256 + 16 * 24 + 100);
  base::Error last;
  int added = 0;
  // Stops at the first error; the bound of 1000 ends the loop if the limit never takes effect.
  for (; added < 1000 && !last; ++added) last = t.add(base::Sprintf("term-%d", added));
  ASSERT_TRUE(base::Is(last, ErrResourceBudget)) << last.Message();
  EXPECT_THAT(last.Message(), ::testing::HasSubstr("exceeds 804"));
}

TEST(DocumentTermsTest, Refusals) {
  documentTerms t(0);
  EXPECT_EQ(t.add("").Message(), "segment: corrupt build record: empty analyzed term");
  ASSERT_OK(t.add("x"));
  // The table holds a term, so the refusal is due to the zero field length alone.
  EXPECT_EQ(t.emit(1, 1, 0, [](auto...) { return base::Error(); }).Message(),
            "segment: corrupt build record: invalid emit parameters field=1 ordinal=1 length=0");
  EXPECT_TRUE(base::Is(t.emit(1, 1, 1, nullptr), ErrCorruptBuildRecord));

  struct Case {
    postingAggregate a;
    const char* message;  // empty when valid
  };
  // The values are field, term, ordinal, field length and frequency. Messages give the term's
  // length in bytes, so "ab" appears as term=2.
  const Case kCases[] = {
      {{1, "ab", 1, 3, 3}, ""},
      {{1, "ab", 1, 3, 4}, "segment: corrupt build record: frequency 4 exceeds field length 3"},
      {{1, "ab", 1, 3, 0}, "segment: corrupt build record: frequency 0 exceeds field length 3"},
      {{0, "ab", 1, 3, 1}, "segment: corrupt build record: invalid aggregate field=0 term=2 ordinal=1 length=3"},
      {{1, "", 1, 3, 1}, "segment: corrupt build record: invalid aggregate field=1 term=0 ordinal=1 length=3"},
      {{1, "a", 0, 3, 1}, "segment: corrupt build record: invalid aggregate field=1 term=1 ordinal=0 length=3"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.a.validate().Message(), c.message);
}

}  // namespace
}  // namespace quorvantis::segment
