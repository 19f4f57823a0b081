/*
 * Pins down the command line's flag syntax, typed values, help requests, usage text and duration
 * grammar. The flag table gives each case a fresh flag set, parses its arguments, then compares
 * either the whole error message or the values and leftover arguments. Values are read through
 * pointers handed out at definition, so a test defines first, parses second and reads last.
 * Messages and usage are compared word for word, so a change of wording in the parser has to be
 * made here too.
 */
#include "internal/command/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "internal/command/plumbing.h"
#include "test/testing.h"

namespace quorvantis::command {
namespace {

using namespace std::chrono_literals;

// A flag set shaped like the commands': one of each type the commands use.
struct Flags {
  // Members are initialised in the order declared, and each step needs the one before: writer
  // holds the address of out, fs the address of writer, and the pointers come from fs. Moving one
  // above what it uses would read a member not yet built.
  std::string out;
  base::StringWriter writer{&out};
  FlagSet fs{"catalog gc-dry-run", &writer};
  std::string* index = fs.String("index", "", "index name");
  bool* announce = fs.Bool("announce", true, "announce the segment");
  int* retained = fs.Int("retained-generations", -1, "generations to keep");
  int64_t* sortMemory = fs.Int64("sort-memory-bytes", 64 << 20, "external sort memory budget");
  uint32_t* permille = fs.Uint32("scan-threshold-permille", 200, "scan fraction above which AUTO hydrates");
  base::Duration* lifetime = fs.Duration("stream-lifetime", -1ns, "longest a query stream may read");
};

// What a successful parse must leave behind. The initial values repeat the defaults in Flags, so a
// case names only the fields its arguments change; a default changed in one struct has to change
// in the other.
struct Want {
  std::string index;
  bool announce = true;
  int retained = -1;
  int64_t sortMemory = 64 << 20;
  // The refused 4294967496 in the table is 2^32 + 200: cut to 32 bits it would read 200, this very
  // default, and the loss would not show in a comparison of values.
  uint32_t permille = 200;
  base::Duration lifetime = -1ns;
  std::vector<std::string> rest;
};

struct Case {
  std::vector<std::string> args;
  Want want;
  // Non-empty: Parse fails with exactly this complaint.
  std::string error;
};

TEST(FlagSet, ParsesLikeTheCommandsExpect) {
  // A bare leading 0 means octal: 010 is 8, and 09 fails because 9 is no octal digit. A
  // well-formed number that is too big gets "value out of range", a malformed one "parse error". A
  // flag that wants a value takes the next argument even if it begins with a dash. The first word
  // that is no flag ends parsing and is kept, as is "-"; "--" ends it too but is dropped.
  const Case kCases[] = {
      // Dash forms, "=" or the next argument.
      {{"-index=a"}, {.index = "a"}},
      {{"--index=a"}, {.index = "a"}},
      {{"-index", "a"}, {.index = "a"}},
      {{"--index", "a"}, {.index = "a"}},
      {{"--index="}, {.index = ""}},
      {{"--index", "-a"}, {.index = "-a"}},
      // Last value wins.
      {{"--index=a", "-index", "b"}, {.index = "b"}},
      // Booleans take a value only after "=".
      {{"--announce=false"}, {.announce = false}},
      {{"--announce", "false"}, {.announce = true, .rest = {"false"}}},
      {{"--announce=true", "-announce=0"}, {.announce = false}},
      {{"-announce=F"}, {.announce = false}},
      {{"--announce=false", "--announce"}, {.announce = true}},
      {{"--announce=no"}, {}, "invalid boolean value \"no\" for --announce: parse error"},
      // Durations: negative explicit values, compound units, fractions.
      {{"--stream-lifetime=-1ns"}, {.lifetime = -1ns}},
      {{"--stream-lifetime", "-5m"}, {.lifetime = -5min}},
      {{"--stream-lifetime=1m30s"}, {.lifetime = 90s}},
      {{"--stream-lifetime=1.5h"}, {.lifetime = 90min}},
      {{"--stream-lifetime=0"}, {.lifetime = 0ns}},
      {{"--stream-lifetime=2h45m0.5s"}, {.lifetime = 2h + 45min + 500ms}},
      {{"--stream-lifetime=10us"}, {.lifetime = 10us}},
      {{"--stream-lifetime=90"}, {}, "invalid value \"90\" for flag --stream-lifetime: parse error"},
      {{"--stream-lifetime=1d"}, {}, "invalid value \"1d\" for flag --stream-lifetime: parse error"},
      // Integers: decimal and base prefixes, signs on signed types only.
      {{"--sort-memory-bytes=0x10"}, {.sortMemory = 16}},
      {{"--sort-memory-bytes=0X1f"}, {.sortMemory = 31}},
      {{"--sort-memory-bytes=0o17"}, {.sortMemory = 15}},
      {{"--sort-memory-bytes=0b101"}, {.sortMemory = 5}},
      {{"--sort-memory-bytes=010"}, {.sortMemory = 8}},
      {{"--sort-memory-bytes=0"}, {.sortMemory = 0}},
      {{"--sort-memory-bytes=-0x10"}, {.sortMemory = -16}},
      {{"--sort-memory-bytes=+7"}, {.sortMemory = 7}},
      {{"--sort-memory-bytes=9223372036854775807"}, {.sortMemory = std::numeric_limits<int64_t>::max()}},
      {{"--sort-memory-bytes=-9223372036854775808"}, {.sortMemory = std::numeric_limits<int64_t>::min()}},
      {{"--sort-memory-bytes=9223372036854775808"},
       {},
       "invalid value \"9223372036854775808\" for flag --sort-memory-bytes: value out of range"},
      {{"--sort-memory-bytes=09"}, {}, "invalid value \"09\" for flag --sort-memory-bytes: parse error"},
      {{"--sort-memory-bytes=0x"}, {}, "invalid value \"0x\" for flag --sort-memory-bytes: parse error"},
      {{"--sort-memory-bytes=1e3"}, {}, "invalid value \"1e3\" for flag --sort-memory-bytes: parse error"},
      {{"--retained-generations=2147483647"}, {.retained = 2147483647}},
      {{"--retained-generations=-2147483648"}, {.retained = -2147483647 - 1}},
      {{"--retained-generations=2147483648"},
       {},
       "invalid value \"2147483648\" for flag --retained-generations: value out of range"},
      // Unsigned policy flags are 32-bit: a larger value is refused, not cut.
      {{"--scan-threshold-permille=0x10"}, {.permille = 16}},
      {{"--scan-threshold-permille=4294967295"}, {.permille = 4294967295u}},
      {{"--scan-threshold-permille=4294967496"},
       {},
       "invalid value \"4294967496\" for flag --scan-threshold-permille: value out of range"},
      {{"--scan-threshold-permille=-1"}, {}, "invalid value \"-1\" for flag --scan-threshold-permille: parse error"},
      {{"--scan-threshold-permille=+1"}, {}, "invalid value \"+1\" for flag --scan-threshold-permille: parse error"},
      // The end of the flags.
      {{"--index=a", "stray", "--announce=false"}, {.index = "a", .rest = {"stray", "--announce=false"}}},
      {{"--", "--index=a"}, {.rest = {"--index=a"}}},
      {{"-", "x"}, {.rest = {"-", "x"}}},
      {{"stray", "-h"}, {.rest = {"stray", "-h"}}},
      // Syntax errors.
      {{"--nope=1"}, {}, "flag provided but not defined: --nope"},
      // A mistyped name: the nearest flag, by an edit in a third of its
      // letters, or by its beginning.
      {{"--indx=a"}, {}, "flag provided but not defined: --indx (did you mean --index?)"},
      {{"--annonuce"}, {}, "flag provided but not defined: --annonuce (did you mean --announce?)"},
      {{"--sort-memory=1"}, {}, "flag provided but not defined: --sort-memory (did you mean --sort-memory-bytes?)"},
      {{"--stream-lifetimes=1s"}, {}, "flag provided but not defined: --stream-lifetimes (did you mean --stream-lifetime?)"},
      {{"--ann"}, {}, "flag provided but not defined: --ann (did you mean --announce?)"},
      {{"--in"}, {}, "flag provided but not defined: --in"},
      // A flag's name qualified with words of the user's own ("--storage-mode"
      // for "--mode").
      {{"--document-index=a"}, {}, "flag provided but not defined: --document-index (did you mean --index?)"},
      {{"--index-name=a"}, {}, "flag provided but not defined: --index-name (did you mean --index?)"},
      {{"--index"}, {}, "flag needs an argument: --index"},
      {{"---index=a"}, {}, "bad flag syntax: ---index=a"},
      {{"-=a"}, {}, "bad flag syntax: -=a"},
  };
  for (const Case& c : kCases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    // Built anew for each case, since a parse changes the values; a shared set would carry them
    // into the next case.
    Flags f;
    base::Error err = f.fs.Parse(c.args);
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
      // The complaint is the caller's one failure line: nothing is written.
      EXPECT_EQ(f.out, "");
      continue;
    }
    ASSERT_OK(err);
    EXPECT_EQ(*f.index, c.want.index);
    EXPECT_EQ(*f.announce, c.want.announce);
    EXPECT_EQ(*f.retained, c.want.retained);
    EXPECT_EQ(*f.sortMemory, c.want.sortMemory);
    EXPECT_EQ(*f.permille, c.want.permille);
    EXPECT_EQ(f.lifetime->count(), c.want.lifetime.count());
    // Compared in cases without leftovers too: {"--announce", "false"} must leave "false" here,
    // while {"--index", "a"} must leave nothing.
    EXPECT_EQ(f.fs.Args(), c.want.rest);
    EXPECT_EQ(f.out, "");
  }
}

TEST(FlagSet, HelpRequestWritesUsageAndStops) {
  // Flags defines neither h nor help, so these names reach the built-in request. In the fifth case
  // the undefined --nope follows -h; getting ErrHelp shows that parsing stops at the help request.
  const std::vector<std::string> kHelp[] = {
      {"-h"}, {"--help"}, {"-help"}, {"--h"}, {"--index=a", "-h", "--nope"}, {"-h", "stray"},
  };
  for (const auto& args : kHelp) {
    SCOPED_TRACE(args.front());
    Flags f;
    base::Error err = f.fs.Parse(args);
    EXPECT_EQ(err, ErrHelp);
    EXPECT_EQ(f.out, f.fs.Usage());
  }
  // A command with several forms writes all of them instead.
  Flags f;
  f.fs.SetHelp("both forms\n");
  EXPECT_EQ(f.fs.Parse(std::vector<std::string>{"--help"}), ErrHelp);
  EXPECT_EQ(f.out, "both forms\n");
}

// Entries come out sorted by name, not in order of definition: mode is defined first yet follows
// listen. An empty string or a false shows no default, a string default is quoted, and a boolean
// shows no type. The one-letter boolean has its description on the same line, after a tab.
TEST(FlagSet, UsageListsFlagsWithTypesAndNonZeroDefaults) {
  std::string out;
  base::StringWriter w(&out);
  FlagSet fs("serve", &w);
  fs.String("mode", "AUTO", "HYDRATE_FULL, REMOTE_BLOCKS, or AUTO");
  fs.String("listen", "", "gRPC listen host:port");
  fs.Bool("x", false, "short");
  fs.Bool("s3-use-ssl", true, "use TLS for S3");
  fs.Duration("grace-period", 5s, "graceful shutdown period");
  fs.Uint32("hysteresis-numerator", 5, "hysteresis numerator");
  fs.Int("retained-generations", -1, "generations to keep");
  // Being required displaces the default: the entry ends in "(required)" and the -1 is not shown.
  fs.MarkRequired("retained-generations");
  EXPECT_EQ(fs.Usage(),
            "Usage of serve:\n"
            "  --grace-period duration\n"
            "    \tgraceful shutdown period (default 5s)\n"
            "  --hysteresis-numerator uint\n"
            "    \thysteresis numerator (default 5)\n"
            "  --listen string\n"
            "    \tgRPC listen host:port\n"
            "  --mode string\n"
            "    \tHYDRATE_FULL, REMOTE_BLOCKS, or AUTO (default \"AUTO\")\n"
            "  --retained-generations int\n"
            "    \tgenerations to keep (required)\n"
            "  --s3-use-ssl\n"
            "    \tuse TLS for S3 (default true)\n"
            "  --x\tshort\n");
  // A heading of the caller's replaces the first line only.
  const std::string usage = fs.Usage();
  EXPECT_EQ(fs.Usage("Usage of serve (catalog mode):"),
            "Usage of serve (catalog mode):\n" + usage.substr(usage.find('\n') + 1));
}

TEST(FlagSet, RedefinitionPanics) {
  // The block runs in a child process that must die with this text on its standard error. The
  // second definition has another type, which shows that the name alone collides.
  EXPECT_DEATH(
      {
        FlagSet fs("node", nullptr);
        fs.String("index", "", "");
        fs.Int("index", 0, "");
      },
      "node flag redefined: index");
}

TEST(ParseDuration, FollowsTheDurationSyntax) {
  struct DCase {
    std::string_view in;
    int64_t nanos;
    bool ok;
  };
  // The limits are those of int64_t nanoseconds. 2562048h is 2562048 * 3,600,000,000,000 =
  // 9,223,372,800,000,000,000 ns, just above the maximum of 9,223,372,036,854,775,807, so it fails
  // instead of wrapping. The minimum lies one further from zero, so its digits pass only with the
  // minus sign. A fraction finer than a nanosecond is dropped, as in 1.0000000001s.
  const DCase kCases[] = {
      {"0", 0, true},
      {"-0", 0, true},
      {"+5s", 5'000'000'000, true},
      {".5s", 500'000'000, true},
      {"1.s", 1'000'000'000, true},
      {"1.0000000001s", 1'000'000'000, true},
      {"1\xC2\xB5s", 1'000, true},
      {"1\xCE\xBCs", 1'000, true},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001, true},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max(), true},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min(), true},
      {"9223372036854775808ns", 0, false},
      {"2562048h", 0, false},
      {"", 0, false},
      {"-", 0, false},
      {".s", 0, false},
      {"s", 0, false},
      {"1", 0, false},
      {"1sec", 0, false},
      {"1s 2s", 0, false},
  };
  for (const DCase& c : kCases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    // Fatal, because going on after a mismatch could dereference a result that holds no value.
    ASSERT_EQ(d.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(d->count(), c.nanos);
    }
  }
  // The parser tells these failures apart, while through a flag both 1d and 90 come out as a plain
  // "parse error".
  EXPECT_EQ(ParseDuration("1x").error().Message(), "time: unknown unit \"x\" in duration \"1x\"");
  EXPECT_EQ(ParseDuration("7").error().Message(), "time: missing unit in duration \"7\"");
  EXPECT_EQ(ParseDuration("x").error().Message(), "time: invalid duration \"x\"");
}

}  // namespace
}  // namespace quorvantis::command
