/*
 * Checks that errors are told apart by node identity or errno, not by their text, and that
 * sentinels, classes and typed details can still be found after wrapping and joining. Trees are
 * built with Errorf and Join, then queried with Is, IsClass and As. Three small functions, half,
 * quarter and check, drive the early-return macros.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"
#include "base/result.h"
#include "test/testing.h"

namespace base {
namespace {

const Error ErrA = NewError("pkg: a");
const Error ErrB = NewError("pkg: b");

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_OK(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(Is(e, ErrA));
  EXPECT_TRUE(Is(e, Error()));
}

TEST(Error, IdentityNotText) {
  Error same_text = NewError("pkg: a");
  EXPECT_TRUE(Is(ErrA, ErrA));
  EXPECT_FALSE(Is(same_text, ErrA));
}

TEST(Error, IsThroughWrappingAndJoining) {
  Error one = Errorf("%w: detail %d", ErrA, 7);
  EXPECT_EQ(one.Message(), "pkg: a: detail 7");
  Error outer = Errorf("loading: %w", one);
  EXPECT_TRUE(Is(outer, ErrA));
  EXPECT_FALSE(Is(outer, ErrB));

  Error both = Errorf("%w and %w", ErrA, ErrB);
  EXPECT_EQ(both.Message(), "pkg: a and pkg: b");
  EXPECT_TRUE(Is(both, ErrA));
  EXPECT_TRUE(Is(both, ErrB));

  // The empty errors add neither text nor a separator, so four arguments give two messages and one
  // newline.
  Error joined = Join(Error(), Errorf("x: %w", ErrB), Error(), ErrA);
  EXPECT_EQ(joined.Message(), "x: pkg: b\npkg: a");
  EXPECT_TRUE(Is(joined, ErrA));
  EXPECT_TRUE(Is(joined, ErrB));
  EXPECT_TRUE(Is(Errorf("wrap: %w", joined), ErrB));
  EXPECT_OK(Join(Error(), Error()));
}

// A class travels with its sentinel's identity: through wrapping and
// joining, not by text, and not through %v.
TEST(Error, ClassThroughWrappingAndJoining) {
  const Error corrupt = NewError("pkg: corrupt", ErrorClass::kDataLoss);
  const Error sameText = NewError("pkg: corrupt");
  EXPECT_TRUE(IsClass(corrupt, ErrorClass::kDataLoss));
  EXPECT_FALSE(IsClass(corrupt, ErrorClass::kNotFound));
  EXPECT_FALSE(IsClass(sameText, ErrorClass::kDataLoss));
  // ErrA has no class, yet asking for kNone is false, so kNone cannot be used to pick out
  // unclassed errors.
  EXPECT_FALSE(IsClass(ErrA, ErrorClass::kNone));
  EXPECT_FALSE(IsClass(Error(), ErrorClass::kDataLoss));
  EXPECT_TRUE(IsClass(Errorf("load: %w", Errorf("%w: block 3", corrupt)), ErrorClass::kDataLoss));
  EXPECT_TRUE(IsClass(Join(ErrA, Errorf("x: %w", corrupt)), ErrorClass::kDataLoss));
  EXPECT_FALSE(IsClass(Errorf("ctx: %v", corrupt), ErrorClass::kDataLoss));
}

TEST(Error, VerbVOfErrorDoesNotWrap) {
  Error e = Errorf("ctx: %v", ErrA);
  EXPECT_EQ(e.Message(), "ctx: pkg: a");
  EXPECT_FALSE(Is(e, ErrA));
}

TEST(Error, SysErrorClassesAndText) {
  Error e = NewSysError("open", "/x/y", ENOENT);
  EXPECT_EQ(e.Message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_FALSE(Is(e, ErrExist));
  EXPECT_TRUE(Is(Errorf("reading: %w", e), ErrNotExist));
  EXPECT_TRUE(Is(NewSysError("mkdir", "/a", EEXIST), ErrExist));
  EXPECT_TRUE(Is(NewSysError("open", "/a", EACCES), ErrPermission));

  // The walk goes through the wrapper and the join, past ErrA, to the node that e also holds. That
  // shared ownership keeps se valid once the temporary tree is gone.
  const SysError* se = As<SysError>(Errorf("outer: %w", Join(ErrA, e)));
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->errnum(), ENOENT);
  EXPECT_EQ(se->path(), "/x/y");
  EXPECT_EQ(As<SysError>(ErrA), nullptr);
}

Result<int> half(int v) {
  if (v % 2 != 0) return Err(Errorf("%w: odd %d", ErrA, v));
  return v / 2;
}

Result<int> quarter(int v) {
  ASSIGN_OR_RETURN(int h, half(v));
  ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

Error check(int v) {
  RETURN_IF_ERROR(half(v));
  return Error();
}

TEST(Error, Macros) {
  EXPECT_EQ(quarter(8).value(), 2);
  // 6 halves to 3, which the second call of half refuses; its error comes out unchanged.
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "pkg: a: odd 3");
  EXPECT_OK(check(4));
  EXPECT_TRUE(Is(check(3), ErrA));
}

TEST(ErrorDeathTest, PanicPrintsAndAborts) {
  // The statement runs in a child process, so the abort does not end the test run, and the text is
  // matched against the child's standard error.
  EXPECT_DEATH(Panic("orbelkv: broken invariant"), "orbelkv: broken invariant");
}

}  // namespace
}  // namespace base
