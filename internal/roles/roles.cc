#include "internal/roles/roles.h"

#include <grpcpp/grpcpp.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/random.h"
#include "base/tsan.h"
#include "internal/admin/service.h"
#include "internal/cache/manager.h"
#include "internal/coordinator/execute.h"
#include "internal/coordinator/plan.h"
#include "internal/execution/executor.h"
#include "internal/merge/service.h"
#include "internal/metrics/metrics.h"
#include "internal/placement/aggregator.h"
#include "internal/placement/lookup_client.h"
#include "internal/placement/selector.h"
#include "internal/roles/adapters.h"
#include "internal/rpc/admin_service.h"
#include "internal/rpc/client.h"
#include "internal/rpc/client_queue.h"
#include "internal/rpc/search_service.h"
#include "internal/search/service.h"
#include "internal/worker/advertise.h"
#include "internal/worker/service.h"
#include "quorvantis/v1/internal.grpc.pb.h"

namespace quorvantis::roles {
namespace {

// The client side of one Advertise stream over a node connection. Ending
// the context the stream was opened with cancels the call.
class grpcAdvertiseStream final : public worker::AdvertiseStream {
 public:
  grpcAdvertiseStream(const base::Context& ctx, std::shared_ptr<grpc::Channel> conn)
      : stub_(v1::PlacementService::NewStub(std::move(conn))), call_(ctx), stream_(stub_->Advertise(call_.get())) {}
  ~grpcAdvertiseStream() override {
    // The call may still be open (the aggregator never ends it on its own):
    // cancel it so that Finish does not wait for the peer.
    call_.get()->TryCancel();
    (void)stream_->Finish();
  }
  base::Error CloseSend() override {
    return stream_->WritesDone() ? base::Error() : base::NewError("advertise: the stream is closed");
  }
  base::Result<v1::PlacementDirective> Recv() override {
    v1::PlacementDirective d;
    if (stream_->Read(&d)) return d;
    return base::Err(base::ErrEOF);
  }
  base::Error Send(const v1::WorkerAdvertisement& adv) override {
    return stream_->Write(adv) ? base::Error() : base::NewError("advertise: the stream is broken");
  }

 private:
  std::unique_ptr<v1::PlacementService::Stub> stub_;
  rpc::ClientCall call_;
  std::unique_ptr<grpc::ClientReaderWriter<v1::WorkerAdvertisement, v1::PlacementDirective>> stream_;
};

// The same stream with its operations on a server's completion queue (see
// rpc::ClientQueue): while nothing comes, no thread of it waits in gRPC's
// poller. Send, Recv and CloseSend still wait for their operation, on a
// condition variable that the queue's thread signals.
class queuedAdvertiseStream final : public worker::AdvertiseStream {
 public:
  // queue is held for this stream (rpc::ClientQueue::Hold) and released
  // once its last operation has completed.
  queuedAdvertiseStream(const base::Context& ctx, const std::shared_ptr<grpc::Channel>& conn, rpc::ClientQueue lender,
                        grpc::CompletionQueue* queue)
      : lender_(lender), stub_(v1::PlacementService::NewStub(conn)), call_(ctx) {
    std::lock_guard<std::mutex> l(mu_);
    stream_ = stub_->PrepareAsyncAdvertise(call_.get(), queue);
    ++pending_;
    starting_ = true;
    base::HappensBefore(&started_);
    stream_->StartCall(&started_);
  }
  ~queuedAdvertiseStream() override {
    // As the synchronous stream: the aggregator never ends the call on its
    // own, so it is cancelled; then every operation is waited for.
    call_.get()->TryCancel();
    {
      std::unique_lock<std::mutex> l(mu_);
      ++pending_;
      base::HappensBefore(&finished_);
      stream_->Finish(&status_, &finished_);
      done_.wait(l, [&] { return pending_ == 0; });
    }
    lender_.Release();
  }
  base::Error CloseSend() override {
    return writeAndWait("advertise: the stream is closed", [&] { stream_->WritesDone(&written_); });
  }
  base::Result<v1::PlacementDirective> Recv() override {
    std::unique_lock<std::mutex> l(mu_);
    if (!readable_) return base::Err(base::ErrEOF);
    ++pending_;
    reading_ = true;
    base::HappensBefore(&read_);
    stream_->Read(&directive_, &read_);
    done_.wait(l, [&] { return !reading_; });
    if (!readable_) return base::Err(base::ErrEOF);
    return std::move(directive_);
  }
  base::Error Send(const v1::WorkerAdvertisement& adv) override {
    return writeAndWait("advertise: the stream is broken", [&] { stream_->Write(adv, &written_); });
  }

 private:
  // A write or the close of the sending side: after the start (with which
  // it shares gRPC's operation set), and only on a stream not broken.
  template <typename Start>
  base::Error writeAndWait(const char* failure, Start start) {
    std::unique_lock<std::mutex> l(mu_);
    done_.wait(l, [&] { return !starting_; });
    if (broken_) return base::NewError(failure);
    ++pending_;
    writing_ = true;
    base::HappensBefore(&written_);
    start();
    done_.wait(l, [&] { return !writing_; });
    return broken_ ? base::NewError(failure) : base::Error();
  }

  // On the queue's thread. Each signals under the lock: the destructor may
  // go on as soon as it can take the lock after the last one.
  void onStarted(bool ok) {
    std::lock_guard<std::mutex> l(mu_);
    starting_ = false;
    if (!ok) broken_ = true;
    endedLocked();
  }
  void onRead(bool ok) {
    std::lock_guard<std::mutex> l(mu_);
    reading_ = false;
    if (!ok) readable_ = false;
    endedLocked();
  }
  void onWritten(bool ok) {
    std::lock_guard<std::mutex> l(mu_);
    writing_ = false;
    if (!ok) broken_ = true;
    endedLocked();
  }
  void onFinished(bool) { ended(); }
  void ended() {
    std::lock_guard<std::mutex> l(mu_);
    endedLocked();
  }
  void endedLocked() {
    --pending_;
    done_.notify_all();
  }

  const rpc::ClientQueue lender_;
  std::unique_ptr<v1::PlacementService::Stub> stub_;
  rpc::ClientCall call_;
  rpc::MemberTag<queuedAdvertiseStream, &queuedAdvertiseStream::onStarted> started_{this};
  rpc::MemberTag<queuedAdvertiseStream, &queuedAdvertiseStream::onRead> read_{this};
  rpc::MemberTag<queuedAdvertiseStream, &queuedAdvertiseStream::onWritten> written_{this};
  rpc::MemberTag<queuedAdvertiseStream, &queuedAdvertiseStream::onFinished> finished_{this};

  std::mutex mu_;
  std::condition_variable done_;  // an operation completed
  std::unique_ptr<grpc::ClientAsyncReaderWriter<v1::WorkerAdvertisement, v1::PlacementDirective>> stream_;
  int pending_ = 0;          // operations started and not completed; guarded by mu_
  bool starting_ = false;    // the start shares its operation set with writes; guarded by mu_
  bool reading_ = false;     // guarded by mu_
  bool writing_ = false;     // a write or the close of the sending side; guarded by mu_
  bool readable_ = true;     // no read has failed; guarded by mu_
  bool broken_ = false;      // a write has failed; guarded by mu_
  v1::PlacementDirective directive_;  // the read in flight's; guarded by mu_
  grpc::Status status_;               // Finish's; unread (the link redials whatever it says)
};

}  // namespace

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

std::vector<std::string> Node::Peers() const { return {peers_.begin(), peers_.end()}; }

bool Node::AnyPeerReachable(const base::Context& ctx, base::Duration wait) const {
  if (peers_.empty()) return true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    grpc_connectivity_state first = GRPC_CHANNEL_IDLE;
    for (const std::string& p : peers_) {
      const grpc_connectivity_state st = conns_.at(p)->GetState(/*try_to_connect=*/true);
      if (st == GRPC_CHANNEL_READY) return true;
      if (p == *peers_.begin()) first = st;
    }
    if (ctx.Err()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A short wait on one channel; every channel is asked again after it.
    (void)conns_.at(*peers_.begin())
        ->WaitForStateChange(first, std::chrono::system_clock::now() + std::chrono::milliseconds(50));
  }
}

void Node::Close() {
  // A channel ends once its last holder lets go: the node's services keep
  // stubs over these, and go with the node or with the server.
  conns_.clear();
}

base::Result<std::shared_ptr<grpc::Channel>> Node::dial(const std::string& endpoint) {
  if (auto it = conns_.find(endpoint); it != conns_.end()) return it->second;
  grpc::ChannelArguments args = rpc::PeerChannelArguments();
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
    segments[s.CatalogID] = worker::Segment{m.format_version(), m.scorer_version(), m.bound_version(), s.Executor};
    commits[s.CatalogID] = s.Commit;
  }
  *formats = formatList(c.Segments);
  auto service = worker::NewService(c.NodeID, std::make_shared<pinnedWorkerCatalog>(c.Generation, std::move(segments)),
                                    std::make_shared<commitsCacheView>(c.Cache, std::move(commits)), c.InteractiveSlots,
                                    c.StreamingSlots, *formats, c.Metrics);
  if (!service) return base::Errorf("worker: %w", service.error());
  if (c.SearchFailures != nullptr) {
    (*service)->LogFailures(std::make_shared<wire::FailureLog>(c.SearchFailures, "work unit failed", "segment"));
  }
  workerService_ = *service;
  QueryWorker = std::move(*service);
  return {};
}

base::Error Node::mergeService(const Config& c) {
  std::vector<merge::Worker> workers;
  for (const std::string& w : c.Workers) {
    ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> conn, dial(w));
    workers.push_back(merge::Worker{w, v1::QueryWorkerService::NewStub(conn)});
    peers_.insert(w);
  }
  std::vector<merge::Peer> peers;
  for (const std::string& m : c.Mergers) {
    ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> conn, dial(m));
    peers.push_back(merge::Peer{m, v1::MergeService::NewStub(conn)});
    peers_.insert(m);
  }
  auto service = merge::NewService(c.NodeID, std::move(workers), std::move(peers), 0, nullptr, c.Metrics);
  if (!service) return base::Errorf("merger: %w", service.error());
  if (c.SearchFailures != nullptr) {
    (*service)->LogFailures(std::make_shared<wire::FailureLog>(c.SearchFailures, "merge failed", "query_id"));
  }
  Merge = std::move(*service);
  return {};
}

base::Error Node::workerAdvertiser(const Config& c, const std::string& boot, const std::vector<uint32_t>& formats) {
  // Every connection the advertiser's links will use exists before they run,
  // so their dialer only reads the map.
  for (const std::string& a : c.Aggregators) {
    if (auto conn = dial(a); !conn) return conn.error();
  }
  residency_ = std::make_shared<managerResidency>(c.Cache);
  worker::AdvertiserConfig ac;
  ac.NodeID = c.NodeID;
  ac.Zone = c.Zone;
  ac.BootIncarnation = boot;
  ac.FormatVersions = formats;
  ac.Aggregators = c.Aggregators;
  ac.Admission = workerService_->Admission();
  ac.Residency = residency_.get();
  ac.Dial = [this](const base::Context& ctx,
                   const std::string& target) -> base::Result<std::unique_ptr<worker::AdvertiseStream>> {
    auto it = conns_.find(target);
    if (it == conns_.end()) {
      return base::Err(base::Errorf("dial %s: %w", target, base::NewError("the endpoint was not dialled at assembly")));
    }
    if (clientQueue_) {
      if (grpc::CompletionQueue* queue = clientQueue_->Hold()) {
        return std::unique_ptr<worker::AdvertiseStream>(
            std::make_unique<queuedAdvertiseStream>(ctx, it->second, *clientQueue_, queue));
      }
    }
    return std::unique_ptr<worker::AdvertiseStream>(std::make_unique<grpcAdvertiseStream>(ctx, it->second));
  };
  ac.Metrics = c.Metrics;
  auto advertiser = worker::NewAdvertiser(std::move(ac));
  if (!advertiser) return base::Errorf("advertiser: %w", advertiser.error());
  advertiser_ = std::move(*advertiser);
  return {};
}

base::Error Node::aggregatorService(const Config& c) {
  auto aggregator = placement::New(c.NodeID, nullptr, {}, {}, {}, 0, c.Metrics, c.AggregatorBounds);
  if (!aggregator) return base::Errorf("aggregator: %w", aggregator.error());
  Placement = std::move(*aggregator);
  return {};
}

base::Error Node::coordinatorService(const Config& c) {
  auto catalog = coordinator::NewStoreCatalog(c.Store.get(), c.Namespace, c.Generation);
  if (!catalog) return base::Errorf("coordinator: %w", catalog.error());
  auto planner = coordinator::NewPlanner(std::move(*catalog), c.FanIn, c.Metrics);
  if (!planner) return base::Errorf("coordinator: %w", planner.error());
  std::vector<coordinator::Worker> workers;
  for (const std::string& w : c.Workers) {
    ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> conn, dial(w));
    workers.push_back(coordinator::Worker{w, v1::QueryWorkerService::NewStub(conn)});
    peers_.insert(w);
  }
  std::vector<coordinator::Merger> mergers;
  for (const std::string& m : c.Mergers) {
    ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> conn, dial(m));
    mergers.push_back(coordinator::Merger{m, v1::MergeService::NewStub(conn)});
    peers_.insert(m);
  }
  std::shared_ptr<placement::Selector> selector;
  if (!c.Aggregators.empty()) {
    std::vector<std::shared_ptr<placement::LookupClient>> lookups;
    for (const std::string& a : c.Aggregators) {
      ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> conn, dial(a));
      lookups.push_back(placement::NewLookupClient(v1::PlacementService::NewStub(conn)));
      peers_.insert(a);
    }
    auto made = placement::NewSelector(std::move(lookups), c.Workers, nullptr, {}, {}, 0, nullptr, c.Metrics);
    if (!made) return base::Errorf("selector: %w", made.error());
    selector = std::move(*made);
  }
  auto executor =
      coordinator::NewExecutor(std::move(*planner), std::move(workers), selector, std::move(mergers), 0, nullptr, c.Metrics);
  if (!executor) return base::Errorf("coordinator: %w", executor.error());
  search::ServiceConfig sc;
  sc.StorageMode = v1::AUTO;
  sc.Index = c.Index;
  sc.Generation = c.Generation;
  sc.AnalyzerVersion = c.AnalyzerVersion;
  sc.SegmentsTotal = c.ActiveSegments;
  sc.Limits.MaxGRPCMessageBytes = c.MaxSendBytes;
  sc.Executor = std::move(*executor);
  sc.Metrics = c.Metrics;
  auto service = search::NewService(std::move(sc));
  if (!service) return base::Errorf("coordinator: %w", service.error());
  if (c.SearchFailures != nullptr) (*service)->LogFailures(std::make_shared<search::FailureLog>(c.SearchFailures));
  Search = std::move(*service);
  return {};
}

base::Error Node::adminService(const Config& c, const std::string& boot) {
  admin::Config ac;
  ac.NodeID = c.NodeID;
  ac.BootIncarnation = boot;
  ac.Role = c.RoleLabel;
  ac.Metrics = c.Metrics;
  ac.FleetEndpoints = c.FleetEndpoints;
  ac.MaxStreams = c.AdminMaxStreams;
  if (c.Store != nullptr) {
    ac.Store = c.Store;
    ac.Namespaces = {{c.Index, c.Namespace}};
  }
  auto service = admin::NewService(std::move(ac));
  if (!service) return base::Errorf("admin: %w", service.error());
  Admin = std::move(*service);
  return {};
}

base::Error Node::assemble(const Config& c) {
  ASSIGN_OR_RETURN(std::string boot, bootIncarnation());
  if (c.Worker) {
    std::vector<uint32_t> formats;
    RETURN_IF_ERROR(workerService(c, &formats));
    if (!c.Aggregators.empty()) RETURN_IF_ERROR(workerAdvertiser(c, boot, formats));
  }
  if (c.Aggregator) RETURN_IF_ERROR(aggregatorService(c));
  if (c.Merger) RETURN_IF_ERROR(mergeService(c));
  if (c.Coordinator) RETURN_IF_ERROR(coordinatorService(c));
  return adminService(c, boot);
}

base::Error Node::Background(const base::Context& ctx) {
  if (advertiser_ == nullptr) {
    (void)ctx.Done().Wait(base::Background());
    return {};
  }
  base::Error err = advertiser_->Run(ctx);
  // Cancellation is the normal end; an expired deadline is not.
  if (base::Is(err, base::ErrCanceled)) return {};
  return err;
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
