// StreamFleetStats: a fan-in of the fleet's node streams. One task per
// configured endpoint keeps a subscription to that node's StreamNodeStats,
// redialling after every failure, shared by every fleet stream this node
// serves at the time; once per interval each stream's assembler task puts
// the latest frame of every healthy node into one fleet frame, with the
// nodes that are unreachable, incompatible or timed out.
#include <atomic>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/status.h"
#include "base/thread.h"
#include "internal/admin/latest_slot.h"
#include "internal/admin/service.h"
#include "internal/rpc/client.h"
#include "quorvantis/v1/admin.grpc.pb.h"

namespace quorvantis::admin {

namespace {

enum class nodeCondition { kUnreachable = 0, kIncompatible = 1, kTimedOut = 2, kHealthy = 3 };

nodeCondition classifyNodeFailure(const base::Error& err, bool timedOut) {
  if (timedOut || base::Is(err, base::ErrDeadlineExceeded)) return nodeCondition::kTimedOut;
  switch (base::CodeOf(err)) {
    case base::StatusCode::kDeadlineExceeded:
      return nodeCondition::kTimedOut;
    case base::StatusCode::kFailedPrecondition:
      return nodeCondition::kIncompatible;
    default:
      return nodeCondition::kUnreachable;
  }
}

bool roleWanted(const std::vector<std::string>& roles, const std::string& role) {
  if (roles.empty()) return true;
  for (const std::string& r : roles) {
    if (r == role) return true;
  }
  return false;
}

// One node's StreamNodeStats over a connection of its own. Destroying it
// cancels the call if it still runs and closes the connection.
class grpcNodeStream final : public NodeStatsStream {
 public:
  grpcNodeStream(const base::Context& ctx, const std::string& endpoint, const v1::NodeStatsRequest& req)
      : stub_(v1::AdminService::NewStub(grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials()))),
        call_(ctx),
        reader_(stub_->StreamNodeStats(call_.get(), req)) {}
  ~grpcNodeStream() override {
    if (finished_) return;
    call_.get()->TryCancel();
    v1::NodeStatsFrame discard;
    while (reader_->Read(&discard)) {
    }
    (void)reader_->Finish();
  }

  base::Result<v1::NodeStatsFrame> Recv() override {
    v1::NodeStatsFrame f;
    if (!finished_ && reader_->Read(&f)) return f;
    if (!finished_) {
      finished_ = true;
      end_ = rpc::ErrorFromStatus(reader_->Finish());
      if (!end_) end_ = base::ErrEOF;
    }
    return base::Err(end_);
  }

 private:
  std::unique_ptr<v1::AdminService::Stub> stub_;
  rpc::ClientCall call_;
  std::unique_ptr<grpc::ClientReader<v1::NodeStatsFrame>> reader_;
  bool finished_ = false;
  base::Error end_;  // why the stream ended, once it has
};

}  // namespace

base::Result<DialedNode> defaultNodeDialer(const base::Context& ctx, const std::string& endpoint,
                                           const v1::NodeStatsRequest& req) {
  DialedNode d;
  d.Stream = std::make_unique<grpcNodeStream>(ctx, endpoint, req);
  return d;
}

struct Service::nodeSubscription {
  explicit nodeSubscription(std::string e) : endpoint(std::move(e)) {}

  void deliver(v1::NodeStatsFrame f) {
    auto shared = std::make_shared<const v1::NodeStatsFrame>(std::move(f));
    std::lock_guard<std::mutex> l(mu);
    condition = nodeCondition::kHealthy;
    frame = std::move(shared);
  }
  void fail(nodeCondition c) {
    std::lock_guard<std::mutex> l(mu);
    condition = c;
    frame.reset();
  }
  std::pair<std::shared_ptr<const v1::NodeStatsFrame>, nodeCondition> snapshot() {
    std::lock_guard<std::mutex> l(mu);
    return {frame, condition};
  }

  const std::string endpoint;
  std::mutex mu;  // a leaf lock
  nodeCondition condition = nodeCondition::kUnreachable;  // guarded by mu
  // The latest frame received; never changed once stored. Guarded by mu.
  std::shared_ptr<const v1::NodeStatsFrame> frame;
};

void Service::attemptNodeStream(const base::Context& ctx, nodeSubscription& sub) const {
  auto [attempt, cancel] = base::WithCancel(ctx);
  std::atomic<bool> timedOut{false};
  // Declared after what it touches: destroyed (stopped, waiting for a run
  // under way) before them.
  std::unique_ptr<base::Timer> timer = clock_->AfterFunc(nodeTimeout_, [&timedOut, cancel = cancel] {
    timedOut.store(true);
    cancel();
  });
  v1::NodeStatsRequest req;
  req.set_metric_schema_version(kMetricSchemaVersion);
  base::Result<DialedNode> dialed = dialNode_(attempt, sub.endpoint, req);
  if (!dialed.has_value() || dialed->Stream == nullptr) {
    base::Error err = dialed.has_value() ? base::NewError("admin: the node dialer returned no stream") : dialed.error();
    if (!ctx.Err()) sub.fail(classifyNodeFailure(err, timedOut.load()));
  } else {
    for (;;) {
      base::Result<v1::NodeStatsFrame> f = dialed->Stream->Recv();
      if (!f.has_value()) {
        if (!ctx.Err()) sub.fail(classifyNodeFailure(f.error(), timedOut.load()));
        break;
      }
      if (f->metric_schema_version() != kMetricSchemaVersion) {
        sub.fail(nodeCondition::kIncompatible);
        break;
      }
      (void)timer->Reset(nodeTimeout_);
      sub.deliver(std::move(*f));
    }
    if (dialed->Close) dialed->Close();
    dialed->Stream.reset();
  }
  timer->Stop();
  cancel();
}

void Service::runNodeSubscription(const base::Context& ctx, nodeSubscription& sub) const {
  for (;;) {
    attemptNodeStream(ctx, sub);
    if (clock_->Sleep(ctx, reconnectBackoff_)) return;
  }
}

v1::FleetStatsFrame Service::assembleFleetFrame(const std::vector<nodeSubscription*>& subs,
                                                const std::vector<std::string>& roles) const {
  v1::FleetStatsFrame out;
  v1::FleetCompleteness* c = out.mutable_completeness();
  c->set_complete(true);
  out.set_wall_time_unix_millis(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count());
  uint64_t healthy = 0;
  for (nodeSubscription* sub : subs) {
    auto [frame, condition] = sub->snapshot();
    switch (condition) {
      case nodeCondition::kIncompatible:
        c->add_incompatible_nodes(sub->endpoint);
        c->set_complete(false);
        break;
      case nodeCondition::kTimedOut:
        c->add_timed_out_nodes(sub->endpoint);
        c->set_complete(false);
        break;
      case nodeCondition::kHealthy:
        ++healthy;
        if (frame != nullptr && roleWanted(roles, frame->role())) *out.add_nodes() = *frame;
        break;
      default:
        c->add_unreachable_nodes(sub->endpoint);
        c->set_complete(false);
    }
  }
  if (observer_) observer_->fleetAssembled(*c, healthy);
  return out;
}

base::Error Service::assembleFleetFrames(const base::Context& ctx, latestSlot<v1::FleetStatsFrame>& slot,
                                         const std::vector<nodeSubscription*>& subs,
                                         const std::vector<std::string>& roles) const {
  std::unique_ptr<base::Ticker> ticker = clock_->NewTicker(interval_);
  for (;;) {
    if (base::Result<base::WallTime> tick = ticker->Next(ctx); !tick.has_value()) return tick.error();
    slot.offer(assembleFleetFrame(subs, roles));
  }
}

struct Service::sharedSubscription {
  explicit sharedSubscription(std::string endpoint) : sub(std::move(endpoint)) {}
  nodeSubscription sub;
  base::CancelFunc cancel;  // ends the task
  std::jthread task;        // runNodeSubscription
  int users = 0;            // fleet streams holding it; guarded by Service::subsMu_
};

base::Result<std::shared_ptr<Service::sharedSubscription>> Service::acquireSubscription(const std::string& endpoint) {
  std::lock_guard<std::mutex> l(subsMu_);
  if (auto it = subs_.find(endpoint); it != subs_.end()) {
    ++it->second->users;
    return it->second;
  }
  auto s = std::make_shared<sharedSubscription>(endpoint);
  // Its own context: the subscription outlives the stream that started it
  // while others hold it.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  s->cancel = cancel;
  base::Result<std::jthread> task =
      base::StartThread("fleet subscription", [this, ctx = ctx, sub = &s->sub] { runNodeSubscription(ctx, *sub); });
  if (!task) {
    cancel();
    return base::Err(errNoStatsThread());
  }
  s->task = std::move(*task);
  s->users = 1;
  subs_.emplace(endpoint, s);
  return s;
}

void Service::releaseSubscription(const std::shared_ptr<sharedSubscription>& s) {
  {
    std::lock_guard<std::mutex> l(subsMu_);
    if (--s->users > 0) return;
    subs_.erase(s->sub.endpoint);
  }
  s->cancel();
  s->task.join();
}

base::Error Service::StreamFleetStats(const v1::FleetStatsRequest& req, rpc::ServerWriter<v1::FleetStatsFrame>& stream) {
  if (req.metric_schema_version() > kMetricSchemaVersion) {
    return base::StatusErr(base::StatusCode::kFailedPrecondition,
                           base::Sprintf("metric schema %d is not served; this fleet speaks %d",
                                         req.metric_schema_version(), kMetricSchemaVersion));
  }
  if (fleetEndpoints_.empty()) {
    return base::StatusErr(base::StatusCode::kFailedPrecondition, "no fleet endpoints are configured on this node");
  }
  ASSIGN_OR_RETURN(streamPermit permit, admitStream());
  // One subscription per fleet node, shared by every fleet stream of this
  // node: a client opening many streams costs the fleet nodes nothing more.
  std::vector<std::shared_ptr<sharedSubscription>> held;
  struct releaseOnExit {
    Service* service;
    std::vector<std::shared_ptr<sharedSubscription>>& held;
    ~releaseOnExit() {
      for (const auto& s : held) service->releaseSubscription(s);
    }
  } release{this, held};
  std::vector<nodeSubscription*> subs;
  for (const std::string& e : fleetEndpoints_) {
    ASSIGN_OR_RETURN(std::shared_ptr<sharedSubscription> s, acquireSubscription(e));
    subs.push_back(&s->sub);
    held.push_back(std::move(s));
  }
  const base::Context& callCtx = stream.Context();
  auto [ctx, cancel] = base::WithCancel(callCtx);
  const std::vector<std::string> roles(req.roles().begin(), req.roles().end());
  latestSlot<v1::FleetStatsFrame> slot(observer_);
  // Declared after the subscriptions it reads: joined before they are let go.
  base::Result<std::jthread> assembler = base::StartThread(
      "fleet statistics", [&, ctx = ctx] { (void)assembleFleetFrames(ctx, slot, subs, roles); });
  if (!assembler) return errNoStatsThread();
  // Declared after the assembler: on every way out the context is cancelled
  // first, then the assembler is joined.
  struct cancelOnExit {
    base::CancelFunc cancel;
    ~cancelOnExit() { cancel(); }
  } stop{cancel};
  for (;;) {
    base::Result<v1::FleetStatsFrame> f = slot.frames.Receive(ctx);
    if (!f.has_value()) return statusFromContext(callCtx);
    if (base::Error err = stream.Send(std::move(*f))) return rpcError(err);
    if (observer_) observer_->frameSent();
  }
}

}  // namespace quorvantis::admin
