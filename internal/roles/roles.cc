#include "internal/roles/roles.h"

#include <grpcpp/grpcpp.h>

#include <array>
#include <set>

#include "base/format.h"
#include "base/random.h"
#include "internal/cache/manager.h"
#include "internal/execution/executor.h"
#include "internal/merge/service.h"
#include "internal/metrics/metrics.h"
#include "internal/roles/adapters.h"
#include "internal/rpc/admin_service.h"
#include "internal/rpc/search_service.h"
#include "internal/search/frames.h"
#include "internal/worker/service.h"
#include "quorvantis/v1/internal.grpc.pb.h"

namespace quorvantis::roles {

base::Result<std::string> bootIncarnation() {
  std::array<uint8_t, 8> b{};
  if (base::Error e = base::RandomBytes(b)) return base::Err(base::Errorf("mint boot incarnation: %w", e));
  std::string out = "boot-";
  for (uint8_t x : b) out += base::Sprintf("%02x", x);
  return out;
}

std::vector<uint32_t> formatList(const std::vector<ServedSegment>& segments) {
  std::set<uint32_t> versions;
  for (const ServedSegment& s : segments) versions.insert(s.Commit.segment().format_version());
  return {versions.begin(), versions.end()};
}

Node::~Node() = default;

std::vector<std::string> Node::Dialled() const {
  std::vector<std::string> out;
  for (const auto& [endpoint, conn] : conns_) out.push_back(endpoint);
  return out;
}

void Node::Close() {
  // A channel ends once its last holder lets go: the node's services keep
  // stubs over these, and go with the node or with the server.
  conns_.clear();
}

base::Result<std::shared_ptr<grpc::Channel>> Node::dial(const std::string& endpoint) {
  if (auto it = conns_.find(endpoint); it != conns_.end()) return it->second;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(maxReceive_);
  args.SetMaxSendMessageSize(maxSend_);
  std::shared_ptr<grpc::Channel> conn = grpc::CreateCustomChannel(endpoint, grpc::InsecureChannelCredentials(), args);
  if (conn == nullptr) {
    return base::Err(base::Errorf("dial %s: %w", endpoint, base::NewError("no channel was created")));
  }
  conns_.emplace(endpoint, conn);
  return conn;
}

base::Error Node::workerService(const Config& c, std::vector<uint32_t>* formats) {
  if (c.Segments.empty()) return base::NewError("worker: the pinned generation's segments are required");
  if (c.Cache == nullptr) return base::NewError("worker: the node's cache manager is required");
  std::map<std::string, worker::Segment> segments;
  std::map<std::string, v1::SegmentCommit> commits;
  for (const ServedSegment& s : c.Segments) {
    const v1::SegmentMetadata& m = s.Commit.segment();
    if (m.analyzer_version() != c.AnalyzerVersion) {
      return base::Errorf("segment %q was built with analyzer %q, this worker scores with %q", s.CatalogID,
                          m.analyzer_version(), c.AnalyzerVersion);
    }
    segments[s.CatalogID] = worker::Segment{m.format_version(), m.scorer_version(), m.bound_version(),
                                            std::make_shared<engineRunner>(s.Executor)};
    commits[s.CatalogID] = s.Commit;
  }
  *formats = formatList(c.Segments);
  auto service = worker::NewService(c.NodeID, std::make_shared<pinnedWorkerCatalog>(c.Generation, std::move(segments)),
                                    std::make_shared<commitsCacheView>(c.Cache, std::move(commits)), c.InteractiveSlots,
                                    c.StreamingSlots, *formats, c.Metrics);
  if (!service) return base::Errorf("worker: %w", service.error());
  QueryWorker = std::move(*service);
  return {};
}

base::Error Node::mergeService(const Config& c) {
  std::vector<merge::Worker> workers;
  for (const std::string& w : c.Workers) {
    ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> conn, dial(w));
    workers.push_back(merge::Worker{w, v1::QueryWorkerService::NewStub(conn)});
  }
  std::vector<merge::Peer> peers;
  for (const std::string& m : c.Mergers) {
    ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> conn, dial(m));
    peers.push_back(merge::Peer{m, v1::MergeService::NewStub(conn)});
  }
  merge::PlanDigester digest = [](std::string_view generation, const v1::SearchRequest& search) {
    return search::UnitPlanDigest(generation, &search);
  };
  auto service =
      merge::NewService(c.NodeID, std::move(digest), std::move(workers), std::move(peers), 0, nullptr, c.Metrics);
  if (!service) return base::Errorf("merger: %w", service.error());
  Merge = std::move(*service);
  return {};
}

base::Error Node::workerAdvertiser(const Config&, const std::string&, const std::vector<uint32_t>&) {
  return base::NewError("advertiser: worker advertisements are not available in this build");
}

base::Error Node::coordinatorService(const Config&) {
  return base::NewError("coordinator: the coordinator role is not available in this build");
}

base::Error Node::adminService(const Config&, const std::string&) { return {}; }

base::Error Node::assemble(const Config& c) {
  ASSIGN_OR_RETURN(std::string boot, bootIncarnation());
  if (c.Worker) {
    std::vector<uint32_t> formats;
    RETURN_IF_ERROR(workerService(c, &formats));
    if (!c.Aggregators.empty()) RETURN_IF_ERROR(workerAdvertiser(c, boot, formats));
  }
  if (c.Aggregator) {
    return base::NewError("aggregator: the aggregator role is not available in this build");
  }
  if (c.Merger) RETURN_IF_ERROR(mergeService(c));
  if (c.Coordinator) RETURN_IF_ERROR(coordinatorService(c));
  return adminService(c, boot);
}

base::Error Node::Background(const base::Context& ctx) {
  (void)ctx.Done().Wait(base::Background());
  return {};
}

base::Result<std::unique_ptr<Node>> Assemble(Config config) {
  std::unique_ptr<Node> node(new Node(config.MaxSendBytes, config.MaxReceiveBytes));
  if (base::Error e = node->assemble(config)) {
    node->Close();
    return base::Err(e);
  }
  return node;
}

}  // namespace quorvantis::roles
