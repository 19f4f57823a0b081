// The quorvantis executable: binds SIGINT and SIGTERM to the root context,
// runs one command, and turns its error into one line on standard error and
// exit status 2.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "base/error.h"
#include "base/heap.h"
#include "base/io.h"
#include "base/thread.h"
#include "cmd/quorvantis/run.h"

namespace {

// A writer over one of the process's standard descriptors.
class fdWriter final : public base::Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Err(base::NewSysError("write", fd_ == 1 ? "/dev/stdout" : "/dev/stderr", errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

// Watches for SIGINT and SIGTERM on a task of its own and cancels the root
// context at the first; later signals change nothing. The signals are blocked
// before any thread starts, so every thread inherits the mask and only the
// watcher receives them.
class signalWatch {
 public:
  explicit signalWatch(base::CancelFunc cancel) : cancel_(std::move(cancel)) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    base::Result<std::jthread> t = base::StartThread("signal watcher", [this] { watch(); });
    if (t) {
      thread_ = std::move(*t);
    } else {
      startErr_ = t.error();
    }
  }

  // Why the watcher is not running (empty when it is): the signals it was
  // to receive would then be lost.
  const base::Error& startError() const { return startErr_; }

  // Releases the registration: the watcher ends and is joined.
  ~signalWatch() {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(signalFd_);
    ::close(stopFd_);
  }

 private:
  void watch() {
    bool cancelled = false;
    for (;;) {
      pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        (void)!::read(signalFd_, &info, sizeof info);
        if (!cancelled) {
          cancelled = true;
          cancel_();
        }
      }
    }
  }

  base::CancelFunc cancel_;
  int signalFd_ = -1;
  int stopFd_ = -1;
  base::Error startErr_;
  std::jthread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // gRPC's mutexes are Abseil's, whose lock-order cycle checks (on in this
  // platform's build) are a debugging aid that costs every lock.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Before any thread allocates: requests that build and free megabytes
  // reuse their arena's memory rather than fault it in anew each time.
  (void)base::KeepFreedHeap();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  fdWriter out(1), err(2);
  base::Error failure;
  {
    signalWatch watch(cancel);
    failure = watch.startError();
    if (!failure) {
      std::vector<std::string> args(argv + 1, argv + argc);
      failure = quorvantis::cli::run(ctx, args, out, err);
    }
    if (failure) {
      (void)err.Write(quorvantis::cli::FailureLine(failure));
      std::_Exit(2);
    }
  }
  cancel();
  return 0;
}
