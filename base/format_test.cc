/*
 * Checks the formatter's output against exact strings, mostly through tables that pair an input
 * with the wanted text. The quoting, duration and float tables run each value twice, once through
 * the direct function and once through Sprintf, so that the two paths can't drift apart. The last
 * test looks at the error built by Errorf and its causes.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Format, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Each got is computed while the table is built. The Bytes case with a zero byte gives its
  // length explicitly, because a plain literal would end at that byte.
  const Case kCases[] = {
      {Sprintf("%d %d %d", 0, -42, uint64_t{18446744073709551615ULL}), "0 -42 18446744073709551615"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%016x", uint64_t{0xabc}), "0000000000000abc"},
      {Sprintf("%08x", uint32_t{0xE3069283}), "e3069283"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%x", Bytes{std::string_view("\xff\x00", 2)}), "ff00"},
      {Sprintf("%s|%v|%10s|%-4s|", "ab", std::string("cd"), "r", "l"), "ab|cd|         r|l   |"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%T %T %T %T", 1, int64_t{1}, std::string("s"), TypeName{"*objstore.FS"}),
       "int int64 string *objstore.FS"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%v", Bytes{"\x01\x02"}), "[1 2]"},
      {Sprintf("%.2f %e", 3.14159, 1234.5), "3.14 1.234500e+03"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, Quote) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Covers each escape form as well as runes kept as they are. The embedded NUL needs the explicit
  // length 5, or the string would stop after "nul".
  const Case kCases[] = {
      {"", "\"\""},
      {"a/b", "\"a/b\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},          // printable rune kept
      {"\xc2\xa0", "\"\\u00a0\""},                 // NBSP is not printable
      {"\xe2\x80\xa8", "\"\\u2028\""},             // line separator
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},     // language tag
      {"~", "\"~\""},                             // last printable ASCII
      {"\xc2\xa1", "\"\xc2\xa1\""},                // inverted exclamation mark: punctuation
      {"\xcc\x81", "\"\xcc\x81\""},                // combining acute: a mark
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji: a symbol
      {"\xef\xbf\xbf", "\"\\uffff\""},            // noncharacter: unassigned
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    EXPECT_EQ(Sprintf("%q", c.in), c.want);
  }
}

TEST(Format, Durations) {
  struct Case {
    Duration d;
    std::string want;
  };
  // The minimum int64 has no positive counterpart, so it checks that the sign is removed in
  // unsigned arithmetic.
  const Case kCases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {250ms, "250ms"},
      {90s, "1m30s"},
      {2h + 3min + 4s + 5ms, "2h3m4.005s"},
      {-1500ms, "-1.5s"},
      {1s, "1s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    EXPECT_EQ(Sprintf("%v", c.d), c.want);
  }
  // 5s counts in seconds; Arg converts it to nanoseconds before formatting.
  EXPECT_EQ(Sprintf("%v", 5s), "5s");
  EXPECT_EQ(Sprintf("%d", 5ms), "5000000");
}

TEST(Format, Floats) {
  struct Case {
    double v;
    std::string want;
  };
  // 123456 and 1e6 sit on either side of the upper exponent limit, 0.0001 and 1.5e-5 on either
  // side of the lower one. Comparing text lets NaN and -0.0 be checked, which == on doubles could
  // not do.
  const Case kCases[] = {
      {0.0, "0"},         {-0.0, "-0"},       {0.01, "0.01"},        {1.0, "1"},
      {0.1 + 0.2, "0.30000000000000004"},     {123456.0, "123456"},  {1e6, "1e+06"},
      {1e21, "1e+21"},    {1.5e-5, "1.5e-05"}, {0.0001, "0.0001"},   {-2.5, "-2.5"},
      {std::nan(""), "NaN"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FormatFloat(c.v), c.want);
    EXPECT_EQ(Sprintf("%v", c.v), c.want);
  }
  // Fails if the float is formatted as a double, which would show more digits.
  EXPECT_EQ(Sprintf("%v", 0.1f), "0.1");
}

// An empty error under %v and a real one under %w: both appear in the message, but only the second
// becomes a cause.
TEST(Format, ErrorfCollectsOnlyWrapped) {
  const Error sentinel = NewError("s");
  Error e = Errorf("%v %w %q", Error(), sentinel, "k");
  EXPECT_EQ(e.Message(), "<nil> s \"k\"");
  EXPECT_EQ(e.Causes().size(), 1u);
  EXPECT_TRUE(Is(e, sentinel));
}

}  // namespace
}  // namespace base
