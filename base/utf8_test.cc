#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace base::utf8 {
namespace {

TEST(UTF8, Valid) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::string longASCII(37, 'a');
  const Case kCases[] = {
      {"", true},
      {longASCII, true},
      {longASCII + "\xC3\xA9" + longASCII, true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3\x28", false},                  // bad continuation
      {longASCII + "\xC3", false},          // truncated at the end
      {"\xC0\x80", false},                  // over-long NUL
      {"\xE0\x80\xAF", false},              // over-long '/'
      {"\xED\xA0\x80", false},              // surrogate
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {longASCII + "\xFF" + "abc", false},  // stray byte after a fast run
  };
  for (const Case& c : kCases) EXPECT_EQ(Valid(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace base::utf8
