#include "test/executable_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/file.h"
#include "test/moto_server.h"

namespace qvtest {

Child StartExecutable(const std::vector<std::string>& args, const std::string& errPath) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (e < 0) _exit(127);
    dup2(e, 2);
    setenv("QUORVANTIS_S3_ACCESS_KEY", MotoServer::kAccessKey, 1);
    setenv("QUORVANTIS_S3_SECRET_KEY", MotoServer::kSecretKey, 1);
    std::string exe = QV_EXECUTABLE;
    std::vector<std::string> copy = args;
    std::vector<char*> argv{exe.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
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

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string RunCommand(const std::vector<std::string>& args, const std::string& errPath) {
  Child c = StartExecutable(args, errPath);
  std::string out = ReadOutput(c.out, false, std::chrono::seconds(300));
  close(c.out);
  int status = WaitExit(c.pid);
  EXPECT_EQ(status, 0) << ::testing::PrintToString(args) << "\n" << base::ReadFile(errPath).value_or("");
  return out;
}

}  // namespace qvtest
