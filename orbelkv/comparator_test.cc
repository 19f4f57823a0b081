/*
 * Checks the built-in comparators through their public lookup. One table-driven test runs pairs of
 * keys through each named order in both directions; the other covers unknown names, shared
 * instances, the bytewise predicate and access to the raw function pointer.
 */
#include "orbelkv/comparator.h"

#include <gtest/gtest.h>

namespace orbelkv {
namespace {

// Builds keys from byte values because a string made from a literal would end at its first zero
// byte, which the 8-byte integer keys are full of.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Comparator, BuiltinOrders) {
  struct Case {
    const char* cmp;
    std::string a, b;
    int want;
  };
  // want is compared for equality, not just by sign, so these rows also pin the results to exactly
  // -1, 0 or 1.
  const Case kCases[] = {
      {"memcmp", "a", "b", -1},
      {"memcmp", "ab", "a", 1},
      {"memcmp", "", "", 0},
      {"memcmp", "\xff", "\x01", 1},  // unsigned bytes
      {"memcmp", "[", "Z", 1},
      {"lexicographic", "a", "ab", -1},
      {"lexicographic", "\xff", "\x01", 1},
      {"reverse", "b", "a", -1},
      {"reverse", "ab", "a", -1},
      {"reverse", "x", "x", 0},
      {"uint64", B({0, 0, 0, 0, 0, 0, 0, 2}), B({0, 0, 0, 0, 0, 0, 1, 0}), -1},
      {"uint64", B({0xff, 0, 0, 0, 0, 0, 0, 0}), B({0, 0, 0, 0, 0, 0, 0, 1}), 1},
      {"uint64", "abc", "abd", -1},  // not 8 bytes: memcmp
      {"int64", B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), B({0, 0, 0, 0, 0, 0, 0, 0}), -1},
      {"int64", B({0x80, 0, 0, 0, 0, 0, 0, 0}), B({0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), -1},
      {"int64", B({0, 0, 0, 0, 0, 0, 0, 5}), B({0, 0, 0, 0, 0, 0, 0, 5}), 0},
      {"int64", B({0xff}), B({0x00}), 1},  // not 8 bytes: memcmp
      {"int64", B({0xff, 0, 0, 0, 0, 0, 0, 0}), B({0, 0, 0, 0, 0, 0, 0, 0, 0}), 1},
      {"case_insensitive", "ABC", "abc", 0},
      {"case_insensitive", "ab", "ABC", -1},
      {"case_insensitive", "[", "Z", -1},  // Z compares as z (0x7a)
      {"case_insensitive", "a", "B", -1},
      {"case_insensitive", "\xc3\x89", "\xc3\xa9", -1},  // only ASCII folds
  };
  for (const Case& c : kCases) {
    auto cmp = BuiltinComparator(c.cmp);
    // Stops the test here, since the next lines dereference cmp.
    ASSERT_NE(cmp, nullptr) << c.cmp;
    EXPECT_EQ(cmp->Name(), c.cmp);
    EXPECT_EQ(cmp->Compare(c.a, c.b), c.want) << c.cmp << " " << c.a << " " << c.b;
    // Swapping the arguments must flip the sign; a want of 0 stays 0.
    EXPECT_EQ(cmp->Compare(c.b, c.a), -c.want) << c.cmp << " (swapped)";
  }
}

TEST(Comparator, LookupAndBytewise) {
  EXPECT_EQ(BuiltinComparator("nope"), nullptr);
  EXPECT_EQ(BuiltinComparator(""), nullptr);
  EXPECT_EQ(BuiltinComparator("memcmp"), MemcmpComparator());
  EXPECT_EQ(BuiltinComparator("reverse"), BuiltinComparator("reverse"));  // shared constants
  EXPECT_TRUE(comparatorIsBytewise("memcmp"));
  EXPECT_TRUE(comparatorIsBytewise("lexicographic"));
  EXPECT_FALSE(comparatorIsBytewise("reverse"));
  EXPECT_FALSE(comparatorIsBytewise("uint64"));
  EXPECT_FALSE(comparatorIsBytewise("custom"));
  // The cast works because built-ins are comparatorFunc objects; fn() is reachable only through
  // that type.
  auto f = std::dynamic_pointer_cast<const comparatorFunc>(MemcmpComparator());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->fn()("a", "b"), -1);
}

}  // namespace
}  // namespace orbelkv
