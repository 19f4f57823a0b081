#include "test/moto_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"

namespace qvtest {
namespace {

constexpr auto kStartDeadline = std::chrono::seconds(60);
constexpr int kStartAttempts = 3;

bool executable(const std::string& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; }

// A port the kernel reports free on 127.0.0.1 (the server binds it next).
base::Result<int> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err(base::NewSysError("socket", "", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return base::Err(base::NewSysError("bind", "127.0.0.1:0", err));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

// Whether an HTTP request to the port gets an answer.
bool answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    static constexpr char kReq[] = "GET /moto-api/ HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, kReq, sizeof kReq - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kReq - 1)) {
      char buf[16];
      pollfd p{fd, POLLIN, 0};
      ok = ::poll(&p, 1, 5000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0 && std::string_view(buf, 5) == "HTTP/";
    }
  }
  ::close(fd);
  return ok;
}

// Waits up to d for the child to exit; true when it has.
bool waitExit(pid_t pid, int pidfd, std::chrono::milliseconds d) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(d.count()));
  } else {
    std::this_thread::sleep_for(d);
  }
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

std::string logTail(const std::string& log) {
  auto data = base::ReadFile(log);
  if (!data) return "";
  std::string_view s = *data;
  if (s.size() > 2000) s = s.substr(s.size() - 2000);
  return std::string(s);
}

void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string FindMotoServer() {
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty()) continue;
      std::string p = base::path::Join(dir, "moto_server");
      if (executable(p)) return p;
    }
  }
  std::vector<std::string> roots;
  if (const char* r = std::getenv("PYENV_ROOT"); r && *r) roots.emplace_back(r);
  if (const char* h = std::getenv("HOME"); h && *h) roots.push_back(base::path::Join(h, ".pyenv"));
  roots.emplace_back("/root/.pyenv");
  for (const std::string& root : roots) {
    std::string p = base::path::Join(root, "shims", "moto_server");
    if (executable(p)) return p;
  }
  // Where scripts/deps.sh --moto installs it (pipx).
  if (const char* h = std::getenv("HOME"); h && *h) {
    std::string p = base::path::Join(h, ".local", "bin", "moto_server");
    if (executable(p)) return p;
  }
  return "";
}

namespace {

struct Spawned {
  pid_t pid;
  int port;
  std::string log;
};

// Starts moto_server on a free port and waits until it answers. An attached
// server dies with this process; a detached one has a session of its own and
// outlives it (the ctest fixture stops it).
// Its output goes to `fixedLog`, or to a file of its own under $TMPDIR.
base::Result<Spawned> spawn(bool detached, const std::string& fixedLog) {
  const std::string program = FindMotoServer();
  if (program.empty()) {
    return base::Err(base::NewError(
        "moto_server not found: the S3 tests need it on PATH, under ~/.pyenv/shims or in ~/.local/bin "
        "(scripts/deps.sh --moto installs it there with pipx)"));
  }
  std::string lastFailure;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    ASSIGN_OR_RETURN(int port, freePort());
    std::string log = !fixedLog.empty() ? fixedLog
                                        : base::path::Join(base::TempRoot(), base::Sprintf("qv-moto-%d-%d.log", ::getpid(), port));
    const std::string portText = base::Sprintf("%d", port);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return base::Err(base::NewSysError("fork", program, errno));
    if (pid == 0) {
      // The child: own process group (killed as one); an attached one dies
      // with its parent.
      if (detached) {
        ::setsid();
      } else {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
      }
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
      ::execl(program.c_str(), program.c_str(), "-H", "127.0.0.1", "-p", portText.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (!detached) ::setpgid(pid, pid);
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    bool exited = false;
    bool up = false;
    auto backoff = std::chrono::milliseconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (answers(port)) {
        up = true;
        break;
      }
      if (waitExit(pid, pidfd, backoff)) {
        exited = true;
        break;
      }
      backoff = std::min(backoff * 2, std::chrono::milliseconds(200));
    }
    if (pidfd >= 0) ::close(pidfd);
    if (up) return Spawned{pid, port, log};
    if (!exited) killGroup(pid);
    lastFailure = base::Sprintf("%s on port %d %s; its output:\n%s", program, port,
                                exited ? "exited at start" : "did not answer within the deadline", logTail(log));
    (void)base::RemoveFile(log);
    // The port may have been taken between the probe and the bind: retry.
  }
  return base::Err(base::Errorf("moto_server did not start: %s", lastFailure));
}

// The state file of a fixture server: "<pid> <port>\n".
bool readState(const std::string& state, pid_t* pid, int* port) {
  auto data = base::ReadFile(state);
  if (!data) return false;
  long p = 0;
  int po = 0;
  if (std::sscanf(data->c_str(), "%ld %d", &p, &po) != 2 || p <= 1 || po <= 0 || po > 65535) return false;
  *pid = static_cast<pid_t>(p);
  *port = po;
  return true;
}

// Stops a detached server: it is not our child, so its end is seen by
// kill(pid, 0) failing.
void stopDetached(pid_t pid) {
  ::kill(-pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
}

}  // namespace

base::Result<std::unique_ptr<MotoServer>> MotoServer::Start() {
  ASSIGN_OR_RETURN(Spawned s, spawn(false, ""));
  return std::unique_ptr<MotoServer>(new MotoServer(s.pid, base::Sprintf("127.0.0.1:%d", s.port), s.log));
}

base::Error StartFixtureServer(const std::string& state) {
  pid_t old = 0;
  int oldPort = 0;
  if (readState(state, &old, &oldPort)) stopDetached(old);  // left behind by an interrupted run
  (void)base::RemoveFile(state);
  ASSIGN_OR_RETURN(Spawned s, spawn(true, state + ".log"));
  std::string tmp = state + ".tmp";
  if (base::Error err = base::WriteFile(tmp, base::Sprintf("%d %d\n", s.pid, s.port)); err) {
    stopDetached(s.pid);
    return err;
  }
  if (base::Error err = base::RenameFile(tmp, state); err) {
    stopDetached(s.pid);
    return err;
  }
  return base::Error();
}

base::Error StopFixtureServer(const std::string& state) {
  pid_t pid = 0;
  int port = 0;
  if (!readState(state, &pid, &port)) return base::Error();
  stopDetached(pid);
  (void)base::RemoveFile(state + ".log");
  return base::RemoveFile(state);
}

base::Result<MotoServer*> MotoServer::Shared() {
  static std::mutex mu;
  static std::unique_ptr<MotoServer> server;
  static base::Error failure;
  std::lock_guard lock(mu);
  if (server == nullptr && !failure) {
    // Under ctest one server, started by the fixture, serves every test
    // process; a test run alone starts its own.
    if (const char* state = std::getenv("QV_MOTO_STATE"); state && *state) {
      pid_t pid = 0;
      int port = 0;
      if (readState(state, &pid, &port) && answers(port)) {
        server.reset(new MotoServer(0, base::Sprintf("127.0.0.1:%d", port), ""));
        return server.get();
      }
    }
    auto s = Start();
    if (s) {
      server = std::move(*s);
    } else {
      failure = s.error();
    }
  }
  if (failure) return base::Err(failure);
  return server.get();
}

MotoServer::~MotoServer() {
  if (pid_ == 0) return;  // the fixture's server, not ours
  killGroup(pid_);
  (void)base::RemoveFile(log_);
}

std::string MotoServer::UniqueBucket() { return base::Sprintf("qv-%d-%d", ::getpid(), next_.fetch_add(1)); }

}  // namespace qvtest
