// node: one cluster process holding any set of the roles coordinator,
// worker, merger and aggregator, plus the admin service every node serves,
// on one gRPC server until it is signalled.
#include "internal/command/node.h"

#include <cctype>
#include <memory>
#include <optional>
#include <thread>

#include "base/event.h"
#include "base/format.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "internal/admin/service.h"
#include "internal/cache/manager.h"
#include "internal/command/commands.h"
#include "internal/command/object_store_flags.h"
#include "internal/command/plumbing.h"
#include "internal/command/serving_flags.h"
#include "internal/metrics/metrics.h"
#include "internal/placement/view.h"
#include "internal/publication/namespace.h"
#include "internal/roles/open.h"
#include "internal/roles/roles.h"
#include "internal/rpc/listener.h"
#include "internal/rpc/server.h"
#include "internal/serving/open.h"

namespace quorvantis::command {
namespace {

constexpr std::string_view kAnalyzerVersion = "unicode-simple-v1";
// How long a starting node waits for one of its peers to answer before it
// warns that none does.
constexpr base::Duration kPeerCheckWait = std::chrono::seconds(2);

// Returns a view into the caller's text with white space cut from both ends, good only as long as
// that text lives. Blank text gives an empty view.
std::string_view trim(std::string_view s) {
  // isspace needs a value that fits an unsigned char; a plain char above 127 may be negative, and
  // the call is then undefined.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps empty elements so that callers can refuse them: "a,,b" gives a, an empty view and b, and
// an empty text gives one empty view, not an empty list. A trailing comma is caught the same way.
std::vector<std::string_view> splitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// A decimal count above zero that fits an int; anything else is not one.
bool positiveCount(std::string_view s, int* out) {
  // INT32_MAX has ten digits, so the limit also bounds the sum below to 9,999,999,999, far inside
  // int64_t. Leading zeros count: eleven characters fail even when the value is small.
  if (s.empty() || s.size() > 10) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v <= 0 || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// The node's identity and zone travel in every advertisement and are keys
// of the aggregators' tables: text, and short. Either refused here would
// otherwise start a node that is never placed.
constexpr size_t kMaxAdvertisedNameBytes = 256;

// The limit counts bytes, not characters, and 256 itself passes. An empty value passes too: for
// --node-id it means that RunNode takes the listener's address instead.
base::Error checkAdvertisedName(std::string_view flag, const std::string& value) {
  if (!base::utf8::Valid(value)) return base::Errorf("node: %s %q is not valid UTF-8", flag, value);
  if (value.size() > kMaxAdvertisedNameBytes) {
    return base::Errorf("node: %s is %d bytes long; it takes at most %d", flag, value.size(), kMaxAdvertisedNameBytes);
  }
  return {};
}

// The serving flags (the worker and coordinator roles read them) and the
// node's own.
struct nodeFlags {
  servingFlags serving;
  std::string* roles;
  std::string* nodeID;
  std::string* zone;
  std::string* aggregators;
  std::string* fallbackWorkers;
  std::string* mergers;
  std::string* adminFleet;
  std::string* laneSlots;
  int* fanIn;
  int* adminMaxStreams;
  int* aggregatorMaxWorkers;
  int64_t* aggregatorMaxFilterBytes;
};

// Defines the flags on fs and returns the pointers through which their values are read, so it has
// to run before the parse. Designated initialisers must follow the order of the fields in
// nodeFlags; a new flag goes to the same place in both.
nodeFlags bindNodeFlags(FlagSet& fs) {
  return {
      .serving = bindServingFlags(fs),
      .roles = fs.String("roles", "",
                         "comma-separated roles: coordinator, worker, merger, aggregator (the index, cache and "
                         "storage flags serve the worker role; --index and --generation the coordinator too)"),
      .nodeID = fs.String("node-id", "", "node identity; defaults to the bound listen address"),
      .zone = fs.String("zone", "default", "placement zone this node advertises in"),
      .aggregators = fs.String("aggregators", "", "comma-separated aggregator host:port endpoints"),
      .fallbackWorkers = fs.String(
          "fallback-workers", "",
          "comma-separated worker host:port endpoints: the dispatch universe and the cache-oblivious fallback"),
      .mergers = fs.String(
          "mergers", "",
          "comma-separated merge host:port endpoints: the coordinator's merge tier, a merger's delegation peers"),
      .adminFleet = fs.String(
          "admin-fleet", "",
          "comma-separated node host:port endpoints StreamFleetStats fans in; empty refuses the fleet stream"),
      .laneSlots = fs.String("lane-slots", "interactive=4,streaming=2", "per-lane worker slot pools, lane=count"),
      .fanIn = fs.Int("fan-in", 0, "children per merge node in coordinator plans; zero means the planner's default"),
      .adminMaxStreams = fs.Int("admin-max-streams", admin::kDefaultMaxStatsStreams,
                                "statistics streams (node and fleet) served at once; more are refused"),
      .aggregatorMaxWorkers =
          fs.Int("aggregator-max-workers", placement::kDefaultMaxEntries,
                 "workers an aggregator keeps at most; beyond, the one advertised longest ago is forgotten"),
      .aggregatorMaxFilterBytes = fs.Int64(
          "aggregator-max-filter-bytes", placement::kDefaultMaxFilterBytes,
          "bytes an aggregator keeps of its workers at most (cache filters, hottest lists, names); beyond, the worker "
          "advertised longest ago is forgotten"),
  };
}

// Runs the node's background task and its server beside the command's
// thread, writes the start-up line and waits for the context (a signal) or
// the server's own end. At shut-down the background task is cancelled and
// joined before the server drains, so a worker stops advertising first.
base::Error serveNode(const base::Context& ctx, roles::Node& node, rpc::Server& server, rpc::HealthServer& health,
                      const rpc::Listener& listener, base::Duration grace, base::Writer& out, base::Writer& err,
                      const std::string& startLine) {
  // Derived from ctx, so a signal ends the background work as well; the cancel function covers the
  // ways out without a signal, such as a failed write or a server that ended by itself.
  auto [bgCtx, cancelBackground] = base::WithCancel(ctx);
  // Written by the background thread and read only after its join, which is all the
  // synchronisation it has. Declared before the thread, it is also destroyed after it.
  base::Error backgroundErr;
  base::Result<std::jthread> background =
      base::StartThread("node background", [&, bgCtx = bgCtx] { backgroundErr = node.Background(bgCtx); });
  if (!background) return base::Errorf("node: %w", background.error());
  std::optional<std::jthread> peerCheck;
  // Must run exactly once on a path that leaves after the background thread has started, since a
  // second join would throw. Cancelling comes first, because the threads work under bgCtx and the
  // joins wait for them to end. A background failure is written to err and does not change the
  // command's result.
  auto joinBackground = [&] {
    cancelBackground();
    if (peerCheck) peerCheck->join();
    background->join();
    if (backgroundErr) (void)err.Write(base::Sprintf("node: background publisher: %v\n", backgroundErr));
  };

  base::Event served;
  base::Error serveErr;
  base::Result<std::jthread> serving = base::StartThread("node serve", [&] {
    serveErr = server.Serve(listener);
    served.Set();
  });
  if (!serving) {
    joinBackground();
    return base::Errorf("node: %w", serving.error());
  }
  // Waits for the serving thread, which sets serveErr before it ends, and gives its outcome.
  // ErrServerStopped counts as a normal end. Call it once, after the server has been told to stop
  // or has ended, or the join has nothing to end it.
  auto finish = [&]() -> base::Error {
    serving->join();
    if (serveErr && serveErr != rpc::ErrServerStopped) return serveErr;
    return {};
  };

  // A start-up line that cannot be written ends the node: the usual shut-down order runs, and the
  // write error is returned whatever the server's own outcome was.
  if (auto n = out.Write(startLine); !n) {
    joinBackground();
    rpc::GracefulStop(server, health, grace);
    (void)finish();
    return n.error();
  }
  // Peers are dialled lazily, so a node none of whose peers answers starts
  // and fails every search: say so once, beside the start-up line. A check
  // that cannot start is only a warning lost.
  if (!node.Peers().empty()) {
    // On its own thread, so that waiting for a peer to answer does not delay the wait for a signal
    // below.
    base::Result<std::jthread> check = base::StartThread("node peer check", [&, bgCtx = bgCtx] {
      if (node.AnyPeerReachable(bgCtx, kPeerCheckWait)) return;
      std::string list;
      for (const std::string& p : node.Peers()) list += (list.empty() ? "" : ", ") + p;
      (void)err.Write(base::Sprintf("node: warning: none of the configured peers answers: %s\n", list));
    });
    if (check) peerCheck = std::move(*check);
  }
  // Wait gives an error when ctx ends first and none once served is set, so true means a signal. A
  // server that ended by itself needs no stop, and finish then returns its error.
  const bool signalled = static_cast<bool>(served.Wait(ctx));
  joinBackground();
  if (signalled) rpc::GracefulStop(server, health, grace);
  return finish();
}

}  // namespace

// The order is fixed here, not taken from --roles, so a set of roles has one spelling:
// "worker,coordinator" and "coordinator,worker" both give coordinator-worker.
std::string nodeRoles::label() const {
  std::string out;
  auto add = [&](bool set, std::string_view word) {
    if (!set) return;
    if (!out.empty()) out += '-';
    out += word;
  };
  add(coordinator, "coordinator");
  add(merger, "merge");
  add(aggregator, "aggregator");
  add(worker, "worker");
  return out;
}

// Returns the first problem it meets. An element that is empty after trimming counts as an unknown
// role, so "worker," is refused. Success therefore means that at least one role is set and label()
// is not empty.
base::Result<nodeRoles> parseNodeRoles(std::string_view text) {
  if (trim(text).empty()) {
    return base::Err(base::NewError("node: --roles is required (coordinator, worker, merger, aggregator)"));
  }
  nodeRoles r;
  for (std::string_view element : splitCommas(text)) {
    element = trim(element);
    bool* role = element == "coordinator"  ? &r.coordinator
                 : element == "worker"     ? &r.worker
                 : element == "merger"     ? &r.merger
                 : element == "aggregator" ? &r.aggregator
                                           : nullptr;
    if (role == nullptr) {
      return base::Err(
          base::Errorf("node: unknown role %q (roles are coordinator, worker, merger, aggregator)", element));
    }
    if (*role) return base::Err(base::Errorf("node: role %q is repeated", element));
    *role = true;
  }
  return r;
}

// "interactive=4, streaming=2" gives {4, 2}. White space is trimmed around an entry but not around
// "=": in "interactive =4" the lane keeps its blank and is unknown, in "interactive= 4" the count
// is refused. The count is checked before the lane name, so an entry wrong in both complains of
// the count.
base::Result<laneSlots> parseLaneSlots(std::string_view text) {
  laneSlots out;
  bool interactive = false, streaming = false;
  for (std::string_view raw : splitCommas(text)) {
    std::string_view element = trim(raw);
    size_t eq = element.find('=');
    if (eq == std::string_view::npos) {
      return base::Err(base::Errorf("node: --lane-slots entry %q is not lane=count", raw));
    }
    std::string_view lane = element.substr(0, eq), count = element.substr(eq + 1);
    int n = 0;
    if (!positiveCount(count, &n)) {
      return base::Err(base::Errorf("node: --lane-slots %s=%q is not a positive count", lane, count));
    }
    // Aggregators believe no more free slots of a lane than this.
    if (n > static_cast<int>(placement::kMaxLaneSlots)) {
      return base::Err(base::Errorf("node: --lane-slots %s=%q is above the %d slots a lane may have", lane, count,
                                    placement::kMaxLaneSlots));
    }
    bool* seen = lane == "interactive" ? &interactive : lane == "streaming" ? &streaming : nullptr;
    if (seen == nullptr) {
      return base::Err(
          base::Errorf("node: --lane-slots names unknown lane %q (lanes are interactive and streaming)", lane));
    }
    if (*seen) return base::Err(base::Errorf("node: --lane-slots names lane %q twice", lane));
    *seen = true;
    (lane == "interactive" ? out.interactive : out.streaming) = n;
  }
  if (!interactive || !streaming) {
    return base::Err(base::NewError("node: --lane-slots must name both interactive and streaming"));
  }
  return out;
}

// The flag's name serves the messages only. A trailing or doubled comma is refused as an empty
// endpoint; the host:port form is not checked here.
base::Result<std::vector<std::string>> parseEndpointList(std::string_view flag, std::string_view text) {
  std::vector<std::string> out;
  if (trim(text).empty()) return out;
  for (std::string_view element : splitCommas(text)) {
    element = trim(element);
    if (element.empty()) return base::Err(base::Errorf("node: %s holds an empty endpoint", flag));
    out.emplace_back(element);
  }
  return out;
}

// Checks the flags before anything opens a store, locks the cache directory or listens, so a
// mistyped value fails without those effects. Then it pins the generation, opens the worker's
// engine, binds the port, assembles the roles and serves until ctx or the server ends. Shut-down
// goes the other way: server, node, block writer, listener. A help request is a success.
base::Error RunNode(const base::Context& ctx, std::span<const std::string> args, base::Writer& out, base::Writer& err) {
  FlagSet fs("node", &out);
  nodeFlags f = bindNodeFlags(fs);
  const servingFlags& sf = f.serving;
  // Bound by position, so the names must follow the order of the fields in sf.server. They are
  // pointers: taken before the parse, read after it.
  auto [listen, grace, maxSend, maxReceive] = sf.server;
  ASSIGN_OR_RETURN(ParseOutcome outcome, parseCommandFlags(fs, args, "node"));
  if (outcome == ParseOutcome::kHelp) return {};

  ASSIGN_OR_RETURN(nodeRoles roles, parseNodeRoles(*f.roles));
  RETURN_IF_ERROR(checkAdvertisedName("--node-id", *f.nodeID));
  RETURN_IF_ERROR(checkAdvertisedName("--zone", *f.zone));
  if (listen->empty()) return base::NewError("node: required flags missing: --listen");
  if (base::Error e = resolveListenAddress(*listen)) return base::Errorf("node: invalid listen address: %w", e);
  RETURN_IF_ERROR(checkLimits("node", *maxSend, *maxReceive, *grace));
  RETURN_IF_ERROR(sf.reader.apply("node"));
  // This and the limits that follow are checked whatever the roles, so a bad --lane-slots is
  // refused on a pure aggregator as well.
  ASSIGN_OR_RETURN(laneSlots slots, parseLaneSlots(*f.laneSlots));
  if (*f.adminMaxStreams <= 0) {
    return base::Errorf("node: --admin-max-streams %d is not a positive count", *f.adminMaxStreams);
  }
  if (*f.aggregatorMaxWorkers <= 0) {
    return base::Errorf("node: --aggregator-max-workers %d is not a positive count", *f.aggregatorMaxWorkers);
  }
  if (*f.aggregatorMaxFilterBytes <= 0) {
    return base::Errorf("node: --aggregator-max-filter-bytes %d is not a positive count",
                        *f.aggregatorMaxFilterBytes);
  }
  auto storageMode = parseStorageModeValue(*sf.mode);
  if (!storageMode) return base::Errorf("node: %w", storageMode.error());
  ASSIGN_OR_RETURN(std::vector<std::string> aggregators, parseEndpointList("--aggregators", *f.aggregators));
  ASSIGN_OR_RETURN(std::vector<std::string> workers, parseEndpointList("--fallback-workers", *f.fallbackWorkers));
  ASSIGN_OR_RETURN(std::vector<std::string> mergers, parseEndpointList("--mergers", *f.mergers));
  ASSIGN_OR_RETURN(std::vector<std::string> fleet, parseEndpointList("--admin-fleet", *f.adminFleet));
  if (roles.worker) {
    std::vector<std::string> missing = requiredFlags({{"--index", *sf.index}, {"--cache-dir", *sf.cacheDir}});
    if (!missing.empty()) {
      std::string list;
      for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
      return base::Errorf("node: the worker role requires: %s", list);
    }
  }
  if (roles.worker && sf.storeFlags.isFilesystem()) {
    RETURN_IF_ERROR(checkCacheOutsideObjectDir("node", *sf.cacheDir, *sf.storeFlags.directory));
  }
  if (roles.coordinator) {
    if (sf.index->empty()) return base::NewError("node: the coordinator role requires: --index");
    if (workers.empty()) {
      return base::NewError(
          "node: the coordinator role requires --fallback-workers (aggregators only choose among them)");
    }
  }
  if (roles.merger && workers.empty()) return base::NewError("node: the merger role requires --fallback-workers");
  // Stays at its default without the worker role; its one use is in the worker's block below.
  storagepolicy::Config policy;
  if (roles.worker) {
    ASSIGN_OR_RETURN(policy, sf.policy("node"));
  }
  const std::string label = roles.label();
  ASSIGN_OR_RETURN(metrics::Registry registry, metrics::New(label));

  roles::Config c;
  // Merger and aggregator nodes read no catalog: with only those roles no store is opened and
  // --index may stay empty.
  if (roles.worker || roles.coordinator) {
    auto store = sf.storeFlags.open(missingBucket::kRefuse);
    if (!store) return base::Errorf("node: %w", store.error());
    auto ns = publication::NewNamespace(*sf.storeFlags.root, *sf.index);
    if (!ns) return base::Errorf("node: %w", ns.error());
    if (base::Error e = roles::PinGeneration(ctx, std::move(*store), std::move(*ns), *sf.generation, c)) {
      // explainUnpublished hands the same error back when it has nothing better to say; only then
      // is the general message used.
      if (base::Error explained = explainUnpublished("node", sf, e); explained != e) return explained;
      return base::Errorf("node: resolve catalog: %w", e);
    }
  }
  c.Coordinator = roles.coordinator;
  c.Worker = roles.worker;
  c.Merger = roles.merger;
  c.Aggregator = roles.aggregator;
  c.Zone = *f.zone;
  c.Index = *sf.index;
  c.AnalyzerVersion = kAnalyzerVersion;
  c.InteractiveSlots = slots.interactive;
  c.StreamingSlots = slots.streaming;
  // The endpoint lists are moved out from here on, so the checks of workers for the coordinator
  // and the merger have to stay above.
  c.Aggregators = std::move(aggregators);
  c.Workers = std::move(workers);
  c.Mergers = std::move(mergers);
  c.FleetEndpoints = std::move(fleet);
  c.FanIn = *f.fanIn;
  c.AdminMaxStreams = *f.adminMaxStreams;
  c.AggregatorBounds = {*f.aggregatorMaxWorkers, *f.aggregatorMaxFilterBytes};
  c.SearchFailures = &err;
  c.MaxSendBytes = *maxSend;
  c.MaxReceiveBytes = *maxReceive;
  c.Metrics = &registry;

  // Kept for the life of the process: the served segments' commits and
  // executors point into it. Never closed.
  std::optional<serving::OpenedEngine> engine;
  // The worker's cache directory is this process's until it returns.
  std::optional<cache::DirLock> cacheLock;
  if (roles.worker) {
    // The lock is taken before the engine opens on the directory and held until RunNode returns,
    // which is after the block writer has been stopped.
    ASSIGN_OR_RETURN(cacheLock, lockCacheDir("node", *sf.cacheDir));
    serving::OpenOptions o = sf.openOptions(*storageMode, policy);
    o.Metrics = &registry;
    o.Log = &err;
    ASSIGN_OR_RETURN(engine, roles::OpenWorkerEngine(ctx, std::move(o), c));
    // Called on the engine in its final place, the optional outside this block, because what is
    // served points into it.
    if (base::Error e = roles::ServeFromEngine(*engine, c)) return base::Errorf("node: %w", e);
  }

  // Bound after the engine is open, so no client connects to a worker that has nothing to serve
  // yet, and before Assemble, since an unset --node-id takes the bound address.
  auto listener = rpc::Listener::Listen(*listen);
  if (!listener) return base::Errorf("node: listen: %w", listener.error());
  // From here the listener is closed on every way out, last.
  c.NodeID = f.nodeID->empty() ? listener->Addr() : *f.nodeID;
  c.RoleLabel = label;
  // Built now because c is moved into Assemble below.
  const std::string startLine =
      base::Sprintf("listening=%s roles=%s node=%s generation=%s\n", listener->Addr(), label, c.NodeID, c.Generation);
  // Declared outside the block, so that the outcome survives the node and the last shut-down steps
  // can run once it is gone.
  base::Error result;
  {
    auto assembled = roles::Assemble(std::move(c));
    if (!assembled) return base::Errorf("node: %w", assembled.error());
    std::unique_ptr<roles::Node> node = std::move(*assembled);
    rpc::Services services;
    services.Search = node->Search;
    services.QueryWorker = node->QueryWorker;
    services.Merge = node->Merge;
    services.Placement = node->Placement;
    services.Admin = node->Admin;
    // The receive limit goes first here and the send limit second, the reverse of the order in
    // which they are bound from sf.server.
    auto [server, health] = rpc::NewServer(*maxReceive, *maxSend, *grace, services);
    // The queue is the server's, and the server is built from the node's services, so it can be
    // handed over only now, before serving starts.
    node->UseClientQueue(rpc::ClientQueueOf(*server));
    result = serveNode(ctx, *node, *server, *health, *listener, *grace, out, err, startLine);
    // The server lets go of the services (and their stubs) before the node
    // closes its connections.
    server.reset();
    node->Close();
  }
  // Blocks fetched but not yet in the disk cache get one more grace period.
  if (engine) engine->Cache->StopBlockWriter(*grace);
  (void)listener->Close();
  // An error from closing the listener is dropped; the command's result is that of serving.
  return result;
}

}  // namespace quorvantis::command
