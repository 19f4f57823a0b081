// Search over loopback gRPC on the wordnet segment (bench/wordnet.h,
// title weight 2, body 1) with its 500 queries, each an OR of its words over
// both fields, top 10 with scores: latency per request as the client sees
// it (p50/p99), and the mean cost of the three parts the service adds up
// per request, measured in process on the same queries: execution (the
// reader executor), identity (deterministic encoding of the request and
// SHA-256) and encoding (packing the result frame).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench/wordnet.h"
#include "internal/analysis/analyzer.h"
#include "internal/execution/executor.h"
#include "internal/rpc/listener.h"
#include "internal/rpc/server.h"
#include "internal/search/service.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/reader.h"
#include "internal/wire/frames.h"
#include "quorvantis/v1/search.grpc.pb.h"

namespace {

namespace execution = quorvantis::execution;
namespace rpc = quorvantis::rpc;
namespace search = quorvantis::search;
namespace segment = quorvantis::segment;
namespace v1 = quorvantis::v1;
namespace wire = quorvantis::wire;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The wordnet segment served by a search service on 127.0.0.1:0.
struct Served {
  qvbench::WordnetSegment data;  // outlives the reader
  // Handed to the service and to the executor in BM_SearchParts as a raw pointer, so it has to
  // stay alive and open for as long as either can run a query.
  std::unique_ptr<segment::Reader> reader;
  std::shared_ptr<search::Service> service;
  std::unique_ptr<rpc::Listener> listener;
  std::unique_ptr<rpc::Server> server;
  std::shared_ptr<rpc::HealthServer> health;
  // Holds the result of Serve, which runs on its own thread for the life of this object and uses
  // both listener and server there.
  std::future<base::Error> serving;
  std::unique_ptr<v1::SearchService::Stub> stub;
  std::vector<v1::SearchRequest> requests;

  Served() {
    auto opened = segment::OpenLocalImmutableSegment(base::Background(), data.Dir());
    if (!opened) qvbench::Fail(opened.error().Message());
    reader = std::move(*opened);
    // The service borrows the reader. The analyzer gets the same arguments as the one in
    // BM_SearchParts, so both benchmarks analyze the queries alike.
    auto s = search::NewSingleSegmentService("wordnet", reader.get(), quorvantis::analysis::NewUnicodeSimpleV1(0, 0),
                                             {}, nullptr);
    if (!s) qvbench::Fail(s.error().Message());
    service = *s;

    auto lis = rpc::Listener::Listen("127.0.0.1:0");
    if (!lis) qvbench::Fail(lis.error().Message());
    listener = std::make_unique<rpc::Listener>(std::move(*lis));
    rpc::Services services;
    services.Search = service;
    std::tie(server, health) = rpc::NewServer(0, 0, std::chrono::seconds(1), services);
    // std::launch::async makes Serve start at once on another thread. A deferred launch would not
    // run it until serving.get() in the destructor, and the stub's calls would have nobody to
    // answer them.
    serving = std::async(std::launch::async, [this] { return server->Serve(*listener); });
    // Port 0 lets the system pick a free port, so the address is read back from the listener. The
    // channel connects lazily, which puts the connection setup into the first call.
    stub = v1::SearchService::NewStub(grpc::CreateChannel(listener->Addr(), grpc::InsecureChannelCredentials()));

    for (v1::QueryNode& query : qvbench::WordnetQueries()) {
      v1::SearchRequest req;
      req.set_index("wordnet");
      // BM_SearchParts repeats this 10 in its prefix, its maximum and its Execute call; change
      // them together or the two benchmarks measure different work.
      req.set_top_k(10);
      req.mutable_scoring()->set_lexical_weight(1);
      req.mutable_scoring()->set_bound_version("tf-field-length-v1");
      req.mutable_result_shape()->set_include_scores(true);
      *req.mutable_query() = std::move(query);
      requests.push_back(std::move(req));
    }
    std::fprintf(stderr, "%zu queries, serving on %s\n", requests.size(), listener->Addr().c_str());
  }
  ~Served() {
    // The order matters: serving.get() blocks until Serve returns, so the stop has to come first,
    // and the reader is closed only after serving has ended.
    rpc::GracefulStop(*server, *health, std::chrono::seconds(1));
    (void)serving.get();
    (void)reader->Close();
  }
};

// Both benchmarks share one instance, built on the first call and destroyed at exit. They call
// this before their timed loops, so the setup is not measured.
Served& served() {
  static Served s;
  return s;
}

// One iteration is a pass over all requests, sent one after the other; the percentiles are taken
// over single calls, not over passes.
void BM_SearchOverGRPC(benchmark::State& state) {
  Served& s = served();
  std::vector<double> latency;
  uint64_t calls = 0;
  for (auto _ : state) {
    for (const v1::SearchRequest& req : s.requests) {
      // The sample runs from before the context is created until Finish returns, so it covers the
      // whole stream. A ClientContext serves one call only, hence a new one each time.
      const Clock::time_point start = Clock::now();
      grpc::ClientContext ctx;
      auto reader = s.stub->Search(&ctx, req);
      v1::SearchResponse msg;
      size_t messages = 0;
      while (reader->Read(&msg)) messages++;
      const grpc::Status st = reader->Finish();
      latency.push_back(micros(Clock::now() - start));
      if (!st.ok()) return state.SkipWithError(st.error_message().c_str());
      // A complete answer has at least a header and a trailer message, so fewer than two is an
      // error even when the status is OK.
      if (messages < 2) return state.SkipWithError("no header and trailer");
      calls++;
    }
  }
  std::sort(latency.begin(), latency.end());
  // Picks by rank from the sorted samples without interpolating: with 500 samples, 0.50 gives
  // index 250 and 0.99 gives index 495. The min keeps a p of 1 on the last element.
  auto pct = [&](double p) { return latency[std::min(latency.size() - 1, static_cast<size_t>(p * latency.size()))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.SetItemsProcessed(static_cast<int64_t>(calls));
}
BENCHMARK(BM_SearchOverGRPC)->Unit(benchmark::kMillisecond)->MinTime(3);

// The three parts in process, on the effective form of each request.
void BM_SearchParts(benchmark::State& state) {
  Served& s = served();
  auto executor = execution::NewReaderExecutor(s.reader.get(), quorvantis::analysis::NewUnicodeSimpleV1(0, 0));
  double execution = 0, identity = 0, encoding = 0;
  uint64_t n = 0;
  for (auto _ : state) {
    // Copied because the fields set below must not reach the shared requests that the gRPC
    // benchmark sends. The copy and these edits come before t0 and count towards no part.
    for (v1::SearchRequest req : s.requests) {
      req.mutable_scoring()->set_profile("bm25f-v1");
      req.set_exact_prefix(10);
      req.set_maximum_results(10);
      const Clock::time_point t0 = Clock::now();
      auto ex = executor->Execute(base::Background(), req, 10);
      const Clock::time_point t1 = Clock::now();
      if (!ex) return state.SkipWithError(ex.error().Message().c_str());
      auto digest = wire::UnitPlanDigest("generation", &req);
      const Clock::time_point t2 = Clock::now();
      if (!digest) return state.SkipWithError(digest.error().Message().c_str());
      // Encoding time covers creating the iterator and draining it. DoNotOptimize keeps the
      // compiler from dropping frames that nothing else uses.
      auto frames = wire::NewFrameIterator(ex->Candidates, {262144, true});
      if (!frames) return state.SkipWithError(frames.error().Message().c_str());
      while (frames->Next()) benchmark::DoNotOptimize(frames->TakeFrame());
      const Clock::time_point t3 = Clock::now();
      execution += micros(t1 - t0);
      identity += micros(t2 - t1);
      encoding += micros(t3 - t2);
      n++;
    }
  }
  // Shares are fractions of the three parts' sum, not of the iteration time: 60, 10 and 30
  // microseconds give 0.6, 0.1 and 0.3.
  const double total = execution + identity + encoding;
  // n counts requests across all passes, so these are means per request, while the reported
  // iteration time is for a whole pass.
  state.counters["execution_us"] = execution / static_cast<double>(n);
  state.counters["identity_us"] = identity / static_cast<double>(n);
  state.counters["encoding_us"] = encoding / static_cast<double>(n);
  state.counters["execution_share"] = execution / total;
  state.counters["identity_share"] = identity / total;
  state.counters["encoding_share"] = encoding / total;
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_SearchParts)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
