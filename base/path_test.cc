/*
 * Checks the path functions against literal results: a table for Clean, single calls for Join, Dir
 * and Base. Empty input, bare slashes and a ".." that climbs past the start are among the cases.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace base::path {
namespace {

TEST(Path, Clean) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"", "."},          {"a/b", "a/b"},       {"a//b/", "a/b"},   {"./a", "a"},
      {"a/./b", "a/b"},   {"a/../b", "b"},      {"../a", "../a"},   {"/..", "/"},
      {"/a/../../b", "/b"}, {"a/..", "."},      {"../../x/..", "../.."}, {"//", "/"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(Path, JoinDirBase) {
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", ""), "");
  // Three arguments are joined in two steps: "/r" and "x/" clean to "/r/x", then "y" is added.
  EXPECT_EQ(Join("/r", "x/", "y"), "/r/x/y");
  EXPECT_EQ(Dir("a/b/c"), "a/b");
  EXPECT_EQ(Dir("c"), ".");
  EXPECT_EQ(Dir("/c"), "/");
  EXPECT_EQ(Base("a/b/"), "b");
  EXPECT_EQ(Base("///"), "/");
  EXPECT_EQ(Base(""), ".");
}

}  // namespace
}  // namespace base::path
