/*
 * SetUp settles the object store's flags for the test, with() appends them to a command line, and
 * start() launches a process and turns its start-up line into fields, an address and a channel.
 * start() runs its arguments as given, so a caller that needs the store passes them through with()
 * first. TearDown ends what servers_ has gathered.
 */
#include "test/node_processes.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "base/file.h"
#include "test/moto_server.h"

namespace qvtest {

using namespace std::chrono_literals;

void NodeProcesses::SetUp() {
  if (s3()) {
    auto moto = MotoServer::Shared();
    ASSERT_TRUE(moto.has_value()) << moto.error().Message();
    store_ = {"--object-backend",  "s3",       "--s3-endpoint",          (*moto)->endpoint(),
              "--s3-bucket",       (*moto)->UniqueBucket(), "--s3-region", MotoServer::kRegion,
              "--s3-use-ssl=false", "--s3-path-style"};
  } else {
    ASSERT_OK(base::MakeDir(dir_.Join("objects")));
    store_ = {"--object-dir", dir_.Join("objects")};
  }
}

void NodeProcesses::TearDown() {
  for (NodeProcess& s : servers_) {
    // A pid of 0 or below would make kill address a group of processes, so it is ruled out first;
    // signal 0 only probes whether the pid exists.
    if (s.child.pid > 0 && kill(s.child.pid, 0) == 0) {
      kill(s.child.pid, SIGKILL);
      (void)WaitExit(s.child.pid, 60s);
    }
    if (s.child.out >= 0) close(s.child.out);
  }
}

std::vector<std::string> NodeProcesses::with(std::vector<std::string> args) const {
  args.insert(args.end(), store_.begin(), store_.end());
  return args;
}

NodeProcess& NodeProcesses::start(const std::string& name, const std::vector<std::string>& args) {
  NodeProcess s;
  s.name = name;
  s.errPath = dir_.Join(name + ".err");
  s.child = StartExecutable(args, s.errPath);
  s.line = ReadOutput(s.child.out, true, 120s);
  std::string_view rest = s.line;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  while (!rest.empty()) {
    // Only the first '=' of a word splits it, and a word without one is skipped: "listening=h:1
    // ready mode=a=b" gives listening "h:1" and mode "a=b".
    size_t blank = rest.find(' ');
    std::string_view kv = rest.substr(0, blank);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) s.fields[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  }
  s.address = s.fields["listening"];
  if (!s.address.empty()) s.channel = grpc::CreateChannel(s.address, grpc::InsecureChannelCredentials());
  // A process that printed no address is kept too, so TearDown still ends it and closes its
  // output.
  servers_.push_back(std::move(s));
  return servers_.back();
}

std::string NodeProcesses::why(const NodeProcess& s) const {
  return s.name + ": " + s.line + "\n" + base::ReadFile(s.errPath).value_or("");
}

}  // namespace qvtest
