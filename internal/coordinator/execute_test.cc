#include "internal/coordinator/execute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/clock.h"
#include "base/format.h"
#include "base/status.h"
#include "internal/coordinator/coordinator_testing.h"
#include "internal/merge/merge_testing.h"
#include "internal/merge/service.h"
#include "internal/placement/aggregator.h"
#include "internal/placement/lookup_client.h"
#include "internal/roles/adapters.h"
#include "internal/roles/roles_testing.h"
#include "internal/rpc/client_queue.h"
#include "internal/rpc/server.h"
#include "internal/serving/serving_testing.h"
#include "internal/worker/service.h"
#include "quorvantis/v1/search.grpc.pb.h"

namespace quorvantis::coordinator {
namespace {

using merge::testing::Answer;
using merge::testing::Cand;
using merge::testing::FramesOf;
using merge::testing::kMinusInf;
using merge::testing::Ranked;
using merge::testing::Script;
using merge::testing::ScriptedPeer;
using merge::testing::ScriptedWorker;
using merge::testing::TestServer;
using query::Candidate;

// A selector over the static list alone, whose random choices are fixed:
// every unit's order starts with the first two workers, the one refused
// more recently than a second ago second.
std::shared_ptr<placement::Selector> staticSelector(std::vector<std::string> workers, const base::Clock* clock) {
  auto s = placement::NewSelector({}, std::move(workers), clock, base::Duration{}, base::Duration{}, 0, [](int) { return 0; }, nullptr);
  EXPECT_OK(s);
  return s ? *s : nullptr;
}

// What the executor delivered.
struct receipts {
  std::mutex mu;
  std::vector<Receipt> all;
  std::function<void(const Receipt&)> fn() {
    return [this](const Receipt& r) {
      std::lock_guard lock(mu);
      all.push_back(r);
    };
  }
  Receipt last() {
    std::lock_guard lock(mu);
    return all.empty() ? Receipt{} : all.back();
  }
  // For receipts delivered on another thread (a server's).
  size_t count() {
    std::lock_guard lock(mu);
    return all.size();
  }
};

void expectSame(const std::vector<Candidate>& got, const std::vector<Candidate>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].ID, want[i].ID) << "at " << i;
    EXPECT_EQ(got[i].Score, want[i].Score) << "at " << i;
  }
}

// What a Search call through the search service answered.
struct searchAnswer {
  grpc::Status status;
  std::vector<v1::SearchResponse> messages;
  const v1::SearchTrailer* trailer() const {
    return !messages.empty() && messages.back().has_trailer() ? &messages.back().trailer() : nullptr;
  }
};

// The search service over executor e, for requests of index.
std::shared_ptr<rpc::SearchServiceServer> searchService(std::shared_ptr<Executor> e, std::string index,
                                                        std::string generation, uint64_t segments) {
  return roles::testing::SearchService(std::move(e), std::move(index), std::move(generation), segments,
                                       v1::HYDRATE_FULL);
}

// One Search call to server, read to its end; ctx may be cancelled by the
// caller meanwhile.
searchAnswer callSearch(const std::shared_ptr<grpc::Channel>& channel, const v1::SearchRequest& r,
                        grpc::ClientContext* ctx = nullptr) {
  grpc::ClientContext own;
  if (ctx == nullptr) ctx = &own;
  auto stub = v1::SearchService::NewStub(channel);
  auto reader = stub->Search(ctx, r);
  searchAnswer a;
  for (v1::SearchResponse m; reader->Read(&m);) a.messages.push_back(m);
  a.status = reader->Finish();
  return a;
}

// A receipt function that also notes whether it ran with a queue's loop
// lent to it: the executor delivers the receipt on the search's thread.
std::function<void(const Receipt&)> noteLoop(receipts* r, std::atomic<int>* onLoop) {
  return [fn = r->fn(), onLoop](const Receipt& rc) {
    if (rpc::QueueLoop::Current() != nullptr) onLoop->fetch_add(1);
    fn(rc);
  };
}

// Enough for every unit of a query to run at once on one worker.
constexpr int kSlots = 4;

// Three real workers over the three published segments of the serving
// fixture, each with an engine and a cache of its own, on 127.0.0.1.
class ClusterTest : public serving::testing::ServingTest {
 public:
  void SetUp() override {
    ServingTest::SetUp();
    if (HasFatalFailure()) return;
    for (int k = 0; k < 3; k++) {
      serving::OpenOptions o = options(v1::HYDRATE_FULL);
      o.Generation = generation_;
      o.CacheDir = dir_.Join(base::Sprintf("cache-%d", k));
      auto opened = serving::OpenEngine(base::Background(), o);
      ASSERT_OK(opened);
      std::map<std::string, worker::Segment> segments;
      std::vector<uint32_t> formats;
      std::map<std::string, v1::SegmentCommit> commits;
      for (const serving::ActiveSegment& s : opened->Engine->ActiveSegments()) {
        const v1::SegmentMetadata& m = s.Commit->segment();
        segments[s.CatalogID] = {m.format_version(), m.scorer_version(), m.bound_version(), s.Executor};
        formats.push_back(m.format_version());
        commits[s.CatalogID] = *s.Commit;
      }
      auto service = worker::NewService(base::Sprintf("worker-%d", k),
                                        std::make_shared<roles::pinnedWorkerCatalog>(generation_, segments),
                                        std::make_shared<roles::commitsCacheView>(opened->Cache, commits),
                                        kSlots, kSlots, formats, nullptr);
      ASSERT_OK(service);
      engines_.push_back(std::move(*opened));
      services_.push_back(*service);
      rpc::Services s;
      s.QueryWorker = *service;
      servers_.push_back(std::make_unique<TestServer>(s));
      workers_.push_back({base::Sprintf("worker-%d", k), servers_.back()->WorkerClient()});
    }
    auto latest = NewStoreCatalog(store_.get(), ns_, generation_);
    ASSERT_OK(latest);
    catalog_ = *latest;
  }
  void TearDown() override {
    for (auto& m : mergerServers_) m->Stop();
    for (auto& s : servers_) s->Stop();
    for (auto& e : engines_) EXPECT_OK(e.Engine->Close());
  }

  std::shared_ptr<Executor> executor(int fanIn, std::vector<Merger> mergers, std::shared_ptr<placement::Selector> selector,
                                     receipts* r) {
    auto planner = NewPlanner(catalog_, fanIn, nullptr);
    EXPECT_OK(planner);
    auto e = NewExecutor(*planner, workers_, std::move(selector), std::move(mergers), 0,
                         r == nullptr ? nullptr : r->fn(), nullptr);
    EXPECT_OK(e);
    return e ? *e : nullptr;
  }

  // A merger over the three workers, served on 127.0.0.1.
  Merger merger(int j) {
    auto m = merge::NewService(base::Sprintf("merger-%d", j), workers_, {}, 0, nullptr, nullptr);
    EXPECT_OK(m);
    rpc::Services s;
    s.Merge = *m;
    mergerServers_.push_back(std::make_unique<TestServer>(s));
    return {base::Sprintf("merger-%d", j), mergerServers_.back()->MergeClient()};
  }

  // Runs the fixture's request at limit through e and checks the answer
  // against the single-process multi-segment search over the same
  // generation.
  base::Result<execution::Execution> runChecked(const Executor& e, int64_t limit) {
    const v1::SearchRequest r = request();
    auto run = e.Execute(base::Background(), r, limit);
    EXPECT_OK(run);
    auto want = engines_[0].Engine->Execute(base::Background(), r, limit);
    EXPECT_OK(want);
    if (!run || !want) return run;
    EXPECT_FALSE(want->Candidates.empty());
    expectSame(run->Candidates, want->Candidates);
    return run;
  }

  std::shared_ptr<Catalog> catalog_;
  std::vector<serving::OpenedEngine> engines_;
  std::vector<std::shared_ptr<worker::Service>> services_;
  std::vector<std::unique_ptr<TestServer>> servers_;
  std::vector<Worker> workers_;
  std::vector<std::unique_ptr<TestServer>> mergerServers_;
};

TEST_F(ClusterTest, SameCandidatesAsTheSingleProcessSearch) {
  const Merger m0 = merger(0);
  struct Case {
    std::string name;
    int fanIn;
    bool mergers;
  };
  // At fan-in 2 the three units make [0,2) and the leaf [2,3): the subtree
  // is merged in process, or sent to the merger.
  const Case kCases[] = {{"flat", 0, false}, {"in process", 2, false}, {"merger", 2, true}};
  for (const Case& c : kCases) {
    for (int64_t limit : {10, 25}) {
      SCOPED_TRACE(base::Sprintf("%s, limit %d", c.name, limit));
      receipts got;
      auto e = executor(c.fanIn, c.mergers ? std::vector<Merger>{m0} : std::vector<Merger>{}, nullptr, &got);
      auto run = runChecked(*e, limit);
      ASSERT_OK(run);
      EXPECT_EQ(run->SegmentsCompleted, 3u);
      EXPECT_GT(run->Stats.ScoredCandidates, 0u);
      EXPECT_FALSE(run->BoundValid);
      const Receipt rc = got.last();
      EXPECT_EQ(rc.QueryID.size(), 32u);
      EXPECT_EQ(rc.Attempts, (std::vector<int64_t>{1, 1, 1}));
      EXPECT_EQ(rc.Retries, 0);
      EXPECT_EQ(rc.SegmentsCompleted, 3);
      EXPECT_GE(rc.MaxBufferedFrames, 1);
    }
  }
}

TEST_F(ClusterTest, AWorkerGoneBeforeItsFirstFrameReopensTheUnitOnTheNext) {
  servers_[0]->Stop();  // unit 0 first goes to worker 0
  receipts got;
  ASSERT_OK(runChecked(*executor(0, {}, nullptr, &got), 10));
  EXPECT_EQ(got.last().Attempts, (std::vector<int64_t>{2, 1, 1}));
  EXPECT_EQ(got.last().Retries, 1);
}

TEST_F(ClusterTest, AnExhaustedWorkerSendsTheUnitToTheNextOfItsOrder) {
  // Worker 0's interactive slots are taken: it refuses every unit.
  std::vector<worker::Slot> held;
  for (int i = 0; i < kSlots; i++) {
    auto slot = services_[0]->Admission()->Acquire(v1::INTERACTIVE);
    ASSERT_OK(slot);
    held.push_back(std::move(*slot));
  }
  base::FakeClock clock;  // the refusal does not lapse during the query
  auto selector = staticSelector({"worker-0", "worker-1", "worker-2"}, &clock);
  receipts got;
  auto e = executor(0, {}, selector, &got);
  ASSERT_OK(runChecked(*e, 10));
  // All three units are asked for at once, before any refusal is known:
  // units 0 and 2, whose orders start with worker 0, were refused and
  // reopened on the next worker of their order.
  EXPECT_EQ(got.last().Attempts, (std::vector<int64_t>{2, 1, 2}));
  EXPECT_EQ(got.last().Retries, 2);
  placement::SelectorCounters c = selector->Counters();
  EXPECT_EQ(c.ExhaustedAdvances, 2u);
  EXPECT_EQ(c.UnreachableAdvances, 0u);
  EXPECT_EQ(c.ObliviousSelections, 5u);

  // Orders built afterwards put the refused worker last: the next query
  // goes straight to the others.
  ASSERT_OK(runChecked(*e, 10));
  EXPECT_EQ(got.last().Attempts, (std::vector<int64_t>{1, 1, 1}));
  c = selector->Counters();
  EXPECT_EQ(c.ExhaustedAdvances, 2u);
  EXPECT_EQ(c.ObliviousSelections, 8u);
}

// A lookup client that answers in process, knowing nothing of loops.
class inProcessLookups final : public placement::LookupClient {
 public:
  base::Result<v1::PlacementSnapshot> Lookup(const base::Context&, const v1::PlacementLookupRequest&) override {
    return v1::PlacementSnapshot();
  }
};

// Served by the search service, the coordinator's search runs on the
// queue's thread that received it, which reads the workers' streams (and
// the aggregators' answers) itself while the search waits: the same
// answer, a unit still reopened on the next worker when its first is
// gone, and a query that cannot run so (an answer beyond one frame, or a
// lookup client that would block the thread) still answered from a
// handler thread.
TEST_F(ClusterTest, TheSearchServiceRunsTheQueryOnItsQueuesLoop) {
  const v1::SearchRequest r = request();
  base::FakeClock clock;
  auto agg = placement::New("agg-1", &clock, std::chrono::seconds(5), std::chrono::seconds(90),
                            std::chrono::seconds(300), 0, nullptr);
  ASSERT_OK(agg);
  rpc::Services aggServices;
  aggServices.Placement = *agg;
  TestServer aggregator(aggServices);
  std::vector<std::unique_ptr<TestServer>> coords;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  enum class placed { none, noAggregator, aggregator, inProcess };
  struct Case {
    std::string name;
    placed placement;
    bool stopWorker0;
    uint32_t maximumResults;  // 0: the default cap
    bool onLoop;
    std::vector<int64_t> attempts;
  };
  const Case kCases[] = {
      {"flat", placed::none, false, 0, true, {1, 1, 1}},
      {"answer beyond one frame", placed::none, false, 100000, false, {1, 1, 1}},
      {"a selector without aggregators", placed::noAggregator, false, 0, true, {1, 1, 1}},
      {"a selector asking an aggregator", placed::aggregator, false, 0, true, {1, 1, 1}},
      {"a lookup client unaware of loops", placed::inProcess, false, 0, false, {1, 1, 1}},
      {"worker 0 gone", placed::none, true, 0, true, {2, 1, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.stopWorker0) servers_[0]->Stop();
    std::shared_ptr<placement::Selector> selector;
    if (c.placement != placed::none) {
      std::vector<std::shared_ptr<placement::LookupClient>> lookups;
      if (c.placement == placed::aggregator) {
        lookups.push_back(placement::NewLookupClient(v1::PlacementService::NewStub(aggregator.Channel())));
      } else if (c.placement == placed::inProcess) {
        lookups.push_back(std::make_shared<inProcessLookups>());
      }
      auto made = placement::NewSelector(std::move(lookups), {"worker-0", "worker-1", "worker-2"}, &clock,
                                         base::Duration{}, base::Duration{}, 0, [](int) { return 0; }, nullptr);
      ASSERT_OK(made);
      selector = *made;
    }
    receipts got;
    std::atomic<int> onLoop{0};
    auto planner = NewPlanner(catalog_, 0, nullptr);
    ASSERT_OK(planner);
    auto e = NewExecutor(*planner, workers_, selector, {}, 0, noteLoop(&got, &onLoop), nullptr);
    ASSERT_OK(e);
    EXPECT_EQ((*e)->WaitsOnlyOnLoop(), c.placement != placed::inProcess);
    rpc::Services s;
    s.Search = searchService(*e, r.index(), generation_, 3);
    // Every coordinator and its connection last until the end: under
    // ThreadSanitizer, a descriptor that gRPC closed (unseen) and a file
    // then opened with its number would look like a race.
    coords.push_back(std::make_unique<TestServer>(s));
    channels.push_back(coords.back()->Channel());
    v1::SearchRequest q = r;
    if (c.maximumResults != 0) q.set_maximum_results(c.maximumResults);
    auto want = engines_[1].Engine->Execute(base::Background(), r, c.maximumResults != 0 ? c.maximumResults : r.top_k());
    ASSERT_OK(want);
    // Twice: a placement's second query begins its lookup before planning.
    for (int i = 0; i < 2; i++) {
      const searchAnswer a = callSearch(channels.back(), q);
      ASSERT_TRUE(a.status.ok()) << a.status.error_message();
      ASSERT_NE(a.trailer(), nullptr);
      EXPECT_EQ(a.trailer()->total_emitted(), want->Candidates.size());
      ASSERT_EQ(got.count(), static_cast<size_t>(i + 1));
      if (c.stopWorker0 && i == 1) continue;  // reopened in the first query; the rotation may differ
      EXPECT_EQ(got.last().Attempts, c.attempts);
    }
    EXPECT_EQ(onLoop.load(), c.onLoop ? 2 : 0);
    if (selector) {
      EXPECT_EQ(selector->Counters().LookupFailures, 0u);
    }
  }
  for (auto& c : coords) c->Stop();
}

// Scripted endpoints on 127.0.0.1 for the shapes that real segments would
// make slow: a catalog of n named segments.
class ScriptedClusterTest : public ::testing::Test {
 public:
  void start(int segments, int nWorkers, std::function<Script(const v1::WorkRequest&, int)> work,
             std::vector<std::function<Script(const v1::MergeRequest&, int)>> merges = {}) {
    auto c = std::make_shared<testing::fixedCatalog>();
    std::vector<std::string> ids;
    for (int i = 0; i < segments; i++) ids.push_back(base::Sprintf("%032x", i + 1));
    c->generation = testing::Generation(ids);
    catalog_ = c;
    for (int k = 0; k < nWorkers; k++) {
      scriptedWorkers_.push_back(std::make_shared<ScriptedWorker>(work));
      rpc::Services s;
      s.QueryWorker = scriptedWorkers_.back();
      servers_.push_back(std::make_unique<TestServer>(s));
      workers_.push_back({base::Sprintf("w%d", k), servers_.back()->WorkerClient()});
    }
    for (size_t j = 0; j < merges.size(); j++) {
      peers_.push_back(std::make_shared<ScriptedPeer>(merges[j]));
      rpc::Services s;
      s.Merge = peers_.back();
      servers_.push_back(std::make_unique<TestServer>(s));
      mergers_.push_back({base::Sprintf("m%d", j), servers_.back()->MergeClient()});
    }
  }
  void TearDown() override {
    for (auto& s : servers_) s->Stop();
  }

  std::shared_ptr<Executor> executor(receipts* r, const metrics::Registry* reg = nullptr, int64_t retries = 0) {
    auto planner = NewPlanner(catalog_, 0, reg);
    EXPECT_OK(planner);
    auto e = NewExecutor(*planner, workers_, nullptr, mergers_, retries, r->fn(), reg);
    EXPECT_OK(e);
    return e ? *e : nullptr;
  }

  // Runs a query at limit 10 over units scripted runs and checks the answer
  // against the in-process merge of their runs.
  base::Result<execution::Execution> runChecked(receipts* got, int units) {
    v1::SearchRequest r = testing::Request(10);
    auto run = executor(got)->Execute(base::Background(), r, 10);
    EXPECT_OK(run);
    if (!run) return run;
    std::vector<std::vector<Candidate>> lists;
    for (int i = 0; i < units; i++) lists.push_back(runOf(base::Sprintf("%032x", i + 1), 10));
    expectSame(run->Candidates, merge::testing::MergeInProcess(lists, 10));
    return run;
  }

  // The ranked run of segment i: limit candidates with IDs of their own.
  static std::vector<Candidate> runOf(const std::string& segment, size_t n) {
    const uint64_t i = std::stoull(segment, nullptr, 16);
    return Ranked(n, 100.0 - static_cast<double>(i) * 0.25, 1.0, i << 32);
  }
  static Script serveRun(const std::string& segment, size_t n) {
    const std::vector<Candidate> run = runOf(segment, n);
    Script s;
    // Progress on the first frame, as a worker sends it.
    s.frames = FramesOf(run, 4, {kMinusInf, true}, 1);
    s.frames.front().mutable_progress()->set_segments_completed(1);
    return s;
  }

  std::shared_ptr<Catalog> catalog_;
  std::vector<std::shared_ptr<ScriptedWorker>> scriptedWorkers_;
  std::vector<std::shared_ptr<ScriptedPeer>> peers_;
  std::vector<std::unique_ptr<TestServer>> servers_;
  std::vector<Worker> workers_;
  std::vector<Merger> mergers_;
};

// A worker that sends nothing for a unit within the attempt's bound (the
// query's time left shared among the unit's three attempts) loses it to
// the next worker long before the query's deadline, and the answer is the
// same.
TEST_F(ScriptedClusterTest, AUnitSilentPastItsBoundGoesToTheNextWorker) {
  std::atomic<bool> hung{false};
  const std::string first = base::Sprintf("%032x", 1);
  start(2, 2, [&](const v1::WorkRequest& u, int) {
    // Unit 0's first opening, on worker 0, hangs until it is cancelled.
    if (u.segment_id() == first && !hung.exchange(true)) return Script{{}, {}, true};
    return serveRun(u.segment_id(), 10);
  });
  receipts got;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(1500));
  auto run = executor(&got)->Execute(ctx, testing::Request(10), 10);
  cancel();
  ASSERT_OK(run);
  expectSame(run->Candidates, merge::testing::MergeInProcess({runOf(first, 10), runOf(base::Sprintf("%032x", 2), 10)}, 10));
  EXPECT_EQ(got.last().Attempts, (std::vector<int64_t>{2, 1}));
  EXPECT_TRUE(scriptedWorkers_[0]->waitCancelled(0));
  EXPECT_EQ(scriptedWorkers_[1]->requests().size(), 2u);
}

// A worker that failed a unit is not asked for it again: with one worker
// the unit fails at its first failure, not after three.
TEST_F(ScriptedClusterTest, NoRetryGoesBackToTheWorkerThatFailedTheUnit) {
  start(1, 1, [](const v1::WorkRequest&, int) {
    return Script{{}, base::StatusErr(base::StatusCode::kUnavailable, "worker going away"), false};
  });
  receipts got;
  auto run = executor(&got)->Execute(base::Background(), testing::Request(10), 10);
  ASSERT_FALSE(run);
  EXPECT_TRUE(base::Is(run.error(), ErrWorkUnitRetriesExhausted)) << run.error().Message();
  EXPECT_EQ(base::CodeOf(run.error()), base::StatusCode::kUnavailable);
  EXPECT_EQ(got.last().Attempts, (std::vector<int64_t>{1}));
  EXPECT_EQ(scriptedWorkers_[0]->requests().size(), 1u);
}

TEST_F(ScriptedClusterTest, SeventyUnitsInProcessAndByRotation) {
  start(70, 3, [](const v1::WorkRequest& u, int) { return serveRun(u.segment_id(), 10); });
  receipts got;
  auto run = runChecked(&got, 70);
  ASSERT_OK(run);
  EXPECT_EQ(got.last().Attempts, std::vector<int64_t>(70, 1));
  // Unit i went to worker i mod 3.
  for (size_t k = 0; k < 3; k++) {
    for (const v1::WorkRequest& u : scriptedWorkers_[k]->requests()) {
      EXPECT_EQ((std::stoull(u.segment_id(), nullptr, 16) - 1) % 3, k) << u.segment_id();
    }
  }
  EXPECT_EQ(run->SegmentsCompleted, 70u);
  EXPECT_EQ(run->Stats.ScoredCandidates, 70u);
}

// Every run is asked for before any is read: each unit here answers only
// once all five have been asked, in process and through a merger.
TEST_F(ScriptedClusterTest, EveryRunIsAskedForAtOnce) {
  for (bool routed : {false, true}) {
    SCOPED_TRACE(routed ? "with a merger" : "in process");
    constexpr int kUnits = 5;
    merge::testing::Rendezvous all(routed ? 1 : kUnits);
    auto work = [&](const v1::WorkRequest& u, int) {
      if (!all.Arrive()) return Script{{}, base::StatusErr(base::StatusCode::kInternal, "asked one by one"), false};
      return serveRun(u.segment_id(), 10);
    };
    // The subtree's merger waits for the unit beside it.
    merge::testing::Rendezvous pair(2);
    auto merged = [&](const v1::MergeRequest& m, int) {
      if (!pair.Arrive()) return Script{{}, base::StatusErr(base::StatusCode::kInternal, "asked one by one"), false};
      std::vector<std::vector<Candidate>> lists;
      for (const auto& u : m.units()) lists.push_back(runOf(u.segment_id(), 10));
      Script s;
      s.frames = FramesOf(merge::testing::MergeInProcess(lists, 10), 4, {kMinusInf, true});
      return s;
    };
    auto direct = [&](const v1::WorkRequest& u, int call) {
      if (routed && !pair.Arrive()) {
        return Script{{}, base::StatusErr(base::StatusCode::kInternal, "asked one by one"), false};
      }
      return work(u, call);
    };
    if (routed) {
      start(kUnits, 2, direct, {merged});
    } else {
      start(kUnits, 2, work);
    }
    receipts got;
    auto planner = NewPlanner(catalog_, routed ? 4 : 0, nullptr);
    ASSERT_OK(planner);
    auto e = NewExecutor(*planner, workers_, nullptr, mergers_, 0, got.fn(), nullptr);
    ASSERT_OK(e);
    v1::SearchRequest r = testing::Request(10);
    auto run = (*e)->Execute(base::Background(), r, 10);
    ASSERT_OK(run);
    std::vector<std::vector<Candidate>> lists;
    for (int i = 0; i < kUnits; i++) lists.push_back(runOf(base::Sprintf("%032x", i + 1), 10));
    expectSame(run->Candidates, merge::testing::MergeInProcess(lists, 10));
    EXPECT_EQ(got.last().Attempts, std::vector<int64_t>(kUnits, 1));
    TearDown();
    servers_.clear();
    workers_.clear();
    mergers_.clear();
    peers_.clear();
    scriptedWorkers_.clear();
  }
}

// An aggregator that answers no candidates, once the merger has received
// its call (or its wait ran out), and notes which it was.
class waitingAggregator final : public placement::LookupClient {
 public:
  explicit waitingAggregator(std::shared_ptr<ScriptedPeer> merger) : merger_(std::move(merger)) {}
  base::Result<v1::PlacementSnapshot> Lookup(const base::Context&, const v1::PlacementLookupRequest&) override {
    mergerFirst = merger_->waitStarted(1);
    return v1::PlacementSnapshot{};
  }
  std::atomic<bool> mergerFirst{false};

 private:
  std::shared_ptr<ScriptedPeer> merger_;
};

// The query's placement is asked for only once a unit opens: the routed
// subtree, which needs none, is already under way while the aggregators
// answer.
TEST_F(ScriptedClusterTest, TheSubtreeIsUnderWayWhileTheAggregatorsAnswer) {
  auto merged = [](const v1::MergeRequest& m, int) {
    std::vector<std::vector<Candidate>> lists;
    for (const auto& u : m.units()) lists.push_back(runOf(u.segment_id(), 10));
    Script s;
    s.frames = FramesOf(merge::testing::MergeInProcess(lists, 10), 4, {kMinusInf, true});
    return s;
  };
  // Fan-in 4 over 5 units: units 0-3 go to the merger, unit 4 to a worker.
  start(5, 2, [](const v1::WorkRequest& u, int) { return serveRun(u.segment_id(), 10); }, {merged});
  auto aggregator = std::make_shared<waitingAggregator>(peers_[0]);
  auto selector = placement::NewSelector({aggregator}, {"w0", "w1"}, nullptr, base::Duration{},
                                         merge::testing::kWait, 0, [](int) { return 0; }, nullptr);
  ASSERT_OK(selector);
  auto planner = NewPlanner(catalog_, 4, nullptr);
  ASSERT_OK(planner);
  receipts got;
  auto e = NewExecutor(*planner, workers_, *selector, mergers_, 0, got.fn(), nullptr);
  ASSERT_OK(e);
  auto run = (*e)->Execute(base::Background(), testing::Request(10), 10);
  ASSERT_OK(run);
  std::vector<std::vector<Candidate>> lists;
  for (int i = 0; i < 5; i++) lists.push_back(runOf(base::Sprintf("%032x", i + 1), 10));
  expectSame(run->Candidates, merge::testing::MergeInProcess(lists, 10));
  EXPECT_TRUE(aggregator->mergerFirst);
  EXPECT_EQ(got.last().Attempts, std::vector<int64_t>(5, 1));
}

// A log of what a catalog and an aggregator were asked, in order.
struct askLog {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

std::string joined(const v1::PlacementLookupRequest& req) {
  std::string out;
  for (const std::string& id : req.segment_ids()) out += (out.empty() ? "" : ",") + id.substr(id.size() - 1);
  return out;
}

// Resolves its generation (or fails with err), noting each resolution.
class loggedCatalog final : public Catalog {
 public:
  loggedCatalog(std::shared_ptr<askLog> log, v1::CatalogGeneration g) : log_(std::move(log)), generation(std::move(g)) {}
  base::Result<v1::CatalogGeneration> Resolve(const base::Context&) const override {
    log_->add("resolve");
    if (err) return base::Err(err);
    return generation;
  }

 private:
  std::shared_ptr<askLog> log_;

 public:
  v1::CatalogGeneration generation;
  base::Error err;
};

// Names worker warm, with room, for every segment asked about; notes each
// lookup started, waited for and dropped unanswered.
class loggedAggregator final : public placement::LookupClient {
 public:
  loggedAggregator(std::shared_ptr<askLog> log, std::string worker) : log_(std::move(log)), worker_(std::move(worker)) {}

  base::Result<v1::PlacementSnapshot> Lookup(const base::Context&, const v1::PlacementLookupRequest& req) override {
    log_->add("lookup " + joined(req));
    return answer(req);
  }
  std::unique_ptr<placement::PendingLookup> Start(const base::Context&, const v1::PlacementLookupRequest& req) override {
    log_->add("start " + joined(req));
    return std::make_unique<pending>(this, req);
  }

 private:
  class pending final : public placement::PendingLookup {
   public:
    pending(loggedAggregator* a, v1::PlacementLookupRequest req) : a_(a), req_(std::move(req)) {}
    ~pending() override {
      if (!waited_) a_->log_->add("drop " + joined(req_));
    }
    base::Result<v1::PlacementSnapshot> Wait() override {
      waited_ = true;
      a_->log_->add("wait " + joined(req_));
      return a_->answer(req_);
    }

   private:
    loggedAggregator* a_;
    v1::PlacementLookupRequest req_;
    bool waited_ = false;
  };

  v1::PlacementSnapshot answer(const v1::PlacementLookupRequest& req) const {
    v1::PlacementSnapshot snap;
    for (const std::string& id : req.segment_ids()) {
      v1::PlacementCandidate* c = snap.add_candidates();
      c->set_node_id(worker_);
      c->set_segment_id(id);
      c->set_cache_likely(true);
      c->set_free_slots(64);
      c->set_boot_incarnation("boot");
      c->set_sequence(1);
      v1::LaneSlots* l = c->add_free_lane_slots();
      l->set_lane(v1::INTERACTIVE);
      l->set_free_slots(64);
    }
    return snap;
  }

  std::shared_ptr<askLog> log_;
  std::string worker_;
};

// The aggregators are asked for the last placement's segments while the
// query resolves its generation; the answer is used when the plan names
// the same segments, and dropped, unanswered, when it names others or the
// plan fails.
TEST_F(ScriptedClusterTest, TheAggregatorsAnswerWhileTheNextQueryIsPlanned) {
  start(3, 2, [](const v1::WorkRequest& u, int) { return serveRun(u.segment_id(), 10); });
  auto log = std::make_shared<askLog>();
  auto id = [](int i) { return base::Sprintf("%032x", i); };
  auto catalog = std::make_shared<loggedCatalog>(log, testing::Generation({id(1), id(2), id(3)}));
  auto selector = placement::NewSelector({std::make_shared<loggedAggregator>(log, "w1")}, {"w0", "w1"}, nullptr,
                                         base::Duration{}, merge::testing::kWait, 0, [](int) { return 0; }, nullptr);
  ASSERT_OK(selector);
  auto planner = NewPlanner(catalog, 0, nullptr);
  ASSERT_OK(planner);
  receipts got;
  auto e = NewExecutor(*planner, workers_, *selector, mergers_, 0, got.fn(), nullptr);
  ASSERT_OK(e);
  // Runs a query and checks its answer over segments (by number), and that
  // each of its units went to w1, the worker the aggregator names.
  auto query = [&](std::vector<int> segments) {
    const size_t before = scriptedWorkers_[1]->requests().size();
    auto run = (*e)->Execute(base::Background(), testing::Request(10), 10);
    ASSERT_OK(run);
    std::vector<std::vector<Candidate>> lists;
    for (int i : segments) lists.push_back(runOf(id(i), 10));
    expectSame(run->Candidates, merge::testing::MergeInProcess(lists, 10));
    EXPECT_EQ(scriptedWorkers_[1]->requests().size(), before + segments.size());
  };

  query({1, 2, 3});  // nothing placed before: asked once planned
  EXPECT_EQ(log->take(), (std::vector<std::string>{"resolve", "start 1,2,3", "wait 1,2,3"}));
  query({1, 2, 3});
  EXPECT_EQ(log->take(), (std::vector<std::string>{"start 1,2,3", "resolve", "wait 1,2,3"}));

  catalog->generation = testing::Generation({id(1), id(2), id(4)});
  query({1, 2, 4});
  EXPECT_EQ(log->take(), (std::vector<std::string>{"start 1,2,3", "resolve", "drop 1,2,3", "start 1,2,4", "wait 1,2,4"}));

  catalog->err = base::NewError("store unreachable");
  auto failed = (*e)->Execute(base::Background(), testing::Request(10), 10);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "store unreachable");
  EXPECT_EQ(log->take(), (std::vector<std::string>{"start 1,2,4", "resolve", "drop 1,2,4"}));
  EXPECT_EQ(scriptedWorkers_[0]->requests().size(), 0u);
}

// A query whose units all go to the merger places none: once the plan no
// longer names the segments last placed, later queries begin no lookup.
TEST_F(ScriptedClusterTest, NoLookupIsBegunOnceNoUnitIsPlaced) {
  auto merged = [](const v1::MergeRequest& m, int) {
    std::vector<std::vector<Candidate>> lists;
    for (const auto& u : m.units()) lists.push_back(runOf(u.segment_id(), 10));
    Script s;
    s.frames = FramesOf(merge::testing::MergeInProcess(lists, 10), 4, {kMinusInf, true});
    return s;
  };
  start(4, 2, [](const v1::WorkRequest& u, int) { return serveRun(u.segment_id(), 10); }, {merged});
  auto log = std::make_shared<askLog>();
  auto id = [](int i) { return base::Sprintf("%032x", i); };
  auto catalog = std::make_shared<loggedCatalog>(log, testing::Generation({id(1), id(2), id(3)}));
  auto selector = placement::NewSelector({std::make_shared<loggedAggregator>(log, "w1")}, {"w0", "w1"}, nullptr,
                                         base::Duration{}, merge::testing::kWait, 0, [](int) { return 0; }, nullptr);
  ASSERT_OK(selector);
  auto planner = NewPlanner(catalog, 2, nullptr);  // fan-in 2: units 0 and 1 go to the merger
  ASSERT_OK(planner);
  auto e = NewExecutor(*planner, workers_, *selector, mergers_, 0, nullptr, nullptr);
  ASSERT_OK(e);
  auto query = [&](int segments) {
    auto run = (*e)->Execute(base::Background(), testing::Request(10), 10);
    ASSERT_OK(run);
    std::vector<std::vector<Candidate>> lists;
    for (int i = 1; i <= segments; i++) lists.push_back(runOf(id(i), 10));
    expectSame(run->Candidates, merge::testing::MergeInProcess(lists, 10));
  };

  query(3);  // unit 2 goes to a worker: placed
  EXPECT_EQ(log->take(), (std::vector<std::string>{"resolve", "start 1,2,3", "wait 1,2,3"}));
  catalog->generation = testing::Generation({id(1), id(2), id(3), id(4)});
  query(4);  // two subtrees, both to the merger: nothing placed
  EXPECT_EQ(log->take(), (std::vector<std::string>{"start 1,2,3", "resolve", "drop 1,2,3"}));
  query(4);
  EXPECT_EQ(log->take(), (std::vector<std::string>{"resolve"}));
}

TEST_F(ScriptedClusterTest, TwoMergersTakeTheSubtreesInTurn) {
  // Each merger answers a subtree with the in-process merge of its units.
  auto merged = [](const v1::MergeRequest& m, int call) {
    std::vector<std::vector<Candidate>> lists;
    for (const auto& u : m.units()) lists.push_back(runOf(u.segment_id(), 10));
    (void)call;
    Script s;
    s.frames = FramesOf(merge::testing::MergeInProcess(lists, 10), 4, {kMinusInf, true});
    s.frames.front().mutable_progress()->set_segments_completed(static_cast<uint64_t>(m.units_size()));
    return s;
  };
  bool failFirst = true;
  auto flaky = [&](const v1::MergeRequest& m, int call) {
    if (failFirst && call == 0) return Script{};
    return merged(m, call);
  };
  struct Case {
    int units;
    bool flaky;
    // Per merger, the requests it got as (first unit, unit count), by first
    // unit: the subtrees are asked for at once, so they arrive in any order.
    std::vector<std::vector<std::pair<int, int>>> requests;
    std::vector<int64_t> attempts;           // of the first and last unit
    int64_t retries;
  };
  const Case kCases[] = {
      {70, false, {{{0, 32}, {64, 6}}, {{32, 32}}}, {1, 1}, 0},
      {33, false, {{{0, 32}}, {}}, {1, 1}, 0},
      // The subtree [0,32) loses merger 0 before its first frame and
      // reopens on merger 1.
      {33, true, {{{0, 32}}, {{0, 32}}}, {2, 1}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Sprintf("%d units%s", c.units, c.flaky ? ", flaky" : ""));
    failFirst = c.flaky;
    start(c.units, 2, [](const v1::WorkRequest& u, int) { return serveRun(u.segment_id(), 10); },
          {flaky, merged});
    receipts got;
    auto run = runChecked(&got, c.units);
    ASSERT_OK(run);
    for (size_t j = 0; j < 2; j++) {
      std::vector<std::pair<int, int>> asked;
      for (const v1::MergeRequest& m : peers_[j]->requests()) {
        asked.emplace_back(static_cast<int>(std::stoull(m.units(0).segment_id(), nullptr, 16)) - 1, m.units_size());
        EXPECT_EQ(m.fan_in_limit(), 32u);
        EXPECT_EQ(m.result_limit(), 10u);
        EXPECT_EQ(m.lane(), v1::INTERACTIVE);
        EXPECT_EQ(m.inputs_size(), 0);
        EXPECT_EQ(m.plan_digest(), m.units(0).plan_digest());
        EXPECT_EQ(m.query_id(), got.last().QueryID);
      }
      std::sort(asked.begin(), asked.end());
      EXPECT_EQ(asked, c.requests[j]) << "merger " << j;
    }
    // The 33rd unit travels to a worker by itself.
    size_t direct = 0;
    for (const auto& w : scriptedWorkers_) direct += w->requests().size();
    EXPECT_EQ(direct, c.units == 33 ? 1u : 0u);
    const Receipt rc = got.last();
    ASSERT_EQ(rc.Attempts.size(), static_cast<size_t>(c.units));
    EXPECT_EQ(rc.Attempts.front(), c.attempts[0]);
    EXPECT_EQ(rc.Attempts[31], c.attempts[0]);
    EXPECT_EQ(rc.Attempts.back(), c.attempts[1]);
    EXPECT_EQ(rc.Retries, c.retries);
    EXPECT_EQ(run->SegmentsCompleted, static_cast<uint64_t>(c.units));
    TearDown();
    servers_.clear();
    workers_.clear();
    mergers_.clear();
    peers_.clear();
    scriptedWorkers_.clear();
  }
}

TEST_F(ScriptedClusterTest, FailuresEndEveryStreamAndStillGiveAReceipt) {
  // Unit 0 sends a frame, then waits for its call to end; unit 1 answers
  // as the case says.
  const std::string first = base::Sprintf("%032x", 1);
  // Changed by the test between queries, read by the workers' handlers: an
  // order only gRPC knows, hence the lock.
  struct scriptState {
    std::mutex mu;
    base::Error unit1;        // guarded by mu
    bool wholeLimit = false;  // guarded by mu
  };
  auto state = std::make_shared<scriptState>();
  start(2, 2, [first, state](const v1::WorkRequest& u, int) {
    base::Error unit1;
    bool wholeLimit;
    {
      std::lock_guard lock(state->mu);
      unit1 = state->unit1;
      wholeLimit = state->wholeLimit;
    }
    Script s;
    if (u.segment_id() == first) {
      const std::vector<Candidate> run = runOf(first, 11);
      const size_t n = wholeLimit ? 10 : 4;
      s.frames = FramesOf(std::span(run).first(n), n, {run[n].Score, true});
      s.frames.back().set_complete(false);
      s.hang = true;
      return s;
    }
    if (unit1) {
      s.end = unit1;
      return s;
    }
    return serveRun(u.segment_id(), 10);
  });
  auto reg = metrics::New("coordinator-test");
  ASSERT_OK(reg);

  struct Case {
    std::string name;
    base::Error unit1;
    bool wholeLimit;
    base::StatusCode code;         // of the failure; OK for success
    const base::Error* sentinel;   // that the failure wraps, if any
    std::vector<int64_t> attempts;
  };
  const Case kCases[] = {
      // Unit 1 cannot be answered: the merge fails while unit 0 is open.
      {"unit refused", base::StatusErr(base::StatusCode::kInvalidArgument, "no such field"), false,
       base::StatusCode::kInvalidArgument, nullptr, {1, 1}},
      // Unit 1 is unreachable on both workers: once each has failed it, no
      // worker is left to try.
      {"no worker left", base::StatusErr(base::StatusCode::kUnavailable, "down"), false,
       base::StatusCode::kUnavailable, &ErrWorkUnitRetriesExhausted, {1, 2}},
      // The limit is reached before unit 0 completes: success, and its
      // stream still ends.
      {"limit reached", {}, true, base::StatusCode::kOK, nullptr, {1, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(state->mu);
      state->unit1 = c.unit1;
      state->wholeLimit = c.wholeLimit;
    }
    receipts got;
    auto e = executor(&got, &*reg);
    v1::SearchRequest r = testing::Request(10);
    auto run = e->Execute(base::Background(), r, 10);
    if (c.code == base::StatusCode::kOK) {
      ASSERT_OK(run);
      EXPECT_EQ(run->Candidates.size(), 10u);
    } else {
      ASSERT_FALSE(run);
      EXPECT_EQ(base::CodeOf(run.error()), c.code) << run.error().Message();
      if (c.sentinel != nullptr) {
        EXPECT_TRUE(base::Is(run.error(), *c.sentinel)) << run.error().Message();
      }
    }
    // Unit 0's call (its last on worker 0) ended cancelled.
    const auto calls = scriptedWorkers_[0]->requests();
    int call = -1;
    for (size_t i = 0; i < calls.size(); i++) {
      if (calls[i].segment_id() == first) call = static_cast<int>(i);
    }
    ASSERT_GE(call, 0);
    EXPECT_TRUE(scriptedWorkers_[0]->waitCancelled(call));
    ASSERT_EQ(got.all.size(), 1u);
    EXPECT_EQ(got.last().Attempts, c.attempts);
  }
  EXPECT_EQ(testing::PhaseCount(*reg, "execute", "success"), 1u);
  EXPECT_EQ(testing::PhaseCount(*reg, "execute", "rejected"), 1u);
  EXPECT_EQ(testing::PhaseCount(*reg, "execute", "error"), 1u);
}

// On the queue's loop too, every worker stream ends with the search,
// whatever ends it: a unit's failure, or the client's cancellation while
// every unit is still open.
TEST_F(ScriptedClusterTest, OnTheQueuesLoopEveryStreamEndsWithTheSearch) {
  const std::string first = base::Sprintf("%032x", 1), second = base::Sprintf("%032x", 2);
  // Read by the workers' handlers, changed by the test between queries.
  struct scriptState {
    std::mutex mu;
    std::condition_variable arrived;
    base::Error unit1;  // guarded by mu; none: unit 1 hangs too
    int calls = 0;      // guarded by mu
  };
  auto state = std::make_shared<scriptState>();
  start(2, 2, [first, state](const v1::WorkRequest& u, int) {
    Script s;
    std::lock_guard lock(state->mu);
    state->calls++;
    state->arrived.notify_all();
    if (u.segment_id() != first && state->unit1) {
      s.end = state->unit1;
      return s;
    }
    const std::vector<Candidate> run = runOf(u.segment_id(), 11);
    s.frames = FramesOf(std::span(run).first(4), 4, {run[4].Score, true});
    s.frames.back().set_complete(false);
    s.hang = true;
    return s;
  });
  std::static_pointer_cast<testing::fixedCatalog>(catalog_)->local = true;

  struct Case {
    std::string name;
    base::Error unit1;
    grpc::StatusCode code;
  };
  const Case kCases[] = {
      {"unit refused", base::StatusErr(base::StatusCode::kInvalidArgument, "no such field"),
       grpc::StatusCode::INVALID_ARGUMENT},
      {"client cancels", {}, grpc::StatusCode::CANCELLED},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(state->mu);
      state->unit1 = c.unit1;
      state->calls = 0;
    }
    const size_t before[2] = {scriptedWorkers_[0]->requests().size(), scriptedWorkers_[1]->requests().size()};
    receipts got;
    std::atomic<int> onLoop{0};
    auto planner = NewPlanner(catalog_, 0, nullptr);
    ASSERT_OK(planner);
    auto e = NewExecutor(*planner, workers_, nullptr, {}, 0, noteLoop(&got, &onLoop), nullptr);
    ASSERT_OK(e);
    rpc::Services svc;
    svc.Search = searchService(*e, "docs", std::string(64, 'e'), 2);
    TestServer coord(svc);
    grpc::ClientContext ctx;
    std::future<searchAnswer> call =
        std::async(std::launch::async, [&] { return callSearch(coord.Channel(), testing::Request(10), &ctx); });
    if (!c.unit1) {
      std::unique_lock lock(state->mu);
      ASSERT_TRUE(state->arrived.wait_for(lock, merge::testing::kWait, [&] { return state->calls >= 2; }));
      lock.unlock();
      ctx.TryCancel();
    }
    const searchAnswer a = call.get();
    EXPECT_EQ(a.status.error_code(), c.code) << a.status.error_message();
    // Every stream still open ended cancelled: unit 0's, and unit 1's when
    // it hung.
    for (size_t k = 0; k < 2; k++) {
      const auto calls = scriptedWorkers_[k]->requests();
      for (size_t i = before[k]; i < calls.size(); i++) {
        if (calls[i].segment_id() == first || (calls[i].segment_id() == second && !c.unit1)) {
          EXPECT_TRUE(scriptedWorkers_[k]->waitCancelled(static_cast<int>(i))) << "worker " << k << " call " << i;
        }
      }
    }
    coord.Stop();
    ASSERT_EQ(got.count(), 1u);
    EXPECT_EQ(onLoop.load(), 1);
  }
}

// Counts the units the scripted workers received, for a test to wait on.
struct arrivals {
  std::mutex mu;
  std::condition_variable changed;
  int units = 0;  // guarded by mu

  void arrive() {
    std::lock_guard lock(mu);
    units++;
    changed.notify_all();
  }
  // Whether at least n have come within kWait.
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, merge::testing::kWait, [&] { return units >= n; });
  }
};

// A worker script: while holdOld holds, a unit of generation before (one
// sent ahead for the old generation) is noted in aheadSeen and left open
// until cancelled; any other unit is served.
std::function<Script(const v1::WorkRequest&, int)> holdingTheOldGeneration(
    std::string before, std::shared_ptr<std::atomic<bool>> holdOld, std::shared_ptr<arrivals> aheadSeen) {
  return [holdOld, aheadSeen, before](const v1::WorkRequest& u, int) {
    if (holdOld->load() && u.catalog_generation() == before) {
      aheadSeen->arrive();
      Script s;
      const std::vector<Candidate> run = ScriptedClusterTest::runOf(u.segment_id(), 11);
      s.frames = FramesOf(std::span(run).first(4), 4, {run[4].Score, true});
      s.frames.back().set_complete(false);
      s.hang = true;
      return s;
    }
    return ScriptedClusterTest::serveRun(u.segment_id(), 10);
  };
}

// A catalog that runs gate (which may wait, or fail the resolution) before
// it answers its generation. Both are set between queries while a server's
// thread may resolve (ordered with it only through gRPC), hence the lock.
class gatedCatalog final : public Catalog {
 public:
  base::Result<v1::CatalogGeneration> Resolve(const base::Context&) const override {
    std::function<base::Error()> gate;
    {
      std::lock_guard lock(mu_);
      gate = gate_;
    }
    if (base::Error e = gate ? gate() : base::Error()) return base::Err(e);
    std::lock_guard lock(mu_);
    return generation_;
  }
  bool ReadsLocally() const override { return local; }
  void setGeneration(v1::CatalogGeneration g) {
    std::lock_guard lock(mu_);
    generation_ = std::move(g);
  }
  void setGate(std::function<base::Error()> gate) {
    std::lock_guard lock(mu_);
    gate_ = std::move(gate);
  }
  bool local = false;  // claims to read local storage only

 private:
  mutable std::mutex mu_;
  v1::CatalogGeneration generation_;   // guarded by mu_
  std::function<base::Error()> gate_;  // guarded by mu_
};

// Makes catalog's next resolution wait until n units sent ahead have
// reached the workers, then fail (fails) or give a generation of three
// segments named after.
void resolveOnceSentAhead(gatedCatalog& catalog, std::shared_ptr<arrivals> aheadSeen, int n, bool fails,
                          const std::string& after) {
  catalog.setGate([aheadSeen, n, fails]() -> base::Error {
    if (!aheadSeen->waitFor(n)) return base::NewError("no unit was sent ahead");
    if (fails) return base::StatusErr(base::StatusCode::kUnavailable, "store down");
    return {};
  });
  if (!fails) {
    v1::CatalogGeneration g =
        testing::Generation({base::Sprintf("%032x", 1), base::Sprintf("%032x", 2), base::Sprintf("%032x", 3)});
    g.set_generation_id(after);
    catalog.setGeneration(std::move(g));
  }
}

// The units of generation before that workers 0 and 1 received from their
// calls from[k] on, each checked to end cancelled.
int cancelledAhead(const std::vector<std::shared_ptr<ScriptedWorker>>& workers, const std::string& before,
                   std::array<size_t, 2> from) {
  int ahead = 0;
  for (size_t k = 0; k < 2; k++) {
    const auto calls = workers[k]->requests();
    for (size_t i = from[k]; i < calls.size(); i++) {
      if (calls[i].catalog_generation() != before) continue;
      ahead++;
      EXPECT_TRUE(workers[k]->waitCancelled(static_cast<int>(i))) << "worker " << k << " call " << i;
    }
  }
  return ahead;
}

// A query over the generation the last one resolved sends its units while
// that generation is resolved again, and uses them once the resolution
// gives the same generation: the second query's resolution answers only
// once its units have reached the workers, every query is still resolved,
// and no unit is sent twice.
TEST_F(ScriptedClusterTest, TheUnitsGoOutWhileTheGenerationIsResolved) {
  constexpr int kUnits = 3;
  auto seen = std::make_shared<arrivals>();
  start(kUnits, 2, [seen](const v1::WorkRequest& u, int) {
    seen->arrive();
    return serveRun(u.segment_id(), 10);
  });
  auto catalog = std::make_shared<gatedCatalog>();
  catalog->setGeneration(std::static_pointer_cast<testing::fixedCatalog>(catalog_)->generation);
  std::atomic<int> resolved{0};
  catalog->setGate([&]() -> base::Error {
    // From the second query on: the units must already be out.
    if (resolved.fetch_add(1) > 0 && !seen->waitFor(kUnits * resolved.load())) {
      return base::NewError("resolved before the units went out");
    }
    return {};
  });
  catalog_ = catalog;
  receipts got;
  auto e = executor(&got);
  std::vector<std::vector<Candidate>> lists;
  for (int i = 0; i < kUnits; i++) lists.push_back(runOf(base::Sprintf("%032x", i + 1), 10));
  for (int q = 0; q < 3; q++) {
    SCOPED_TRACE(base::Sprintf("query %d", q));
    v1::SearchRequest r = testing::Request(10);
    auto run = e->Execute(base::Background(), r, 10);
    ASSERT_OK(run);
    expectSame(run->Candidates, merge::testing::MergeInProcess(lists, 10));
    EXPECT_EQ(got.last().Attempts, std::vector<int64_t>(kUnits, 1));
  }
  EXPECT_EQ(resolved.load(), 3);
  EXPECT_EQ(scriptedWorkers_[0]->requests().size() + scriptedWorkers_[1]->requests().size(), 3u * kUnits);
}

// Units sent ahead for the last query's generation are dropped, their
// streams ended cancelled, when the query's own resolution gives another
// generation (whose plan then runs) or fails (and so does the query).
TEST_F(ScriptedClusterTest, UnitsSentAheadEndWhenTheResolutionDisagrees) {
  const std::string before(64, 'e'), after(64, 'f');
  // Set between queries; read by the workers' handlers.
  auto holdOld = std::make_shared<std::atomic<bool>>(false);
  auto aheadSeen = std::make_shared<arrivals>();
  start(3, 2, holdingTheOldGeneration(before, holdOld, aheadSeen));
  auto catalog = std::make_shared<gatedCatalog>();
  catalog_ = catalog;
  struct Case {
    std::string name;
    bool fails;
  };
  int aheadSoFar = 0;
  for (const Case& c : {Case{"another generation", false}, Case{"resolution fails", true}}) {
    SCOPED_TRACE(c.name);
    holdOld->store(false);
    catalog->setGeneration(testing::Generation({base::Sprintf("%032x", 1), base::Sprintf("%032x", 2)}));
    catalog->setGate(nullptr);
    receipts got;
    auto e = executor(&got);
    v1::SearchRequest r = testing::Request(10);
    ASSERT_OK(e->Execute(base::Background(), r, 10));
    const size_t before0 = scriptedWorkers_[0]->requests().size(), before1 = scriptedWorkers_[1]->requests().size();

    // The second query's resolution answers once its two units sent ahead
    // have reached the workers.
    holdOld->store(true);
    aheadSoFar += 2;
    resolveOnceSentAhead(*catalog, aheadSeen, aheadSoFar, c.fails, after);
    auto run = e->Execute(base::Background(), r, 10);
    if (c.fails) {
      ASSERT_FALSE(run);
      EXPECT_EQ(base::CodeOf(run.error()), base::StatusCode::kUnavailable) << run.error().Message();
    } else {
      ASSERT_OK(run);
      std::vector<std::vector<Candidate>> lists;
      for (int i = 0; i < 3; i++) lists.push_back(runOf(base::Sprintf("%032x", i + 1), 10));
      expectSame(run->Candidates, merge::testing::MergeInProcess(lists, 10));
      EXPECT_EQ(got.last().Attempts, (std::vector<int64_t>{1, 1, 1}));
    }
    // Both units sent ahead ended cancelled.
    EXPECT_EQ(cancelledAhead(scriptedWorkers_, before, {before0, before1}), 2);
  }
}

// The same on the queue's loop, through the search service: units sent
// ahead there are dropped too, their streams ended cancelled, when the
// query's own resolution gives another generation or fails.
TEST_F(ScriptedClusterTest, UnitsSentAheadOnTheQueuesLoopEndWhenTheResolutionDisagrees) {
  const std::string before(64, 'e'), after(64, 'f');
  auto holdOld = std::make_shared<std::atomic<bool>>(false);
  auto aheadSeen = std::make_shared<arrivals>();
  start(3, 2, holdingTheOldGeneration(before, holdOld, aheadSeen));
  auto catalog = std::make_shared<gatedCatalog>();
  catalog->local = true;
  catalog_ = catalog;
  struct Case {
    std::string name;
    bool fails;
  };
  int aheadSoFar = 0;
  for (const Case& c : {Case{"another generation", false}, Case{"resolution fails", true}}) {
    SCOPED_TRACE(c.name);
    holdOld->store(false);
    catalog->setGeneration(testing::Generation({base::Sprintf("%032x", 1), base::Sprintf("%032x", 2)}));
    catalog->setGate(nullptr);
    receipts got;
    std::atomic<int> onLoop{0};
    auto planner = NewPlanner(catalog_, 0, nullptr);
    ASSERT_OK(planner);
    auto e = NewExecutor(*planner, workers_, nullptr, {}, 0, noteLoop(&got, &onLoop), nullptr);
    ASSERT_OK(e);
    ASSERT_TRUE((*e)->WaitsOnlyOnLoop());
    rpc::Services svc;
    svc.Search = searchService(*e, "docs", before, 3);
    TestServer coord(svc);
    const v1::SearchRequest r = testing::Request(10);
    const searchAnswer first = callSearch(coord.Channel(), r);
    ASSERT_TRUE(first.status.ok()) << first.status.error_message();
    const size_t before0 = scriptedWorkers_[0]->requests().size(), before1 = scriptedWorkers_[1]->requests().size();

    holdOld->store(true);
    aheadSoFar += 2;
    resolveOnceSentAhead(*catalog, aheadSeen, aheadSoFar, c.fails, after);
    const searchAnswer a = callSearch(coord.Channel(), r);
    EXPECT_EQ(a.status.error_code(), c.fails ? grpc::StatusCode::UNAVAILABLE : grpc::StatusCode::OK)
        << a.status.error_message();
    EXPECT_EQ(cancelledAhead(scriptedWorkers_, before, {before0, before1}), 2);
    coord.Stop();
    EXPECT_EQ(onLoop.load(), c.fails ? 1 : 2);
  }
}

TEST_F(ScriptedClusterTest, RotationStartsAtTheUnitsWorkerAndMovesOnByAttempt) {
  // Unit 4's first stream ends before its run is complete.
  // The script keeps what it reads: the workers' handlers read it on their
  // threads, ordered before the end of the test only through gRPC.
  const std::string fifth = base::Sprintf("%032x", 5);
  auto fifthCalls = std::make_shared<std::atomic<int>>(0);
  start(5, 3, [fifth, fifthCalls](const v1::WorkRequest& u, int) {
    if (u.segment_id() == fifth && (*fifthCalls)++ == 0) return Script{};
    return serveRun(u.segment_id(), 10);
  });
  receipts got;
  auto e = executor(&got);
  v1::SearchRequest r = testing::Request(10);
  ASSERT_OK(e->Execute(base::Background(), r, 10));
  std::vector<std::vector<std::string>> want = {
      {base::Sprintf("%032x", 1), base::Sprintf("%032x", 4)},
      {base::Sprintf("%032x", 2), fifth},
      {base::Sprintf("%032x", 3), fifth},
  };
  for (size_t k = 0; k < 3; k++) {
    std::vector<std::string> ids;
    for (const v1::WorkRequest& u : scriptedWorkers_[k]->requests()) ids.push_back(u.segment_id());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, want[k]) << "worker " << k;
  }
  EXPECT_EQ(got.last().Attempts, (std::vector<int64_t>{1, 1, 1, 1, 2}));
  EXPECT_EQ(got.last().Retries, 1);
}

TEST_F(ScriptedClusterTest, OneUnitIsTheRootsOnlyChild) {
  const std::string only = base::Sprintf("%032x", 1);
  // Changed by the test between queries, read by the worker's handler: an
  // order only gRPC knows, hence an atomic the script keeps.
  auto mode = std::make_shared<std::atomic<int>>(0);
  start(1, 1, [mode](const v1::WorkRequest& u, int) {
    const std::vector<Candidate> run = runOf(u.segment_id(), 10);
    Script s;
    switch (mode->load()) {
      case 0:
        return serveRun(u.segment_id(), 10);
      case 1:  // refused
        s.end = base::StatusErr(base::StatusCode::kInvalidArgument, "refused");
        return s;
      default:  // a frame, then lost
        s.frames = FramesOf(std::span(run).first(4), 4, {run[4].Score, true});
        s.frames.back().set_complete(false);
        s.end = base::StatusErr(base::StatusCode::kUnavailable, "gone");
        return s;
    }
  });
  receipts got;
  auto e = executor(&got);
  v1::SearchRequest r = testing::Request(10);
  auto ok = e->Execute(base::Background(), r, 10);
  ASSERT_OK(ok);
  expectSame(ok->Candidates, runOf(only, 10));

  mode->store(1);
  auto refused = e->Execute(base::Background(), r, 10);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find(base::Sprintf("segment %q", only)), std::string::npos)
      << refused.error().Message();

  // Four candidates went upward before the stream failed: the unit cannot
  // be opened again, and the receipt still comes.
  mode->store(2);
  auto lost = e->Execute(base::Background(), r, 10);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), ErrWorkUnitLost)) << lost.error().Message();
  EXPECT_EQ(base::CodeOf(lost.error()), base::StatusCode::kUnavailable);
  EXPECT_EQ(got.all.size(), 3u);
  EXPECT_EQ(got.last().Attempts, (std::vector<int64_t>{1}));
}

TEST_F(ScriptedClusterTest, AGenerationWithoutActiveSegmentsAnswersNothing) {
  start(0, 1, [](const v1::WorkRequest&, int) { return Script{}; });
  receipts got;
  auto e = executor(&got);
  v1::SearchRequest r = testing::Request(10);
  auto run = e->Execute(base::Background(), r, 10);
  ASSERT_OK(run);
  EXPECT_TRUE(run->Candidates.empty());
  EXPECT_EQ(run->SegmentsCompleted, 0u);
  ASSERT_EQ(got.all.size(), 1u);
  EXPECT_EQ(got.last().QueryID.size(), 32u);
  EXPECT_TRUE(got.last().Attempts.empty());
  EXPECT_TRUE(scriptedWorkers_[0]->requests().empty());

  // A planning error comes back as it was, with no receipt.
  auto refused = e->Execute(base::Background(), r, 9);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalidSearchRequest));
  EXPECT_EQ(got.all.size(), 1u);
}

TEST(NewExecutor, RefusesWhatItCannotRun) {
  auto c = std::make_shared<testing::fixedCatalog>();
  auto planner = NewPlanner(c, 0, nullptr);
  ASSERT_OK(planner);
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  const Worker w0{"w0", v1::QueryWorkerService::NewStub(channel)};
  const Merger m0{"m0", v1::MergeService::NewStub(channel)};
  auto selector = [](std::vector<std::string> ids) { return staticSelector(std::move(ids), nullptr); };
  struct Case {
    std::shared_ptr<const Planner> planner;
    std::vector<Worker> workers;
    std::shared_ptr<placement::Selector> selector;
    std::vector<Merger> mergers;
    int64_t retries;
    std::string message;  // empty: it builds
  };
  const Case kCases[] = {
      {nullptr, {w0}, nullptr, {}, 0, "a planner is required"},
      {*planner, {}, nullptr, {}, 0, "at least one worker endpoint is required"},
      {*planner, {w0, {"", w0.Client}}, nullptr, {}, 0, "worker 1 needs an identity and a client"},
      {*planner, {w0, {"w1", nullptr}}, nullptr, {}, 0, "worker 1 needs an identity and a client"},
      {*planner, {w0}, selector({"w0", "w9"}), {}, 0, "the selector names worker \"w9\" this executor cannot dial"},
      {*planner, {w0}, nullptr, {m0, {"m1", nullptr}}, 0, "merger 1 needs an identity and a client"},
      {*planner, {w0}, nullptr, {{"", m0.Client}}, 0, "merger 0 needs an identity and a client"},
      {*planner, {w0}, nullptr, {}, -1, "retry budget -1 is negative"},
      {*planner, {w0, w0}, selector({"w0"}), {m0}, 0, ""},
      {*planner, {w0}, nullptr, {}, 5, ""},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.message);
    auto e = NewExecutor(k.planner, k.workers, k.selector, k.mergers, k.retries, nullptr, nullptr);
    if (k.message.empty()) {
      EXPECT_OK(e);
      continue;
    }
    ASSERT_FALSE(e);
    EXPECT_TRUE(base::Is(e.error(), ErrIncompatibleConfiguration));
    EXPECT_EQ(e.error().Message(), "coordinator: incompatible configuration: " + k.message);
  }
}

}  // namespace
}  // namespace quorvantis::coordinator
