#include "cmd/quorvantis/run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(Run, DispatchesAndReportsLikeTheProcessEntry) {
  const std::string usage = std::string(kUsage) + "\n";
  const std::string version = buildinfo::Current().String() + "\n";
  const Case kCases[] = {
      {{}, usage, "command is required"},
      {{"help"}, usage, ""},
      {{"--help", "serve", "--listen"}, usage, ""},
      {{"-h"}, usage, ""},
      {{"--version"}, version, ""},
      {{"--version", "x"}, "", "unknown command \"--version\""},
      {{"segment"}, "", "usage: quorvantis segment <build|publish> [flags]"},
      {{"segment", "list"}, "", "usage: quorvantis segment <build|publish> [flags]"},
      {{"Serve"}, "", "unknown command \"Serve\""},
      {{"bogus\n"}, "", "unknown command \"bogus\\n\""},
      {{"catalog"}, "", "usage: quorvantis catalog <publish|resolve|reconcile|gc-dry-run> [flags]"},
      {{"catalog", "list"}, "", "unknown catalog command \"list\""},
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

TEST(Run, VersionLineHasTheThreeBuildStrings) {
  std::string line = buildinfo::Current().String();
  EXPECT_TRUE(line.starts_with("version=")) << line;
  EXPECT_NE(line.find(" commit="), std::string::npos) << line;
  EXPECT_NE(line.find(" dirty="), std::string::npos) << line;
}

// The executable itself: standard output, standard error and exit status.
struct processResult {
  std::string out, err;
  int status = -1;
};

processResult runExecutable(const std::vector<std::string>& args) {
  qvtest::TempDir dir;
  std::string outPath = dir.Join("out"), errPath = dir.Join("err");
  pid_t pid = fork();
  if (pid == 0) {
    FILE* o = freopen(outPath.c_str(), "w", stdout);
    FILE* e = freopen(errPath.c_str(), "w", stderr);
    if (o == nullptr || e == nullptr) _exit(127);
    std::vector<char*> argv;
    std::string exe = QV_EXECUTABLE;
    argv.push_back(exe.data());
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
  EXPECT_EQ(help.out, usage);
  EXPECT_EQ(help.err, "");

  processResult version = runExecutable({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, buildinfo::Current().String() + "\n");

  processResult unknown = runExecutable({"Serve"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "quorvantis: unknown command \"Serve\"\n");

  // A command's help request: its usage on standard error, status 0.
  processResult buildHelp = runExecutable({"segment", "build", "--work-dir", "x", "-h"});
  EXPECT_EQ(buildHelp.status, 0);
  EXPECT_EQ(buildHelp.out, "");
  EXPECT_NE(buildHelp.err.find("-schema"), std::string::npos) << buildHelp.err;
}

}  // namespace
}  // namespace quorvantis::cli
