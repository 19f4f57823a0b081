/*
 * Checks the command line at two levels. The Run tests call run and FailureLine in this process,
 * with strings as the writers, and see an error as returned; the Executable tests start the built
 * program through runExecutable and see what main makes of it: two streams and an exit status.
 * Usage, help and version are compared with the constants and functions that produce them, but the
 * messages of the commands are spelled out here, so a change of their wording has to be made in
 * both places.
 */
#include "cmd/quorvantis/run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file.h"
#include "internal/buildinfo/buildinfo.h"
#include "test/testing.h"

namespace quorvantis::cli {
namespace {

struct Case {
  std::vector<std::string> args;
  std::string out;    // exact standard output
  std::string error;  // exact error text; empty for success
};

// Each row gets fresh writers. The error writer has to stay empty in all of them, since a failure
// is returned and printed only by main.
TEST(Run, DispatchesAndReportsLikeTheProcessEntry) {
  const std::string usage = std::string(kUsage) + "\n";
  const std::string help = std::string(kHelp) + "\n";
  const std::string version = buildinfo::Current().String() + "\n";
  // The empty argument list is the one row with both output and an error. "--help serve --listen"
  // shows that a help word in front wins before flags are parsed, and "Serve" that names are
  // matched by case. The break in "bogus\n" comes back escaped, as %q quotes it.
  const Case kCases[] = {
      {{}, usage, "command is required"},
      {{"help"}, help, ""},
      {{"--help", "serve", "--listen"}, help, ""},
      {{"-h"}, help, ""},
      {{"--version"}, version, ""},
      {{"--version", "x"}, "", "unknown command \"--version\""},
      {{"segment"}, "", "usage: quorvantis segment <build|publish> [flags]"},
      {{"segment", "list"}, "", "usage: quorvantis segment <build|publish> [flags]"},
      {{"Serve"}, "", "unknown command \"Serve\""},
      {{"bogus\n"}, "", "unknown command \"bogus\\n\""},
      {{"catalog"}, "", "usage: quorvantis catalog <publish|resolve|reconcile|gc-dry-run> [flags]"},
      {{"catalog", "list"}, "", "unknown catalog command \"list\""},
      // A help word after the command's first word lists its verbs.
      {{"segment", "--help"}, "usage: quorvantis segment <build|publish> [flags]\n", ""},
      {{"segment", "-h", "x"}, "usage: quorvantis segment <build|publish> [flags]\n", ""},
      {{"catalog", "--help"}, "usage: quorvantis catalog <publish|resolve|reconcile|gc-dry-run> [flags]\n", ""},
      {{"catalog", "help"}, "usage: quorvantis catalog <publish|resolve|reconcile|gc-dry-run> [flags]\n", ""},
      {{"segment", "build"},
       "",
       "segment build: required flags missing: --checkpoint, --input, --object-dir, --schema, --work-dir"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string out, err;
    base::StringWriter o(&out), e(&err);
    base::Error got = run(base::Background(), c.args, o, e);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(got ? got.Message() : "", c.error);
    EXPECT_EQ(err, "");
  }
}

// The message of a joined error holds its texts on separate lines. The third row has three breaks
// in a run, which give one separator, and one at the end, which gives none; the last begins with a
// break, which is dropped.
TEST(Run, FailureLineIsOneLine) {
  const std::pair<base::Error, std::string> kCases[] = {
      {base::NewError("command is required"), "quorvantis: command is required\n"},
      {base::Join(base::NewError("catalog: latest pointer not found"), base::NewError("not exist: NoSuchKey")),
       "quorvantis: catalog: latest pointer not found; not exist: NoSuchKey\n"},
      {base::NewError("a\r\n\nb\n"), "quorvantis: a; b\n"},
      {base::NewError("\nafter a break"), "quorvantis: after a break\n"},
  };
  for (const auto& [err, line] : kCases) EXPECT_EQ(FailureLine(err), line);
}

TEST(Run, VersionLineHasTheThreeBuildStrings) {
  std::string line = buildinfo::Current().String();
  EXPECT_TRUE(line.starts_with("version=")) << line;
  EXPECT_NE(line.find(" commit="), std::string::npos) << line;
  EXPECT_NE(line.find(" dirty="), std::string::npos) << line;
}

// The executable itself: standard output, standard error and exit status.
struct processResult {
  std::string out, err;
  // The exit code, or -1 when a signal ended the process.
  int status = -1;
};

// Forks, points the child's output at two files and executes QV_EXECUTABLE, then waits and reads
// the files back. With files in place of pipes the child cannot block on a full pipe while the
// parent waits. The contents are copied into the result before dir goes out of scope.
processResult runExecutable(const std::vector<std::string>& args) {
  qvtest::TempDir dir;
  std::string outPath = dir.Join("out"), errPath = dir.Join("err");
  pid_t pid = fork();
  if (pid == 0) {
    FILE* o = freopen(outPath.c_str(), "w", stdout);
    FILE* e = freopen(errPath.c_str(), "w", stderr);
    // _exit leaves without running the exit handlers or flushing the buffers copied from the test
    // process. Status 127 is one no test expects, so a child that could not start shows up as a
    // mismatch.
    if (o == nullptr || e == nullptr) _exit(127);
    std::vector<char*> argv;
    std::string exe = QV_EXECUTABLE;
    argv.push_back(exe.data());
    // execv takes pointers to mutable characters, so the arguments are copied; copy must not grow
    // once its pointers are in argv.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  processResult r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = base::ReadFile(outPath).value_or("");
  r.err = base::ReadFile(errPath).value_or("");
  return r;
}

TEST(Executable, FailureLineAndExitStatus) {
  const std::string usage = std::string(kUsage) + "\n";
  processResult none = runExecutable({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, usage);
  EXPECT_EQ(none.err, "quorvantis: command is required\n");

  processResult help = runExecutable({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, std::string(kHelp) + "\n");
  EXPECT_EQ(help.err, "");

  processResult version = runExecutable({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, buildinfo::Current().String() + "\n");

  processResult unknown = runExecutable({"Serve"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "quorvantis: unknown command \"Serve\"\n");

  // A command's help request: its usage on standard output, with the flags
  // spelled as the README spells them, status 0.
  processResult buildHelp = runExecutable({"segment", "build", "--work-dir", "x", "-h"});
  // The help request wins although another flag stands before it and required ones are missing.
  EXPECT_EQ(buildHelp.status, 0);
  EXPECT_EQ(buildHelp.err, "");
  EXPECT_NE(buildHelp.out.find("\n  --schema string\n"), std::string::npos) << buildHelp.out;
}

// Whatever is wrong with the flags, the process says so in exactly one line
// and exits 2; nothing is opened, created or served first.
TEST(Executable, BadFlagsAreOneLineAndStatusTwo) {
  qvtest::TempDir dir;
  // A base that rows add one bad flag to. The cache directory lies inside dir, so the check at the
  // end can tell whether a row got as far as making it.
  const std::vector<std::string> serve{"serve", "--index=i", "--listen=127.0.0.1:0",
                                       "--cache-dir=" + dir.Join("cache")};
  auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    // The text after "quorvantis: "; empty where only the form of the line is checked.
    std::string line;
  };
  const Case kCases[] = {
      // The parser's complaints, without the flag usage before them.
      {{"serve", "--nope"}, "flag provided but not defined: --nope"},
      {{"serve", "--lisen=127.0.0.1:7000"}, "flag provided but not defined: --lisen (did you mean --listen?)"},
      {{"segment", "build", "--shcema", "s.json"},
       "flag provided but not defined: --shcema (did you mean --schema?)"},
      {{"serve", "--checkpoint=c", "--mode"}, "flag needs an argument: --mode"},
      {with(serve, {"--cache-full-bytes=lots"}), "invalid value \"lots\" for flag --cache-full-bytes: parse error"},
      {{"segment", "publish", "--announce=maybe"}, "invalid boolean value \"maybe\" for --announce: parse error"},
      {{"catalog", "resolve", "--index"}, "flag needs an argument: --index"},
      {{"segment", "build", "---work-dir=x"}, "bad flag syntax: ---work-dir=x"},
      // Storage policy values that every AUTO query would refuse.
      {with(serve, {"--hysteresis-denominator=0"}),
       "serve: storagepolicy: invalid policy input: hysteresis must be greater than one"},
      {with(serve, {"--hysteresis-numerator=4"}),
       "serve: storagepolicy: invalid policy input: hysteresis must be greater than one"},
      {with(serve, {"--remote-throughput-floor=0"}),
       "serve: storagepolicy: invalid policy input: cost floors must be nonzero"},
      {with(serve, {"--remote-latency-floor=0s"}),
       "serve: storagepolicy: invalid policy input: cost floors must be nonzero"},
      {with(serve, {"--remote-latency-floor=-2ms"}), "serve: --remote-latency-floor -2ms is negative"},
      {with(serve, {"--hydrate-throughput-floor=-1"}), "serve: --hydrate-throughput-floor -1 is negative"},
      // A joined error of the work itself stays on one line too.
      {{"catalog", "resolve", "--index=i", "--object-dir", dir.path()}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    processResult r = runExecutable(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(r.err.starts_with("quorvantis: ") && r.err.ends_with("\n")) << r.err;
    // The first newline being the last character means there is exactly one.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    if (!c.line.empty()) {
      EXPECT_EQ(r.err, "quorvantis: " + c.line + "\n");
    }
  }
  EXPECT_FALSE(base::StatPath(dir.Join("cache")).has_value());
}

// serve -h shows the flags of both modes, whichever the arguments select,
// and the usage line lists only commands that answer.
TEST(Executable, ServeHelpShowsBothModes) {
  // The second list selects checkpoint mode; both have to print the same two sections.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"serve", "-h"},
                                                std::vector<std::string>{"serve", "--checkpoint=c", "--help"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    processResult r = runExecutable(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const size_t catalog = r.out.find("Usage of serve (catalog mode");
    const size_t checkpoint = r.out.find("Usage of serve --checkpoint (checkpoint mode");
    // Fatal, because the positions serve as starting points for the searches below.
    ASSERT_NE(catalog, std::string::npos) << r.out;
    ASSERT_NE(checkpoint, std::string::npos) << r.out;
    // Each mode's own flags under its heading.
    EXPECT_NE(r.out.find("--hysteresis-denominator", catalog), std::string::npos);
    // Found before the checkpoint heading, so the flag belongs to the catalog section. A flag that
    // is missing gives npos, the largest value, and fails this comparison as well.
    EXPECT_LT(r.out.find("--hysteresis-denominator", catalog), checkpoint);
    EXPECT_LT(r.out.find("--s3-use-ssl", catalog), checkpoint);
    EXPECT_NE(r.out.find("--checkpoint string", checkpoint), std::string::npos) << r.out;
  }
}

// Every command the usage line names answers (its help request succeeds)
// and has a line of its own in the help; none is listed before it exists.
TEST(Run, UsageListsOnlyCommandsThatAnswer) {
  std::string_view list(kUsage);
  ASSERT_TRUE(list.starts_with("usage: quorvantis <") && list.ends_with(">")) << list;
  // 19 is the length of "usage: quorvantis <"; the twentieth character taken off is the closing
  // ">".
  list = list.substr(19, list.size() - 20);
  int commands = 0;
  while (!list.empty()) {
    size_t bar = list.find('|');
    std::string_view entry = list.substr(0, bar);
    const std::string whole(entry);
    list = bar == std::string_view::npos ? std::string_view() : list.substr(bar + 1);
    if (entry == "--version") continue;  // a request of its own, above
    std::vector<std::string> args;
    // Splits at blanks, so "segment build" gives two arguments. blank is set in the body and read
    // by the step, and entry is used up, hence the copy in whole.
    for (size_t blank; !entry.empty(); entry = blank == std::string_view::npos ? "" : entry.substr(blank + 1)) {
      blank = entry.find(' ');
      args.emplace_back(entry.substr(0, blank));
    }
    // Asking for help makes each command return at once, serve and node included.
    args.emplace_back("-h");
    SCOPED_TRACE(testing::PrintToString(args));
    std::string out, err;
    base::StringWriter o(&out), e(&err);
    EXPECT_OK(run(base::Background(), args, o, e));
    EXPECT_NE(out.find("Usage of " + args[0]), std::string::npos) << out;
    // The two blanks behind the name keep it from matching as the start of a longer one.
    EXPECT_NE(std::string_view(kHelp).find("\n  " + whole + "  "), std::string_view::npos);
    commands++;
  }
  // Two of segment, four of catalog, serve and node; --version was skipped. The count has to
  // follow kUsage when a command is added.
  EXPECT_EQ(commands, 8);
}

// An analysis worker count beyond the bound is one line and status 2 before
// any thread or directory is made.
TEST(Executable, TooManyAnalysisWorkersFailWithOneLine) {
  qvtest::TempDir dir;
  // Both inputs exist, so the failure cannot come from a missing file.
  ASSERT_OK(base::WriteFile(dir.Join("schema.json"),
                               R"({"version":1,"fields":[{"id":1,"name":"title","indexed":true,"weight":1,"b":0.75}]})"));
  ASSERT_OK(base::WriteFile(dir.Join("docs.jsonl"), R"({"id":{"high":0,"low":1},"fields":{"title":"a"}})"
                                                       "\n"));
  processResult r = runExecutable({"segment", "build", "--schema", dir.Join("schema.json"), "--input",
                                   dir.Join("docs.jsonl"), "--work-dir", dir.Join("work"), "--object-dir",
                                   dir.Join("objects"), "--checkpoint", "c", "--analysis-workers", "100000"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The limit itself is left out, so the test holds when it changes.
  EXPECT_TRUE(r.err.starts_with("quorvantis: segment: analysis workers 100000 above the limit of ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(base::StatPath(dir.Join("work/segment")).has_value());
}

}  // namespace
}  // namespace quorvantis::cli
