// The coordinator's cost over loopback: one search through a coordinator,
// two workers and a merger against the same search answered by one
// serve-equivalent process, over the same generation (the wordnet glosses in
// three segments, bench/wordnet_catalog.h), all hydrated on local disk.
//
// Every role is a process of its own, forked before anything here touches
// gRPC: "serve" (the search service over the catalog engine, as serve runs
// it), "worker-0" and "worker-1" (the worker service over an engine each),
// "merger" (the merge service over both workers), "coord-flat" (the
// coordinator at fan-in 32: the three units go straight to the workers) and
// "coord-tree" (fan-in 2: units 0 and 1 go to the merger as one subtree,
// unit 2 to a worker). A fourth setup, "units-direct", is the client doing
// what coord-flat sends: the query's three units straight to the workers,
// all at once, each read to its end; what coord-flat takes beyond it is the
// coordinator's own share. The client sends the 500 wordnet queries (top
// 10) once to each setup to warm it, then three rounds in which every query
// goes to every setup in turn, timing each call (header to trailer); calls
// in a row ask for different queries.
// Reported: p50 and p99 per setup and what each adds to serve's; the CPU
// time per Search of every process, per setup (user + system from /proc,
// each setup alone over every query twice, after the timed rounds;
// processes under 1 us are left out) with the context switches per Search
// of every thread of each (switches_*: hand-offs and waits); and, in this
// process, the time of
// what each coordinator query does before dispatching: resolving the
// generation from the object store in full and as the planner does on
// every query, and planning. BM_NodeProcessesAddedLatency does the same
// with the executable's own processes (`serve` and `quorvantis node`).
#include <absl/synchronization/mutex.h>
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "bench/bench_util.h"
#include "bench/search_load.h"
#include "bench/wordnet.h"
#include "bench/wordnet_catalog.h"
#include "internal/catalog/objects.h"
#include "internal/catalog/resolve.h"
#include "internal/catalog/resolver.h"
#include "internal/coordinator/execute.h"
#include "internal/execution/executor.h"
#include "internal/merge/remote.h"
#include "internal/merge/service.h"
#include "internal/roles/adapters.h"
#include "internal/roles/serve.h"
#include "internal/rpc/client.h"
#include "internal/rpc/listener.h"
#include "internal/rpc/server.h"
#include "internal/search/service.h"
#include "internal/serving/open.h"
#include "internal/wire/frames.h"
#include "internal/worker/service.h"
#include "orbelkv/objstore/fs.h"
#include "orbelkv/objstore/s3.h"
#include "quorvantis/v1/search.grpc.pb.h"
#include "test/forwarding_store.h"
#include "test/moto_server.h"

namespace {

namespace v1 = quorvantis::v1;
namespace coordinator = quorvantis::coordinator;
namespace merge = quorvantis::merge;
namespace rpc = quorvantis::rpc;
namespace search = quorvantis::search;
namespace serving = quorvantis::serving;
namespace wire = quorvantis::wire;
namespace worker = quorvantis::worker;
namespace roles = quorvantis::roles;
using namespace std::chrono_literals;

std::string scratch() {
  return benchutil::scratchPath("quorvantis-coordinator-bench");
}

// Removes a benchmark's scratch directory (a published corpus and the
// caches, about 175 MB) however it returns. Role processes end in _exit.
struct scratchRemover {
  std::string dir;
  ~scratchRemover() { (void)base::RemoveAll(dir); }
};

// A role's services, made in its own process.
using Assemble = std::function<base::Result<rpc::Services>()>;

struct Child {
  std::string name;
  pid_t pid = -1;
  std::string addr;
};

// Forks a process that assembles its services, listens on 127.0.0.1:0,
// writes its address to the parent and serves until it is killed.
base::Result<Child> spawn(std::string name, Assemble assemble) {
  int fds[2];
  if (pipe(fds) != 0) return base::Err(base::NewError("pipe failed"));
  const pid_t pid = fork();
  if (pid < 0) return base::Err(base::NewError("fork failed"));
  if (pid == 0) {
    close(fds[0]);
    auto fail = [&](const base::Error& err) {
      std::fprintf(stderr, "coordinator_bench: %s: %s\n", name.c_str(), err.Message().c_str());
      _exit(1);
    };
    auto services = assemble();
    if (!services) fail(services.error());
    auto lis = rpc::Listener::Listen("127.0.0.1:0");
    if (!lis) fail(lis.error());
    auto [server, health] = rpc::NewServer(0, 0, 0s, *services);
    const std::string addr = lis->Addr();
    if (write(fds[1], addr.data(), addr.size()) != static_cast<ssize_t>(addr.size())) _exit(1);
    close(fds[1]);
    (void)server->Serve(*lis);
    _exit(0);
  }
  close(fds[1]);
  Child c{std::move(name), pid, ""};
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) c.addr.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (c.addr.empty()) {
    (void)waitpid(pid, nullptr, 0);
    return base::Err(base::Errorf("%s did not start", c.name));
  }
  return c;
}

// User plus system CPU time of a process so far.
base::Duration cpuOf(pid_t pid) {
  std::ifstream in(base::Sprintf("/proc/%d/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which ends at the last ')'): state is
  // field 3, utime 14, stime 15.
  std::vector<std::string> fields;
  std::string cur;
  for (char ch : stat.substr(stat.rfind(')') + 2)) {
    if (ch == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (fields.size() < 13) return {};
  const double ticks = static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12]));
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(ticks / sysconf(_SC_CLK_TCK)));
}

// Context switches of every thread of a process so far (voluntary and
// not): each is a hand-off between threads or a wait.
double switchesOf(pid_t pid) {
  double n = 0;
  for (const std::string& task : base::ListDir(base::Sprintf("/proc/%d/task", pid)).value_or(std::vector<std::string>{})) {
    std::ifstream in(base::Sprintf("/proc/%d/task/%s/status", pid, task));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        n += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  return n;
}

std::shared_ptr<grpc::Channel> dial(const std::string& addr) {
  return grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
}

// A worker over its own engine of the generation.
Assemble workerRole(std::string root, std::string generation, std::string id) {
  return [=]() -> base::Result<rpc::Services> {
    ASSIGN_OR_RETURN(auto o, qvbench::WordnetOpenOptions(root, base::path::Join(root, "cache-" + id), v1::HYDRATE_FULL));
    o.Generation = generation;
    ASSIGN_OR_RETURN(serving::OpenedEngine opened, serving::OpenEngine(base::Background(), o));
    std::map<std::string, worker::Segment> segments;
    std::map<std::string, v1::SegmentCommit> commits;
    std::vector<uint32_t> formats;
    for (const serving::ActiveSegment& s : opened.Engine->ActiveSegments()) {
      const v1::SegmentMetadata& m = s.Commit->segment();
      segments[s.CatalogID] = {m.format_version(), m.scorer_version(), m.bound_version(), s.Executor};
      commits[s.CatalogID] = *s.Commit;
      formats.push_back(m.format_version());
    }
    ASSIGN_OR_RETURN(auto service,
                     worker::NewService(id, std::make_shared<roles::pinnedWorkerCatalog>(generation, segments),
                                        std::make_shared<roles::commitsCacheView>(opened.Cache, commits), 64, 64,
                                        formats, nullptr));
    static serving::OpenedEngine kept;  // lives as long as the process
    kept = std::move(opened);
    rpc::Services s;
    s.QueryWorker = service;
    return s;
  };
}

// A channel between two of the cluster's processes, as a node dials it.
std::shared_ptr<grpc::Channel> dialPeer(const std::string& addr) {
  return grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), rpc::PeerChannelArguments());
}

std::vector<coordinator::Worker> workerClients(const std::vector<std::string>& addrs) {
  std::vector<coordinator::Worker> out;
  for (size_t i = 0; i < addrs.size(); i++) {
    out.push_back({base::Sprintf("worker-%d", i), v1::QueryWorkerService::NewStub(dialPeer(addrs[i]))});
  }
  return out;
}

Assemble mergerRole(std::vector<std::string> workers) {
  return [=]() -> base::Result<rpc::Services> {
    ASSIGN_OR_RETURN(auto service, merge::NewService("merger", workerClients(workers), {}, 0, nullptr, nullptr));
    rpc::Services s;
    s.Merge = service;
    return s;
  };
}

// The planner over the store catalog pinned to the generation.
base::Result<std::shared_ptr<coordinator::Planner>> plannerOf(const std::string& root, const std::string& generation,
                                                              int fanIn) {
  ASSIGN_OR_RETURN(auto o, qvbench::WordnetOpenOptions(root, "", v1::HYDRATE_FULL));
  static std::shared_ptr<orbelkv::ObjectStore> store;  // lives as long as the process
  store = o.Store;
  ASSIGN_OR_RETURN(auto ns, quorvantis::publication::NewNamespace(o.Root, o.Index));
  ASSIGN_OR_RETURN(auto catalog, coordinator::NewStoreCatalog(store.get(), ns, generation));
  return coordinator::NewPlanner(catalog, fanIn, nullptr);
}

Assemble coordinatorRole(std::string root, std::string generation, int fanIn, std::vector<std::string> workers,
                         std::vector<std::string> mergers) {
  return [=]() -> base::Result<rpc::Services> {
    ASSIGN_OR_RETURN(auto planner, plannerOf(root, generation, fanIn));
    std::vector<coordinator::Merger> ms;
    for (size_t i = 0; i < mergers.size(); i++) {
      ms.push_back({base::Sprintf("merger-%d", i), v1::MergeService::NewStub(dialPeer(mergers[i]))});
    }
    ASSIGN_OR_RETURN(auto executor, coordinator::NewExecutor(planner, workerClients(workers), nullptr, std::move(ms),
                                                             0, nullptr, nullptr));
    search::ServiceConfig c;
    c.Index = "wordnet";
    c.Generation = generation;
    c.StorageMode = v1::HYDRATE_FULL;
    c.SegmentsTotal = 3;
    c.Executor = executor;
    ASSIGN_OR_RETURN(auto service, search::NewService(std::move(c)));
    rpc::Services s;
    s.Search = service;
    return s;
  };
}

Assemble serveRole(std::string root, std::string generation) {
  return [=]() -> base::Result<rpc::Services> {
    ASSIGN_OR_RETURN(auto o, qvbench::WordnetOpenOptions(root, base::path::Join(root, "cache-serve"), v1::HYDRATE_FULL));
    o.Generation = generation;
    ASSIGN_OR_RETURN(roles::Served opened, roles::ServeCatalog(base::Background(), o, 0, nullptr));
    rpc::Services s;
    s.Search = opened.Search;
    return s;
  };
}

// The request a search service over the generation hands its executor
// for q: the effective request, which is what the coordinator plans (its
// units carry it). Taken by running q through a service whose executor
// keeps what it is given and answers nothing.
class requestKeeper final : public quorvantis::execution::Executor {
 public:
  base::Result<quorvantis::execution::Execution> Execute(const base::Context&, const v1::SearchRequest& request,
                                                         int64_t) const override {
    kept = request;
    return quorvantis::execution::Execution{};
  }
  mutable std::optional<v1::SearchRequest> kept;
};

class discardingWriter final : public rpc::ServerWriter<v1::SearchResponse> {
 public:
  using rpc::ServerWriter<v1::SearchResponse>::Send;
  base::Error Send(v1::SearchResponse&&) override { return {}; }
  const base::Context& Context() const override { return ctx_; }

 private:
  base::Context ctx_ = base::Background();
};

base::Result<std::vector<v1::SearchRequest>> effectiveRequests(const std::string& generation,
                                                               const std::vector<v1::SearchRequest>& qs) {
  auto keeper = std::make_shared<requestKeeper>();
  search::ServiceConfig c;
  c.Index = "wordnet";
  c.Generation = generation;
  c.StorageMode = v1::HYDRATE_FULL;
  c.SegmentsTotal = 3;
  c.Executor = keeper;
  ASSIGN_OR_RETURN(auto service, search::NewService(std::move(c)));
  std::vector<v1::SearchRequest> out;
  for (const v1::SearchRequest& q : qs) {
    discardingWriter w;
    keeper->kept.reset();
    RETURN_IF_ERROR(service->Search(q, w));
    // A query answered without its executor has no effective request: not
    // the previous query's.
    if (!keeper->kept) return base::Err(base::Errorf("query %d never reached the executor", out.size()));
    out.push_back(std::move(*keeper->kept));
  }
  return out;
}

// One Search call to its end; false on a failed call.
bool searchOnce(v1::SearchService::Stub& stub, const v1::SearchRequest& q) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  auto reader = stub.Search(&ctx, q);
  v1::SearchResponse r;
  while (reader->Read(&r)) {
  }
  return reader->Finish().ok();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

// One call of a setup for query i of the wordnet queries; false on a
// failure.
using Setup = std::function<bool(size_t)>;
using Setups = std::vector<std::pair<std::string, Setup>>;

// The Search setups of names over stubs, for the wordnet queries qs.
Setups searchSetups(const std::vector<std::string>& names,
                    std::map<std::string, std::unique_ptr<v1::SearchService::Stub>>& stubs,
                    const std::vector<v1::SearchRequest>& qs) {
  Setups out;
  for (const std::string& n : names) {
    out.emplace_back(n, [&stubs, &qs, n](size_t i) { return searchOnce(*stubs[n], qs[i]); });
  }
  return out;
}

// Warms every setup with the queries, then times three rounds in which each
// query goes to every setup in turn; reports p50 and p99 per setup and what
// the others add to the first one's (serve). Then runs each setup alone over
// every query twice for the CPU time per Search of every child in it.
void measure(benchmark::State& state, const std::vector<Child>& children, const Setups& setups, size_t queries) {
  size_t failed = 0;
  for (const auto& [name, call] : setups) {
    for (size_t i = 0; i < queries; i++) failed += call(i) ? 0 : 1;  // warm
  }
  std::map<std::string, std::vector<double>> micros;
  constexpr int kRounds = 3;
  // Calls one after another ask for different queries: a query just run
  // through the same workers (the coordinators and units-direct share
  // them) finds its postings still in the CPU's caches and runs faster,
  // which serve, over data of its own, never does. Each setup still asks
  // for every query once a round.
  const size_t stride = std::max<size_t>(1, queries / setups.size());
  for (auto _ : state) {
    for (int round = 0; round < kRounds; round++) {
      for (size_t i = 0; i < queries; i++) {
        for (size_t k = 0; k < setups.size(); k++) {
          const size_t s = (i + k) % setups.size();  // each goes first in turn
          const auto& [name, call] = setups[s];
          const auto t0 = std::chrono::steady_clock::now();
          failed += call((i + s * stride) % queries) ? 0 : 1;
          micros[name].push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
      }
    }
  }
  for (const auto& [name, call] : setups) {
    std::map<std::string, base::Duration> cpu0;
    std::map<std::string, double> switches0;
    for (const Child& c : children) {
      cpu0[c.name] = cpuOf(c.pid);
      switches0[c.name] = switchesOf(c.pid);
    }
    constexpr int kCPURounds = 2;
    for (int round = 0; round < kCPURounds; round++) {
      for (size_t i = 0; i < queries; i++) failed += call(i) ? 0 : 1;
    }
    for (const Child& c : children) {
      const double us = std::chrono::duration<double, std::micro>(cpuOf(c.pid) - cpu0[c.name]).count() /
                        static_cast<double>(kCPURounds * queries);
      if (us < 1) continue;
      state.counters["cpu_us_" + name + "_" + c.name] = us;
      state.counters["switches_" + name + "_" + c.name] =
          (switchesOf(c.pid) - switches0[c.name]) / static_cast<double>(kCPURounds * queries);
    }
  }
  const std::string& base = setups.front().first;
  for (const auto& [name, call] : setups) {
    state.counters["p50_us_" + name] = percentile(micros[name], 0.5);
    state.counters["p99_us_" + name] = percentile(micros[name], 0.99);
    if (name == base) continue;
    state.counters["added_p50_us_" + name] = percentile(micros[name], 0.5) - percentile(micros[base], 0.5);
    state.counters["added_p99_us_" + name] = percentile(micros[name], 0.99) - percentile(micros[base], 0.99);
  }
  state.counters["failed"] = static_cast<double>(failed);
}

void BM_CoordinatorAddedLatency(benchmark::State& state) {
  // As the executable does (cmd/quorvantis/main.cc): gRPC's mutexes are
  // Abseil's, whose lock-order checks (on in this platform's build) cost
  // every lock. Every role process forked below inherits the setting.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const std::string root = scratch();
  const scratchRemover removeRoot{root};
  if (base::Error err = qvbench::PublishWordnetThirds(root)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  // The generation the node would pin, resolved once.
  auto o = qvbench::WordnetOpenOptions(root, "", v1::HYDRATE_FULL);
  auto ns = quorvantis::publication::NewNamespace("indexes", "wordnet");
  if (!o || !ns) {
    state.SkipWithError("options");
    return;
  }
  auto resolved = quorvantis::catalog::Resolve(base::Background(), o->Store.get(), "", *ns);
  if (!resolved) {
    state.SkipWithError(resolved.error().Message().c_str());
    return;
  }
  const std::string generation = resolved->Generation.generation_id();
  for (const char* dir : {"cache-serve", "cache-worker-0", "cache-worker-1"}) {
    (void)base::RemoveAll(base::path::Join(root, dir));
  }

  std::vector<Child> children;
  auto start = [&](std::string name, Assemble a) -> bool {
    auto c = spawn(std::move(name), std::move(a));
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return false;
    }
    children.push_back(*c);
    return true;
  };
  auto stopAll = [&] {
    for (const Child& c : children) {
      kill(c.pid, SIGKILL);
      (void)waitpid(c.pid, nullptr, 0);
    }
  };
  bool ok = start("serve", serveRole(root, generation)) &&
            start("worker-0", workerRole(root, generation, "worker-0")) &&
            start("worker-1", workerRole(root, generation, "worker-1"));
  std::vector<std::string> workers;
  if (ok) workers = {children[1].addr, children[2].addr};
  ok = ok && start("merger", mergerRole(workers)) &&
       start("coord-flat", coordinatorRole(root, generation, 32, workers, {})) &&
       start("coord-tree", coordinatorRole(root, generation, 2, workers, {children[3].addr}));
  if (!ok) {
    stopAll();
    return;
  }
  std::map<std::string, std::unique_ptr<v1::SearchService::Stub>> stubs;
  for (const Child& c : children) {
    if (c.name == "serve" || c.name.starts_with("coord")) stubs[c.name] = v1::SearchService::NewStub(dial(c.addr));
  }
  const std::vector<v1::SearchRequest> qs = qvbench::WordnetSearchRequests(false);
  // The units coord-flat makes of each query, planned here beforehand from
  // the request its search service hands the coordinator's executor.
  auto planner = plannerOf(root, generation, 32);
  auto effective = effectiveRequests(generation, qs);
  if (!planner || !effective) {
    state.SkipWithError((!planner ? planner.error() : effective.error()).Message().c_str());
    stopAll();
    return;
  }
  std::vector<coordinator::Plan> plans;
  for (const auto& q : *effective) {
    auto p = (*planner)->Plan(base::Background(), &q, 10);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      stopAll();
      return;
    }
    plans.push_back(std::move(*p));
  }
  const std::vector<coordinator::Worker> workerEnds = workerClients(workers);
  Setups setups = searchSetups({"serve", "coord-flat", "coord-tree"}, stubs, qs);
  // What coord-flat sends, sent by the client itself through the same
  // streams: every unit to its worker (unit u to worker u mod 2) at once,
  // each read to its end. The coordinator's own share is what coord-flat
  // takes beyond this.
  setups.emplace_back("units-direct", [&](size_t i) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    const std::vector<coordinator::Unit>& units = plans[i].Units;
    std::vector<std::unique_ptr<merge::FrameStream>> streams;
    for (size_t u = 0; u < units.size(); u++) {
      auto s = merge::OpenExecute(ctx, *workerEnds[u % workerEnds.size()].Client, units[u].Request);
      if (!s) return false;
      streams.push_back(std::move(*s));
    }
    bool ok = true;
    for (auto& s : streams) {
      v1::WorkFrame f;
      base::Error err;
      while (!(err = s->Recv(&f))) {
      }
      ok = base::Is(err, base::ErrEOF) && ok;
    }
    streams.clear();
    cancel();
    return ok;
  });
  measure(state, children, setups, qs.size());
  stopAll();

  // Where a coordinator query's own time goes before any dispatch: the
  // full resolution of the generation, the resolution as the planner makes
  // it (every object read and compared, the checks of unchanged bytes not
  // repeated), and the whole plan with that resolution.
  std::vector<double> resolveUs, resolverUs, planUs;
  quorvantis::catalog::Resolver resolver(o->Store.get(), *ns);
  for (const auto& q : qs) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)quorvantis::catalog::Resolve(base::Background(), o->Store.get(), generation, *ns);
    const auto t1 = std::chrono::steady_clock::now();
    (void)resolver.Resolve(base::Background(), generation);
    const auto t2 = std::chrono::steady_clock::now();
    (void)(*planner)->Plan(base::Background(), &q, 10);
    const auto t3 = std::chrono::steady_clock::now();
    resolveUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    resolverUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    planUs.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  state.counters["resolve_full_p50_us"] = percentile(resolveUs, 0.5);
  state.counters["resolve_p50_us"] = percentile(resolverUs, 0.5);
  state.counters["plan_with_resolve_p50_us"] = percentile(planUs, 0.5);
}
BENCHMARK(BM_CoordinatorAddedLatency)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The executable's processes: `serve` and `quorvantis node` with the roles
// the node command assembles, launched as an operator would, over the same
// three-segment generation, hydrated. An aggregator, two workers advertising
// to it, a merger, "node-flat" (a coordinator with the aggregator's
// placement and both workers, fan-in 32) and "node-tree" (the same with
// fan-in 2 and the merger), timed against serve as above.
// With cpus the child runs on those CPUs from its start, and sizes what it
// sizes by the cores it may use (its server's completion queues) by them.
base::Result<Child> spawnExecutable(std::string name, std::vector<std::string> args,
                                    const std::string& executable = QV_EXECUTABLE,
                                    const std::optional<cpu_set_t>& cpus = std::nullopt) {
  int fds[2];
  if (pipe(fds) != 0) return base::Err(base::NewError("pipe failed"));
  const pid_t pid = fork();
  if (pid < 0) return base::Err(base::NewError("fork failed"));
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (cpus && sched_setaffinity(0, sizeof *cpus, &*cpus) != 0) _exit(126);
    std::string exe = executable;
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  // The start-up line: "listening=<address> ...".
  std::string line;
  char ch;
  while (line.find('\n') == std::string::npos && read(fds[0], &ch, 1) == 1) line += ch;
  close(fds[0]);
  if (!line.starts_with("listening=")) {
    kill(pid, SIGKILL);
    (void)waitpid(pid, nullptr, 0);
    return base::Err(base::Errorf("%s did not start: %q", name, line));
  }
  return Child{std::move(name), pid, line.substr(10, line.find(' ') - 10)};
}

// Opens n connections to addr ("127.0.0.1:port") that say the HTTP/2 client
// preface and an empty SETTINGS frame and then stay idle, as clients between
// calls do: every process keeps them among what it polls. Closed by the caller.
std::vector<int> idleConnections(const std::string& addr, int n) {
  std::vector<int> fds;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0";
  for (int i = 0; i < n; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        write(fd, kPreface, sizeof kPreface - 1) != static_cast<ssize_t>(sizeof kPreface - 1)) {
      close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

// Searches answered in share of a pass (1: whole) by clients each with one
// search in flight on a connection of its own, every client passing over
// the queries from its own place in them; and the wall time they took.
// begin and end run right before the first search and after the last.
struct searchRun {
  double searches = 0;
  double seconds = 0;
};
searchRun searchAtOnce(const std::string& addr, const std::vector<v1::SearchRequest>& qs, int clients, double share,
                       size_t* failed, const std::function<void()>& begin, const std::function<void()>& end) {
  std::vector<std::unique_ptr<v1::SearchService::Stub>> stubs;
  for (int i = 0; i < clients; i++) {
    grpc::ChannelArguments own;
    own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stubs.push_back(v1::SearchService::NewStub(grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), own)));
    (void)searchOnce(*stubs.back(), qs[0]);  // connected
  }
  const size_t each = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(qs.size()) * share));
  std::atomic<size_t> bad{0};
  begin();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; i++) {
    threads.emplace_back([&, i] {
      for (size_t k = 0; k < each; k++) {
        if (!searchOnce(*stubs[i], qs[(k + i * qs.size() / clients) % qs.size()])) bad++;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  end();
  *failed += bad.load();
  return searchRun{static_cast<double>(static_cast<size_t>(clients) * each), wall};
}

// The CPUs that $QV_SATURATE_CPUS lists ("a", "a-b", comma separated;
// default $QV_SATURATE_CPU, else 0); none when it cannot be read.
std::optional<cpu_set_t> saturateCPUs() {
  std::string list = "0";
  if (const char* l = std::getenv("QV_SATURATE_CPUS"); l != nullptr) {
    list = l;
  } else if (const char* one = std::getenv("QV_SATURATE_CPU"); one != nullptr) {
    list = one;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t at = 0;
  while (at <= list.size()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, comma - at);
    const size_t dash = item.find('-');
    const long first = std::strtol(item.c_str(), nullptr, 10);
    const long last = dash == std::string::npos ? first : std::strtol(item.c_str() + dash + 1, nullptr, 10);
    if (item.empty() || first < 0 || last < first || last >= CPU_SETSIZE) return std::nullopt;
    for (long c = first; c <= last; c++) CPU_SET(static_cast<int>(c), &set);
    at = comma + 1;
  }
  return set;
}

// $QV_QUORVANTIS names the executable to run (default: this build's), and
// $QV_QUORVANTIS_BASE another one, whose processes ("base-" before each
// name) are timed in the same rounds, for two builds side by side. Beside
// them the bare gRPC server (bench/echo_server.cc, "echo") answers each
// query with one message: its p50 is a bare round trip of the same client.
// Then, per build, searches per second at $QV_SATURATE_CLIENTS clients
// (default 16) for serve pinned to the CPUs of $QV_SATURATE_CPUS (default
// $QV_SATURATE_CPU, else 0; serve's own pool is sized by the machine) and
// for the flat cluster, its coordinator pinned to the same CPUs when
// $QV_SATURATE_PIN_FLAT=1 (qps<clients>_*), the builds taking turns over
// four rounds of a quarter of the queries each; with the CPU time and
// context switches per Search of the flat cluster's processes meanwhile
// (qps<clients>_cpu_us_*, qps<clients>_switches_*). $QV_SATURATE_ONLY=1
// leaves the latency figures out, and starts the pinned processes on their
// CPUs, so that they size their servers' queues by them; otherwise they
// are pinned once the latency figures are taken.
void BM_NodeProcessesAddedLatency(benchmark::State& state) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);  // for this client, as above
  const std::string root = scratch();
  const scratchRemover removeRoot{root};
  if (base::Error err = qvbench::PublishWordnetThirds(root)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const std::string objects = base::path::Join(root, "objects");
  std::vector<Child> children;
  const char* onlyEnv = std::getenv("QV_SATURATE_ONLY");
  const bool saturateOnly = onlyEnv != nullptr && std::string_view(onlyEnv) == "1";
  const char* pinFlatEnv = std::getenv("QV_SATURATE_PIN_FLAT");
  const bool pinFlat = pinFlatEnv != nullptr && std::string_view(pinFlatEnv) == "1";
  const std::optional<cpu_set_t> pinned = saturateCPUs();
  if (!pinned) {
    state.SkipWithError("QV_SATURATE_CPUS: not a list of CPUs");
    return;
  }
  auto stopAll = [&] {
    for (const Child& c : children) kill(c.pid, SIGTERM);
    for (const Child& c : children) (void)waitpid(c.pid, nullptr, 0);
  };
  struct build {
    std::string prefix, exe;
  };
  std::vector<build> builds;
  const char* exe = std::getenv("QV_QUORVANTIS");
  builds.push_back({"", exe != nullptr ? exe : QV_EXECUTABLE});
  if (const char* other = std::getenv("QV_QUORVANTIS_BASE"); other != nullptr) builds.push_back({"base-", other});
  std::map<std::string, std::string> addrOf;
  bool ok = true;
  for (const build& b : builds) {
    for (const char* dir : {"node-cache-serve", "node-cache-worker-0", "node-cache-worker-1"}) {
      (void)base::RemoveAll(base::path::Join(root, b.prefix + dir));
    }
    auto start = [&](const std::string& name, std::vector<std::string> args) -> bool {
      if (!ok) return false;
      const bool pinnedFromStart = saturateOnly && (name == "serve" || (pinFlat && name == "node-flat"));
      auto c = spawnExecutable(b.prefix + name, std::move(args), b.exe,
                               pinnedFromStart ? pinned : std::nullopt);
      if (!c) {
        state.SkipWithError(c.error().Message().c_str());
        ok = false;
        return false;
      }
      children.push_back(*c);
      addrOf[b.prefix + name] = c->addr;
      return true;
    };
    auto worker = [&](const std::string& name) {
      return start(name, {"node", "--roles", "worker", "--listen", "127.0.0.1:0", "--index", "wordnet", "--cache-dir",
                          base::path::Join(root, b.prefix + "node-cache-" + name), "--mode", "HYDRATE_FULL",
                          "--lane-slots", "interactive=64,streaming=64", "--aggregators",
                          addrOf[b.prefix + "aggregator"], "--object-dir", objects});
    };
    start("serve", {"serve", "--index", "wordnet", "--listen", "127.0.0.1:0", "--cache-dir",
                    base::path::Join(root, b.prefix + "node-cache-serve"), "--mode", "HYDRATE_FULL", "--object-dir",
                    objects});
    start("aggregator", {"node", "--roles", "aggregator", "--listen", "127.0.0.1:0"});
    worker("worker-0");
    worker("worker-1");
    const std::string workers = addrOf[b.prefix + "worker-0"] + "," + addrOf[b.prefix + "worker-1"];
    start("merger", {"node", "--roles", "merger", "--listen", "127.0.0.1:0", "--fallback-workers", workers});
    auto coordinator = [&](const std::string& name, std::vector<std::string> more) {
      std::vector<std::string> args = {"node", "--roles", "coordinator", "--listen", "127.0.0.1:0", "--index",
                                       "wordnet", "--aggregators", addrOf[b.prefix + "aggregator"],
                                       "--fallback-workers", workers, "--object-dir", objects};
      args.insert(args.end(), more.begin(), more.end());
      return start(name, args);
    };
    coordinator("node-flat", {});
    coordinator("node-tree", {"--fan-in", "2", "--mergers", addrOf[b.prefix + "merger"]});
  }
  if (ok) {
    auto echo = spawnExecutable("echo", {}, QV_ECHO_SERVER);
    if (echo) {
      children.push_back(*echo);
      addrOf["echo"] = echo->addr;
    } else {
      state.SkipWithError(echo.error().Message().c_str());
      ok = false;
    }
  }
  if (!ok) {
    stopAll();
    return;
  }
  std::map<std::string, std::unique_ptr<v1::SearchService::Stub>> stubs;
  std::vector<std::string> names;
  for (const build& b : builds) {
    for (const char* n : {"serve", "node-flat", "node-tree"}) names.push_back(b.prefix + n);
  }
  names.push_back("echo");
  for (const std::string& n : names) stubs[n] = v1::SearchService::NewStub(dial(addrOf[n]));
  // QV_BENCH_IDLE_CONNECTIONS=n: n idle client connections to every
  // process, to see what a poller pays per connection it watches.
  std::vector<int> idle;
  if (const char* n = std::getenv("QV_BENCH_IDLE_CONNECTIONS"); n != nullptr && std::atoi(n) > 0) {
    for (const Child& c : children) {
      std::vector<int> more = idleConnections(c.addr, std::atoi(n));
      idle.insert(idle.end(), more.begin(), more.end());
    }
    state.counters["idle_connections"] = static_cast<double>(idle.size());
  }
  const std::vector<v1::SearchRequest> qs = qvbench::WordnetSearchRequests(false);
  if (!saturateOnly) {
    measure(state, children, searchSetups(names, stubs, qs), qs.size());
  } else {
    for (auto _ : state) {
    }
  }
  size_t failed = 0;
  for (const build& b : builds) {
    for (const Child& c : children) {
      if (c.name != b.prefix + "serve" && !(pinFlat && c.name == b.prefix + "node-flat")) continue;
      for (const std::string& task : base::ListDir(base::Sprintf("/proc/%d/task", c.pid)).value_or(std::vector<std::string>{})) {
        (void)sched_setaffinity(std::stoi(task), sizeof *pinned, &*pinned);
      }
    }
  }
  const char* clientsEnv = std::getenv("QV_SATURATE_CLIENTS");
  const int clients = clientsEnv != nullptr ? std::max(1, std::atoi(clientsEnv)) : 16;
  const std::string qps = "qps" + std::to_string(clients) + "_";
  // The builds take turns, each going first in every other round, so that
  // a change in the machine's load falls on both. Per build: searches per
  // second over every round, and the flat cluster's CPU time and context
  // switches per Search of each of its processes at 16 clients.
  constexpr int kQpsRounds = 4;
  std::map<std::string, double> searches, seconds, cpuUs, switches;
  const std::vector<std::string> flatProcesses = {"node-flat", "aggregator", "worker-0", "worker-1"};
  for (int round = 0; round < kQpsRounds; round++) {
    for (size_t k = 0; k < builds.size(); k++) {
      const build& b = builds[(k + static_cast<size_t>(round)) % builds.size()];
      auto timed = [&](const std::string& setup, const std::vector<std::string>& watched) {
        std::map<std::string, std::pair<base::Duration, double>> before;
        auto each = [&](const std::function<void(const Child&, const std::string&)>& fn) {
          for (const Child& c : children) {
            for (const std::string& w : watched) {
              if (c.name == b.prefix + w) fn(c, w);
            }
          }
        };
        const searchRun r = searchAtOnce(
            addrOf[b.prefix + setup], qs, clients, 1.0 / kQpsRounds, &failed,
            [&] { each([&](const Child& c, const std::string& w) { before[w] = {cpuOf(c.pid), switchesOf(c.pid)}; }); },
            [&] {
              each([&](const Child& c, const std::string& w) {
                cpuUs[b.prefix + w] += std::chrono::duration<double, std::micro>(cpuOf(c.pid) - before[w].first).count();
                switches[b.prefix + w] += switchesOf(c.pid) - before[w].second;
              });
            });
        searches[b.prefix + setup] += r.searches;
        seconds[b.prefix + setup] += r.seconds;
      };
      timed("serve", {});
      timed("node-flat", flatProcesses);
    }
  }
  for (const build& b : builds) {
    const double serve = searches[b.prefix + "serve"] / seconds[b.prefix + "serve"];
    const double flat = searches[b.prefix + "node-flat"] / seconds[b.prefix + "node-flat"];
    state.counters[qps + b.prefix + "serve_pinned"] = serve;
    state.counters[qps + b.prefix + "node-flat"] = flat;
    state.counters[qps + b.prefix + "flat_over_serve"] = flat / serve;
    for (const std::string& w : flatProcesses) {
      const double n = searches[b.prefix + "node-flat"];
      state.counters[qps + "cpu_us_" + b.prefix + w] = cpuUs[b.prefix + w] / n;
      state.counters[qps + "switches_" + b.prefix + w] = switches[b.prefix + w] / n;
    }
  }
  state.counters[qps + "failed"] = static_cast<double>(failed);
  for (int fd : idle) close(fd);
  stopAll();
}
BENCHMARK(BM_NodeProcessesAddedLatency)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The coordinator's scaling with cores: per build ($QV_SCALE_BUILDS,
// "label=executable" comma separated; default "this=" $QV_QUORVANTIS or this
// build's, and "base=$QV_QUORVANTIS_BASE" when set) the flat cluster of
// BM_NodeProcessesAddedLatency (an aggregator, two workers, a coordinator
// at fan-in 32) over the three-segment generation, its coordinator pinned
// from its start to 1, 2 and 4 CPUs of the server's pool (it sizes its
// server by them), the aggregator and the workers on $QV_SCALE_CLUSTER_CPUS
// (default: wherever the system puts them), under the cheap load of
// bench/search_load.h from the other CPUs: qvbench::RunScaling's table,
// the coordinator's CPU per search as cpu_us and the rest of the
// cluster's as others_cpu_us. Queries: $QV_SCALE_QUERIES generated ones
// (default 20000), top 10.
void BM_NodeScaling(benchmark::State& state) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);  // for this client, as above
  const std::string root = scratch();
  const scratchRemover removeRoot{root};
  if (base::Error err = qvbench::PublishWordnetThirds(root)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const std::string objects = base::path::Join(root, "objects");
  std::optional<cpu_set_t> clusterCPUs;
  if (const char* list = std::getenv("QV_SCALE_CLUSTER_CPUS"); list != nullptr && *list != '\0') {
    clusterCPUs = qvbench::ParseCPUs(list);
    if (!clusterCPUs) {
      state.SkipWithError("QV_SCALE_CLUSTER_CPUS: not a list of CPUs");
      return;
    }
  }
  const char* exe = std::getenv("QV_QUORVANTIS");
  const std::vector<std::pair<std::string, std::string>> exes =
      qvbench::ScaleBuildsFromEnv(exe != nullptr ? exe : QV_EXECUTABLE);
  const size_t count = static_cast<size_t>(qvbench::IntListFromEnv("QV_SCALE_QUERIES", {20000})[0]);
  std::vector<v1::SearchRequest> qs = qvbench::GeneratedSearchRequests(count, false);
  int started = 0;
  std::vector<qvbench::ScaleBuild> builds;
  for (const auto& [label, exe] : exes) {
    builds.push_back({label, [&, exe = exe](const cpu_set_t& cpus) -> base::Result<qvbench::ScaleTarget> {
                        const std::string tag = "scale" + std::to_string(started++) + "-";
                        auto children = std::make_shared<std::vector<Child>>();
                        auto stop = [children] {
                          for (const Child& c : *children) kill(c.pid, SIGTERM);
                          for (const Child& c : *children) (void)waitpid(c.pid, nullptr, 0);
                        };
                        auto start = [&](const std::string& name, std::vector<std::string> args,
                                         const std::optional<cpu_set_t>& on) -> base::Result<std::string> {
                          ASSIGN_OR_RETURN(Child c, spawnExecutable(tag + name, std::move(args), exe, on));
                          children->push_back(c);
                          return c.addr;
                        };
                        auto worker = [&](const std::string& name,
                                          const std::string& aggregator) -> base::Result<std::string> {
                          const std::string cache = base::path::Join(root, tag + "cache-" + name);
                          (void)base::RemoveAll(cache);
                          return start(name,
                                       {"node", "--roles", "worker", "--listen", "127.0.0.1:0", "--index", "wordnet",
                                        "--cache-dir", cache, "--mode", "HYDRATE_FULL", "--lane-slots",
                                        "interactive=64,streaming=64", "--aggregators", aggregator, "--object-dir",
                                        objects},
                                       clusterCPUs);
                        };
                        auto all = [&]() -> base::Result<qvbench::ScaleTarget> {
                          ASSIGN_OR_RETURN(std::string aggregator,
                                           start("aggregator", {"node", "--roles", "aggregator", "--listen",
                                                                "127.0.0.1:0"},
                                                 clusterCPUs));
                          ASSIGN_OR_RETURN(std::string w0, worker("worker-0", aggregator));
                          ASSIGN_OR_RETURN(std::string w1, worker("worker-1", aggregator));
                          ASSIGN_OR_RETURN(std::string coordinator,
                                           start("node-flat",
                                                 {"node", "--roles", "coordinator", "--listen", "127.0.0.1:0",
                                                  "--index", "wordnet", "--aggregators", aggregator,
                                                  "--fallback-workers", w0 + "," + w1, "--object-dir", objects},
                                                 cpus));
                          // The coordinator first: its CPU is the table's cpu_us.
                          std::vector<pid_t> pids{children->back().pid};
                          for (size_t i = 0; i + 1 < children->size(); i++) pids.push_back((*children)[i].pid);
                          return qvbench::ScaleTarget{coordinator, pids, stop};
                        };
                        auto target = all();
                        if (!target) stop();
                        return target;
                      }});
  }
  qvbench::RunScaling(state, builds, qs);
}
BENCHMARK(BM_NodeScaling)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

// The bytes of a read already made.
class readBytes final : public base::ReadCloser {
 public:
  explicit readBytes(std::string bytes) : bytes_(std::move(bytes)), r_(bytes_) {}
  base::Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  base::Error Close() override { return {}; }

 private:
  std::string bytes_;
  base::StringReader r_;
};

// One read of a store as a resolution makes it, counted: the requests a
// resolution makes (Get and Stat) and the waves they come in (a request
// made while none is in flight starts a wave: the resolution waits for at
// least that many round trips one after the other).
class wavesStore final : public qvtest::ForwardingConditionalStore {
 public:
  explicit wavesStore(orbelkv::ObjectStore* inner) : ForwardingConditionalStore(inner) {}
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx, std::string_view key) override {
    enter();
    auto r = ForwardingConditionalStore::Get(ctx, key);
    if (!r) {
      leave();
      return r;
    }
    // Read whole here, so the request ends when the call returns.
    auto bytes = base::ReadAll(**r);
    (void)(*r)->Close();
    leave();
    if (!bytes) return base::Err(bytes.error());
    return std::unique_ptr<base::ReadCloser>(std::make_unique<readBytes>(std::move(*bytes)));
  }
  base::Result<orbelkv::ObjectMetadata> Stat(const base::Context& ctx, std::string_view key) override {
    enter();
    auto md = ForwardingConditionalStore::Stat(ctx, key);
    leave();
    return md;
  }
  // Requests and waves since the last call.
  std::pair<int64_t, int64_t> take() {
    std::lock_guard l(mu_);
    return {std::exchange(requests_, 0), std::exchange(waves_, 0)};
  }

 private:
  void enter() {
    std::lock_guard l(mu_);
    requests_++;
    if (inFlight_++ == 0) waves_++;
  }
  void leave() {
    std::lock_guard l(mu_);
    inFlight_--;
  }
  std::mutex mu_;
  int64_t inFlight_ = 0, requests_ = 0, waves_ = 0;
};

// A store whose every request takes delay longer, as a remote store's
// whose requests are served side by side (moto, one Python process, serves
// them one at a time): what a resolution waits for where the round trip,
// not the server's own time, is the cost.
class delayedStore final : public qvtest::ForwardingConditionalStore {
 public:
  delayedStore(orbelkv::ObjectStore* inner, base::Duration delay)
      : ForwardingConditionalStore(inner), delay_(delay) {}
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx, std::string_view key) override {
    std::this_thread::sleep_for(delay_);
    return ForwardingConditionalStore::Get(ctx, key);
  }
  base::Result<orbelkv::ObjectMetadata> Stat(const base::Context& ctx, std::string_view key) override {
    std::this_thread::sleep_for(delay_);
    return ForwardingConditionalStore::Stat(ctx, key);
  }

 private:
  base::Duration delay_;
};

// Copies every object of from into to under the same keys.
base::Error copyObjects(orbelkv::ObjectStore* from, orbelkv::ObjectStore* to) {
  ASSIGN_OR_RETURN(std::vector<std::string> keys, from->List(base::Background(), ""));
  for (const std::string& k : keys) {
    ASSIGN_OR_RETURN(auto r, from->Get(base::Background(), k));
    ASSIGN_OR_RETURN(std::string bytes, base::ReadAll(*r));
    (void)r->Close();
    base::StringReader in(bytes);
    RETURN_IF_ERROR(to->Put(base::Background(), k, &in, static_cast<int64_t>(bytes.size())));
  }
  return {};
}

// The plan's reads over the filesystem store and over S3 (moto_server on
// loopback), old build against new: the same generation (the wordnet
// glosses in three segments) copied object for object into a bucket; serve
// over the filesystem store, an aggregator and two workers hydrated from
// the filesystem store (a unit reads nothing of the store), and flat
// coordinators (the aggregator's placement, fan-in 32) that plan over each
// store: "fs" and "s3" of this build's executable and, when
// QV_BENCH_BASE_EXECUTABLE names another build's, "fs-base" and "s3-base"
// of that one, all timed in the same rounds, alternating. Timed in those
// rounds too, in this process over the same bucket: "s3-resolve", the warm
// resolution of the generation the coordinators pin, as a coordinator makes
// it (its reads at once), and "s3-read", one read of the generation record
// (a round trip); what a Search over S3 takes beyond the first is the
// coordinator's own (s3_search_over_resolve_p50_us). Reported beside the
// p50s: s3 over fs per build; the requests a warm Search over S3 makes, as
// moto logs them while the s3 coordinator alone searches
// (s3_requests_per_search); and, in this process, one read's p50 and a warm
// resolution, reads one after another and at once: its p50, the requests it
// makes and the waves they come in.
void BM_NodeProcessesObjectStores(benchmark::State& state) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const std::string root = scratch();
  const scratchRemover removeRoot{root};
  if (base::Error err = qvbench::PublishWordnetThirds(root)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (const char* dir : {"node-cache-serve", "node-cache-worker-0", "node-cache-worker-1"}) {
    (void)base::RemoveAll(base::path::Join(root, dir));
  }
  const std::string objects = base::path::Join(root, "objects");
  auto moto = qvtest::MotoServer::Start();
  if (!moto) {
    state.SkipWithError(moto.error().Message().c_str());
    return;
  }
  const std::string bucket = (*moto)->UniqueBucket();
  auto s3 = orbelkv::objstore::S3::NewS3((*moto)->endpoint(), bucket, "", qvtest::MotoServer::kAccessKey,
                                         qvtest::MotoServer::kSecretKey, qvtest::MotoServer::kRegion, false, true);
  auto fs = orbelkv::objstore::FS::NewFS(objects);
  if (!s3 || !fs) {
    state.SkipWithError((!s3 ? s3.error() : fs.error()).Message().c_str());
    return;
  }
  if (base::Error err = copyObjects(fs->get(), s3->get())) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  setenv("QUORVANTIS_S3_ACCESS_KEY", qvtest::MotoServer::kAccessKey, 1);
  setenv("QUORVANTIS_S3_SECRET_KEY", qvtest::MotoServer::kSecretKey, 1);
  const std::vector<std::string> fsFlags = {"--object-dir", objects};
  const std::vector<std::string> s3Flags = {"--object-backend", "s3", "--s3-endpoint", (*moto)->endpoint(),
                                            "--s3-bucket", bucket, "--s3-region", qvtest::MotoServer::kRegion,
                                            "--s3-use-ssl=false", "--s3-path-style"};
  std::vector<Child> children;
  auto start = [&](std::string name, std::vector<std::string> args, const std::string& exe = QV_EXECUTABLE) -> bool {
    auto c = spawnExecutable(std::move(name), std::move(args), exe);
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return false;
    }
    children.push_back(*c);
    return true;
  };
  auto stopAll = [&] {
    for (const Child& c : children) kill(c.pid, SIGTERM);
    for (const Child& c : children) (void)waitpid(c.pid, nullptr, 0);
  };
  auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  bool ok = start("serve", with({"serve", "--index", "wordnet", "--listen", "127.0.0.1:0", "--cache-dir",
                                 base::path::Join(root, "node-cache-serve"), "--mode", "HYDRATE_FULL"},
                                fsFlags)) &&
            start("aggregator", {"node", "--roles", "aggregator", "--listen", "127.0.0.1:0"});
  for (const char* w : {"worker-0", "worker-1"}) {
    ok = ok && start(w, with({"node", "--roles", "worker", "--listen", "127.0.0.1:0", "--index", "wordnet",
                              "--cache-dir", base::path::Join(root, std::string("node-cache-") + w), "--mode",
                              "HYDRATE_FULL", "--lane-slots", "interactive=64,streaming=64", "--aggregators",
                              children[1].addr},
                             fsFlags));
  }
  std::vector<std::string> names = {"serve"};
  if (ok) {
    const std::string workers = children[2].addr + "," + children[3].addr;
    std::vector<std::pair<std::string, std::string>> builds = {{"", QV_EXECUTABLE}};
    if (const char* base = std::getenv("QV_BENCH_BASE_EXECUTABLE"); base != nullptr && *base != '\0') {
      builds.emplace_back("-base", base);
    }
    for (const auto& [suffix, exe] : builds) {
      for (const auto& [store, flags] : {std::pair{"fs", fsFlags}, std::pair{"s3", s3Flags}}) {
        const std::string name = store + suffix;
        ok = ok && start(name,
                         with({"node", "--roles", "coordinator", "--listen", "127.0.0.1:0", "--index", "wordnet",
                               "--aggregators", children[1].addr, "--fallback-workers", workers},
                              flags),
                         exe);
        names.push_back(name);
      }
    }
  }
  if (!ok) {
    stopAll();
    return;
  }
  std::map<std::string, std::unique_ptr<v1::SearchService::Stub>> stubs;
  for (const Child& c : children) {
    if (c.name != "aggregator" && !c.name.starts_with("worker")) {
      stubs[c.name] = v1::SearchService::NewStub(dial(c.addr));
    }
  }
  // The generation the coordinators pin: the latest when they started.
  auto ns = quorvantis::publication::NewNamespace("indexes", "wordnet");
  auto resolved = quorvantis::catalog::Resolve(base::Background(), fs->get(), "", *ns);
  if (!resolved) {
    stopAll();
    state.SkipWithError(resolved.error().Message().c_str());
    return;
  }
  const std::string generation = resolved->Generation.generation_id();
  const std::string generationKey = ns->GenerationKey(generation);
  // As many reader threads as the coordinator's planner keeps for a remote store.
  quorvantis::catalog::Resolver sameRounds(s3->get(), *ns, 64);
  (void)sameRounds.Resolve(base::Background(), generation);  // the memory
  const std::vector<v1::SearchRequest> qs = qvbench::WordnetSearchRequests(false);
  Setups setups = searchSetups(names, stubs, qs);
  setups.emplace_back("s3-resolve",
                      [&](size_t) { return sameRounds.Resolve(base::Background(), generation).has_value(); });
  setups.emplace_back("s3-read", [&](size_t) {
    return quorvantis::catalog::readObject(base::Background(), s3->get(), generationKey).has_value();
  });
  // A quarter of the queries: a plan over moto takes tens of milliseconds.
  measure(state, children, setups, qs.size() / 4);
  // moto writes a line for each request as it answers it, before the answer
  // leaves: once a Search has returned, its requests are in the log.
  auto requestsLogged = [&]() -> int64_t {
    auto text = base::ReadFile((*moto)->log());
    if (!text) return -1;
    const std::string mark = " /" + bucket + "/";
    int64_t n = 0;
    for (size_t at = text->find(mark); at != std::string::npos; at = text->find(mark, at + 1)) n++;
    return n;
  };
  const int64_t before = requestsLogged();
  constexpr size_t kCounted = 50;
  size_t countedFailed = 0;
  for (size_t i = 0; i < kCounted; i++) countedFailed += searchOnce(*stubs["s3"], qs[i % qs.size()]) ? 0 : 1;
  const int64_t after = requestsLogged();
  if (before >= 0 && after >= 0 && countedFailed == 0) {
    state.counters["s3_requests_per_search"] = static_cast<double>(after - before) / kCounted;
  }
  stopAll();
  for (const std::string& suffix : {std::string(), std::string("-base")}) {
    if (!state.counters.contains("p50_us_s3" + suffix)) continue;
    state.counters["s3_over_fs_p50" + suffix] =
        state.counters["p50_us_s3" + suffix] / state.counters["p50_us_fs" + suffix];
    state.counters["s3_search_over_resolve_p50_us" + suffix] =
        state.counters["p50_us_s3" + suffix] - state.counters["p50_us_s3-resolve"];
  }

  // In this process, over the same bucket: a round trip, and the warm
  // resolution of the generation by ID as the coordinator makes it, reads
  // one after another (as before) and at once.
  wavesStore counted(s3->get());
  constexpr int kTimes = 100;
  std::vector<double> readUs;
  for (int i = 0; i < kTimes; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)quorvantis::catalog::readObject(base::Background(), s3->get(), generationKey);
    readUs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["s3_read_p50_us"] = percentile(readUs, 0.5);
  for (const auto& [name, readers] : {std::pair{"one_after_another", 0}, std::pair{"at_once", 64}}) {
    quorvantis::catalog::Resolver resolver(&counted, *ns, readers);
    (void)resolver.Resolve(base::Background(), generation);  // the memory
    (void)counted.take();
    std::vector<double> us;
    for (int i = 0; i < kTimes; i++) {
      const auto t0 = std::chrono::steady_clock::now();
      (void)resolver.Resolve(base::Background(), generation);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    const auto [requests, waves] = counted.take();
    state.counters[std::string("s3_resolve_p50_us_") + name] = percentile(us, 0.5);
    state.counters[std::string("s3_resolve_requests_") + name] = static_cast<double>(requests) / kTimes;
    state.counters[std::string("s3_resolve_waves_") + name] = static_cast<double>(waves) / kTimes;
  }
  // The same over the filesystem store with 2 ms added to every request.
  delayedStore delayed(fs->get(), 2ms);
  for (const auto& [name, readers] : {std::pair{"one_after_another", 0}, std::pair{"at_once", 64}}) {
    quorvantis::catalog::Resolver resolver(&delayed, *ns, readers);
    (void)resolver.Resolve(base::Background(), generation);
    std::vector<double> us;
    for (int i = 0; i < kTimes; i++) {
      const auto t0 = std::chrono::steady_clock::now();
      (void)resolver.Resolve(base::Background(), generation);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters[std::string("delayed_2ms_resolve_p50_us_") + name] = percentile(us, 0.5);
  }
}
BENCHMARK(BM_NodeProcessesObjectStores)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
