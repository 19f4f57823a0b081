/*
 * Checks CompareCandidate field by field; many rows let the later fields point the other way, so
 * comparing in the wrong order would change the result.
 */
#include "internal/query/candidate.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvantis::query {
namespace {

Candidate c(double score, uint64_t hi, uint64_t lo, uint8_t seg, uint32_t ord) {
  Candidate x;
  x.Score = score;
  x.ID = {hi, lo};
  // Fills the last segment byte and leaves the first fifteen zero.
  x.Segment[15] = seg;
  x.Ordinal = ord;
  return x;
}

TEST(CompareCandidate, Order) {
  struct Case {
    const char* name;
    Candidate a, b;
    int want;
  };
  const Case kCases[] = {
      {"higher score first", c(2, 9, 9, 9, 9), c(1, 0, 0, 0, 0), -1},
      {"id high word", c(1, 1, 9, 9, 9), c(1, 2, 0, 0, 0), -1},
      {"id high word is unsigned", c(1, uint64_t{1} << 63, 0, 0, 0), c(1, 1, 0, 0, 0), 1},
      {"id low word", c(1, 1, 1, 9, 9), c(1, 1, 2, 0, 0), -1},
      {"segment bytes", c(1, 1, 1, 1, 9), c(1, 1, 1, 2, 0), -1},
      {"segment bytes are unsigned", c(1, 1, 1, 0xFF, 0), c(1, 1, 1, 1, 0), 1},
      {"ordinal", c(1, 1, 1, 1, 1), c(1, 1, 1, 1, 2), -1},
      {"itself", c(1, 1, 1, 1, 1), c(1, 1, 1, 1, 1), 0},
      {"zero signs equal", c(-0.0, 2, 0, 0, 0), c(0.0, 1, 0, 0, 0), 1},
      {"NaN never decides", c(NAN, 1, 0, 0, 0), c(5, 2, 0, 0, 0), -1},
      {"NaN against NaN", c(NAN, 3, 0, 0, 0), c(NAN, 2, 0, 0, 0), 1},
  };
  for (const Case& k : kCases) {
    EXPECT_EQ(CompareCandidate(k.a, k.b), k.want) << k.name;
    // Swapping the arguments has to flip the sign, and 0 stays 0. A NaN score falls through to the
    // ID, so high word 1 precedes 2 whichever side the NaN is on.
    EXPECT_EQ(CompareCandidate(k.b, k.a), -k.want) << k.name;
  }
  Candidate first = c(1, 1, 1, 1, 1), second = first;
  first.Segment[0] = 1;  // the first byte decides before later ones
  second.Segment[15] = 0xFF;
  EXPECT_EQ(CompareCandidate(second, first), -1);
}

}  // namespace
}  // namespace quorvantis::query
