#include <thread>

#include "base/clock.h"
#include "base/status.h"
#include "base/sync.h"
#include "base/thread.h"
#include "internal/admin/service.h"
#include "internal/admin/admin_testing.h"
#include "internal/metrics/metrics.h"

namespace quorvantis::admin {
namespace {

using namespace testing;

// A node answering frames of a metric schema this fleet does not speak.
class newerNode final : public rpc::UnimplementedAdminServiceServer {
 public:
  base::Error StreamNodeStats(const v1::NodeStatsRequest&, rpc::ServerWriter<v1::NodeStatsFrame>& stream) override {
    v1::NodeStatsFrame f;
    f.set_node_id("node-new");
    f.set_metric_schema_version(2);
    RETURN_IF_ERROR(stream.Send(std::move(f)));
    (void)stream.Context().Done().Wait(base::Background());
    return stream.Context().Err();
  }
};

// An address where nothing listens.
std::string deadAddress() {
  auto lis = rpc::Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(lis.has_value());
  return lis.has_value() ? lis->Addr() : "127.0.0.1:1";
}

std::vector<std::string> list(const google::protobuf::RepeatedPtrField<std::string>& r) { return {r.begin(), r.end()}; }

std::vector<std::string> nodeIDs(const v1::FleetStatsFrame& f) {
  std::vector<std::string> out;
  for (const v1::NodeStatsFrame& n : f.nodes()) out.push_back(n.node_id());
  return out;
}

class FleetStats : public ::testing::Test {
 protected:
  FleetStats() {
    auto reg = metrics::New("admin-test");
    EXPECT_OK(reg);
    registry_ = std::make_unique<metrics::Registry>(std::move(*reg));
  }

  // A node on its own clock, which never moves: it sends one frame at the
  // start of every stream, then nothing.
  std::shared_ptr<servedNode> node(std::string id, std::string role) {
    Config c;
    c.NodeID = std::move(id);
    c.BootIncarnation = "boot-00000000000000bb";
    c.Role = std::move(role);
    c.Metrics = registry_.get();
    c.Clock = &nodeClock_;
    auto s = NewService(std::move(c));
    EXPECT_OK(s);
    return std::make_shared<servedNode>(*s);
  }

  std::shared_ptr<Service> fleet(std::vector<std::string> endpoints, base::Duration nodeTimeout,
                                 NodeDialer dial = nullptr, int maxStreams = 0) {
    Config c;
    c.MaxStreams = maxStreams;
    c.NodeID = "observer";
    c.BootIncarnation = "boot-00000000000000cc";
    c.Role = "coordinator";
    c.Metrics = registry_.get();
    c.Interval = 1s;
    c.NodeTimeout = nodeTimeout;
    c.ReconnectBackoff = 1s;
    c.FleetEndpoints = std::move(endpoints);
    c.DialNode = std::move(dial);
    c.Clock = &clock_;
    auto s = NewService(std::move(c));
    EXPECT_OK(s);
    return s.has_value() ? *s : nullptr;
  }

  // Reads a fleet stream on a thread of its own.
  class reader {
   public:
    reader(const servedNode& server, v1::FleetStatsRequest req) : stub_(server.stub()) {
      stream_ = stub_->StreamFleetStats(&ctx_, req);
      thread_ = std::jthread([this] {
        v1::FleetStatsFrame f;
        while (stream_->Read(&f)) (void)frames_.Push(base::Background(), f);
        frames_.Close();
      });
    }
    ~reader() {
      ctx_.TryCancel();
      thread_.join();
      (void)stream_->Finish();
    }
    // Moves the fleet's time one interval at a time until a frame satisfies
    // want; fails the test when none does within the bound.
    std::optional<v1::FleetStatsFrame> until(base::FakeClock& clock,
                                             const std::function<bool(const v1::FleetStatsFrame&)>& want) {
      const auto deadline = std::chrono::steady_clock::now() + kBound;
      while (std::chrono::steady_clock::now() < deadline) {
        clock.Advance(1s);
        // A tick before the assembler has started is lost; the next one is not.
        auto [step, stop] = base::WithTimeout(base::Background(), 100ms);
        for (;;) {
          base::Result<v1::FleetStatsFrame> f = frames_.Pop(step);
          if (!f.has_value()) break;
          if (want(*f)) return *f;
        }
      }
      ADD_FAILURE() << "no fleet frame as wanted";
      return std::nullopt;
    }

   private:
    std::unique_ptr<v1::AdminService::Stub> stub_;
    grpc::ClientContext ctx_;
    std::unique_ptr<grpc::ClientReader<v1::FleetStatsFrame>> stream_;
    base::Queue<v1::FleetStatsFrame> frames_{1024};
    std::jthread thread_;
  };

  double count(const metrics::CounterVec& v, std::string_view outcome) {
    return v.WithLabelValues({outcome}).Value();
  }

  base::FakeClock clock_;      // the fleet's
  base::FakeClock nodeClock_;  // the nodes'
  std::unique_ptr<metrics::Registry> registry_;
};

// Two live nodes, a dead endpoint and a node of a newer schema: each is
// reported as it is, and the frame is incomplete. A role filter keeps the
// frames of that role only and changes nothing else.
TEST_F(FleetStats, ReportsEveryNodeCondition) {
  auto a = node("node-a", "worker");
  auto c = node("node-c", "coordinator");
  servedNode v2(std::make_shared<newerNode>());
  const std::string dead = deadAddress();
  servedNode server(fleet({a->addr(), c->addr(), dead, v2.addr()}, 1h));

  struct Case {
    std::vector<std::string> roles;
    std::vector<std::string> nodes;
  };
  const Case kCases[] = {{{}, {"node-a", "node-c"}}, {{"coordinator"}, {"node-c"}}, {{"merge"}, {}}};
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.roles.empty() ? "no roles" : tc.roles[0]);
    v1::FleetStatsRequest req;
    for (const std::string& r : tc.roles) req.add_roles(r);
    reader r(server, req);
    auto f = r.until(clock_, [&](const v1::FleetStatsFrame& f) {
      return list(f.completeness().incompatible_nodes()) == std::vector<std::string>{v2.addr()} &&
             list(f.completeness().unreachable_nodes()) == std::vector<std::string>{dead} && nodeIDs(f) == tc.nodes;
    });
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(f->completeness().complete());
    EXPECT_EQ(f->completeness().timed_out_nodes_size(), 0);
    EXPECT_EQ(f->wall_time_unix_millis(),
              std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count());
    for (const v1::NodeStatsFrame& n : f->nodes()) EXPECT_EQ(n.metric_schema_version(), 1u);
  }
  EXPECT_GT(count(registry_->Admin.FleetAssemblies, "incomplete"), 0);
  EXPECT_GE(count(registry_->Admin.FleetNodes, "healthy"), 2);
  EXPECT_GE(count(registry_->Admin.FleetNodes, "unreachable"), 1);
  EXPECT_GE(count(registry_->Admin.FleetNodes, "incompatible"), 1);
  EXPECT_GT(count(registry_->Admin.Frames, "sent"), 0);
}

// With every node healthy the frame is complete, whatever the role filter
// leaves out.
TEST_F(FleetStats, RoleFilterLeavesCompletenessAlone) {
  auto a = node("node-a", "worker");
  auto c = node("node-c", "coordinator");
  servedNode server(fleet({a->addr(), c->addr()}, 1h));
  v1::FleetStatsRequest req;
  req.add_roles("worker");
  reader r(server, req);
  auto f = r.until(clock_, [](const v1::FleetStatsFrame& f) { return f.completeness().complete(); });
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(nodeIDs(*f), std::vector<std::string>{"node-a"});
  EXPECT_GT(count(registry_->Admin.FleetAssemblies, "complete"), 0);
}

// A node that stops sending without closing its stream is timed out after
// the node time-out, and healthy again once a redial gets a frame.
TEST_F(FleetStats, StalledNodeTimesOutAndComesBack) {
  auto b = node("node-b", "worker");
  servedNode server(fleet({b->addr()}, 3s));
  reader r(server, v1::FleetStatsRequest());
  ASSERT_TRUE(r.until(clock_, [](const v1::FleetStatsFrame& f) { return f.completeness().complete(); }));
  auto f = r.until(clock_, [](const v1::FleetStatsFrame& f) { return f.completeness().timed_out_nodes_size() > 0; });
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(list(f->completeness().timed_out_nodes()), std::vector<std::string>{b->addr()});
  EXPECT_FALSE(f->completeness().complete());
  EXPECT_EQ(f->nodes_size(), 0);
  ASSERT_TRUE(r.until(clock_, [](const v1::FleetStatsFrame& f) { return f.completeness().complete(); }));
  EXPECT_GE(count(registry_->Admin.FleetNodes, "timed_out"), 1);
}

TEST_F(FleetStats, Refusals) {
  std::atomic<int> dials{0};
  NodeDialer counting = [&](const base::Context& ctx, const std::string& e, const v1::NodeStatsRequest& req) {
    ++dials;
    return defaultNodeDialer(ctx, e, req);
  };
  struct Case {
    std::vector<std::string> endpoints;
    uint32_t schema;
    std::string message;
  };
  const Case kCases[] = {
      {{deadAddress()}, 2, "metric schema 2 is not served; this fleet speaks 1"},
      {{}, 1, "no fleet endpoints are configured on this node"},
  };
  for (const Case& tc : kCases) {
    auto svc = fleet(tc.endpoints, 1h, counting);
    heldWriter<v1::FleetStatsFrame> w(base::Background());
    v1::FleetStatsRequest req;
    req.set_metric_schema_version(tc.schema);
    base::Error err = svc->StreamFleetStats(req, w);
    const base::StatusError* st = base::As<base::StatusError>(err);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code(), base::StatusCode::kFailedPrecondition);
    EXPECT_EQ(st->message(), tc.message);
  }
  EXPECT_EQ(dials.load(), 0);
}

// Fleet streams served at once share one subscription per fleet node and
// count against the node's bound; a task that cannot start fails its call
// with RESOURCE_EXHAUSTED and leaves nothing running.
TEST_F(FleetStats, StreamsShareSubscriptionsAndAreBounded) {
  auto a = node("node-a", "worker");
  std::atomic<int> dials{0};
  NodeDialer counting = [&](const base::Context& ctx, const std::string& e, const v1::NodeStatsRequest& req) {
    ++dials;
    return defaultNodeDialer(ctx, e, req);
  };
  auto svc = fleet({a->addr()}, 1h, counting, 3);
  auto code = [](const base::Error& err) {
    const base::StatusError* st = base::As<base::StatusError>(err);
    return st == nullptr ? std::string("no status") : base::StatusCodeName(st->code()) + (": " + st->message());
  };

  for (const char* task : {"fleet subscription", "fleet statistics"}) {
    SCOPED_TRACE(task);
    base::FailThreadStarts(1, task);
    heldWriter<v1::FleetStatsFrame> w(base::Background());
    EXPECT_EQ(code(svc->StreamFleetStats(v1::FleetStatsRequest(), w)),
              "ResourceExhausted: this node cannot start another statistics stream now");
    EXPECT_EQ(base::PendingThreadStartFailures(), 0);
  }
  EXPECT_EQ(clock_.Timers(), 0);
  EXPECT_EQ(clock_.Sleepers(), 0);
  dials = 0;

  constexpr int kStreams = 3;
  std::vector<std::unique_ptr<heldWriter<v1::FleetStatsFrame>>> writers;
  std::vector<base::Error> results(kStreams);
  std::vector<std::jthread> calls;
  for (int i = 0; i < kStreams; ++i) {
    writers.push_back(std::make_unique<heldWriter<v1::FleetStatsFrame>>(base::Background()));
  }
  for (int i = 0; i < kStreams; ++i) {
    calls.emplace_back([&, i] { results[i] = svc->StreamFleetStats(v1::FleetStatsRequest(), *writers[i]); });
  }
  // Every stream has sent a frame in which the node is healthy.
  auto healthy = [&](heldWriter<v1::FleetStatsFrame>& w) {
    for (const v1::FleetStatsFrame& f : w.frames()) {
      if (f.completeness().complete()) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  bool all = false;
  while (!all && std::chrono::steady_clock::now() < deadline) {
    clock_.Advance(1s);  // a tick before an assembler has started is lost
    all = true;
    for (auto& w : writers) all = all && w->waitEntered(1, 100ms) && healthy(*w);
  }
  ASSERT_TRUE(all);
  EXPECT_EQ(dials.load(), 1);

  heldWriter<v1::FleetStatsFrame> extra(base::Background());
  EXPECT_EQ(code(svc->StreamFleetStats(v1::FleetStatsRequest(), extra)),
            "ResourceExhausted: this node serves at most 3 statistics streams at once");

  for (auto& w : writers) w->cancel();
  calls.clear();
  for (const base::Error& r : results) EXPECT_EQ(code(r), "Canceled: admin stream canceled");
  EXPECT_EQ(clock_.Timers(), 0);
  EXPECT_EQ(clock_.Sleepers(), 0);
  EXPECT_EQ(dials.load(), 1);
}

// When the client leaves, the call returns with every subscription, its
// timers and the assembler ended.
TEST_F(FleetStats, CancelEndsEveryTask) {
  auto a = node("node-a", "worker");
  auto svc = fleet({a->addr(), deadAddress()}, 1h);
  heldWriter<v1::FleetStatsFrame> w(base::Background());
  base::Error result;
  std::jthread call([&] { result = svc->StreamFleetStats(v1::FleetStatsRequest(), w); });
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  bool sent = false;
  while (!sent && std::chrono::steady_clock::now() < deadline) {
    clock_.Advance(1s);  // a tick before the assembler has started is lost
    sent = w.waitEntered(1, 100ms);
  }
  ASSERT_TRUE(sent);
  w.cancel();
  call.join();
  EXPECT_EQ(clock_.Timers(), 0);
  EXPECT_EQ(clock_.Sleepers(), 0);
  const base::StatusError* st = base::As<base::StatusError>(result);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code(), base::StatusCode::kCanceled);
}

}  // namespace
}  // namespace quorvantis::admin
