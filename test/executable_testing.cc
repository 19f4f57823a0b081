#include "test/executable_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>
#include <string_view>

#include "base/file.h"
#include "test/moto_server.h"

namespace qvtest {

Child StartExecutable(const std::vector<std::string>& args, const std::string& errPath) {
  return StartProgram(QV_EXECUTABLE, args, errPath);
}

Child StartProgram(const std::string& program, const std::vector<std::string>& args, const std::string& errPath) {
  // Everything the child needs is made before the fork: the test may run
  // gRPC threads by now, and a child of a threaded process may only make
  // async-signal-safe calls (no allocation) until it executes.
  std::string exe = program;
  std::vector<std::string> copy = args;
  std::vector<char*> argv{exe.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {std::string("QUORVANTIS_S3_ACCESS_KEY=") + MotoServer::kAccessKey,
                                  std::string("QUORVANTIS_S3_SECRET_KEY=") + MotoServer::kSecretKey};
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view kv(*e);
    if (!kv.starts_with("QUORVANTIS_S3_ACCESS_KEY=") && !kv.starts_with("QUORVANTIS_S3_SECRET_KEY=")) {
      env.emplace_back(kv);
    }
  }
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(e, 0) << errPath;
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (e < 0 || dup2(fds[1], 1) < 0 || dup2(e, 2) < 0) _exit(127);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  if (e >= 0) close(e);
  return {pid, fds[0]};
}

std::string ReadOutput(int fd, bool line, std::chrono::seconds deadline) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    if (line && text.find('\n') != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (poll(&p, 1, std::max(left, 0)) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

int WaitExit(pid_t pid, std::chrono::seconds deadline) {
  // A process descriptor turns readable when the process ends.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(deadline).count()));
    close(pidfd);
    if (ready == 0) {
      ADD_FAILURE() << "process " << pid << " did not exit within " << deadline.count() << " s; killed";
      kill(pid, SIGKILL);
      (void)waitpid(pid, nullptr, 0);
      return -1;
    }
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string RunCommand(const std::vector<std::string>& args, const std::string& errPath) {
  Child c = StartExecutable(args, errPath);
  std::string out = ReadOutput(c.out, false, std::chrono::seconds(300));
  close(c.out);
  int status = WaitExit(c.pid, std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << ::testing::PrintToString(args) << "\n" << base::ReadFile(errPath).value_or("");
  return out;
}

}  // namespace qvtest

namespace qvtest {

Finished RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& errPath) {
  Child c = StartProgram(program, args, errPath);
  Finished f;
  f.out = ReadOutput(c.out, false, std::chrono::seconds(300));
  close(c.out);
  f.status = WaitExit(c.pid, std::chrono::seconds(60));
  f.err = base::ReadFile(errPath).value_or("");
  return f;
}

}  // namespace qvtest
