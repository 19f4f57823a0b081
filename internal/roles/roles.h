// Node role assembly: a node's configuration turned into the gRPC services
// of its roles (coordinator, worker, merger, aggregator, and always admin),
// its one background task (the worker advertiser) and the client
// connections to the peer nodes those roles call.
//
// The node command fills a Config from its flags, calls Assemble once before
// its server starts, registers the Node's services, runs Background beside
// the server and calls Close after the server has stopped. Assembly starts
// no task, so a failed one leaves nothing running; it closes what it dialled.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "internal/placement/view.h"
#include "internal/publication/namespace.h"
#include "internal/rpc/client_queue.h"
#include "quorvantis/v1/segment.pb.h"

namespace grpc {
class Channel;
}
namespace orbelkv {
class ObjectStore;
}
namespace quorvantis::cache {
class Manager;
}
namespace quorvantis::execution {
class Executor;
}
namespace quorvantis::metrics {
struct Registry;
}
namespace quorvantis::worker {
class Advertiser;
class Service;
}
namespace quorvantis::rpc {
class SearchServiceServer;
class QueryWorkerServiceServer;
class MergeServiceServer;
class PlacementServiceServer;
class AdminServiceServer;
}  // namespace quorvantis::rpc

namespace quorvantis::roles {

class managerResidency;

// One segment a worker serves, from the serving engine.
struct ServedSegment {
  std::string CatalogID;  // the segment's ID in the pinned generation
  v1::SegmentCommit Commit;
  std::shared_ptr<execution::Executor> Executor;  // runs one query on this segment
};

struct Config {
  bool Coordinator = false;
  bool Worker = false;
  bool Merger = false;
  bool Aggregator = false;
  std::string NodeID;
  std::string Zone;       // the placement zone a worker advertises
  std::string RoleLabel;  // the roles joined by "-": the admin service's role
  std::string Index;
  std::string Generation;       // the pinned catalog generation
  uint64_t ActiveSegments = 0;  // non-retired segments of the pinned generation
  std::string AnalyzerVersion;  // the analyzer this node scores with
  std::vector<ServedSegment> Segments;  // a worker's, from WorkerSegments (serve.h), which checked them
  std::shared_ptr<cache::Manager> Cache;        // a worker's disk cache, or null
  std::shared_ptr<orbelkv::ObjectStore> Store;  // or null
  publication::Namespace Namespace;
  int InteractiveSlots = 0;
  int StreamingSlots = 0;
  std::vector<std::string> Aggregators;     // aggregator endpoints (host:port)
  std::vector<std::string> Workers;         // the dispatch universe of mergers and coordinators
  std::vector<std::string> Mergers;         // a coordinator's merge tier, a merger's peers
  std::vector<std::string> FleetEndpoints;  // what the admin fleet stream fans in
  int FanIn = 0;                            // 0: the planner's default
  placement::ViewBounds AggregatorBounds;  // zero fields: the view's defaults
  int AdminMaxStreams = 0;                  // statistics streams served at once; 0: the admin default
  // Where the coordinator writes failed searches, one line each (whole
  // causes; clients get only their status); null: nowhere. Outlives the node.
  base::Writer* SearchFailures = nullptr;
  int MaxSendBytes = 0;
  int MaxReceiveBytes = 0;
  const metrics::Registry* Metrics = nullptr;  // outlives the node
};

class Node {
 public:
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The services built; each null unless its role was assembled (Admin
  // always is).
  std::shared_ptr<rpc::SearchServiceServer> Search;
  std::shared_ptr<rpc::QueryWorkerServiceServer> QueryWorker;
  std::shared_ptr<rpc::MergeServiceServer> Merge;
  std::shared_ptr<rpc::PlacementServiceServer> Placement;
  std::shared_ptr<rpc::AdminServiceServer> Admin;

  // Runs the advertiser until ctx ends (its cancellation is the normal end
  // and no error); without one, waits for ctx to end.
  base::Error Background(const base::Context& ctx);

  // Lets the advertiser's streams run on queue (the node's own server's
  // completion queue) instead of each holding a thread in a blocking read.
  // Called before Background; Background must have returned before that
  // server stops, since the server's stop waits for those streams.
  void UseClientQueue(rpc::ClientQueue queue) { clientQueue_ = queue; }

  // Releases every client connection dialled; close errors do not exist in
  // this transport. Stops neither the advertiser (Background's context does)
  // nor the cache or the serving engine. Called once, after Background has
  // returned and the server has stopped.
  void Close();

  // The distinct endpoints dialled, in byte order.
  std::vector<std::string> Dialled() const;

  // The peers the coordinator and merger roles call (workers, mergers,
  // aggregators), in byte order; empty without those roles.
  std::vector<std::string> Peers() const;
  // Whether any peer answers within wait, dialling each now: false once
  // none has connected by then, true at the first that does or when ctx
  // ends first (nothing is known then).
  bool AnyPeerReachable(const base::Context& ctx, base::Duration wait) const;

 private:
  friend base::Result<std::unique_ptr<Node>> Assemble(Config config);
  Node(int maxSend, int maxReceive) : maxSend_(maxSend), maxReceive_(maxReceive) {}

  base::Error assemble(const Config& c);
  // One connection per endpoint string, shared by every role and the
  // advertiser; made without waiting for the peer.
  base::Result<std::shared_ptr<grpc::Channel>> dial(const std::string& endpoint);
  base::Error workerService(const Config& c, std::vector<uint32_t>* formats);
  base::Error workerAdvertiser(const Config& c, const std::string& boot, const std::vector<uint32_t>& formats);
  base::Error aggregatorService(const Config& c);
  base::Error mergeService(const Config& c);
  base::Error coordinatorService(const Config& c);
  base::Error adminService(const Config& c, const std::string& boot);

  // The advertiser reads the worker service's admission and the residency
  // view, so it is declared after them (and destroyed before them).
  std::shared_ptr<worker::Service> workerService_;  // null without the worker role
  std::shared_ptr<managerResidency> residency_;     // null without an advertiser
  std::shared_ptr<worker::Advertiser> advertiser_;  // null without one
  // Written only during assembly; read afterwards by the advertiser's links.
  std::map<std::string, std::shared_ptr<grpc::Channel>> conns_;
  std::set<std::string> peers_;  // written only during assembly
  std::optional<rpc::ClientQueue> clientQueue_;  // set before Background; read by the advertiser's dialer
  int maxSend_ = 0;
  int maxReceive_ = 0;
};

// Builds every role the configuration names, in a fixed order (boot
// incarnation, worker and its advertiser, aggregator, merger, coordinator,
// admin); the first failure closes what was dialled and is returned.
base::Result<std::unique_ptr<Node>> Assemble(Config config);

// The distinct format versions of segments, ascending: what the worker
// serves and the advertiser advertises.
std::vector<uint32_t> formatList(const std::vector<ServedSegment>& segments);

// "boot-" and 16 lower-case hex digits from the secure random source,
// minted once per process start.
base::Result<std::string> bootIncarnation();

}  // namespace quorvantis::roles
