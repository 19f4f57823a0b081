// The command line on the wordnet glosses (../shared/data/wordnet/, or
// $QV_DATA_DIR/wordnet/): the wall time of `segment build` of wordnet.jsonl
// (build, checkpoint into a filesystem object store, receipt), and the
// latency of gRPC Search through catalog-mode `serve` on loopback over the
// published segment, warm, for the 500 queries of queries.txt (each an OR of
// its words over title and body, top 10 with scores): p50 and p99 per
// request as a client with one call in flight sees it, and per request the
// CPU time and voluntary context switches of the client and of the server.
// Build and publish run in process, exactly as the executable runs them;
// serve is the executable itself in a child process, so that client and
// server each have their own gRPC pollers, as in a deployment (in one
// process gRPC's pollers serve both sides and hand each event across).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <absl/synchronization/mutex.h>
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "internal/command/commands.h"
#include "quorvantis/v1/search.grpc.pb.h"

namespace {

namespace v1 = quorvantis::v1;
namespace command = quorvantis::command;
using namespace std::chrono_literals;

std::string dataDir() {
  const char* env = std::getenv("QV_DATA_DIR");
  return (env != nullptr ? std::string(env) : std::string(QV_SOURCE_DIR) + "/../shared/data") + "/wordnet/";
}

std::string scratch() {
  const char* tmp = std::getenv("TMPDIR");
  return base::path::Join(tmp != nullptr ? tmp : "/tmp", "quorvantis-serve-bench");
}

base::Error buildWordnet(const std::string& root, std::string* receipt) {
  (void)base::RemoveAll(root);
  std::string err;
  base::StringWriter o(receipt), e(&err);
  return command::RunBuild(base::Background(),
                           std::vector<std::string>{"--schema", dataDir() + "schema.json", "--input",
                                                    dataDir() + "wordnet.jsonl", "--work-dir",
                                                    base::path::Join(root, "work"), "--object-dir",
                                                    base::path::Join(root, "build-objects"), "--checkpoint", "wordnet"},
                           o, e);
}

void BM_SegmentBuildCommand(benchmark::State& state) {
  const std::string root = scratch();
  std::string receipt;
  for (auto _ : state) {
    state.PauseTiming();
    receipt.clear();
    (void)base::RemoveAll(root);
    state.ResumeTiming();
    if (base::Error err = buildWordnet(root, &receipt)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  auto v = base::json::Parse(receipt);
  if (v.has_value()) {
    state.counters["documents"] = std::stod(v->Find("accepted_documents")->text());
    state.counters["checkpoint_MB"] = std::stod(v->Find("object_bytes")->text()) / 1e6;
  }
  (void)base::RemoveAll(root);
}
BENCHMARK(BM_SegmentBuildCommand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The `quorvantis serve` process: a child running the executable, its
// standard output on a pipe (for the start-up line) and its standard error
// in a file.
struct serveProcess {
  pid_t pid = -1;
  int out = -1;
  std::string errPath;

  // The start-up line, or what the process said before it ended.
  std::string startLine() const {
    std::string text;
    char buf[4096];
    while (text.find('\n') == std::string::npos) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0) break;
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    if (text.find('\n') == std::string::npos) text += base::ReadFile(errPath).value_or("");
    return text;
  }
  // The CPU time of all its threads so far, in microseconds.
  double cpuMicros() const {
    std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; i++) {
      if (i >= 14) ticks += std::stod(f);  // utime, stime
    }
    return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // Voluntary context switches of all its threads so far.
  double switches() const {
    double n = 0;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    auto threads = base::ListDir(task);
    if (!threads) return 0;
    for (const std::string& t : *threads) {
      std::istringstream status(base::ReadFile(task + "/" + t + "/status").value_or(""));
      std::string line;
      while (std::getline(status, line)) {
        if (line.starts_with("voluntary_ctxt_switches:")) n += std::stod(line.substr(24));
      }
    }
    return n;
  }
  // SIGTERM, then its exit status.
  int stop() {
    ::kill(pid, SIGTERM);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    ::close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// $QV_QUORVANTIS names another executable to serve (to compare builds).
serveProcess startServe(std::vector<std::string> args, std::string errPath) {
  const char* other = std::getenv("QV_QUORVANTIS");
  std::string exe = other != nullptr ? other : QV_EXECUTABLE;
  args.insert(args.begin(), {exe, "serve"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (e < 0) ::_exit(127);
    ::dup2(e, 2);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0], std::move(errPath)};
}

std::vector<v1::SearchRequest> queries() {
  std::ifstream in(dataDir() + "queries.txt");
  std::vector<v1::SearchRequest> out;
  std::string line;
  while (std::getline(in, line)) {
    v1::SearchRequest r;
    r.set_index("wordnet");
    r.set_top_k(10);
    r.mutable_scoring()->set_lexical_weight(1);
    r.mutable_result_shape()->set_include_scores(true);
    auto* any = r.mutable_query()->mutable_boolean();
    any->set_operator_(v1::BOOLEAN_OPERATOR_OR);
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
      for (const char* field : {"title", "body"}) {
        auto* t = any->add_clauses()->mutable_term();
        t->set_field(field);
        t->set_term(w);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

void BM_ServeSearch(benchmark::State& state) {
  const std::string root = scratch();
  std::string receipt, err;
  if (base::Error e = buildWordnet(root, &receipt)) {
    state.SkipWithError(e.Message().c_str());
    return;
  }
  auto v = base::json::Parse(receipt);
  const std::string id = v.has_value() ? v->Find("segment_id")->text() : "";
  (void)base::MakeDir(base::path::Join(root, "objects"));
  std::string out;
  base::StringWriter o(&out), e(&err);
  if (base::Error pe = command::RunSegmentPublish(
          base::Background(),
          std::vector<std::string>{"--index", "wordnet", "--segment-id", id, "--segment-dir",
                                   base::path::Join(root, "work/segment"), "--object-dir",
                                   base::path::Join(root, "objects")},
          o, e)) {
    state.SkipWithError(pe.Message().c_str());
    return;
  }
  serveProcess serve = startServe(
      {"--index", "wordnet", "--listen", "127.0.0.1:0", "--cache-dir", base::path::Join(root, "cache"),
       "--object-dir", base::path::Join(root, "objects"), "--mode", state.range(0) == 0 ? "HYDRATE_FULL" : "AUTO"},
      base::path::Join(root, "serve.err"));
  const std::string text = serve.pid > 0 ? serve.startLine() : "no process";
  if (!text.starts_with("listening=")) {
    if (serve.pid > 0) (void)serve.stop();
    state.SkipWithError(("serve: " + text).c_str());
    return;
  }
  const std::string address = text.substr(10, text.find(' ') - 10);
  // The client runs its gRPC as `quorvantis` does: without Abseil's
  // lock-order cycle checks, a debugging aid that costs every lock.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  auto stub = v1::SearchService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  const std::vector<v1::SearchRequest> qs = queries();
  auto once = [&](const v1::SearchRequest& q) {
    grpc::ClientContext cc;
    auto s = stub->Search(&cc, q);
    v1::SearchResponse r;
    while (s->Read(&r)) {
    }
    return s->Finish().ok();
  };
  for (const auto& q : qs) once(q);  // warm: hydrated, connection up
  std::vector<double> micros;
  size_t failed = 0;
  rusage before{}, after{};
  (void)::getrusage(RUSAGE_SELF, &before);
  const double serverCPU = serve.cpuMicros(), serverSwitches = serve.switches();
  for (auto _ : state) {
    for (const auto& q : qs) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!once(q)) failed++;
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  (void)::getrusage(RUSAGE_SELF, &after);
  const double n = static_cast<double>(micros.size());
  state.counters["server_cpu_us"] = (serve.cpuMicros() - serverCPU) / n;
  state.counters["server_switches"] = (serve.switches() - serverSwitches) / n;
  if (const int status = serve.stop(); status != 0) {
    state.SkipWithError(("serve exited with status " + std::to_string(status) + ": " +
                         base::ReadFile(base::path::Join(root, "serve.err")).value_or(""))
                            .c_str());
    return;
  }
  std::sort(micros.begin(), micros.end());
  auto cpuMicros = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  state.counters["client_cpu_us"] = (cpuMicros(after) - cpuMicros(before)) / n;
  state.counters["client_switches"] = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / n;
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["failed"] = static_cast<double>(failed);
  (void)base::RemoveAll(root);
}
BENCHMARK(BM_ServeSearch)->Arg(0)->Arg(1)->ArgName("auto")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
