// The aggregator under large fleets and large lookups: a placement lookup
// of 3 and of 1,024 segment IDs over 4,096 workers, each with its 256
// hottest IDs and a membership filter; the p99 of 3-ID lookups over gRPC
// while four clients loop 1,024-ID lookups; and the process's resident
// memory once 4,096 workers with the largest advertisements have been
// registered.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/heap.h"
#include "internal/placement/aggregator.h"
#include "internal/placement/filter.h"
#include "internal/rpc/listener.h"
#include "internal/rpc/server.h"
#include "quorvantis/v1/internal.grpc.pb.h"

namespace {

using namespace quorvantis;
using namespace std::chrono_literals;

constexpr int kWorkers = 4096;

// Every process of this benchmark (the load and probe children are this
// executable too) runs with the quorvantis executable's heap settings,
// set before any benchmark allocates.
[[maybe_unused]] const bool heapKept = base::KeepFreedHeap();

std::string segmentID(int i) { return base::Sprintf("%032x", i); }

// Worker w's advertisement: names of nameBytes, two lanes, format versions,
// 256 hottest IDs out of a fleet-wide set of 16,384 segments, and a filter
// of filterBytes over 512 more.
v1::WorkerAdvertisement advertisement(int w, size_t nameBytes, int versions, int64_t filterBytes) {
  v1::WorkerAdvertisement a;
  std::string node = base::Sprintf("worker-%05d-", w);
  node.resize(std::max(node.size(), nameBytes), 'n');
  a.set_node_id(node);
  a.set_boot_incarnation(std::string(nameBytes, 'b'));
  a.set_zone(std::string(nameBytes, 'z'));
  a.set_sequence(1);
  a.set_free_slots(static_cast<uint32_t>(w % 7));
  a.set_expiry_milliseconds(300000);
  for (v1::QueryLane lane : {v1::INTERACTIVE, v1::STREAMING}) {
    v1::LaneSlots* l = a.add_lane_slots();
    l->set_lane(lane);
    l->set_free_slots(4);
  }
  for (int v = 0; v < versions; v++) a.add_format_versions(static_cast<uint32_t>(v + 1));
  std::vector<std::string> hottest;
  for (int k = 0; k < 256; k++) hottest.push_back(segmentID((w * 4 + k * 64) % 16384));
  auto f = placement::NewFilter(8 * filterBytes, 7);
  if (!f) std::abort();
  for (int k = 0; k < 512; k++) (*f)->AddResident(segmentID((w * 8 + k * 32) % 16384), "");
  *a.mutable_cache_summary() = (*f)->Summary(1, 300s, hottest);
  return a;
}

std::shared_ptr<placement::Aggregator> fleet(int64_t filterBytes) {
  auto agg = placement::New("aggregator", nullptr, 0s, 0s, 0s, 0, nullptr);
  if (!agg) std::abort();
  for (int w = 0; w < kWorkers; w++) {
    if (base::Error e = (*agg)->View()->Register(advertisement(w, 64, 2, filterBytes))) std::abort();
  }
  return *agg;
}

v1::PlacementLookupRequest lookupOf(int n, int salt) {
  v1::PlacementLookupRequest req;
  for (int i = 0; i < n; i++) req.add_segment_ids(segmentID((salt * 131 + i * 17) % 16384));
  return req;
}

void BM_ViewLookup(benchmark::State& state) {
  static const std::shared_ptr<placement::Aggregator> agg = fleet(16384);
  const int n = static_cast<int>(state.range(0));
  int salt = 0;
  for (auto _ : state) {
    auto snap = agg->View()->Lookup(lookupOf(n, salt++));
    if (!snap) std::abort();
    benchmark::DoNotOptimize(snap->candidates_size());
  }
  state.counters["ids"] = n;
  state.counters["workers"] = kWorkers;
}
BENCHMARK(BM_ViewLookup)->Arg(3)->Arg(1024)->Unit(benchmark::kMillisecond);

// The p50, p99 and largest of sorted latencies.
void latencyCounters(benchmark::State& state, std::vector<double>& millis) {
  std::sort(millis.begin(), millis.end());
  auto at = [&](double q) { return millis.empty() ? 0 : millis[static_cast<size_t>(q * (millis.size() - 1))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = millis.empty() ? 0 : millis.back();
}

// 3-ID lookups called on the view directly, one after another, while arg 0
// threads loop 1,024-ID lookups on it: what the view's own contention adds
// to the tail, without gRPC or the server's threads.
void BM_SmallViewLookupUnderLargeOnes(benchmark::State& state) {
  static const std::shared_ptr<placement::Aggregator> agg = fleet(16384);
  const int heavy = static_cast<int>(state.range(0));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> largeDone{0};
  std::vector<std::thread> loaders;
  for (int c = 0; c < heavy; c++) {
    loaders.emplace_back([&, c] {
      for (int salt = c; !stop.load(); salt += heavy) {
        if (agg->View()->Lookup(lookupOf(1024, salt))) largeDone++;
      }
    });
  }
  std::vector<double> millis;
  int salt = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto snap = agg->View()->Lookup(lookupOf(3, salt++));
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!snap) std::abort();
  }
  stop = true;
  for (auto& t : loaders) t.join();
  latencyCounters(state, millis);
  state.counters["large_lookups"] = static_cast<double>(largeDone.load());
}
BENCHMARK(BM_SmallViewLookupUnderLargeOnes)->Arg(0)->Arg(4)->MinTime(10.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// threads clients, each on a connection of its own, looping 1,024-ID
// lookups on the server at addr until stop; done counts those answered.
// A stub over a channel that takes the large answers; connection >= 0 gives
// the channel a connection of its own.
std::unique_ptr<v1::PlacementService::Stub> placementStub(const std::string& addr, int connection = -1) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 << 20);
  if (connection >= 0) args.SetInt("quorvantis.bench.client", connection);
  return v1::PlacementService::NewStub(grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args));
}

// One 3-ID lookup as the probes send it, timed at the client.
struct timedLookup {
  grpc::Status status;
  std::chrono::steady_clock::time_point start, end;
};
timedLookup smallLookup(v1::PlacementService::Stub& stub, int salt) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 120s);
  v1::PlacementSnapshot snap;
  timedLookup t;
  t.start = std::chrono::steady_clock::now();
  t.status = stub.Lookup(&ctx, lookupOf(3, salt), &snap);
  t.end = std::chrono::steady_clock::now();
  return t;
}

void loopLargeLookups(const std::string& addr, int threads, std::atomic<bool>& stop, std::atomic<int64_t>& done) {
  std::vector<std::thread> loaders;
  for (int c = 0; c < threads; c++) {
    loaders.emplace_back([&, c] {
      auto stub = placementStub(addr, c);
      for (int salt = c; !stop.load(); salt += threads) {
        grpc::ClientContext ctx;
        v1::PlacementSnapshot snap;
        if (stub->Lookup(&ctx, lookupOf(1024, salt), &snap).ok()) done++;
      }
    });
  }
  for (auto& t : loaders) t.join();
}

constexpr const char* kLoadAddrEnv = "QV_PLACEMENT_LOAD_ADDR";
constexpr const char* kProbeAddrEnv = "QV_PLACEMENT_PROBE_ADDR";

// Only as the child process of BM_SmallLookupUnderLargeOnes/4/1 and /4/2,
// which name the server in QV_PLACEMENT_LOAD_ADDR: four clients loop
// 1,024-ID lookups until standard input closes, then the count is the
// counter.
void BM_PlacementLoadClients(benchmark::State& state) {
  const char* addr = std::getenv(kLoadAddrEnv);
  if (addr == nullptr) {
    state.SkipWithError("the load of BM_SmallLookupUnderLargeOnes/4/1, run by it");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  for (auto _ : state) {
    std::thread load([&] { loopLargeLookups(addr, 4, stop, done); });
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    stop = true;
    load.join();
  }
  state.counters["large_lookups"] = static_cast<double>(done.load());
}
BENCHMARK(BM_PlacementLoadClients)->Iterations(1)->Unit(benchmark::kSecond);

constexpr auto kProbeWindow = 10s;

// Only as the child process of BM_SmallLookupUnderLargeOnes/N/2, which
// names the server in QV_PLACEMENT_PROBE_ADDR: 3-ID lookups one after
// another for ten seconds on a channel, thread and process of their own,
// so that none of this process's gRPC threads does the server's work. Each
// is printed as "probe <sent> <received>" (steady clock, ns).
void BM_PlacementProbeClient(benchmark::State& state) {
  const char* addr = std::getenv(kProbeAddrEnv);
  if (addr == nullptr) {
    state.SkipWithError("the probe of BM_SmallLookupUnderLargeOnes/N/2, run by it");
    return;
  }
  std::string lines;
  for (auto _ : state) {
    auto stub = placementStub(addr);
    const auto until = std::chrono::steady_clock::now() + kProbeWindow;
    for (int salt = 0; std::chrono::steady_clock::now() < until; salt++) {
      const timedLookup t = smallLookup(*stub, salt);
      if (!t.status.ok()) std::abort();
      lines += base::Sprintf("probe %d %d\n", t.start.time_since_epoch().count(), t.end.time_since_epoch().count());
    }
  }
  ::fwrite(lines.data(), 1, lines.size(), stdout);
  ::fflush(stdout);
}
BENCHMARK(BM_PlacementProbeClient)->Iterations(1)->Unit(benchmark::kSecond);

// The same binary as BM_PlacementLoadClients or BM_PlacementProbeClient
// (name) against addr in env, its standard input a pipe whose closing ends
// the load, and its output read back.
class childProcess {
 public:
  childProcess(const char* name, const char* env, const std::string& addr) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string filter = base::Sprintf("--benchmark_filter=^%s/", name);
    char* argv[] = {const_cast<char*>("placement_bench"), filter.data(), nullptr};
    std::vector<std::string> envs{std::string(env) + "=" + addr};
    for (char** e = environ; *e != nullptr; e++) envs.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, argv, envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // Closes its standard input and returns its output once it has ended.
  std::string Stop() {
    ::close(stdin_);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(stdout_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(stdout_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return text;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

// The large lookups a load process had answered, from its output.
int64_t largeLookupsOf(const std::string& text) {
  const size_t at = text.find("large_lookups=");
  return at == std::string::npos ? -1 : static_cast<int64_t>(std::stod(text.substr(at + 14)));
}

using steadyTime = std::chrono::steady_clock::time_point;

// When the server began and ended each 3-ID lookup, in the order they
// came (they come one at a time): the part of its latency before the
// handler, in it and after it.
class timedPlacement final : public rpc::UnimplementedPlacementServiceServer {
 public:
  explicit timedPlacement(std::shared_ptr<placement::Aggregator> agg) : agg_(std::move(agg)) {}
  base::Result<v1::PlacementSnapshot> Lookup(const base::Context& ctx, const v1::PlacementLookupRequest& req) override {
    const bool small = req.segment_ids_size() == 3;
    const steadyTime began = std::chrono::steady_clock::now();
    auto snap = agg_->Lookup(ctx, req);
    if (small) {
      const steadyTime ended = std::chrono::steady_clock::now();
      std::lock_guard lock(mu_);
      handled_.emplace_back(began, ended);
    }
    return snap;
  }
  bool LookupAnswersInline(const v1::PlacementLookupRequest& req) const override {
    return agg_->LookupAnswersInline(req);
  }

  std::vector<std::pair<steadyTime, steadyTime>> Handled() {
    std::lock_guard lock(mu_);
    return handled_;
  }

 private:
  std::shared_ptr<placement::Aggregator> agg_;
  std::mutex mu_;
  std::vector<std::pair<steadyTime, steadyTime>> handled_;  // guarded by mu_
};

// 3-ID lookups over gRPC, one after another, while arg 0 clients loop
// 1,024-ID lookups against the same aggregator. Arg 1 places the clients:
// 0, all in this process; 1, the large ones in a child process, whose
// clients then take no CPU time or gRPC threads of this one; 2, the small
// ones too in a child of their own, since gRPC's poller is shared by every
// thread of a process that waits on it, so that a client in the server's
// process ends up doing the server's transport work. Beside the whole
// latency, its part before the handler began (to_handler), in it and after
// it (from_handler).
void BM_SmallLookupUnderLargeOnes(benchmark::State& state) {
  const int heavy = static_cast<int>(state.range(0));
  const int apart = static_cast<int>(state.range(1));
  auto agg = fleet(16384);
  auto service = std::make_shared<timedPlacement>(agg);
  auto lis = rpc::Listener::Listen("127.0.0.1:0");
  if (!lis) std::abort();
  auto [server, health] = rpc::NewServer(64 << 20, 64 << 20, 1s, rpc::Services{.Placement = service});
  auto serving = std::async(std::launch::async, [&] { return server->Serve(*lis); });
  std::atomic<bool> stop{false};
  std::atomic<int64_t> largeDone{0};
  std::optional<childProcess> load;
  std::thread loaders;
  if (heavy > 0 && apart > 0) load.emplace("BM_PlacementLoadClients", kLoadAddrEnv, lis->Addr());
  if (heavy > 0 && apart == 0) loaders = std::thread([&] { loopLargeLookups(lis->Addr(), heavy, stop, largeDone); });
  // When each 3-ID lookup was sent and its answer received.
  std::vector<std::pair<steadyTime, steadyTime>> calls;
  if (apart == 2) {
    for (auto _ : state) {
      const std::string text = childProcess("BM_PlacementProbeClient", kProbeAddrEnv, lis->Addr()).Stop();
      for (size_t at = 0; (at = text.find("probe ", at)) != std::string::npos; at++) {
        long long sent = 0, received = 0;
        if (std::sscanf(text.c_str() + at, "probe %lld %lld", &sent, &received) != 2) std::abort();
        calls.emplace_back(steadyTime(std::chrono::nanoseconds(sent)), steadyTime(std::chrono::nanoseconds(received)));
      }
      state.SetIterationTime(std::chrono::duration<double>(kProbeWindow).count());
    }
  } else {
    auto stub = placementStub(lis->Addr());
    int salt = 0;
    for (auto _ : state) {
      const timedLookup t = smallLookup(*stub, salt);
      if (!t.status.ok()) {
        state.SkipWithError(t.status.error_message().c_str());
        break;
      }
      calls.emplace_back(t.start, t.end);
      salt++;
    }
  }
  stop = true;
  if (loaders.joinable()) loaders.join();
  if (load) largeDone = largeLookupsOf(load->Stop());
  rpc::GracefulStop(*server, *health, 1s);
  (void)serving.get();
  using ms = std::chrono::duration<double, std::milli>;
  std::vector<double> millis, toHandler, inHandler, fromHandler;
  const auto handled = service->Handled();
  if (handled.size() != calls.size()) {
    state.SkipWithError("3-ID lookups handled and answered differ");
    return;
  }
  for (size_t i = 0; i < calls.size(); i++) {
    const auto [start, end] = calls[i];
    const auto [began, ended] = handled[i];
    millis.push_back(ms(end - start).count());
    toHandler.push_back(ms(began - start).count());
    inHandler.push_back(ms(ended - began).count());
    fromHandler.push_back(ms(end - ended).count());
  }
  latencyCounters(state, millis);
  auto p99 = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<size_t>(0.99 * static_cast<double>(v.size() - 1))];
  };
  state.counters["small_lookups"] = static_cast<double>(calls.size());
  state.counters["to_handler_p99_ms"] = p99(toHandler);
  state.counters["handler_p99_ms"] = p99(inHandler);
  state.counters["from_handler_p99_ms"] = p99(fromHandler);
  state.counters["large_lookups"] = static_cast<double>(largeDone.load());
}
BENCHMARK(BM_SmallLookupUnderLargeOnes)
    ->Args({0, 0})
    ->Args({4, 0})
    ->Args({4, 1})
    ->MinTime(10.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallLookupUnderLargeOnes)
    ->Args({0, 2})
    ->Args({4, 2})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Lookups of arg 0 IDs over gRPC from one client, one after another, with
// nothing else asking: what a lookup costs end to end, and how large its
// answer is.
void BM_LookupOverGrpc(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto agg = fleet(16384);
  auto lis = rpc::Listener::Listen("127.0.0.1:0");
  if (!lis) std::abort();
  auto [server, health] = rpc::NewServer(64 << 20, 64 << 20, 1s, rpc::Services{.Placement = agg});
  auto serving = std::async(std::launch::async, [&] { return server->Serve(*lis); });
  auto stub = placementStub(lis->Addr());
  std::vector<double> millis;
  int salt = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    v1::PlacementSnapshot snap;
    const auto start = std::chrono::steady_clock::now();
    const grpc::Status st = stub->Lookup(&ctx, lookupOf(n, salt++), &snap);
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
    bytes += snap.ByteSizeLong();
  }
  rpc::GracefulStop(*server, *health, 1s);
  (void)serving.get();
  latencyCounters(state, millis);
  state.counters["ids"] = n;
  // The answer's size on the wire (without framing), against the caller's
  // receive window.
  state.counters["answer_bytes"] = millis.empty() ? 0 : static_cast<double>(bytes) / static_cast<double>(millis.size());
}
BENCHMARK(BM_LookupOverGrpc)->Arg(3)->Arg(1024)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);

int64_t residentBytes() {
  auto status = base::ReadFile("/proc/self/status");
  if (!status) return 0;
  const size_t at = status->find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoll(status->substr(at + 6)) * 1024;
}

// 4,096 workers with the largest advertisement the aggregator takes
// (256-byte names, two lanes, 16 format versions, 256 hottest IDs) and a
// filter of arg 1 bytes, under the default bound of 128 MiB; arg 0 is the
// count of format versions (more than 16 are refused). Run each alone
// (--benchmark_filter): the figure is the process's resident memory.
void BM_AggregatorMemory(benchmark::State& state) {
  const int versions = static_cast<int>(state.range(0));
  const int64_t filterBytes = state.range(1);
  for (auto _ : state) {
    const int64_t before = residentBytes();
    auto agg = placement::New("aggregator", nullptr, 0s, 0s, 0s, 0, nullptr);
    if (!agg) std::abort();
    int refused = 0;
    for (int w = 0; w < kWorkers; w++) {
      if ((*agg)->View()->Register(advertisement(w, 256, versions, filterBytes))) refused++;
    }
    state.counters["resident_MB"] = static_cast<double>(residentBytes() - before) / (1 << 20);
    state.counters["kept"] = (*agg)->View()->Tracked();
    state.counters["refused"] = refused;
  }
}
BENCHMARK(BM_AggregatorMemory)
    ->Args({16, 1 << 20})
    ->Args({16, 4096})
    ->Args({20000, 4096})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
