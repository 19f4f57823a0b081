/*
 * Exercises Assemble, which turns a Config into a node: which services the node holds, which
 * endpoints it dials, how a bad Config is refused and how Background and Close behave. Tests of
 * whole nodes start from the fixture's base() or coordinator(), switch on roles or change fields,
 * and read the node that results. Two small helpers, formatList and bootIncarnation, are tested
 * directly. The last test adds a real loopback server and two threads, so there the order of
 * startup and teardown matters.
 */
#include "internal/roles/roles.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/cache/manager.h"
#include "internal/merge/errors.h"
#include "internal/metrics/metrics.h"
#include "internal/placement/errors.h"
#include "internal/rpc/listener.h"
#include "internal/rpc/server.h"
#include "internal/search/service.h"
#include "orbelkv/objstore/fs.h"
#include "quorvantis/v1/common.pb.h"
#include "quorvantis/v1/internal.grpc.pb.h"
#include "test/testing.h"

namespace quorvantis::roles {
namespace {

using namespace std::chrono_literals;

ServedSegment served(std::string id, uint32_t format, std::string analyzer) {
  ServedSegment s;
  s.CatalogID = std::move(id);
  v1::SegmentMetadata* m = s.Commit.mutable_segment();
  m->set_format_version(format);
  m->set_scorer_version("bm25f-v1");
  m->set_bound_version("tf-field-length-v1");
  m->set_analyzer_version(std::move(analyzer));
  return s;
}

// Gives each test a fresh cache manager and metrics registry. Configs point at registry_ and may
// share manager_, and nodes are locals of the test body, so they are destroyed before the
// fixture's members.
class Assembly : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager = cache::OpenManager(cache::ManagerOptions{.Root = dir_.Join("cache")});
    ASSERT_OK(manager);
    manager_ = std::move(*manager);
    auto registry = metrics::New("coordinator-merge-aggregator-worker");
    ASSERT_OK(registry);
    registry_ = std::move(*registry);
  }

  // No role flag is set, so a test states the roles it wants itself. Inside the fixture base() is
  // this method while base:: is still the namespace, because lookup before :: ignores functions.
  Config base() const {
    Config c;
    c.NodeID = "127.0.0.1:1";
    c.Zone = "default";
    c.Index = "docs";
    c.Generation = "g1";
    c.AnalyzerVersion = "unicode-simple-v1";
    c.InteractiveSlots = 4;
    c.StreamingSlots = 2;
    c.MaxSendBytes = 4 << 20;
    c.MaxReceiveBytes = 4 << 20;
    c.RoleLabel = "coordinator-merge-aggregator-worker";
    c.Metrics = &registry_;
    return c;
  }

  // A coordinator's catalog: its generation is resolved per query, so an
  // empty store is enough to assemble one.
  Config coordinator() const {
    Config c = base();
    c.Coordinator = true;
    auto store = orbelkv::objstore::FS::NewFS(dir_.Join("objects"));
    // EXPECT_OK rather than ASSERT_OK, because a fatal assertion can only be used in a function
    // returning void. The if below keeps a failed result from being dereferenced.
    EXPECT_OK(store);
    if (store) c.Store = std::move(*store);
    auto ns = publication::NewNamespace("indexes", "docs");
    EXPECT_OK(ns);
    if (ns) c.Namespace = *ns;
    c.ActiveSegments = 3;
    c.Workers = {"127.0.0.1:7001", "127.0.0.1:7002"};
    return c;
  }

  qvtest::TempDir dir_;
  std::shared_ptr<cache::Manager> manager_;
  metrics::Registry registry_;
};

// Its segments' identity was checked where they were taken from the
// engine (WorkerSegments, serve_test.cc).
TEST_F(Assembly, WorkerChecksItsSegmentsAndCache) {
  struct Case {
    const char* name;
    std::vector<ServedSegment> segments;
    bool cache;
    std::string want;  // empty: assembles
  };
  // The first case lacks both segments and cache yet expects the message about segments, so
  // segments must be checked before the cache. The last case mixes formats 2 and 1, which one
  // worker accepts.
  const Case cases[] = {
      {"no segments, no cache", {}, false, "worker: the pinned generation's segments are required"},
      {"no cache", {served("a", 1, "unicode-simple-v1")}, false, "worker: the node's cache manager is required"},
      {"served", {served("a", 2, "unicode-simple-v1"), served("b", 1, "unicode-simple-v1")}, true, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = base();
    c.Worker = true;
    c.Segments = tc.segments;
    if (tc.cache) c.Cache = manager_;
    auto node = Assemble(std::move(c));
    if (!tc.want.empty()) {
      ASSERT_FALSE(node);
      EXPECT_EQ(node.error().Message(), tc.want);
      continue;
    }
    ASSERT_OK(node);
    EXPECT_NE((*node)->QueryWorker, nullptr);
    EXPECT_EQ((*node)->Merge, nullptr);
    EXPECT_EQ((*node)->Search, nullptr);
    EXPECT_EQ((*node)->Placement, nullptr);
    // No aggregators: no advertiser, nothing dialled.
    EXPECT_TRUE((*node)->Dialled().empty());
  }
}

TEST_F(Assembly, FormatListIsDistinctAndAscending) {
  EXPECT_EQ(formatList({served("a", 2, ""), served("b", 1, ""), served("c", 2, "")}), (std::vector<uint32_t>{1, 2}));
}

// Five addresses across both lists name three endpoints: 7001 repeats within Workers and 7002
// appears in both lists. The vector comparison also fixes the order, which here is both ascending
// and that of first appearance.
TEST_F(Assembly, MergerDialsEachEndpointOnce) {
  Config c = base();
  c.Merger = true;
  c.Workers = {"127.0.0.1:7001", "127.0.0.1:7002", "127.0.0.1:7001"};
  c.Mergers = {"127.0.0.1:7002", "127.0.0.1:7003"};
  auto node = Assemble(std::move(c));
  ASSERT_OK(node);
  EXPECT_NE((*node)->Merge, nullptr);
  EXPECT_EQ((*node)->Dialled(), (std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7002", "127.0.0.1:7003"}));
  (*node)->Close();
  EXPECT_TRUE((*node)->Dialled().empty());

  // base() lists neither workers nor mergers, so this merger has nothing to dial. The merge
  // package's error must stay recognisable through base::Is beneath the "merger: " prefix.
  Config none = base();
  none.Merger = true;
  auto refused = Assemble(std::move(none));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), merge::ErrIncompatibleConfiguration));
  EXPECT_TRUE(refused.error().Message().starts_with("merger: ")) << refused.error().Message();
}

TEST(BootIncarnation, IsFreshHexEachTime) {
  auto a = bootIncarnation(), b = bootIncarnation();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
  for (const std::string& s : {*a, *b}) {
    // The length is 5 for "boot-" plus 16 hex digits, 21 in all. The search below starts at
    // position 5 because the prefix itself holds characters that are not hex digits.
    ASSERT_EQ(s.size(), 21u) << s;
    EXPECT_TRUE(s.starts_with("boot-")) << s;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef", 5), std::string::npos) << s;
  }
}

TEST_F(Assembly, BackgroundWithoutAdvertiserEndsWithItsContext) {
  Config c = base();
  c.Merger = true;
  c.Workers = {"127.0.0.1:7001"};
  auto node = Assemble(std::move(c));
  ASSERT_OK(node);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Starts as an error so that the last check passes only if Background returned and overwrote it
  // with an empty one.
  base::Error result = base::NewError("not returned");
  // The thread has its own copy of the context but writes result by reference, so result may be
  // read only after join. Cancellation can land before or after Background starts, and both must
  // end it without an error.
  std::thread t([&, ctx = ctx] { result = (*node)->Background(ctx); });
  cancel();
  t.join();
  EXPECT_FALSE(result) << result.Message();
}

TEST_F(Assembly, AggregatorAloneDialsNothing) {
  Config c = base();
  c.Aggregator = true;
  auto node = Assemble(std::move(c));
  ASSERT_OK(node);
  EXPECT_NE((*node)->Placement, nullptr);
  EXPECT_NE((*node)->Admin, nullptr);
  EXPECT_EQ((*node)->Search, nullptr);
  EXPECT_EQ((*node)->QueryWorker, nullptr);
  EXPECT_EQ((*node)->Merge, nullptr);
  EXPECT_TRUE((*node)->Dialled().empty());
}

// Worker, coordinator and merger on one node name the same endpoints: each
// is dialled once and shared.
TEST_F(Assembly, EveryRoleSharesOneConnectionPerEndpoint) {
  Config c = coordinator();
  c.Worker = true;
  c.Merger = true;
  c.Aggregator = true;
  c.Segments = {served("a", 1, "unicode-simple-v1")};
  c.Cache = manager_;
  // With the workers 7001 and 7002 from coordinator(), the aggregator at 7001 is already known, so
  // 7100 and 7200 are the only additions and four connections serve five addresses.
  c.Aggregators = {"127.0.0.1:7100", "127.0.0.1:7001"};
  c.Mergers = {"127.0.0.1:7200"};
  auto node = Assemble(std::move(c));
  ASSERT_OK(node);
  for (const bool built : {(*node)->Search != nullptr, (*node)->QueryWorker != nullptr, (*node)->Merge != nullptr,
                           (*node)->Placement != nullptr, (*node)->Admin != nullptr}) {
    EXPECT_TRUE(built);
  }
  EXPECT_EQ((*node)->Dialled(),
            (std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7002", "127.0.0.1:7100", "127.0.0.1:7200"}));
}

TEST_F(Assembly, CoordinatorServesAutoWithTheNodesLimits) {
  Config c = coordinator();
  // Differs from the 4 << 20 in base(), so reading 1048576 back below shows that the limit was
  // carried over from this Config.
  c.MaxSendBytes = 1 << 20;
  auto node = Assemble(std::move(c));
  ASSERT_OK(node);
  // No aggregators: only the workers are dialled (no selector).
  EXPECT_EQ((*node)->Dialled(), (std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7002"}));
  auto* service = dynamic_cast<search::Service*>((*node)->Search.get());
  ASSERT_NE(service, nullptr);
  const search::ServiceConfig& sc = service->config();
  EXPECT_EQ(sc.StorageMode, v1::AUTO);
  EXPECT_EQ(sc.Index, "docs");
  EXPECT_EQ(sc.Generation, "g1");
  EXPECT_EQ(sc.SegmentsTotal, 3u);
  EXPECT_EQ(sc.AnalyzerVersion, "unicode-simple-v1");
  EXPECT_EQ(sc.Limits.MaxGRPCMessageBytes, 1 << 20);
  // The Config sets no scorer or bound version, and as a coordinator it holds no segments to take
  // them from, so these are defaults.
  EXPECT_EQ(sc.ScorerVersion, "bm25f-v1");
  EXPECT_EQ(sc.BoundVersion, "tf-field-length-v1");
}

TEST_F(Assembly, CoordinatorRefusals) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string prefix;
    // Empty when only the message prefix is checked; otherwise the error must also wrap this one.
    base::Error cause;
  };
  const Case cases[] = {
      {"aggregators without workers", [](Config& c) {
         c.Workers.clear();
         c.Aggregators = {"127.0.0.1:7100"};
       },
       "selector: ", placement::ErrIncompatibleConfiguration},
      {"a worker listed twice with aggregators",
       [](Config& c) {
         // Workers becomes 7001, 7002, 7001. A merger accepts such a repeat and dials it once, but
         // together with aggregators the coordinator's selector refuses it.
         c.Workers.push_back(c.Workers[0]);
         c.Aggregators = {"127.0.0.1:7100"};
       }, "selector: ",
       placement::ErrIncompatibleConfiguration},
      {"fan-in of one", [](Config& c) { c.FanIn = 1; }, "coordinator: ", {}},
      {"no store", [](Config& c) { c.Store = nullptr; }, "coordinator: ", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = coordinator();
    tc.change(c);
    auto node = Assemble(std::move(c));
    ASSERT_FALSE(node);
    EXPECT_TRUE(node.error().Message().starts_with(tc.prefix)) << node.error().Message();
    if (tc.cause) {
      EXPECT_TRUE(base::Is(node.error(), tc.cause)) << node.error().Message();
    }
  }
}

TEST_F(Assembly, AdminCarriesTheRoleLabel) {
  Config c = base();
  c.Aggregator = true;
  c.RoleLabel = "";  // the admin service requires its role
  auto node = Assemble(std::move(c));
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().Message().starts_with("admin: ")) << node.error().Message();
}

// With an advertiser, Background runs it: cancellation is its normal end,
// an expired deadline is returned. The aggregator endpoint need not answer.
TEST_F(Assembly, BackgroundRunsTheAdvertiser) {
  Config c = base();
  c.Worker = true;
  c.Segments = {served("a", 1, "unicode-simple-v1")};
  c.Cache = manager_;
  c.Aggregators = {"127.0.0.1:1"};
  auto node = Assemble(std::move(c));
  ASSERT_OK(node);
  EXPECT_EQ((*node)->Dialled(), (std::vector<std::string>{"127.0.0.1:1"}));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error result = base::NewError("not returned");
  std::thread t([&, ctx = ctx] { result = (*node)->Background(ctx); });
  cancel();
  t.join();
  EXPECT_FALSE(result) << result.Message();

  // The same node runs Background a second time, now on the test's own thread: it blocks until the
  // 50 ms run out and must then report the deadline rather than an empty error.
  auto [expiring, stop] = base::WithTimeout(base::Background(), 50ms);
  EXPECT_TRUE(base::Is((*node)->Background(expiring), base::ErrDeadlineExceeded));
  stop();
}

// A worker advertising to the aggregator of its own node, its stream on the
// node's server's completion queue: the aggregator learns the worker, and
// ending Background ends the stream, so that the server then stops (its
// stop would wait for a stream still open).
TEST_F(Assembly, AdvertiserStreamsOnTheServersQueue) {
  // Port 0 lets the system choose a free port. The listener is bound before the node is assembled
  // because its address serves as both the node's ID and its aggregator endpoint.
  auto listener = rpc::Listener::Listen("127.0.0.1:0");
  ASSERT_OK(listener);
  Config c = base();
  c.NodeID = listener->Addr();
  c.Worker = true;
  c.Aggregator = true;
  c.Segments = {served("a", 1, "unicode-simple-v1")};
  c.Cache = manager_;
  c.Aggregators = {listener->Addr()};
  auto node = Assemble(std::move(c));
  ASSERT_OK(node);
  rpc::Services services;
  services.QueryWorker = (*node)->QueryWorker;
  services.Placement = (*node)->Placement;
  services.Admin = (*node)->Admin;
  // The server has to exist before its queue can be handed to the node, and the node gets the
  // queue before Background starts the advertiser that streams on it.
  auto [server, health] = rpc::NewServer(0, 0, 1s, services);
  (*node)->UseClientQueue(rpc::ClientQueueOf(*server));
  base::Error served = base::NewError("not returned");
  std::thread serving([&, s = server.get()] { served = s->Serve(*listener); });

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error result = base::NewError("not returned");
  std::thread background([&, ctx = ctx] { result = (*node)->Background(ctx); });

  auto stub = v1::PlacementService::NewStub(grpc::CreateChannel(listener->Addr(), grpc::InsecureChannelCredentials()));
  v1::PlacementLookupRequest req;
  req.add_segment_ids("a");
  req.set_maximum_candidates(4);
  bool advertised = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The advertisement arrives asynchronously, so lookups are repeated until the node's own ID
  // appears for segment a or 30 seconds pass. Each call gets a new ClientContext, because gRPC
  // does not allow one to be reused.
  while (!advertised && std::chrono::steady_clock::now() < deadline) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 5s);
    v1::PlacementSnapshot snap;
    ASSERT_TRUE(stub->Lookup(&cc, req, &snap).ok());
    for (const v1::PlacementCandidate& cand : snap.candidates()) advertised |= cand.node_id() == listener->Addr();
    if (!advertised) std::this_thread::yield();
  }
  EXPECT_TRUE(advertised);

  cancel();
  background.join();
  EXPECT_FALSE(result) << result.Message();
  // Background has already returned, so no advertiser stream is open when the server is asked to
  // stop. The serving thread holds a bare pointer to the server, so it is joined before
  // server.reset().
  rpc::GracefulStop(*server, *health, 1s);
  serving.join();
  EXPECT_TRUE(base::Is(served, rpc::ErrServerStopped)) << served.Message();
  server.reset();
  (*node)->Close();
}

}  // namespace
}  // namespace quorvantis::roles
