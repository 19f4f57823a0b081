// The catalog engine on the wordnet glosses (bench/wordnet.h): wordnet.jsonl is
// split in three, each third built and published as one segment of index
// "wordnet" on a filesystem object store, so the latest generation holds three
// segments. For each storage mode (HYDRATE_FULL, REMOTE_BLOCKS, AUTO) an engine
// is opened over that generation, warmed by running the 500 queries of
// queries.txt once (each an OR of its words over title and body, top 10), and
// then timed per query through the engine's own Execute (no RPC): p50 and p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "bench/bench_util.h"
#include "bench/wordnet.h"
#include "bench/wordnet_catalog.h"
#include "internal/serving/open.h"
#include "quorvantis/v1/search.pb.h"

namespace {

namespace v1 = quorvantis::v1;
namespace serving = quorvantis::serving;

std::string scratch() {
  return benchutil::scratchPath("quorvantis-engine-bench");
}

void BM_EngineQuery(benchmark::State& state) {
  const std::string root = scratch();
  if (base::Error err = qvbench::PublishWordnetThirds(root)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const v1::StorageMode mode = static_cast<v1::StorageMode>(state.range(0));
  const std::string cacheDir = base::path::Join(root, "cache-" + std::to_string(state.range(0)));
  (void)base::RemoveAll(cacheDir);
  auto o = qvbench::WordnetOpenOptions(root, cacheDir, mode);
  if (!o) {
    state.SkipWithError(o.error().Message().c_str());
    return;
  }
  auto opened = serving::OpenEngine(base::Background(), *o);
  if (!opened) {
    state.SkipWithError(opened.error().Message().c_str());
    return;
  }
  const auto engine = opened->Engine;
  const std::vector<v1::SearchRequest> qs = qvbench::WordnetSearchRequests(false);
  size_t failed = 0;
  for (const auto& q : qs) {
    if (!engine->Execute(base::Background(), q, 10)) failed++;  // warm
  }
  std::vector<double> micros;
  for (auto _ : state) {
    for (const auto& q : qs) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!engine->Execute(base::Background(), q, 10)) failed++;
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  (void)engine->Close();
  std::sort(micros.begin(), micros.end());
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
  state.counters["segments"] = static_cast<double>(engine->ActiveSegments().size());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_EngineQuery)
    ->Arg(v1::HYDRATE_FULL)
    ->Arg(v1::REMOTE_BLOCKS)
    ->Arg(v1::AUTO)
    ->ArgName("mode")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
