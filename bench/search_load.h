// A load of Search calls that costs the client far less than the server:
// the completion-queue client API, one thread per client core, each thread
// keeping many calls in flight at once, a "client" being one call slot
// (its next call starts as soon as its last one ended). Slots are spread
// over connections of their own (channels that share no subchannel), so
// that a server spreading connections over its threads sees them all. The
// queries are taken in turn from one list by every slot, each sent once
// while the list lasts. With it a server pinned to a few cores is kept
// busy by the benchmark's other cores, and what it answers per second is
// the server's figure, not the client's: ServerShare, the server's CPU per
// second of wall time, says whether it was.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "quorvantis/v1/search.pb.h"

namespace benchmark {
class State;
}

namespace qvbench {

// What one burst of load did.
struct LoadRun {
  size_t searches = 0;  // ended with OK after at least one message
  size_t failed = 0;
  double seconds = 0;           // from the first call's start to the last one's end
  double clientCPUMicros = 0;   // this process's CPU meanwhile
  std::vector<double> micros;   // each search's latency, start to status
};

class SearchLoad {
 public:
  // connections channels to address ("host:port").
  SearchLoad(const std::string& address, int connections);
  ~SearchLoad();
  SearchLoad(const SearchLoad&) = delete;
  SearchLoad& operator=(const SearchLoad&) = delete;

  // clients calls in flight for about seconds, on threads threads (at most
  // clients), slot i on connection i % connections; each call asks
  // qs[(*next)++ % qs.size()].
  LoadRun Run(int clients, int threads, double seconds, const std::vector<quorvantis::v1::SearchRequest>& qs,
              std::atomic<size_t>* next);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The CPU time of every thread of a process, in microseconds to the
// nanosecond (each thread's schedstat), added up thread by thread since the
// first look, so that a thread that ended between two looks takes nothing
// away.
class ProcessCPU {
 public:
  explicit ProcessCPU(pid_t pid) : pid_(pid) {}
  double Micros();
  // The time its threads waited for a CPU while ready to run, up to the
  // last Micros: what other processes on its CPUs took from it.
  double WaitedMicros() const { return waitedNanos_ / 1e3; }
  // The CPU time up to the last Micros, by thread name (what the system
  // shows: a pool's threads share one), in microseconds.
  std::map<std::string, double> ByName() const;
  // The times its threads were put on a CPU up to the last Micros (each a
  // wake-up or a preemption ended), by thread name.
  std::map<std::string, double> SwitchesByName() const { return switchesByName_; }

 private:
  struct seen {
    double run = 0, waited = 0, slices = 0;
    std::string name;
  };
  pid_t pid_;
  std::map<std::string, seen> last_;  // each thread's, by id
  double nanos_ = 0, waitedNanos_ = 0;
  std::map<std::string, double> byName_;  // nanoseconds
  std::map<std::string, double> switchesByName_;
};

// "a", "a-b", comma separated, as a CPU set; nullopt when it is not one.
std::optional<cpu_set_t> ParseCPUs(const std::string& list);

// The CPUs of a scaling run: the server's pool ($QV_SCALE_SERVER_CPUS, else
// the upper half of the CPUs this process may use) and the client's (the
// rest of them); the first n of the pool are a server's at n cores.
struct ScaleCPUs {
  std::vector<int> server, client;
  cpu_set_t ServerSet(size_t n) const;
  cpu_set_t ClientSet() const;
};
std::optional<ScaleCPUs> ScaleCPUsFromEnv();

// Puts every thread of this process on cpus (and so every thread they
// start); false when one could not be moved.
bool PinThisProcess(const cpu_set_t& cpus);

// The comma separated integers of environment variable name, or fallback.
std::vector<int> IntListFromEnv(const char* name, std::vector<int> fallback);

// The builds of a scaling run, (label, executable): $QV_SCALE_BUILDS,
// "label=executable" comma separated (an item without a label is "b<i>");
// else "this" = thisExecutable and "base" = $QV_QUORVANTIS_BASE when set.
std::vector<std::pair<std::string, std::string>> ScaleBuildsFromEnv(const std::string& thisExecutable);

// One build's processes as a scaling run measures them: the address that
// the load calls, the processes whose CPU is the server's (the first the
// one pinned to the cores under test; the others are reported apart), and
// how to stop them.
struct ScaleTarget {
  std::string address;
  std::vector<pid_t> pids;
  std::function<void()> stop;
};

// A build of a scaling run: its label and how to start its processes with
// the measured one on cpus from its start.
struct ScaleBuild {
  std::string label;
  std::function<base::Result<ScaleTarget>(const cpu_set_t& cpus)> start;
};

// The scaling table: for each core count of $QV_SCALE_CORES (default
// 1,2,4; at most the server pool's CPUs), every build started on that many
// CPUs of the pool and warmed (every query once, unless $QV_SCALE_WARM=0:
// the figures are the door's and a warm engine's); then $QV_SCALE_ROUNDS rounds (default 2) in
// which, for each client count of $QV_SCALE_CLIENTS (default 1,16,64),
// each build takes a burst of $QV_SCALE_SECONDS (default 2) under the
// load (SearchLoad, $QV_SCALE_CONNECTIONS connections, default one per
// client; $QV_SCALE_CLIENT_THREADS threads, default one per client CPU),
// the builds taking turns and alternating which goes first. This process
// runs on the client CPUs meanwhile. Each build's calls take the queries
// in turn from its own count, the same sequence for every build.
// Per build, cores and clients, on standard error and as counters
// (<label>_c<cores>_n<clients>_*): searches per second (qps, over every
// round, and the rounds' least and most), the measured process's CPU per
// search (cpu_us) and its share of its cores (use: 1 is every core busy),
// the share of its cores' time its threads waited for them while ready
// (ready: other processes' doing on a shared machine),
// the other processes' CPU per search (others_cpu_us) and, on standard
// error, how many cores each process kept busy (the measured one first,
// then the others in their order, then this one), this process's
// (client_cpu_us), p50 and p99 of the calls; and <label>_n<clients>_x<cores>,
// searches per second over those at one core. Then, per cell, the
// measured process's CPU per search by thread name.
void RunScaling(benchmark::State& state, const std::vector<ScaleBuild>& builds,
                const std::vector<quorvantis::v1::SearchRequest>& qs);

}  // namespace qvbench
