// The command line on the wordnet glosses (bench/wordnet.h): the wall time of
// `segment build` of wordnet.jsonl (build, checkpoint into a filesystem object
// store, receipt), and the latency of gRPC Search through catalog-mode `serve`
// on loopback over the published segment, warm, for the 500 queries of
// queries.txt (each an OR of its words over title and body, top 10 with
// scores): p50 and p99 per request as a client with one call in flight sees it,
// and per request the CPU time and voluntary context switches of the client and
// of the server. Build and publish run in process, exactly as the executable
// runs them; serve is the executable itself in a child process, so that client
// and server each have their own gRPC pollers, as in a deployment (in one
// process gRPC's pollers serve both sides and hand each event across).
// $QV_SERVE_PAIR adds a run of two builds side by side (see
// BM_ServeSearchPaired), the way to compare them on a busy machine;
// $QV_QUORVANTIS_BASE puts another build's serve beside this one's in
// BM_ServeSearch, with every figure of the door.
// $QV_SERVE_CPUS ("5" or "5-6,7") pins every serve process to those CPUs;
// run the benchmark itself under taskset on others, so that client and
// server never take turns on one core. On a machine others share, a server
// pinned to one core cannot leave it while another process runs there: its
// p99 then holds their time slices (milliseconds), so compare builds pinned
// alike, and read absolute tails from an unpinned run too.
//
// Beside every search through serve the same query runs on the engine in
// process (the published segment's local copy, the request as the service
// makes it effective, on the client's thread), alternating with it: the
// engine_* counters are that engine's figures of the same run, and
// door_p50_us, door_p99_us and door_cpu_us what serve adds to them (the
// server's CPU per search less the engine's); grpc_* are a bare gRPC call's
// figures through the same process, the part of the door that is gRPC's
// and the system's. BM_ServeSearchSaturated keeps several clients busy at
// once and reports the searches answered per second of the server's CPU.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <absl/synchronization/mutex.h>
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "bench/bench_util.h"
#include "bench/search_load.h"
#include "bench/wordnet.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/analysis/analyzer.h"
#include "internal/command/commands.h"
#include "internal/execution/executor.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/reader.h"
#include "quorvantis/v1/search.grpc.pb.h"

namespace {

namespace v1 = quorvantis::v1;
namespace command = quorvantis::command;
using namespace std::chrono_literals;

std::string scratch() {
  return benchutil::scratchPath("quorvantis-serve-bench");
}

base::Error buildWordnet(const std::string& root, std::string* receipt) {
  (void)base::RemoveAll(root);
  const std::string data = qvbench::WordnetDataDir();
  std::string err;
  base::StringWriter o(receipt), e(&err);
  return command::RunBuild(base::Background(),
                           std::vector<std::string>{"--schema", data + "schema.json", "--input", data + "wordnet.jsonl",
                                                    "--work-dir", base::path::Join(root, "work"), "--object-dir",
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

double threadCPUMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The sample at fraction p of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

// The engine that serve runs, in process: the built segment's local copy
// (the same bytes serve hydrates) and serve's analyzer, each request made
// effective as the service makes it (scorer and bound versions, the result
// cap of top_k) and run as the catalog engine runs a hydrated segment.
class inProcessEngine {
 public:
  explicit inProcessEngine(const std::string& segmentDir) {
    auto opened = quorvantis::segment::OpenLocalImmutableSegment(base::Background(), segmentDir);
    if (!opened) {
      error_ = opened.error().Message();
      return;
    }
    reader_ = std::move(*opened);
    analyzer_ = quorvantis::analysis::NewUnicodeSimpleV1(1048576, 1048576);
  }
  ~inProcessEngine() {
    if (reader_) (void)reader_->Close();
  }
  const std::string& error() const { return error_; }

  // Runs q once, adding its wall and thread CPU time to the figures.
  bool search(const v1::SearchRequest& q) {
    v1::SearchRequest effective = q;
    effective.mutable_scoring()->set_profile("bm25f-v1");
    effective.mutable_scoring()->set_scorer_version("bm25f-v1");
    effective.mutable_scoring()->set_bound_version("tf-field-length-v1");
    const double cpu0 = threadCPUMicros();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = quorvantis::execution::ExecuteOn(base::Background(), reader_.get(), analyzer_.get(), effective,
                                              static_cast<int64_t>(q.top_k()));
    const auto t1 = std::chrono::steady_clock::now();
    cpu_ += threadCPUMicros() - cpu0;
    micros_.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    return r.has_value() && !r->Candidates.empty();
  }
  // Runs q once without adding it to the figures: what a call timed after
  // it finds of the client's caches and the server's idle.
  void untimed(const v1::SearchRequest& q) {
    v1::SearchRequest effective = q;
    effective.mutable_scoring()->set_profile("bm25f-v1");
    effective.mutable_scoring()->set_scorer_version("bm25f-v1");
    effective.mutable_scoring()->set_bound_version("tf-field-length-v1");
    (void)quorvantis::execution::ExecuteOn(base::Background(), reader_.get(), analyzer_.get(), effective,
                                           static_cast<int64_t>(q.top_k()));
  }
  void reset() {
    micros_.clear();
    cpu_ = 0;
  }
  // engine_p50_us, engine_p99_us, engine_cpu_us under prefix, and what the
  // door adds to them given serve's sorted latencies and CPU per search.
  void report(benchmark::State& state, const std::string& prefix, const std::vector<double>& serveSorted,
              double serveCPU) {
    std::vector<double> sorted = micros_;
    std::sort(sorted.begin(), sorted.end());
    const double n = static_cast<double>(std::max<size_t>(sorted.size(), 1));
    state.counters[prefix + "engine_p50_us"] = percentile(sorted, 0.50);
    state.counters[prefix + "engine_p99_us"] = percentile(sorted, 0.99);
    state.counters[prefix + "engine_cpu_us"] = cpu_ / n;
    state.counters[prefix + "door_p50_us"] = percentile(serveSorted, 0.50) - percentile(sorted, 0.50);
    state.counters[prefix + "door_p99_us"] = percentile(serveSorted, 0.99) - percentile(sorted, 0.99);
    state.counters[prefix + "door_cpu_us"] = serveCPU - cpu_ / n;
  }

 private:
  std::string error_;
  std::unique_ptr<quorvantis::segment::Reader> reader_;
  std::shared_ptr<const quorvantis::analysis::Analyzer> analyzer_;
  std::vector<double> micros_;
  double cpu_ = 0;
};

// The `quorvantis serve` process: a child running the executable, its
// standard output on a pipe (for the start-up line) and its standard error
// in a file.
struct serveProcess {
  pid_t pid = -1;
  int out = -1;
  std::string errPath;
  mutable std::map<std::string, double> lastNanos_;  // each thread's CPU at the last look
  mutable double cpuNanos_ = 0;                      // the CPU seen so far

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
  // The CPU time of its threads so far, in microseconds, to the
  // nanosecond (each thread's schedstat; the process's utime and stime
  // count 10 ms ticks, which would blur a pass of a few hundred calls by
  // tens of microseconds per call). What a thread ran since the last look
  // is added up thread by thread, so that one that ended meanwhile (a pool
  // thread, after seconds idle) takes nothing away; its run after the last
  // look is not seen.
  double cpuMicros() const {
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::map<std::string, double> now;
    if (auto threads = base::ListDir(task); threads) {
      for (const std::string& t : *threads) {
        const std::string sched = base::ReadFile(task + "/" + t + "/schedstat").value_or("");
        if (!sched.empty()) now[t] = std::strtod(sched.c_str(), nullptr);
      }
    }
    for (const auto& [t, nanos] : now) {
      auto seen = lastNanos_.find(t);
      cpuNanos_ += nanos - (seen == lastNanos_.end() ? 0 : seen->second);
    }
    lastNanos_ = std::move(now);
    return cpuNanos_ / 1e3;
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

// The executable to serve: $QV_QUORVANTIS names another one (to compare
// builds).
std::string servingExecutable() {
  const char* other = std::getenv("QV_QUORVANTIS");
  return other != nullptr ? other : QV_EXECUTABLE;
}

// The bare gRPC server (bench/echo_server.cc).
std::string echoExecutable() { return QV_ECHO_SERVER; }

// The CPUs that $QV_SERVE_CPUS lists ("a", "a-b", comma separated): none
// when it is unset, an empty set when it cannot be read.
std::optional<cpu_set_t> serveCPUs() {
  const char* list = std::getenv("QV_SERVE_CPUS");
  if (list == nullptr) return std::nullopt;
  std::optional<cpu_set_t> set = qvbench::ParseCPUs(list);
  if (!set) {
    cpu_set_t none;
    CPU_ZERO(&none);
    return none;
  }
  return set;
}

// Starts exe's serve with args, on cpus from its start (default those of
// $QV_SERVE_CPUS), its standard error into errPath.
serveProcess startServe(std::string exe, std::vector<std::string> args, std::string errPath,
                        const std::optional<cpu_set_t>& cpus = serveCPUs()) {
  args.insert(args.begin(), {exe, "serve"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (cpus && (CPU_COUNT(&*cpus) == 0 || ::sched_setaffinity(0, sizeof *cpus, &*cpus) != 0)) ::_exit(126);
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

// A channel without what a one-call-at-a-time client of a local server has
// no use for: transparent retries (their filter buffers every call's sends)
// and channelz's bookkeeping (no channelz service reads it).
std::shared_ptr<grpc::Channel> leanChannel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// How a client waits for its completions: asleep in the queue's poll, as
// clients do, or polling the queue without a timeout until something comes
// (QV_SERVE_CLIENT=spin, or the pair kind "spin"). A sleeping thread is
// woken by the answer's arrival, which on a virtual machine costs the
// sender a wake-up of another CPU and the client the way back from idle,
// tens of microseconds each; the spinning client shows the door without
// its own wake-up, and without the one the server's send pays for it.
enum class clientWait { kSleep, kSpin };

clientWait clientWaitFromEnv() {
  const char* w = std::getenv("QV_SERVE_CLIENT");
  return w != nullptr && std::string_view(w) == "spin" ? clientWait::kSpin : clientWait::kSleep;
}

// The next completion of queue, waiting as wait says; false once it shut
// down.
bool nextOf(grpc::CompletionQueue& queue, clientWait wait, void** tag, bool* ok) {
  if (wait == clientWait::kSleep) return queue.Next(tag, ok);
  for (;;) {
    switch (queue.AsyncNext(tag, ok, gpr_time_0(GPR_CLOCK_MONOTONIC))) {
      case grpc::CompletionQueue::GOT_EVENT:
        return true;
      case grpc::CompletionQueue::SHUTDOWN:
        return false;
      case grpc::CompletionQueue::TIMEOUT:
        break;
    }
  }
}

// A client as lean as an ordinary gRPC client gets: one call at a time on
// the completion-queue API, driven from the calling thread (no hand-off to
// gRPC's threads), with the stub, the queue and the response message kept
// across calls, over a lean channel. Each search is still a call of its own
// over the connection, every message of the stream read and parsed.
class searchClient {
 public:
  explicit searchClient(const std::string& address, clientWait wait = clientWait::kSleep)
      : stub_(v1::SearchService::NewStub(leanChannel(address))), wait_(wait) {}
  ~searchClient() {
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  // Whether the search ended with OK after at least one message.
  bool search(const v1::SearchRequest& q) {
    grpc::ClientContext cc;
    auto reader = stub_->PrepareAsyncSearch(&cc, q, &queue_);
    reader->StartCall(tag(kStarted));
    size_t messages = 0;
    // Reads until the stream ends; the status is asked for only then, so
    // that the two never both wait for the response headers.
    reader->Read(&response_, tag(kRead));
    bool reading = true, started = false;
    while (reading || !started) {
      const auto [which, ok] = next();
      if (which == kStarted) {
        started = true;
      } else if (which == kRead && ok) {
        messages++;
        reader->Read(&response_, tag(kRead));
      } else if (which == kRead) {
        reading = false;
      }
    }
    grpc::Status status;
    reader->Finish(&status, tag(kFinished));
    const auto [which, ok] = next();
    return which == kFinished && ok && status.ok() && messages > 0;
  }

 private:
  enum step : intptr_t { kStarted = 1, kRead, kFinished };
  static void* tag(step s) { return reinterpret_cast<void*>(static_cast<intptr_t>(s)); }
  std::pair<step, bool> next() {
    void* t = nullptr;
    bool ok = false;
    if (!nextOf(queue_, wait_, &t, &ok)) return {step{}, false};
    return {static_cast<step>(reinterpret_cast<intptr_t>(t)), ok};
  }

  std::unique_ptr<v1::SearchService::Stub> stub_;
  clientWait wait_;
  grpc::CompletionQueue queue_;
  v1::SearchResponse response_;
};

// gRPC's own toll on this machine: a health Check, a unary call with an
// empty request and a two-byte answer that serve answers without any
// search work, through the same process, the same kind of channel and the
// same completion-queue client as the searches. What the door costs beyond
// it is what the search service adds to a call.
class healthClient {
 public:
  explicit healthClient(const std::string& address, clientWait wait = clientWait::kSleep)
      : stub_(grpc::health::v1::Health::NewStub(leanChannel(address))), wait_(wait) {}
  ~healthClient() {
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }
  // Whether the check answered SERVING.
  bool check() {
    grpc::ClientContext cc;
    grpc::Status status;
    auto call = stub_->PrepareAsyncCheck(&cc, request_, &queue_);
    call->StartCall();
    call->Finish(&response_, &status, this);
    void* tag = nullptr;
    bool ok = false;
    return nextOf(queue_, wait_, &tag, &ok) && ok && status.ok() &&
           response_.status() == grpc::health::v1::HealthCheckResponse::SERVING;
  }

 private:
  std::unique_ptr<grpc::health::v1::Health::Stub> stub_;
  clientWait wait_;
  grpc::CompletionQueue queue_;
  grpc::health::v1::HealthCheckRequest request_;
  grpc::health::v1::HealthCheckResponse response_;
};

// The blocking stub: a completion queue of its own per call, polled by the
// calling thread.
class blockingClient {
 public:
  explicit blockingClient(const std::shared_ptr<grpc::Channel>& channel)
      : stub_(v1::SearchService::NewStub(channel)) {}
  bool search(const v1::SearchRequest& q) {
    grpc::ClientContext cc;
    auto s = stub_->Search(&cc, q);
    v1::SearchResponse r;
    while (s->Read(&r)) {
    }
    return s->Finish().ok();
  }

 private:
  std::unique_ptr<v1::SearchService::Stub> stub_;
};

// Builds and publishes the wordnet segment under root; returns the object
// store's directory.
base::Result<std::string> publishWordnet(const std::string& root) {
  std::string receipt, err;
  RETURN_IF_ERROR(buildWordnet(root, &receipt));
  auto v = base::json::Parse(receipt);
  const std::string id = v.has_value() ? v->Find("segment_id")->text() : "";
  const std::string objects = base::path::Join(root, "objects");
  (void)base::MakeDir(objects);
  std::string out;
  base::StringWriter o(&out), e(&err);
  RETURN_IF_ERROR(command::RunSegmentPublish(
      base::Background(),
      std::vector<std::string>{"--index", "wordnet", "--segment-id", id, "--segment-dir",
                               base::path::Join(root, "work/segment"), "--object-dir", objects},
      o, e));
  return objects;
}

// Starts exe's serve over the published objects in mode, its cache and its
// standard error under root named by name: the address it listens on, or
// empty once the benchmark was skipped with the reason.
std::string serveOver(benchmark::State& state, const std::string& exe, const std::string& root,
                      const std::string& objects, const std::string& name, const std::string& mode,
                      serveProcess* serve) {
  *serve = startServe(exe,
                      {"--index", "wordnet", "--listen", "127.0.0.1:0", "--cache-dir",
                       base::path::Join(root, name + "-cache"), "--object-dir", objects, "--mode", mode},
                      base::path::Join(root, name + ".err"));
  const std::string text = serve->pid > 0 ? serve->startLine() : "no process";
  if (!text.starts_with("listening=")) {
    if (serve->pid > 0) (void)serve->stop();
    serve->pid = -1;
    state.SkipWithError(("serve: " + text).c_str());
    return "";
  }
  return text.substr(10, text.find(' ') - 10);
}

// Publishes the wordnet segment under root and starts serve (the executable
// to serve) over it in mode: the address it listens on, or empty once the
// benchmark was skipped with the reason.
std::string publishAndServe(benchmark::State& state, const std::string& root, const std::string& mode,
                            serveProcess* serve) {
  base::Result<std::string> objects = publishWordnet(root);
  if (!objects.has_value()) {
    state.SkipWithError(objects.error().Message().c_str());
    return "";
  }
  return serveOver(state, servingExecutable(), root, *objects, "serve", mode, serve);
}

// Builds the wordnet documents as parts segments of consecutive documents
// and publishes them all into one index under root, each announced into
// the next generation; returns the object store's directory.
base::Result<std::string> publishWordnetParts(const std::string& root, int parts) {
  (void)base::RemoveAll(root);
  (void)base::MakeDir(base::path::Dir(root));
  RETURN_IF_ERROR(base::MakeDir(root));
  const std::string data = qvbench::WordnetDataDir();
  ASSIGN_OR_RETURN(std::string all, base::ReadFile(data + "wordnet.jsonl"));
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    if (end > at) lines.push_back(std::string_view(all).substr(at, end - at));
    at = end + 1;
  }
  const std::string objects = base::path::Join(root, "objects");
  (void)base::MakeDir(objects);
  for (int i = 0; i < parts; i++) {
    std::string part;
    for (size_t k = lines.size() * i / parts; k < lines.size() * (i + 1) / parts; k++) {
      part.append(lines[k]);
      part += '\n';
    }
    const std::string dir = base::path::Join(root, "part" + std::to_string(i));
    const std::string input = dir + ".jsonl";
    RETURN_IF_ERROR(base::WriteFile(input, part));
    std::string receipt, out, err;
    base::StringWriter ro(&receipt), e(&err), o(&out);
    RETURN_IF_ERROR(command::RunBuild(
        base::Background(),
        std::vector<std::string>{"--schema", data + "schema.json", "--input", input, "--work-dir",
                                 base::path::Join(dir, "work"), "--object-dir", base::path::Join(dir, "build-objects"),
                                 "--checkpoint", "wordnet"},
        ro, e));
    auto v = base::json::Parse(receipt);
    const std::string id = v.has_value() ? v->Find("segment_id")->text() : "";
    RETURN_IF_ERROR(command::RunSegmentPublish(
        base::Background(),
        std::vector<std::string>{"--index", "wordnet", "--segment-id", id, "--segment-dir",
                                 base::path::Join(dir, "work/segment"), "--object-dir", objects},
        o, e));
  }
  return objects;
}

// One segment beside four of the same documents (consecutive quarters),
// each served HYDRATE_FULL by its own serve process, every query to both
// in alternating order: p50 and p99 of each and the ratio of the p50s.
void BM_ServeSearchFourSegments(benchmark::State& state) {
  const std::string root = scratch();
  std::vector<std::string> objects;
  for (int parts : {1, 4}) {
    auto published = publishWordnetParts(base::path::Join(root, "parts" + std::to_string(parts)), parts);
    if (!published.has_value()) {
      state.SkipWithError(published.error().Message().c_str());
      return;
    }
    objects.push_back(*published);
  }
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::vector<serveProcess> serves;
  std::vector<std::unique_ptr<searchClient>> clients;
  auto stopAll = [&] {
    clients.clear();
    for (serveProcess& s : serves) (void)s.stop();
  };
  for (size_t i = 0; i < objects.size(); i++) {
    serves.push_back(startServe(servingExecutable(),
                                {"--index", "wordnet", "--listen", "127.0.0.1:0", "--cache-dir",
                                 base::path::Join(root, "cache" + std::to_string(i)), "--object-dir", objects[i],
                                 "--mode", "HYDRATE_FULL"},
                                base::path::Join(root, "serve" + std::to_string(i) + ".err")));
    const std::string text = serves.back().pid > 0 ? serves.back().startLine() : "no process";
    if (!text.starts_with("listening=")) {
      if (serves.back().pid <= 0) serves.pop_back();
      stopAll();
      state.SkipWithError(("serve: " + text).c_str());
      return;
    }
    clients.push_back(std::make_unique<searchClient>(text.substr(10, text.find(' ') - 10)));
  }
  const std::vector<v1::SearchRequest> qs = qvbench::WordnetSearchRequests(true);
  for (auto& c : clients) {
    for (const auto& q : qs) c->search(q);  // warm
  }
  const char* roundsEnv = std::getenv("QV_SERVE_ROUNDS");
  const int rounds = roundsEnv != nullptr ? std::max(1, std::atoi(roundsEnv)) : 1;
  std::vector<std::vector<double>> micros(clients.size());
  size_t failed = 0, turn = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; round++) {
      for (const auto& q : qs) {
        for (size_t k = 0; k < clients.size(); k++) {
          const size_t i = (turn + k) % clients.size();
          const auto t0 = std::chrono::steady_clock::now();
          if (!clients[i]->search(q)) failed++;
          micros[i].push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        turn++;
      }
    }
  }
  stopAll();
  for (auto& m : micros) std::sort(m.begin(), m.end());
  state.counters["one_p50_us"] = percentile(micros[0], 0.50);
  state.counters["one_p99_us"] = percentile(micros[0], 0.99);
  state.counters["four_p50_us"] = percentile(micros[1], 0.50);
  state.counters["four_p99_us"] = percentile(micros[1], 0.99);
  state.counters["four_over_one_p50"] = percentile(micros[1], 0.50) / percentile(micros[0], 0.50);
  state.counters["failed"] = static_cast<double>(failed);
  (void)base::RemoveAll(root);
}
BENCHMARK(BM_ServeSearchFourSegments)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Scaling with cores: the four-segment generation of
// BM_ServeSearchFourSegments (HYDRATE_FULL), each build's serve pinned
// from its start to 1, 2 and 4 CPUs of the server's pool (it sizes its
// server by them), under the cheap load of bench/search_load.h from the
// other CPUs at 1, 16 and 64 clients, over $QV_SCALE_QUERIES generated
// queries (default 20000, lexical_bench's generator, each an OR of its
// words over title and body, top 10 with scores): the table of
// qvbench::RunScaling. Compare builds with $QV_SCALE_BUILDS or
// $QV_QUORVANTIS_BASE.
void BM_ServeScaling(benchmark::State& state) {
  const std::string root = scratch();
  auto objects = publishWordnetParts(base::path::Join(root, "parts4"), 4);
  if (!objects.has_value()) {
    state.SkipWithError(objects.error().Message().c_str());
    return;
  }
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const size_t count = static_cast<size_t>(qvbench::IntListFromEnv("QV_SCALE_QUERIES", {20000})[0]);
  const std::vector<v1::SearchRequest> qs = qvbench::GeneratedSearchRequests(count, true);
  std::vector<qvbench::ScaleBuild> builds;
  int started = 0;
  for (const auto& [label, exe] : qvbench::ScaleBuildsFromEnv(servingExecutable())) {
    builds.push_back({label, [&, exe = exe](const cpu_set_t& cpus) -> base::Result<qvbench::ScaleTarget> {
                        const std::string name = "serve" + std::to_string(started++);
                        (void)base::RemoveAll(base::path::Join(root, name + "-cache"));
                        auto serve = std::make_shared<serveProcess>(startServe(
                            exe,
                            {"--index", "wordnet", "--listen", "127.0.0.1:0", "--cache-dir",
                             base::path::Join(root, name + "-cache"), "--object-dir", *objects, "--mode",
                             "HYDRATE_FULL"},
                            base::path::Join(root, name + ".err"), cpus));
                        const std::string text = serve->pid > 0 ? serve->startLine() : "no process";
                        if (!text.starts_with("listening=")) {
                          if (serve->pid > 0) (void)serve->stop();
                          return base::Err(base::NewError("serve: " + text));
                        }
                        return qvbench::ScaleTarget{text.substr(10, text.find(' ') - 10),
                                                    {serve->pid},
                                                    [serve] { (void)serve->stop(); }};
                      }});
  }
  qvbench::RunScaling(state, builds, qs);
  (void)base::RemoveAll(root);
}
BENCHMARK(BM_ServeScaling)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The entries of $QV_SERVE_PAIR: exe[:client kind[:serve mode]], comma separated.
struct pairEntry {
  std::string exe, kind, mode;
};
std::vector<pairEntry> pairEntries() {
  std::vector<pairEntry> out;
  std::istringstream pair(std::getenv("QV_SERVE_PAIR"));
  std::string one;
  while (std::getline(pair, one, ',')) {
    pairEntry e;
    std::istringstream fields(one);
    std::getline(fields, e.exe, ':');
    if (!std::getline(fields, e.kind, ':') || e.kind.empty()) e.kind = "queue";
    if (!std::getline(fields, e.mode, ':') || e.mode.empty()) e.mode = "HYDRATE_FULL";
    out.push_back(std::move(e));
  }
  return out;
}

// Two builds side by side under the same noise: $QV_SERVE_PAIR names two
// sides "executable[:client[:mode]],..." (client "queue", the lean client
// of BM_ServeSearch, "spin", the same polling its queue (clientWait), or
// "blocking", the blocking stub over a default channel; mode the serve --mode, HYDRATE_FULL by default, so that one
// build's AUTO can run beside its HYDRATE_FULL); each side gets its own
// serve process and client, and every
// query goes to both, in alternating order. Per side: p50 and p99, the
// client thread's CPU and voluntary switches per call, the server's CPU and
// switches per call.
void BM_ServeSearchPaired(benchmark::State& state) {
  struct side {
    std::string exe, kind, mode;
    serveProcess serve;
    std::unique_ptr<searchClient> queue;
    std::unique_ptr<blockingClient> blocking;
    std::vector<double> micros;
    double cpu = 0, switches = 0, serverCPU = 0, serverSwitches = 0;
    size_t failed = 0;
    bool search(const v1::SearchRequest& q) { return queue ? queue->search(q) : blocking->search(q); }
  };
  std::vector<side> sides;
  for (pairEntry& e : pairEntries()) {
    side s;
    s.exe = std::move(e.exe);
    s.kind = std::move(e.kind);
    s.mode = std::move(e.mode);
    sides.push_back(std::move(s));
  }
  const std::string root = scratch();
  base::Result<std::string> objects = publishWordnet(root);
  if (!objects.has_value()) {
    state.SkipWithError(objects.error().Message().c_str());
    return;
  }
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  for (size_t i = 0; i < sides.size(); i++) {
    side& s = sides[i];
    s.serve = startServe(s.exe, {"--index", "wordnet", "--listen", "127.0.0.1:0", "--cache-dir",
                          base::path::Join(root, "cache" + std::to_string(i)), "--object-dir", *objects, "--mode",
                          s.mode},
                         base::path::Join(root, "serve" + std::to_string(i) + ".err"));
    const std::string text = s.serve.pid > 0 ? s.serve.startLine() : "no process";
    if (!text.starts_with("listening=")) {
      state.SkipWithError(("serve: " + text).c_str());
      return;
    }
    const std::string address = text.substr(10, text.find(' ') - 10);
    if (s.kind == "blocking") {
      s.blocking = std::make_unique<blockingClient>(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    } else {
      s.queue = std::make_unique<searchClient>(address, s.kind == "spin" ? clientWait::kSpin : clientWait::kSleep);
    }
  }
  const std::vector<v1::SearchRequest> qs = qvbench::WordnetSearchRequests(true);
  inProcessEngine engine(base::path::Join(root, "work/segment"));
  if (!engine.error().empty()) {
    for (side& s : sides) (void)s.serve.stop();
    state.SkipWithError(("engine: " + engine.error()).c_str());
    return;
  }
  for (const auto& q : qs) engine.search(q);  // warm
  engine.reset();
  for (side& s : sides) {
    for (const auto& q : qs) s.search(q);  // warm
    s.serverCPU = -s.serve.cpuMicros();
    s.serverSwitches = -s.serve.switches();
  }
  const char* roundsEnv = std::getenv("QV_SERVE_ROUNDS");
  const int rounds = roundsEnv != nullptr ? std::max(1, std::atoi(roundsEnv)) : 1;
  size_t turn = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; round++) {
      for (const auto& q : qs) {
        (void)engine.search(q);
        for (size_t k = 0; k < sides.size(); k++) {
          side& s = sides[(turn + k) % sides.size()];
          rusage r0{}, r1{};
          (void)::getrusage(RUSAGE_THREAD, &r0);
          const auto t0 = std::chrono::steady_clock::now();
          if (!s.search(q)) s.failed++;
          const auto t1 = std::chrono::steady_clock::now();
          (void)::getrusage(RUSAGE_THREAD, &r1);
          s.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
          auto us = [](const rusage& r) {
            return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
                   static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
          };
          s.cpu += us(r1) - us(r0);
          s.switches += static_cast<double>(r1.ru_nvcsw - r0.ru_nvcsw);
        }
        turn++;
      }
    }
  }
  for (size_t i = 0; i < sides.size(); i++) {
    side& s = sides[i];
    const double n = static_cast<double>(s.micros.size());
    s.serverCPU += s.serve.cpuMicros();
    s.serverSwitches += s.serve.switches();
    if (const int status = s.serve.stop(); status != 0) s.failed++;
    std::sort(s.micros.begin(), s.micros.end());
    const std::string p = std::to_string(i) + "_";
    state.counters[p + "p50_us"] = s.micros[s.micros.size() / 2];
    state.counters[p + "p99_us"] = s.micros[s.micros.size() * 99 / 100];
    state.counters[p + "client_cpu_us"] = s.cpu / n;
    state.counters[p + "client_switches"] = s.switches / n;
    state.counters[p + "server_cpu_us"] = s.serverCPU / n;
    state.counters[p + "server_switches"] = s.serverSwitches / n;
    state.counters[p + "failed"] = static_cast<double>(s.failed);
    engine.report(state, p, s.micros, s.serverCPU / n);
  }
  (void)base::RemoveAll(root);
}
const bool kPairRegistered = std::getenv("QV_SERVE_PAIR") != nullptr &&
                             benchmark::RegisterBenchmark("BM_ServeSearchPaired", BM_ServeSearchPaired)
                                     ->Unit(benchmark::kMillisecond)
                                     ->Iterations(3)
                                     ->UseRealTime() != nullptr;

// The floor of the door: each request with every term replaced by one
// that no gloss holds, so that the engine finds nothing at once while the
// call keeps its shape (parse, validation, digests, header and trailer,
// gRPC and the kernel both ways).
std::vector<v1::SearchRequest> floorRequests(std::vector<v1::SearchRequest> qs) {
  struct absent {
    static void rewrite(v1::QueryNode* n) {
      if (n->has_term()) n->mutable_term()->set_term("qvabsentzz");
      if (n->has_boolean()) {
        for (v1::QueryNode& c : *n->mutable_boolean()->mutable_clauses()) rewrite(&c);
      }
    }
  };
  for (v1::SearchRequest& q : qs) absent::rewrite(q.mutable_query());
  return qs;
}

double rusageMicros(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// One client, one search in flight. Each round passes over the queries
// (each also run on the engine in process just before), then over their
// floor requests (floorRequests): floor_p50_us, floor_p99_us and
// floor_server_cpu_us are what a call that finds nothing costs through
// serve, the part of the door that no search work of the server's own
// makes. Then as many health checks (healthClient): grpc_p50_us,
// grpc_p99_us and grpc_server_cpu_us are what a bare unary call costs
// through the same process, gRPC's and the system's own part of the door.
// Then as many calls to the bare gRPC server (bench/echo_server.cc, a
// process of its own) with the search client: echo_p50_us, echo_p99_us
// and echo_server_cpu_us are the floor of a Search call on this machine
// (echo_client_cpu_us the client's CPU per call, beside client_cpu_us of a
// search: an answer of one message against three), and
// door_over_echo_p50_us (serve's p50 less the engine's and the
// echo's) and door_over_echo_cpu_us (serve's CPU less the engine's and the
// echo server's) what the search service's own code adds to a call. The
// echo calls are made back to back, while each search comes right after
// the engine's run in this process, which leaves the client's caches and
// the idle server colder: a second pass over the echo server makes each
// call after an untimed engine run (echo_paced_p50_us), and
// door_over_paced_echo_p50_us is the door against it.
// QV_SERVE_CLIENT=spin makes the client poll instead of sleeping
// (clientWait). $QV_QUORVANTIS_BASE names another build's executable: its
// serve runs beside this one's over the same objects, every call of a pass
// goes to both in alternating order, and its figures carry "base_" before
// their names, so that two builds are compared under the same noise
// against the same engine and echo figures.
void BM_ServeSearch(benchmark::State& state) {
  // One build's serve and its clients.
  struct side {
    std::string prefix;  // of its counters
    serveProcess serve;
    std::unique_ptr<searchClient> client;
    std::unique_ptr<healthClient> health;
    std::vector<double> micros, floorMicros, grpcMicros;
    double clientCPU = 0, clientSwitches = 0, serverCPU = 0, floorServerCPU = 0, grpcServerCPU = 0;
    double serverSwitches = 0;
  };
  std::vector<side> sides(1);
  std::vector<std::string> exes{servingExecutable()};
  if (const char* base = std::getenv("QV_QUORVANTIS_BASE"); base != nullptr && *base != '\0') {
    sides.emplace_back();
    sides.back().prefix = "base_";
    exes.push_back(base);
  }
  const std::string root = scratch();
  const std::string mode = state.range(0) == 0 ? "HYDRATE_FULL" : "AUTO";
  base::Result<std::string> objects = publishWordnet(root);
  if (!objects.has_value()) {
    state.SkipWithError(objects.error().Message().c_str());
    return;
  }
  auto stopAll = [&] {
    for (side& s : sides) {
      s.client.reset();
      s.health.reset();
      if (s.serve.pid > 0) (void)s.serve.stop();
      s.serve.pid = -1;
    }
  };
  // The client runs its gRPC as `quorvantis` does: without Abseil's
  // lock-order cycle checks, a debugging aid that costs every lock.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  for (size_t i = 0; i < sides.size(); i++) {
    side& s = sides[i];
    const std::string address = serveOver(state, exes[i], root, *objects, s.prefix + "serve", mode, &s.serve);
    if (address.empty()) {
      stopAll();
      return;
    }
    s.client = std::make_unique<searchClient>(address, clientWaitFromEnv());
    s.health = std::make_unique<healthClient>(address, clientWaitFromEnv());
  }
  serveProcess echo = startServe(echoExecutable(), {}, base::path::Join(root, "echo.err"));
  const std::string echoLine = echo.pid > 0 ? echo.startLine() : "no process";
  if (!echoLine.starts_with("listening=")) {
    if (echo.pid > 0) (void)echo.stop();
    stopAll();
    state.SkipWithError(("echo server: " + echoLine).c_str());
    return;
  }
  searchClient echoClient(echoLine.substr(10, echoLine.find(' ') - 10), clientWaitFromEnv());
  const std::vector<v1::SearchRequest> qs = qvbench::WordnetSearchRequests(true);
  const std::vector<v1::SearchRequest> floors = floorRequests(qs);
  for (side& s : sides) {  // warm: hydrated, connection up
    for (const auto& q : qs) s.client->search(q);
    for (const auto& q : floors) s.client->search(q);
    for (size_t i = 0; i < qs.size(); i++) s.health->check();
  }
  for (const auto& q : qs) echoClient.search(q);
  inProcessEngine engine(base::path::Join(root, "work/segment"));
  if (!engine.error().empty()) {
    (void)echo.stop();
    stopAll();
    state.SkipWithError(("engine: " + engine.error()).c_str());
    return;
  }
  for (const auto& q : qs) engine.search(q);  // warm
  engine.reset();
  std::vector<double> echoMicros, pacedEchoMicros;
  size_t failed = 0, turn = 0;
  double echoServerCPU = 0, echoClientCPU = 0;
  for (side& s : sides) s.serverSwitches = -s.serve.switches();
  // Runs call once on every side, in an order that alternates from call to
  // call, adding each side's time to the list that field names.
  auto eachSide = [&](std::vector<double> side::*field, auto&& call) {
    for (size_t k = 0; k < sides.size(); k++) {
      side& s = sides[(turn + k) % sides.size()];
      const auto t0 = std::chrono::steady_clock::now();
      if (!call(s)) failed++;
      (s.*field).push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    turn++;
  };
  // $QV_SERVE_ROUNDS passes over the queries per iteration (default 1), for
  // a run long enough to profile.
  const char* roundsEnv = std::getenv("QV_SERVE_ROUNDS");
  const int rounds = roundsEnv != nullptr ? std::max(1, std::atoi(roundsEnv)) : 1;
  for (auto _ : state) {
    for (int round = 0; round < rounds; round++) {
      std::vector<double> cpu0;
      for (side& s : sides) cpu0.push_back(s.serve.cpuMicros());
      for (const auto& q : qs) {
        if (!engine.search(q)) failed++;
        eachSide(&side::micros, [&](side& s) {
          // The client's CPU and switches around the call alone (the
          // process's: gRPC's threads of the client included).
          rusage before{}, after{};
          (void)::getrusage(RUSAGE_SELF, &before);
          const bool ok = s.client->search(q);
          (void)::getrusage(RUSAGE_SELF, &after);
          s.clientCPU += rusageMicros(after) - rusageMicros(before);
          s.clientSwitches += static_cast<double>(after.ru_nvcsw - before.ru_nvcsw);
          return ok;
        });
      }
      for (size_t i = 0; i < sides.size(); i++) {
        const double cpu1 = sides[i].serve.cpuMicros();
        sides[i].serverCPU += cpu1 - cpu0[i];
        cpu0[i] = cpu1;
      }
      for (const auto& q : floors) eachSide(&side::floorMicros, [&](side& s) { return s.client->search(q); });
      for (size_t i = 0; i < sides.size(); i++) {
        const double cpu2 = sides[i].serve.cpuMicros();
        sides[i].floorServerCPU += cpu2 - cpu0[i];
        cpu0[i] = cpu2;
      }
      for (size_t i = 0; i < qs.size(); i++) eachSide(&side::grpcMicros, [&](side& s) { return s.health->check(); });
      for (size_t i = 0; i < sides.size(); i++) sides[i].grpcServerCPU += sides[i].serve.cpuMicros() - cpu0[i];
      const double echo0 = echo.cpuMicros();
      for (const auto& q : qs) {
        rusage before{}, after{};
        (void)::getrusage(RUSAGE_SELF, &before);
        const auto t0 = std::chrono::steady_clock::now();
        if (!echoClient.search(q)) failed++;
        echoMicros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        (void)::getrusage(RUSAGE_SELF, &after);
        echoClientCPU += rusageMicros(after) - rusageMicros(before);
      }
      echoServerCPU += echo.cpuMicros() - echo0;
      for (const auto& q : qs) {
        engine.untimed(q);
        const auto t0 = std::chrono::steady_clock::now();
        if (!echoClient.search(q)) failed++;
        pacedEchoMicros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    }
  }
  (void)echo.stop();
  std::sort(echoMicros.begin(), echoMicros.end());
  const double echoCPU = echoServerCPU / static_cast<double>(std::max<size_t>(echoMicros.size(), 1));
  state.counters["echo_p50_us"] = percentile(echoMicros, 0.50);
  state.counters["echo_p99_us"] = percentile(echoMicros, 0.99);
  state.counters["echo_server_cpu_us"] = echoCPU;
  state.counters["echo_client_cpu_us"] = echoClientCPU / static_cast<double>(std::max<size_t>(echoMicros.size(), 1));
  std::sort(pacedEchoMicros.begin(), pacedEchoMicros.end());
  state.counters["echo_paced_p50_us"] = percentile(pacedEchoMicros, 0.50);
  for (side& s : sides) {
    const std::string& p = s.prefix;
    const double n = static_cast<double>(std::max<size_t>(s.micros.size(), 1));
    const double serverPerSearch = s.serverCPU / n;
    state.counters[p + "server_cpu_us"] = serverPerSearch;
    state.counters[p + "server_switches"] =
        (s.serverSwitches + s.serve.switches()) /
        (n + static_cast<double>(s.floorMicros.size() + s.grpcMicros.size()));
    s.client.reset();
    s.health.reset();
    const int status = s.serve.stop();
    s.serve.pid = -1;
    if (status != 0) {
      stopAll();
      state.SkipWithError((p + "serve exited with status " + std::to_string(status) + ": " +
                           base::ReadFile(base::path::Join(root, p + "serve.err")).value_or(""))
                              .c_str());
      return;
    }
    std::sort(s.micros.begin(), s.micros.end());
    std::sort(s.floorMicros.begin(), s.floorMicros.end());
    std::sort(s.grpcMicros.begin(), s.grpcMicros.end());
    engine.report(state, p, s.micros, serverPerSearch);
    // The client's CPU around each search (the engine runs outside it).
    state.counters[p + "client_cpu_us"] = s.clientCPU / n;
    state.counters[p + "client_switches"] = s.clientSwitches / n;
    state.counters[p + "p50_us"] = percentile(s.micros, 0.50);
    state.counters[p + "p99_us"] = percentile(s.micros, 0.99);
    state.counters[p + "floor_p50_us"] = percentile(s.floorMicros, 0.50);
    state.counters[p + "floor_p99_us"] = percentile(s.floorMicros, 0.99);
    state.counters[p + "floor_server_cpu_us"] =
        s.floorServerCPU / static_cast<double>(std::max<size_t>(s.floorMicros.size(), 1));
    state.counters[p + "grpc_p50_us"] = percentile(s.grpcMicros, 0.50);
    state.counters[p + "grpc_p99_us"] = percentile(s.grpcMicros, 0.99);
    state.counters[p + "grpc_server_cpu_us"] =
        s.grpcServerCPU / static_cast<double>(std::max<size_t>(s.grpcMicros.size(), 1));
    state.counters[p + "door_over_echo_p50_us"] = state.counters[p + "door_p50_us"] - percentile(echoMicros, 0.50);
    state.counters[p + "door_over_echo_cpu_us"] = state.counters[p + "door_cpu_us"] - echoCPU;
    state.counters[p + "door_over_paced_echo_p50_us"] =
        state.counters[p + "door_p50_us"] - percentile(pacedEchoMicros, 0.50);
  }
  state.SetItemsProcessed(static_cast<int64_t>(sides[0].micros.size()));
  state.counters["failed"] = static_cast<double>(failed);
  (void)base::RemoveAll(root);
}
// What one burst of saturation cost: each client passes over the queries
// passes times, every client on its own thread with one search in flight.
struct burst {
  double serverCPU = 0, wall = 0;
  size_t done = 0, failed = 0;
};

burst saturate(const serveProcess& serve, const std::vector<std::unique_ptr<searchClient>>& each,
               const std::vector<v1::SearchRequest>& qs, int passes) {
  std::atomic<size_t> done{0}, failed{0};
  const size_t clients = each.size();
  const double cpu0 = serve.cpuMicros();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients; i++) {
    threads.emplace_back([&, i] {
      for (int pass = 0; pass < passes; pass++) {
        // Each client starts at another place in the queries.
        for (size_t k = 0; k < qs.size(); k++) {
          if (!each[i]->search(qs[(k + i * qs.size() / clients) % qs.size()])) failed++;
          done++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  burst b;
  b.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  b.serverCPU = serve.cpuMicros() - cpu0;
  b.done = done.load();
  b.failed = failed.load();
  return b;
}

int clientCount() {
  const char* clientsEnv = std::getenv("QV_SERVE_CLIENTS");
  return clientsEnv != nullptr ? std::max(1, std::atoi(clientsEnv)) : 4;
}

// Saturation: $QV_SERVE_CLIENTS clients (default 4), each on a connection
// of its own with one search in flight, pass over the queries
// $QV_SERVE_ROUNDS times (default 2) against one HYDRATE_FULL serve. Reports
// the searches answered per second of the server's CPU (what one core of
// it answers when kept busy) and per second of wall time.
void BM_ServeSearchSaturated(benchmark::State& state) {
  const std::string root = scratch();
  serveProcess serve;
  const std::string address = publishAndServe(state, root, "HYDRATE_FULL", &serve);
  if (address.empty()) return;
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const int clients = clientCount();
  const char* roundsEnv = std::getenv("QV_SERVE_ROUNDS");
  const int rounds = roundsEnv != nullptr ? std::max(1, std::atoi(roundsEnv)) : 2;
  const std::vector<v1::SearchRequest> qs = qvbench::WordnetSearchRequests(true);
  std::vector<std::unique_ptr<searchClient>> each;
  for (int i = 0; i < clients; i++) each.push_back(std::make_unique<searchClient>(address));
  for (const auto& q : qs) each[0]->search(q);  // warm: hydrated
  burst all;
  for (auto _ : state) {
    const burst b = saturate(serve, each, qs, rounds);
    all.serverCPU += b.serverCPU;
    all.wall += b.wall;
    all.done += b.done;
    all.failed += b.failed;
  }
  each.clear();
  if (const int status = serve.stop(); status != 0) {
    state.SkipWithError(("serve exited with status " + std::to_string(status)).c_str());
    return;
  }
  const double n = static_cast<double>(all.done);
  state.counters["clients"] = clients;
  state.counters["server_cpu_us"] = all.serverCPU / n;
  state.counters["searches_per_server_core_s"] = all.serverCPU > 0 ? n / (all.serverCPU / 1e6) : 0;
  state.counters["searches_per_s"] = all.wall > 0 ? n / all.wall : 0;
  state.counters["failed"] = static_cast<double>(all.failed);
  (void)base::RemoveAll(root);
}

// Saturation of the two builds of $QV_SERVE_PAIR (executables; the client
// and mode fields are not read: the lean client, HYDRATE_FULL), each served
// by its own process to $QV_SERVE_CLIENTS clients of its own: bursts of one
// pass over the queries per client, $QV_SERVE_ROUNDS of them per side
// (default 6), the sides taking turns and alternating which goes first, so
// that both see the same noise. Per side: searches per second of server
// CPU and server CPU per search.
void BM_ServeSearchSaturatedPaired(benchmark::State& state) {
  struct side {
    serveProcess serve;
    std::vector<std::unique_ptr<searchClient>> clients;
    burst all;
  };
  std::vector<side> sides;
  std::vector<std::string> exes;
  for (pairEntry& e : pairEntries()) exes.push_back(std::move(e.exe));
  const std::string root = scratch();
  base::Result<std::string> objects = publishWordnet(root);
  if (!objects.has_value()) {
    state.SkipWithError(objects.error().Message().c_str());
    return;
  }
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const std::vector<v1::SearchRequest> qs = qvbench::WordnetSearchRequests(true);
  sides.resize(exes.size());
  auto stopAll = [&] {
    for (side& s : sides) {
      s.clients.clear();
      if (s.serve.pid > 0) (void)s.serve.stop();
    }
  };
  for (size_t i = 0; i < exes.size(); i++) {
    side& s = sides[i];
    s.serve = startServe(exes[i], {"--index", "wordnet", "--listen", "127.0.0.1:0", "--cache-dir",
                                   base::path::Join(root, "cache" + std::to_string(i)), "--object-dir", *objects,
                                   "--mode", "HYDRATE_FULL"},
                         base::path::Join(root, "serve" + std::to_string(i) + ".err"));
    const std::string text = s.serve.pid > 0 ? s.serve.startLine() : "no process";
    if (!text.starts_with("listening=")) {
      stopAll();
      state.SkipWithError(("serve: " + text).c_str());
      return;
    }
    const std::string address = text.substr(10, text.find(' ') - 10);
    for (int c = 0; c < clientCount(); c++) s.clients.push_back(std::make_unique<searchClient>(address));
    for (const auto& q : qs) s.clients[0]->search(q);  // warm: hydrated
  }
  const char* roundsEnv = std::getenv("QV_SERVE_ROUNDS");
  const int rounds = roundsEnv != nullptr ? std::max(1, std::atoi(roundsEnv)) : 6;
  for (auto _ : state) {
    for (int round = 0; round < rounds; round++) {
      for (size_t k = 0; k < sides.size(); k++) {
        side& s = sides[round % 2 == 0 ? k : sides.size() - 1 - k];
        const burst b = saturate(s.serve, s.clients, qs, 1);
        s.all.serverCPU += b.serverCPU;
        s.all.wall += b.wall;
        s.all.done += b.done;
        s.all.failed += b.failed;
      }
    }
  }
  for (size_t i = 0; i < sides.size(); i++) {
    side& s = sides[i];
    s.clients.clear();
    if (const int status = s.serve.stop(); status != 0) s.all.failed++;
    s.serve.pid = -1;
    const double n = static_cast<double>(std::max<size_t>(s.all.done, 1));
    const std::string p = std::to_string(i) + "_";
    state.counters[p + "server_cpu_us"] = s.all.serverCPU / n;
    state.counters[p + "searches_per_server_core_s"] = s.all.serverCPU > 0 ? n / (s.all.serverCPU / 1e6) : 0;
    state.counters[p + "searches_per_s"] = s.all.wall > 0 ? n / s.all.wall : 0;
    state.counters[p + "failed"] = static_cast<double>(s.all.failed);
  }
  (void)base::RemoveAll(root);
}
const bool kSaturatedPairRegistered =
    std::getenv("QV_SERVE_PAIR") != nullptr &&
    benchmark::RegisterBenchmark("BM_ServeSearchSaturatedPaired", BM_ServeSearchSaturatedPaired)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime() != nullptr;

BENCHMARK(BM_ServeSearchSaturated)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK(BM_ServeSearch)->Arg(0)->Arg(1)->ArgName("auto")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
