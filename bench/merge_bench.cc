// The ranked merge of 32 runs of 100,000 candidates each, in candidates
// merged per second:
// - Operator: the merge operator alone, in process, over the runs in
//   pages of 52,421 (what a 1 MiB frame holds);
// - RunCursorsOverGRPC: the same operator over 32 run cursors reading the
//   runs from a worker over loopback gRPC, in frames of 1 MiB, as a
//   coordinator's root merges its units;
// - MergeServiceOverGRPC: Merge of the merge service over the same worker,
//   read by a client, at result limit 2,097,152 (the largest the frame
//   packer sizes), so it merges 2,097,152 of the 3.2 million.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench/bench_util.h"
#include "internal/codec/lists.h"
#include "internal/merge/operator.h"
#include "internal/merge/remote.h"
#include "internal/merge/service.h"
#include "internal/rpc/internal_services.h"
#include "internal/rpc/listener.h"
#include "internal/rpc/server.h"
#include "internal/wire/frames.h"
#include "quorvantis/v1/internal.grpc.pb.h"

namespace {

namespace merge = quorvantis::merge;
namespace rpc = quorvantis::rpc;
namespace v1 = quorvantis::v1;
namespace wire = quorvantis::wire;
using merge::Candidate;

constexpr int kRuns = 32;
constexpr size_t kRunLength = 100000;
constexpr uint32_t kPageBytes = 1 << 20;
// (1,048,576 - 148) / 20 rounds down to 52,421, so a run of 100,000 splits into a page of 52,421
// and one of 47,579.
constexpr size_t kPerFrame = (kPageBytes - 148) / 20;  // 52,421
constexpr int64_t kServiceLimit = 2097152;

using benchutil::fail;

// Run i is segment i + 1 in 32 hex digits. The worker's frame map and the units in request() both
// take their IDs from here, so they must agree.
std::string segmentID(int i) { return base::Sprintf("%032x", i + 1); }

// 32 ranked runs of distinct documents with scores drawn alike, so that
// the merge interleaves them all the way down.
std::vector<std::vector<Candidate>> makeRuns() {
  // The fixed seed gives every process the same runs, so figures stay comparable.
  std::mt19937_64 rng(45);
  std::vector<std::vector<Candidate>> runs(kRuns);
  for (int r = 0; r < kRuns; r++) {
    double score = 100;
    for (size_t i = 0; i < kRunLength; i++) {
      // The mean step is 0.001, so over 100,000 candidates each run falls from 100 to somewhere
      // near 0. All runs cover the same score range, in descending order.
      score -= std::uniform_real_distribution<double>(0, 2e-3)(rng);
      Candidate c;
      c.Score = score;
      // Run number and position together make every ID unique, so no two runs hold the same
      // document.
      c.ID = {static_cast<uint64_t>(r + 1), i};
      runs[r].push_back(c);
    }
  }
  return runs;
}

// A run as a worker streams it: frames of kPerFrame with exact scores, each
// bounded by the next frame's first score, the last complete.
std::vector<v1::WorkFrame> framesOf(const std::vector<Candidate>& run) {
  std::vector<v1::WorkFrame> out;
  for (size_t at = 0; at < run.size(); at += kPerFrame) {
    const size_t end = std::min(run.size(), at + kPerFrame);
    std::vector<quorvantis::codec::DocumentID> ids;
    std::vector<float> scores;
    v1::WorkFrame f;
    for (size_t i = at; i < end; i++) {
      ids.push_back({run[i].ID[0], run[i].ID[1]});
      // The packed list takes floats, which would round the scores; the doubles added to the frame
      // beside it keep them exact.
      scores.push_back(static_cast<float>(run[i].Score));
      f.add_scores_float64(run[i].Score);
    }
    v1::ResultFrame* r = f.mutable_result();
    if (auto err = quorvantis::codec::EncodeFrame(r->mutable_packed_ids(), r->mutable_packed_scores(), ids,
                                                  std::span<const float>(scores))) {
      fail(err.Message());
    }
    r->set_result_count(static_cast<uint32_t>(ids.size()));
    // out has not grown yet, so the sequence numbers start at 0.
    f.set_frame_sequence(out.size());
    const bool last = end == run.size();
    f.set_complete(last);
    // run[end] exists only when the frame is not the last. The first frame of a run is bounded by
    // the score of candidate 52,421, and the second by minus infinity, as nothing follows it.
    f.set_highest_unseen_score_bound(last ? -INFINITY : run[end].Score);
    f.set_bound_valid(true);
    out.push_back(std::move(f));
  }
  return out;
}

// A worker that streams each segment's prepared frames.
class benchWorker final : public rpc::UnimplementedQueryWorkerServiceServer {
 public:
  explicit benchWorker(std::map<std::string, std::vector<v1::WorkFrame>> frames) : frames_(std::move(frames)) {}
  base::Error Execute(const v1::WorkRequest& req, rpc::ServerWriter<v1::WorkFrame>& stream) override {
    // Only the segment ID of the request is used; its limit and page size change nothing, as the
    // frames were cut beforehand.
    auto it = frames_.find(req.segment_id());
    if (it == frames_.end()) return base::StatusErr(base::StatusCode::kNotFound, "unknown segment");
    for (const v1::WorkFrame& f : it->second) RETURN_IF_ERROR(stream.Send(f));
    return {};
  }

 private:
  // Const and never written after construction, so concurrent Execute calls can read it without a
  // lock.
  const std::map<std::string, std::vector<v1::WorkFrame>> frames_;
};

// One gRPC server on 127.0.0.1:0.
struct served {
  std::unique_ptr<rpc::Listener> listener;
  std::unique_ptr<rpc::Server> server;
  std::shared_ptr<rpc::HealthServer> health;
  // Holds the outcome of Serve, whose thread uses this object through its address; the object must
  // not move, which is why fixture keeps it behind a unique_ptr.
  std::future<base::Error> serving;

  explicit served(const rpc::Services& services) {
    auto lis = rpc::Listener::Listen("127.0.0.1:0");
    if (!lis) fail(lis.error().Message());
    listener = std::make_unique<rpc::Listener>(std::move(*lis));
    std::tie(server, health) = rpc::NewServer(0, 0, std::chrono::seconds(1), services);
    // Serve blocks until the server is stopped, so it gets a thread of its own.
    serving = std::async(std::launch::async, [this] { return server->Serve(*listener); });
  }
  ~served() {
    // The stop has to come first: it makes Serve return, and waiting on the future before that
    // would never end.
    rpc::GracefulStop(*server, *health, std::chrono::seconds(1));
    (void)serving.get();
  }
  std::shared_ptr<grpc::Channel> channel() const {
    // Port 0 lets the system choose, so clients must ask the listener for the real address.
    return grpc::CreateChannel(listener->Addr(), grpc::InsecureChannelCredentials());
  }
};

// Builds the runs, then the worker serving them, then the merge service that calls the worker.
// Members are destroyed in reverse, so the merger stops while its worker is still up; keep the
// declaration order.
struct fixture {
  std::vector<std::vector<Candidate>> runs = makeRuns();
  std::unique_ptr<served> worker;
  std::shared_ptr<v1::QueryWorkerService::StubInterface> workerClient;
  std::unique_ptr<served> merger;
  std::shared_ptr<v1::MergeService::StubInterface> mergeClient;

  fixture() {
    std::map<std::string, std::vector<v1::WorkFrame>> frames;
    // The frames are encoded once here, so no benchmark times that work.
    for (int i = 0; i < kRuns; i++) frames[segmentID(i)] = framesOf(runs[i]);
    rpc::Services ws;
    ws.QueryWorker = std::make_shared<benchWorker>(std::move(frames));
    worker = std::make_unique<served>(ws);
    workerClient = v1::QueryWorkerService::NewStub(worker->channel());
    auto svc = merge::NewService("merger", {{"worker", workerClient}}, {}, 0, nullptr, nullptr);
    if (!svc) fail(svc.error().Message());
    rpc::Services ms;
    ms.Merge = *svc;
    merger = std::make_unique<served>(ms);
    mergeClient = v1::MergeService::NewStub(merger->channel());
  }

  // Builds one unit per run, differing only in segment ID. Each unit carries the full limit, since
  // the best candidates are not known to be spread evenly over the runs.
  v1::MergeRequest request(int64_t limit) const {
    v1::SearchRequest search;
    search.set_index("bench");
    // The digest the merger derives from each unit's search.
    const std::string plan = wire::UnitPlanDigest("g", &search).value();
    v1::MergeRequest r;
    r.set_query_id("q");
    r.set_catalog_generation("g");
    r.set_plan_digest(plan);
    r.set_lane(v1::STREAMING);
    r.set_result_limit(static_cast<uint64_t>(limit));
    for (int i = 0; i < kRuns; i++) {
      v1::WorkRequest* u = r.add_units();
      u->set_query_id("q");
      u->set_catalog_generation("g");
      u->set_segment_id(segmentID(i));
      *u->mutable_search() = search;
      u->set_plan_digest(plan);
      u->set_result_limit(static_cast<uint64_t>(limit));
      u->set_page_size(kPageBytes);
      u->set_lane(v1::STREAMING);
    }
    return r;
  }
};

// Built on the first call and shared by all three benchmarks. Each calls it before its loop, so
// the setup stays out of the timings.
fixture& data() {
  static fixture f;
  return f;
}

// One run in pages of kPerFrame, each with the next page's head as bound.
class pagedRun final : public merge::Cursor {
 public:
  // Keeps a reference, so the run must outlive the cursor; the fixture's runs do.
  explicit pagedRun(const std::vector<Candidate>& run) : run_(run) {}
  base::Result<merge::Pull> Next(const base::Context&) override {
    // A run of 100,000 yields two pages, and the third call lands here: OK false tells the reader
    // that the run is over.
    if (at_ >= run_.size()) return merge::Pull{{}, {-INFINITY, true}, false};
    const size_t end = std::min(run_.size(), at_ + kPerFrame);
    // The page is a view into the run, so nothing is copied and the figure is that of the
    // operator.
    std::span<const Candidate> page(run_.data() + at_, end - at_);
    at_ = end;
    return merge::Pull{page, {end < run_.size() ? run_[end].Score : -INFINITY, true}, true};
  }

 private:
  const std::vector<Candidate>& run_;
  size_t at_ = 0;
};

void BM_Operator(benchmark::State& state) {
  fixture& f = data();
  int64_t merged = 0;
  for (auto _ : state) {
    // The cursors are used up by a merge, so each iteration makes new ones. This vector owns them,
    // while children holds plain pointers in the same order.
    std::vector<std::unique_ptr<pagedRun>> runs;
    std::vector<merge::Cursor*> children;
    for (const auto& r : f.runs) {
      runs.push_back(std::make_unique<pagedRun>(r));
      children.push_back(runs.back().get());
    }
    // The limit equals all 3,200,000 candidates, so the merge runs until every run is empty.
    auto op = merge::Operator::New(children, kRuns * static_cast<int64_t>(kRunLength), 0);
    if (!op) return state.SkipWithError(op.error().Message().c_str());
    for (;;) {
      auto p = (*op)->Next(base::Background());
      if (!p) return state.SkipWithError(p.error().Message().c_str());
      if (!p->OK) break;
      merged += static_cast<int64_t>(p->Page.size());
    }
  }
  state.SetItemsProcessed(merged);
}
BENCHMARK(BM_Operator)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_RunCursorsOverGRPC(benchmark::State& state) {
  fixture& f = data();
  int64_t merged = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<merge::RunCursor>> cursors;
    std::vector<merge::Cursor*> children;
    const v1::MergeRequest req = f.request(kRuns * static_cast<int64_t>(kRunLength));
    for (int i = 0; i < kRuns; i++) {
      // The opener below captures this pointer, so req has to stay alive and unchanged while the
      // cursors use it.
      const v1::WorkRequest* unit = &req.units(i);
      auto c = merge::NewRunCursor(
          "segment", [&f, unit](const base::Context& ctx, int64_t) { return merge::OpenExecute(ctx, *f.workerClient, *unit); },
          2, nullptr, nullptr);
      if (!c) return state.SkipWithError(c.error().Message().c_str());
      cursors.push_back(std::move(*c));
      children.push_back(cursors.back().get());
    }
    auto op = merge::Operator::New(children, kRuns * static_cast<int64_t>(kRunLength), 0);
    if (!op) return state.SkipWithError(op.error().Message().c_str());
    // The operator needs the cursors to exist, and the cursors need the operator's frontier, so
    // binding is a second step, done before the first Next. The index must be the cursor's place
    // in children.
    for (int i = 0; i < kRuns; i++) cursors[i]->BindFrontier((*op)->Frontier(), i);
    for (;;) {
      auto p = (*op)->Next(base::Background());
      if (!p) return state.SkipWithError(p.error().Message().c_str());
      if (!p->OK) break;
      merged += static_cast<int64_t>(p->Page.size());
    }
    // Done while the request that the openers point into is still alive.
    for (auto& c : cursors) c->Release();
  }
  state.SetItemsProcessed(merged);
}
// Much of the work happens on gRPC and server threads, which the CPU time of this thread would
// miss, so the rate is taken over wall time.
BENCHMARK(BM_RunCursorsOverGRPC)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_MergeServiceOverGRPC(benchmark::State& state) {
  fixture& f = data();
  const v1::MergeRequest req = f.request(kServiceLimit);
  int64_t merged = 0;
  for (auto _ : state) {
    // A ClientContext serves a single call, so each iteration needs a new one.
    grpc::ClientContext ctx;
    auto reader = f.mergeClient->Merge(&ctx, req);
    v1::WorkFrame frame;
    int64_t got = 0;
    while (reader->Read(&frame)) got += frame.result().result_count();
    // Read returns false both at the end and on failure; only the status from Finish tells them
    // apart.
    const grpc::Status st = reader->Finish();
    if (!st.ok()) return state.SkipWithError(st.error_message().c_str());
    // The runs hold more candidates than the limit, so a full merge returns exactly the limit; any
    // other count makes the run an error instead of a misleading rate.
    if (got != kServiceLimit) return state.SkipWithError("short merge");
    merged += got;
  }
  state.SetItemsProcessed(merged);
}
BENCHMARK(BM_MergeServiceOverGRPC)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace
