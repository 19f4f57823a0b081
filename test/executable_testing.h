// Test support for tests of the quorvantis executable: a child process with
// its standard output on a pipe, reading that output with a deadline, and
// waiting for the child's exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qvtest {

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
};

// Starts the executable (QV_EXECUTABLE of the test target) with args, the
// moto_server credentials in its environment, standard output on a pipe and
// standard error into errPath.
Child StartExecutable(const std::vector<std::string>& args, const std::string& errPath);

// The same for another program of the build, at its path.
Child StartProgram(const std::string& program, const std::vector<std::string>& args, const std::string& errPath);

// Reads fd up to the first newline (line) or its end (all), within deadline.
std::string ReadOutput(int fd, bool line, std::chrono::seconds deadline);

// The child's exit status, or 128 + the signal that ended it. A child still
// running after deadline fails the calling test and is killed (-1).
int WaitExit(pid_t pid, std::chrono::seconds deadline);

// Runs a one-shot command to its end and returns its standard output; a
// non-zero exit fails the calling test with the command's standard error.
std::string RunCommand(const std::vector<std::string>& args, const std::string& errPath);

// Runs program to its end: its exit status (as WaitExit) and its output.
struct Finished {
  int status = -1;
  std::string out, err;
};
Finished RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& errPath);

}  // namespace qvtest
