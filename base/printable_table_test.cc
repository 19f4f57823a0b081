#include "base/printable_table.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdint>

namespace base {
namespace {

// The checked-in table against the ICU the tests link, on every code point:
// a newer ICU shows up here before %q quoting could differ from a build
// that reads the table.
TEST(PrintableTable, MatchesICUOnEveryCodePoint) {
  EXPECT_STREQ(printable_table::kICUVersion, U_ICU_VERSION);
  int mismatches = 0;
  for (int32_t c = 0; c <= 0x10FFFF; ++c) {
    const uint32_t mask = U_GET_GC_MASK(c);
    const bool want = (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
    if (printable_table::Printable(c) != want && ++mismatches <= 10) {
      ADD_FAILURE() << "code point " << c << ": table " << !want << ", ICU " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(PrintableTable, RangesAreSortedDisjointAndApart) {
  ASSERT_GT(printable_table::kRangeCount, 0u);
  for (size_t i = 0; i < printable_table::kRangeCount; ++i) {
    const auto& g = printable_table::kRanges[i];
    EXPECT_LE(g.lo, g.hi) << i;
    if (i > 0) {
      EXPECT_GT(g.lo, printable_table::kRanges[i - 1].hi + 1) << i;
    }
  }
}

}  // namespace
}  // namespace base
