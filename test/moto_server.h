// A moto_server child process on 127.0.0.1: the S3-compatible service of
// the tests and benchmarks.
//
// One server per process, started on first use on a free port and killed
// (with its process group) when the process exits. Each test takes a bucket
// of its own from UniqueBucket. moto does not check request signatures.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/result.h"

namespace qvtest {

class MotoServer {
 public:
  // The process-wide server, started on the first call. Fails with a
  // message naming what is missing when moto_server cannot be found or does
  // not answer within 60 s.
  static base::Result<MotoServer*> Shared();

  // Starts a server of its own (killed by the destructor).
  static base::Result<std::unique_ptr<MotoServer>> Start();
  ~MotoServer();
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  // "127.0.0.1:PORT".
  const std::string& endpoint() const { return endpoint_; }
  // A bucket name not handed out before by this process ("qv-<pid>-<n>").
  std::string UniqueBucket();
  // The file the server writes its output to: a line per request answered.
  const std::string& log() const { return log_; }

  static constexpr const char* kAccessKey = "qvtest-access";
  static constexpr const char* kSecretKey = "qvtest-secret";
  static constexpr const char* kRegion = "us-east-1";

 private:
  MotoServer(pid_t pid, std::string endpoint, std::string log)
      : pid_(pid), endpoint_(std::move(endpoint)), log_(std::move(log)) {}

  pid_t pid_;  // 0: the fixture's server, which this process does not own
  std::string endpoint_;
  std::string log_;  // the server's output, removed with the server
  std::atomic<int> next_{0};
};

// The ctest fixture's server, shared by every test process of a run: it
// is started detached and its "<pid> <port>" written to `state`; Shared()
// uses it when QV_MOTO_STATE names that file and the server answers.
base::Error StartFixtureServer(const std::string& state);
base::Error StopFixtureServer(const std::string& state);

// The moto_server program: from PATH, else under the pyenv installation,
// else in ~/.local/bin (pipx); empty when there is none.
std::string FindMotoServer();

}  // namespace qvtest
