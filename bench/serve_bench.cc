// The command line on the wordnet glosses (../shared/data/wordnet/, or
// $QV_DATA_DIR/wordnet/): the wall time of `segment build` of wordnet.jsonl
// (build, checkpoint into a filesystem object store, receipt), and the
// latency of gRPC Search through catalog-mode `serve` on loopback over the
// published segment, warm, for the 500 queries of queries.txt (each an OR of
// its words over title and body, top 10 with scores): p50 and p99 per
// request as the client sees it. The commands run in process, exactly as
// the executable runs them.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "internal/command/commands.h"
#include "quorvantis/v1/search.grpc.pb.h"

namespace {

namespace v1 = quorvantis::v1;
namespace command = quorvantis::command;
using namespace std::chrono_literals;

std::string dataDir() {
  const char* env = std::getenv("QV_DATA_DIR");
  return (env != nullptr ? std::string(env) : std::string(QV_SOURCE_DIR) + "/../shared/data") + "/wordnet/";
}

std::string scratch() {
  const char* tmp = std::getenv("TMPDIR");
  return base::path::Join(tmp != nullptr ? tmp : "/tmp", "quorvantis-serve-bench");
}

base::Error buildWordnet(const std::string& root, std::string* receipt) {
  (void)base::RemoveAll(root);
  std::string err;
  base::StringWriter o(receipt), e(&err);
  return command::RunBuild(base::Background(),
                           std::vector<std::string>{"--schema", dataDir() + "schema.json", "--input",
                                                    dataDir() + "wordnet.jsonl", "--work-dir",
                                                    base::path::Join(root, "work"), "--object-dir",
                                                    base::path::Join(root, "build-objects"), "--checkpoint", "wordnet"},
                           o, e);
}

void BM_SegmentBuildCommand(benchmark::State& state) {
  const std::string root = scratch();
  std::string receipt;
  for (auto _ : state) {
    state.PauseTiming();
    receipt.clear();
    (void)base::RemoveAll(root);
    state.ResumeTiming();
    if (base::Error err = buildWordnet(root, &receipt)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  auto v = base::json::Parse(receipt);
  if (v.has_value()) {
    state.counters["documents"] = std::stod(v->Find("accepted_documents")->text());
    state.counters["checkpoint_MB"] = std::stod(v->Find("object_bytes")->text()) / 1e6;
  }
  (void)base::RemoveAll(root);
}
BENCHMARK(BM_SegmentBuildCommand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Standard output that tells when the start-up line arrived.
class lineWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard<std::mutex> l(mu_);
    text_ += data;
    written.Set();
    return data.size();
  }
  std::string text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }
  base::Event written;

 private:
  std::mutex mu_;
  std::string text_;
};

std::vector<v1::SearchRequest> queries() {
  std::ifstream in(dataDir() + "queries.txt");
  std::vector<v1::SearchRequest> out;
  std::string line;
  while (std::getline(in, line)) {
    v1::SearchRequest r;
    r.set_index("wordnet");
    r.set_top_k(10);
    r.mutable_scoring()->set_lexical_weight(1);
    r.mutable_result_shape()->set_include_scores(true);
    auto* any = r.mutable_query()->mutable_boolean();
    any->set_operator_(v1::BOOLEAN_OPERATOR_OR);
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
      for (const char* field : {"title", "body"}) {
        auto* t = any->add_clauses()->mutable_term();
        t->set_field(field);
        t->set_term(w);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

void BM_ServeSearch(benchmark::State& state) {
  const std::string root = scratch();
  std::string receipt, err;
  if (base::Error e = buildWordnet(root, &receipt)) {
    state.SkipWithError(e.Message().c_str());
    return;
  }
  auto v = base::json::Parse(receipt);
  const std::string id = v.has_value() ? v->Find("segment_id")->text() : "";
  (void)base::MakeDir(base::path::Join(root, "objects"));
  std::string out;
  base::StringWriter o(&out), e(&err);
  if (base::Error pe = command::RunSegmentPublish(
          base::Background(),
          std::vector<std::string>{"--index", "wordnet", "--segment-id", id, "--segment-dir",
                                   base::path::Join(root, "work/segment"), "--object-dir",
                                   base::path::Join(root, "objects")},
          o, e)) {
    state.SkipWithError(pe.Message().c_str());
    return;
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  lineWriter line;
  std::string serveErr;
  base::StringWriter se(&serveErr);
  base::Error served;
  std::thread server([&, ctx = ctx] {
    served = command::RunServe(ctx,
                               std::vector<std::string>{"--index", "wordnet", "--listen", "127.0.0.1:0",
                                                        "--cache-dir", base::path::Join(root, "cache"),
                                                        "--object-dir", base::path::Join(root, "objects"),
                                                        "--mode", state.range(0) == 0 ? "HYDRATE_FULL" : "AUTO"},
                               line, se);
    line.written.Set();
  });
  (void)line.written.Wait(base::Background());
  const std::string text = line.text();
  if (!text.starts_with("listening=")) {
    cancel();
    server.join();
    state.SkipWithError(("serve: " + served.Message()).c_str());
    return;
  }
  const std::string address = text.substr(10, text.find(' ') - 10);
  auto stub = v1::SearchService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  const std::vector<v1::SearchRequest> qs = queries();
  auto once = [&](const v1::SearchRequest& q) {
    grpc::ClientContext cc;
    auto s = stub->Search(&cc, q);
    v1::SearchResponse r;
    while (s->Read(&r)) {
    }
    return s->Finish().ok();
  };
  for (const auto& q : qs) once(q);  // warm: hydrated, connection up
  std::vector<double> micros;
  size_t failed = 0;
  for (auto _ : state) {
    for (const auto& q : qs) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!once(q)) failed++;
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  cancel();
  server.join();
  std::sort(micros.begin(), micros.end());
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["failed"] = static_cast<double>(failed);
  (void)base::RemoveAll(root);
}
BENCHMARK(BM_ServeSearch)->Arg(0)->Arg(1)->ArgName("auto")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
