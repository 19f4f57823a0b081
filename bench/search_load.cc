/*
 * Generates streaming gRPC load against one or more server builds and reports how each scales with
 * cores and clients. RunScaling splits the CPUs, pins this process to the client's share, starts
 * every build on the server's share, and sends bursts through SearchLoad::Run. Each burst runs
 * drive on several threads, which share only the query counter and fill results that are merged
 * after the join. ProcessCPU is read before and after a burst, and the differences are summed into
 * cells. The CPU split must be read before pinning, because pinning narrows the affinity it is
 * computed from.
 */
#include "bench/search_load.h"

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/file.h"
#include "quorvantis/v1/search.grpc.pb.h"

namespace qvbench {

namespace v1 = quorvantis::v1;

struct SearchLoad::impl {
  std::vector<std::unique_ptr<v1::SearchService::Stub>> stubs;  // one per connection
};

namespace {

using clock = std::chrono::steady_clock;

// The operation of a slot's call that a completion ends, in the low bits
// of the slot's address.
enum op : uintptr_t { kStarted = 1, kRead = 2, kFinished = 3 };

// One client: a call in flight at a time, the next one started when it
// ends.
struct alignas(8) slot {
  v1::SearchService::Stub* stub = nullptr;
  // A ClientContext serves a single call, so it sits in an optional that start refills for each
  // new one.
  std::optional<grpc::ClientContext> cc;
  std::unique_ptr<grpc::ClientAsyncReader<v1::SearchResponse>> reader;
  v1::SearchResponse response;
  grpc::Status status;
  size_t messages = 0;
  // Finish is requested once both are true. The two completions may arrive in either order, so
  // each handler checks the other's flag.
  bool started = false, readEnded = false;
  clock::time_point t0;

  // The 8-byte alignment leaves the low three bits of the address zero, which is room for op
  // values 1 to 3. A slot at 0x1000 gives 0x1002 for kRead, and masking with ~7 in drive recovers
  // 0x1000.
  void* tag(op o) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(this) | o); }
};

// Written by a single drive thread and read by Run only after that thread is joined, so it needs
// no lock.
struct threadRun {
  size_t searches = 0, failed = 0;
  std::vector<double> micros;
};

// Keeps every slot of slots busy on a completion queue of this thread's
// own until deadline, then lets the calls in flight end.
void drive(const std::vector<slot*>& slots, clock::time_point deadline, const std::vector<v1::SearchRequest>& qs,
           std::atomic<size_t>* next, threadRun* out) {
  grpc::CompletionQueue queue;
  // Counts calls, not queue operations: start raises it and only kFinished lowers it, so the loop
  // below cannot leave while a call still has a completion to come.
  size_t inFlight = 0;
  auto start = [&](slot* s) {
    s->reader.reset();  // of the call that ended, before its context
    s->cc.emplace();
    s->messages = 0;
    s->started = s->readEnded = false;
    s->t0 = clock::now();
    // Relaxed order is enough because the counter only hands out distinct turns and publishes no
    // other data. With 3 queries, turns 0 to 4 ask 0, 1, 2, 0, 1. The modulus is the list's size,
    // so qs must not be empty.
    s->reader = s->stub->PrepareAsyncSearch(&*s->cc, qs[next->fetch_add(1, std::memory_order_relaxed) % qs.size()],
                                            &queue);
    // PrepareAsyncSearch only builds the call; nothing is sent until StartCall.
    s->reader->StartCall(s->tag(kStarted));
    // Reads until the stream ends; the status is asked for only then, so
    // that the two never both wait for the response headers.
    s->reader->Read(&s->response, s->tag(kRead));
    inFlight++;
  };
  auto finish = [](slot* s) { s->reader->Finish(&s->status, s->tag(kFinished)); };
  // Every slot makes its first call without looking at the deadline, so even a very short run
  // completes at least one call per slot.
  for (slot* s : slots) start(s);
  while (inFlight > 0) {
    void* t = nullptr;
    bool ok = false;
    // Next returns false only once the queue is shut down and drained, and Shutdown comes after
    // this loop.
    if (!queue.Next(&t, &ok)) break;
    slot* s = reinterpret_cast<slot*>(reinterpret_cast<uintptr_t>(t) & ~uintptr_t{7});
    switch (static_cast<op>(reinterpret_cast<uintptr_t>(t) & 7)) {
      // ok is not looked at here: a call that could not start also ends its read with ok false,
      // and the status from Finish then tells why.
      case kStarted:
        s->started = true;
        if (s->readEnded) finish(s);
        break;
      case kRead:
        // One read is outstanding at a time, since all of them fill the same response. Only the
        // number of messages is kept, so overwriting the previous one loses nothing.
        if (ok) {
          s->messages++;
          s->reader->Read(&s->response, s->tag(kRead));
        } else {
          s->readEnded = true;
          if (s->started) finish(s);
        }
        break;
      case kFinished: {
        // Taken as soon as the completion is dequeued, so the latency includes any time it waited
        // behind other completions of this thread.
        const clock::time_point end = clock::now();
        inFlight--;
        // An OK status without a single message counts as failed, and failed calls leave no
        // latency behind.
        if (ok && s->status.ok() && s->messages > 0) {
          out->searches++;
          out->micros.push_back(std::chrono::duration<double, std::micro>(end - s->t0).count());
        } else {
          out->failed++;
        }
        // The deadline only stops new calls; those in flight run to their end. Restarting here
        // raises inFlight again before the loop tests it.
        if (end < deadline) start(s);
        break;
      }
    }
  }
  // The calls are bound to this thread's queue, which dies when drive returns, while the slots
  // belong to Run and live longer. They are therefore released here, readers before contexts.
  for (slot* s : slots) {
    s->reader.reset();
    s->cc.reset();
  }
  // gRPC requires a completion queue to be shut down and drained before it is destroyed, hence the
  // empty loop after this.
  queue.Shutdown();
  void* t = nullptr;
  bool ok = false;
  while (queue.Next(&t, &ok)) {
  }
}

// User plus system time. For example, 1.25 s of user and 2.25 s of system time give 3,500,000.
double rusageMicros(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

}  // namespace

SearchLoad::SearchLoad(const std::string& address, int connections) : impl_(std::make_unique<impl>()) {
  // At least one stub is always made, because Run takes slot numbers modulo the number of stubs.
  for (int i = 0; i < std::max(1, connections); i++) {
    grpc::ChannelArguments args;
    // A subchannel pool of the channel's own: a connection of its own.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // What a busy client of a local server has no use for: transparent
    // retries (their filter keeps every call's sends) and channelz.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
    // Channels are connected one after another, each given up to ten seconds. The outcome is
    // dropped: an unreachable server shows up later as failed calls, not as an error from the
    // constructor.
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    (void)channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
    impl_->stubs.push_back(v1::SearchService::NewStub(channel));
  }
}

SearchLoad::~SearchLoad() = default;

LoadRun SearchLoad::Run(int clients, int threads, double seconds, const std::vector<v1::SearchRequest>& qs,
                        std::atomic<size_t>* next) {
  clients = std::max(1, clients);
  // No thread is left without a slot: 3 clients on 8 threads become 3 threads.
  threads = std::clamp(threads, 1, clients);
  // Sized once and never resized, because threads and completion tags hold the addresses of its
  // elements.
  std::vector<slot> slots(static_cast<size_t>(clients));
  std::vector<std::vector<slot*>> mine(static_cast<size_t>(threads));
  // Both connections and threads are dealt out round robin. With 5 clients, 3 connections and 2
  // threads, slot 4 uses connection 1 and belongs to thread 0.
  for (size_t i = 0; i < slots.size(); i++) {
    slots[i].stub = impl_->stubs[i % impl_->stubs.size()].get();
    mine[i % mine.size()].push_back(&slots[i]);
  }
  std::vector<threadRun> runs(mine.size());
  // RUSAGE_SELF covers the whole process, so CPU spent by gRPC's own threads is counted along with
  // that of the drive threads.
  rusage r0{}, r1{};
  (void)::getrusage(RUSAGE_SELF, &r0);
  const clock::time_point t0 = clock::now();
  const clock::time_point deadline = t0 + std::chrono::duration_cast<clock::duration>(
                                              std::chrono::duration<double>(seconds));
  std::vector<std::thread> running;
  for (size_t k = 0; k < mine.size(); k++) {
    // k is captured by value because the loop goes on changing it. The references stay valid since
    // every thread is joined before Run returns.
    running.emplace_back([&, k] { drive(mine[k], deadline, qs, next, &runs[k]); });
  }
  for (std::thread& t : running) t.join();
  LoadRun out;
  // The measured time rather than the requested one: calls that end after the deadline are
  // counted, so the time they took must be as well.
  out.seconds = std::chrono::duration<double>(clock::now() - t0).count();
  (void)::getrusage(RUSAGE_SELF, &r1);
  out.clientCPUMicros = rusageMicros(r1) - rusageMicros(r0);
  for (threadRun& r : runs) {
    out.searches += r.searches;
    out.failed += r.failed;
    out.micros.insert(out.micros.end(), r.micros.begin(), r.micros.end());
  }
  return out;
}

// Adds each thread's growth since the previous call to running totals and returns the CPU total.
// On a new object everything counts from zero, including what the threads used earlier in their
// lives, so callers measure an interval by subtracting two results.
double ProcessCPU::Micros() {
  const std::string task = "/proc/" + std::to_string(pid_) + "/task";
  std::map<std::string, seen> now;
  if (auto threads = base::ListDir(task); threads) {
    for (const std::string& t : *threads) {
      const std::string sched = base::ReadFile(task + "/" + t + "/schedstat").value_or("");
      // A thread may end between the listing and this read; it is then skipped, and what it added
      // earlier stays in the totals.
      if (sched.empty()) continue;
      char* end = nullptr;
      // The line holds nanoseconds run, nanoseconds waited and the number of timeslices; each
      // strtod resumes where the previous one stopped. "5000000 200000 42" gives 5 ms run, 0.2 ms
      // waited and 42 slices.
      const double run = std::strtod(sched.c_str(), &end);
      const double waited = std::strtod(end, &end);
      const double slices = std::strtod(end, nullptr);
      std::string name = base::ReadFile(task + "/" + t + "/comm").value_or("?");
      while (!name.empty() && name.back() == '\n') name.pop_back();
      now[t] = {run, waited, slices, std::move(name)};
    }
  }
  for (const auto& [t, th] : now) {
    auto before = last_.find(t);
    // A thread seen at 3,000,000 ns before and 5,000,000 now adds 2,000,000; one not seen before
    // adds all it has run.
    const double ran = th.run - (before == last_.end() ? 0 : before->second.run);
    nanos_ += ran;
    byName_[th.name] += ran;
    switchesByName_[th.name] += th.slices - (before == last_.end() ? 0 : before->second.slices);
    waitedNanos_ += th.waited - (before == last_.end() ? 0 : before->second.waited);
  }
  // Replacing the whole map also forgets ended threads. It has to follow the loop above, which
  // still compares with the old values.
  last_ = std::move(now);
  return nanos_ / 1e3;
}

std::map<std::string, double> ProcessCPU::ByName() const {
  std::map<std::string, double> out;
  for (const auto& [name, nanos] : byName_) out[name] = nanos / 1e3;
  return out;
}

// Turns "0-2,5" into CPUs 0, 1, 2 and 5. One refused item refuses the whole list.
std::optional<cpu_set_t> ParseCPUs(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    const size_t dash = item.find('-');
    const long first = std::strtol(item.c_str(), nullptr, 10);
    const long last = dash == std::string::npos ? first : std::strtol(item.c_str() + dash + 1, nullptr, 10);
    // Checked before any bit is set, so CPU_SET stays within the set's size. A reversed range such
    // as "3-1" and an empty item as in "1,,2" are refused.
    if (item.empty() || first < 0 || last < first || last >= CPU_SETSIZE) return std::nullopt;
    for (long c = first; c <= last; c++) CPU_SET(static_cast<int>(c), &set);
  }
  // An empty string yields no items at all, so it is caught here rather than in the loop.
  if (CPU_COUNT(&set) == 0) return std::nullopt;
  return set;
}

namespace {

// The result is in ascending order, which is what makes "the first n" and "the upper half" well
// defined for the callers.
std::vector<int> cpusOf(const cpu_set_t& set) {
  std::vector<int> out;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

cpu_set_t setOf(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

}  // namespace

// With a pool of 4, 5, 6, 7 and n = 2 this is CPUs 4 and 5. Each larger set contains the smaller
// ones, and n beyond the pool gives the whole pool.
cpu_set_t ScaleCPUs::ServerSet(size_t n) const {
  return setOf(std::vector<int>(server.begin(), server.begin() + static_cast<long>(std::min(n, server.size()))));
}

cpu_set_t ScaleCPUs::ClientSet() const { return setOf(client); }

std::optional<ScaleCPUs> ScaleCPUsFromEnv() {
  cpu_set_t own;
  CPU_ZERO(&own);
  // Reads the affinity of the calling thread as it is now, so this must run before PinThisProcess.
  if (::sched_getaffinity(0, sizeof own, &own) != 0) return std::nullopt;
  const std::vector<int> mine = cpusOf(own);
  ScaleCPUs out;
  if (const char* list = std::getenv("QV_SCALE_SERVER_CPUS"); list != nullptr) {
    const std::optional<cpu_set_t> pool = ParseCPUs(list);
    if (!pool) return std::nullopt;
    out.server = cpusOf(*pool);
    for (int c : mine) {
      // The client gets only CPUs this process may use that are outside the pool, so the two sides
      // never overlap.
      if (!CPU_ISSET(c, &*pool)) out.client.push_back(c);
    }
  } else {
    // The division rounds down in the client's favour of fewer: CPUs 0 to 4 give the client 0 and
    // 1 and the server 2, 3 and 4. With a single CPU the client has none, and the check below
    // refuses the split.
    out.client.assign(mine.begin(), mine.begin() + static_cast<long>(mine.size() / 2));
    out.server.assign(mine.begin() + static_cast<long>(mine.size() / 2), mine.end());
  }
  if (out.server.empty() || out.client.empty()) return std::nullopt;
  return out;
}

// Linux keeps affinity per thread, so every entry in the task directory is set by its id. A
// failure does not stop the loop; the remaining threads are still moved.
bool PinThisProcess(const cpu_set_t& cpus) {
  bool all = true;
  for (const std::string& t : base::ListDir("/proc/self/task").value_or(std::vector<std::string>{})) {
    if (::sched_setaffinity(std::atoi(t.c_str()), sizeof cpus, &cpus) != 0) all = false;
  }
  return all;
}

std::vector<std::pair<std::string, std::string>> ScaleBuildsFromEnv(const std::string& thisExecutable) {
  std::vector<std::pair<std::string, std::string>> out;
  if (const char* list = std::getenv("QV_SCALE_BUILDS"); list != nullptr && *list != '\0') {
    std::istringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
      // Only the first '=' splits, so a path may contain others. "old=/a/x,/b/y" gives ("old",
      // "/a/x") and ("b1", "/b/y"), the number being the item's position in the list.
      const size_t eq = item.find('=');
      if (eq == std::string::npos) {
        out.emplace_back("b" + std::to_string(out.size()), item);
      } else {
        out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
      }
    }
    return out;
  }
  out.emplace_back("this", thisExecutable);
  if (const char* base = std::getenv("QV_QUORVANTIS_BASE"); base != nullptr && *base != '\0') {
    out.emplace_back("base", base);
  }
  return out;
}

std::vector<int> IntListFromEnv(const char* name, std::vector<int> fallback) {
  const char* list = std::getenv(name);
  if (list == nullptr || *list == '\0') return fallback;
  std::vector<int> out;
  std::istringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    // Items that are not positive numbers are dropped, so "1,0,x,4" gives 1 and 4. If nothing is
    // left the fallback is used, which lets callers with a non-empty fallback take element 0
    // directly.
    if (const int v = std::atoi(item.c_str()); v > 0) out.push_back(v);
  }
  return out.empty() ? fallback : out;
}

}  // namespace qvbench

namespace qvbench {

namespace {

// Sorts the caller's vector in place, then picks index p * size, rounded down. For 4 values and p
// = 0.5 that is index 2, the third smallest. The min keeps p = 1 inside the vector.
double percentileOf(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// What a build answered at some cores and clients, over the rounds.
struct cell {
  // Sums over all bursts of the cell; cpu, waited, others and client are in microseconds. Rates
  // and per-search figures are derived only when printing.
  double searches = 0, failed = 0, seconds = 0, cpu = 0, waited = 0, others = 0, client = 0;
  // Searches per second of the slowest and the fastest single burst.
  double least = 0, most = 0;
  std::vector<double> micros;
  std::vector<double> busy;              // each watched process's CPU, then this one's, in microseconds
  std::map<std::string, double> byName;  // the measured process's CPU by thread name, in microseconds
  std::map<std::string, double> switchesByName;  // the measured process's times put on a CPU, by thread name
};

}  // namespace

void RunScaling(benchmark::State& state, const std::vector<ScaleBuild>& builds,
                const std::vector<quorvantis::v1::SearchRequest>& qs) {
  const std::optional<ScaleCPUs> cpus = ScaleCPUsFromEnv();
  if (!cpus) {
    state.SkipWithError("no CPUs for the server and the client apart (QV_SCALE_SERVER_CPUS)");
    return;
  }
  // Done before any SearchLoad exists, because threads created later inherit the affinity of the
  // thread that creates them.
  if (!PinThisProcess(cpus->ClientSet())) {
    state.SkipWithError("cannot move the client to its CPUs");
    return;
  }
  const std::vector<int> coreCounts = IntListFromEnv("QV_SCALE_CORES", {1, 2, 4});
  const std::vector<int> clientCounts = IntListFromEnv("QV_SCALE_CLIENTS", {1, 16, 64});
  const int rounds = IntListFromEnv("QV_SCALE_ROUNDS", {2})[0];
  const double seconds = IntListFromEnv("QV_SCALE_SECONDS", {2})[0];
  const int threads = IntListFromEnv("QV_SCALE_CLIENT_THREADS", {static_cast<int>(cpus->client.size())})[0];
  // Non-positive items are dropped by the parser, so 0 can only be the fallback and marks the
  // variable as unset.
  const int connectionsEnv = IntListFromEnv("QV_SCALE_CONNECTIONS", {0})[0];
  const char* warmEnv = std::getenv("QV_SCALE_WARM");
  const bool warmAll = warmEnv == nullptr || std::string_view(warmEnv) != "0";
  std::fprintf(stderr, "scaling: server CPUs");
  for (int c : cpus->server) std::fprintf(stderr, " %d", c);
  std::fprintf(stderr, ", client CPUs");
  for (int c : cpus->client) std::fprintf(stderr, " %d", c);
  std::fprintf(stderr, ", %d client threads, %zu queries\n", threads, qs.size());
  // The key order is also the order of the printed rows: build, then cores, then clients. The map
  // outlives the loop, so further iterations add to the same cells.
  std::map<std::tuple<size_t, int, int>, cell> cells;  // by build, cores, clients
  size_t failedAll = 0;
  for (auto _ : state) {
    for (const int cores : coreCounts) {
      if (static_cast<size_t>(cores) > cpus->server.size()) continue;
      const cpu_set_t set = cpus->ServerSet(static_cast<size_t>(cores));
      // The atomic makes this type immovable, which is why live holds it through unique_ptr. It is
      // rebuilt for each core count, so next restarts at 0 there and then carries on across client
      // counts and rounds.
      struct running {
        ScaleTarget target;
        std::atomic<size_t> next{0};
        std::map<int, std::unique_ptr<SearchLoad>> loads;  // by clients
      };
      std::vector<std::unique_ptr<running>> live;
      // Drops the client connections before stopping the processes they lead to. Nothing calls
      // stop on destruction, so each early return after a start has to go through here.
      auto stopAll = [&] {
        for (auto& r : live) {
          r->loads.clear();
          if (r->target.stop) r->target.stop();
        }
      };
      // All builds run at once on the same CPUs, but only one of them is under load at a time.
      for (const ScaleBuild& b : builds) {
        auto started = b.start(set);
        if (!started) {
          stopAll();
          state.SkipWithError((b.label + ": " + started.error().Message()).c_str());
          return;
        }
        live.push_back(std::make_unique<running>());
        live.back()->target = std::move(*started);
        for (const int clients : clientCounts) {
          live.back()->loads[clients] =
              std::make_unique<SearchLoad>(live.back()->target.address, connectionsEnv > 0 ? connectionsEnv : clients);
        }
        // Ready once a search is answered (a cluster's workers announce
        // themselves after they listen); then warm: every client count's
        // connections carry calls for a while.
        std::atomic<size_t> warm{qs.size() / 2};
        const auto readyBy = clock::now() + std::chrono::seconds(60);
        // Each try makes at least one call, however short the burst, and the time limit is looked
        // at between tries.
        while (live.back()->loads[clientCounts[0]]->Run(1, 1, 0.01, qs, &warm).searches == 0) {
          if (clock::now() > readyBy) {
            stopAll();
            state.SkipWithError((b.label + ": no search answered within a minute").c_str());
            return;
          }
        }
        for (const int clients : clientCounts) {
          (void)live.back()->loads[clients]->Run(clients, threads, 0.5, qs, &warm);
        }
        // Every query once (unless $QV_SCALE_WARM=0): the figures are then
        // the door's and a warm engine's, not those of terms the engine
        // reads for the first time.
        if (warmAll) {
          const int most = *std::max_element(clientCounts.begin(), clientCounts.end());
          // seen counts the queries handed out, and the bursts repeat until it reaches the list's
          // size. With 1000 queries and about 400 per burst that takes three; the surplus wraps
          // round to the start of the list.
          for (std::atomic<size_t> seen{0}; seen.load() < qs.size();) {
            (void)live.back()->loads[most]->Run(most, threads, 0.5, qs, &seen);
          }
        }
      }
      for (int round = 0; round < rounds; round++) {
        for (size_t ci = 0; ci < clientCounts.size(); ci++) {
          const int clients = clientCounts[ci];
          for (size_t k = 0; k < live.size(); k++) {
            // Rotates the starting build by round and by client count. With two builds, round 0
            // goes 0, 1 for the first client count and 1, 0 for the second; round 1 reverses both.
            const size_t i = (k + static_cast<size_t>(round) + ci) % live.size();
            running& r = *live[i];
            std::vector<ProcessCPU> watched;
            for (pid_t p : r.target.pids) watched.emplace_back(p);
            std::vector<double> before;
            double waited0 = 0;
            // Must come before the three reads below, which report the state as of the last
            // Micros.
            for (ProcessCPU& w : watched) before.push_back(w.Micros());
            std::map<std::string, double> names0, switches0;
            if (!watched.empty()) {
              waited0 = watched[0].WaitedMicros();
              names0 = watched[0].ByName();
              switches0 = watched[0].SwitchesByName();
            }
            LoadRun run = r.loads[clients]->Run(clients, threads, seconds, qs, &r.next);
            cell& c = cells[{i, cores, clients}];
            const double qps = run.seconds > 0 ? static_cast<double>(run.searches) / run.seconds : 0;
            // Has to precede the addition to c.searches: a count of 0 marks the first burst, whose
            // rate is taken as it is instead of being compared with the initial 0.
            c.least = c.searches == 0 ? qps : std::min(c.least, qps);
            c.most = std::max(c.most, qps);
            c.searches += static_cast<double>(run.searches);
            c.failed += static_cast<double>(run.failed);
            c.seconds += run.seconds;
            c.client += run.clientCPUMicros;
            // One entry per watched process plus a last one for this process.
            c.busy.resize(watched.size() + 1);
            for (size_t w = 0; w < watched.size(); w++) {
              // This second look also refreshes the waiting times, names and switches that are
              // read further down.
              const double used = watched[w].Micros() - before[w];
              (w == 0 ? c.cpu : c.others) += used;
              c.busy[w] += used;
            }
            c.busy[watched.size()] += run.clientCPUMicros;
            if (!watched.empty()) {
              c.waited += watched[0].WaitedMicros() - waited0;
              // A thread name that first appeared during the burst is missing from names0, and
              // operator[] then supplies 0 as its starting value.
              for (const auto& [name, micros] : watched[0].ByName()) c.byName[name] += micros - names0[name];
              for (const auto& [name, n] : watched[0].SwitchesByName()) c.switchesByName[name] += n - switches0[name];
            }
            // Single latencies are pooled, so the percentiles cover all calls of the cell rather
            // than averaging those of the rounds.
            c.micros.insert(c.micros.end(), run.micros.begin(), run.micros.end());
            failedAll += run.failed;
          }
        }
      }
      stopAll();
    }
  }
  std::fprintf(stderr, "%-8s %5s %7s %9s %19s %8s %5s %5s %9s %9s %8s %8s %6s\n", "build", "cores", "clients",
               "qps", "qps_range", "cpu_us", "use", "ready", "others_us", "client_us", "p50_us", "p99_us", "failed");
  for (auto& [key, c] : cells) {
    const auto [i, cores, clients] = key;
    const std::string p = builds[i].label + "_c" + std::to_string(cores) + "_n" + std::to_string(clients) + "_";
    // Keeps the per-search divisions defined when a cell had no successful search.
    const double n = std::max(c.searches, 1.0);
    const double qps = c.seconds > 0 ? c.searches / c.seconds : 0;
    // 6,000,000 microseconds of CPU over 2 s on 4 cores give 6 / 2 / 4 = 0.75.
    const double use = c.seconds > 0 ? c.cpu / 1e6 / c.seconds / cores : 0;
    // Waiting is summed over threads, so this can exceed 1 when several wait for the same core.
    const double ready = c.seconds > 0 ? c.waited / 1e6 / c.seconds / cores : 0;
    const double p50 = percentileOf(c.micros, 0.50), p99 = percentileOf(c.micros, 0.99);
    state.counters[p + "qps"] = qps;
    state.counters[p + "cpu_us"] = c.cpu / n;
    state.counters[p + "use"] = use;
    state.counters[p + "ready"] = ready;
    state.counters[p + "others_cpu_us"] = c.others / n;
    state.counters[p + "client_cpu_us"] = c.client / n;
    state.counters[p + "p50_us"] = p50;
    state.counters[p + "p99_us"] = p99;
    // Uses find so that no cell is inserted while the map is being walked. The ratio appears only
    // if one core was also measured: 3000 per second at 4 cores against 1000 at one gives 3.
    if (auto one = cells.find({i, 1, clients}); one != cells.end() && cores != 1 && one->second.seconds > 0) {
      const double base = one->second.searches / one->second.seconds;
      state.counters[builds[i].label + "_n" + std::to_string(clients) + "_x" + std::to_string(cores)] = qps / base;
    }
    std::fprintf(stderr, "%-8s %5d %7d %9.0f %9.0f-%-9.0f %8.1f %5.2f %5.2f %9.1f %9.1f %8.1f %8.1f %6.0f\n",
                 builds[i].label.c_str(), cores, clients, qps, c.least, c.most, c.cpu / n, use, ready, c.others / n,
                 c.client / n, p50, p99, c.failed);
  }
  for (auto& [key, c] : cells) {
    const auto [i, cores, clients] = key;
    const double n = std::max(c.searches, 1.0);
    std::fprintf(stderr, "%-8s %5d %7d busy cores", builds[i].label.c_str(), cores, clients);
    // CPU seconds per second of wall time: 3,000,000 microseconds over 2 s print as 1.50 cores.
    for (double b : c.busy) std::fprintf(stderr, " %.2f", c.seconds > 0 ? b / 1e6 / c.seconds : 0);
    std::fprintf(stderr, "; cpu_us by thread");
    for (const auto& [name, micros] : c.byName) {
      if (micros / n >= 0.5) std::fprintf(stderr, " %s=%.1f", name.c_str(), micros / n);
    }
    double switches = 0;
    // The total includes the names that are too small to be printed below.
    for (const auto& [name, k] : c.switchesByName) switches += k;
    std::fprintf(stderr, "; switches per search %.2f:", switches / n);
    for (const auto& [name, k] : c.switchesByName) {
      if (k / n >= 0.05) std::fprintf(stderr, " %s=%.2f", name.c_str(), k / n);
    }
    std::fprintf(stderr, "\n");
  }
  // Covers the measured bursts only; failures while warming up are not added.
  state.counters["failed"] = static_cast<double>(failedAll);
}

}  // namespace qvbench
