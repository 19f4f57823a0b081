// Searching the wordnet segment (../shared/data/wordnet/, 117,659 glosses,
// title weight 2, body 1) with its 500 queries, each an OR of its words
// over both fields, top 10, on one thread with a warm store: latency per
// query (p50/p90/p99) and candidates scored, block-max and exhaustive.
// Queries are compiled once; each timed call prepares and executes. One
// untimed pass over the queries warms the reader's caches first. Besides
// the wall-clock percentiles, the *_cpu_us counters give the thread's CPU
// time per query, which a loaded machine does not inflate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench/wordnet.h"
#include "internal/analysis/analyzer.h"
#include "internal/lexical/compile.h"
#include "internal/lexical/prepare.h"
#include "internal/segment/open_local.h"
#include "internal/segment/reader.h"
#include "quorvantis/v1/search.pb.h"

namespace {

namespace lexical = quorvantis::lexical;
namespace segment = quorvantis::segment;

// The wordnet segment opened for reading, and its queries compiled.
struct Wordnet {
  qvbench::WordnetSegment data;  // outlives the reader
  std::unique_ptr<segment::Reader> reader;
  std::vector<lexical::CompiledQuery> queries;

  Wordnet() {
    auto opened = segment::OpenLocalImmutableSegment(base::Background(), data.Dir());
    if (!opened) qvbench::Fail(opened.error().Message());
    reader = std::move(*opened);
    auto analyzer = quorvantis::analysis::NewUnicodeSimpleV1(0, 0);
    for (const quorvantis::v1::QueryNode& root : qvbench::WordnetQueries()) {
      auto q = lexical::Compile(base::Background(), data.Schema(), &root, analyzer.get(), {});
      if (!q) qvbench::Fail(q.error().Message());
      queries.push_back(std::move(*q));
    }
    std::fprintf(stderr, "%zu queries\n", queries.size());
  }
  ~Wordnet() { (void)reader->Close(); }
};

double threadCPUMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

const Wordnet& wordnet() {
  static const Wordnet w;
  return w;
}

void BM_WordnetTop10(benchmark::State& state, bool blockMax) {
  const Wordnet& w = wordnet();
  lexical::ExecutionOptions o{.Limit = 10, .LexicalWeight = 1};
  if (blockMax) o.BoundVersion = "tf-field-length-v1";
  std::vector<double> micros;
  std::vector<double> cpuMicros;
  uint64_t scored = 0;
  uint64_t runs = 0;
  // Warm: one untimed pass fills the store's caches.
  for (const lexical::CompiledQuery& q : w.queries) {
    auto r = lexical::Execute(base::Background(), w.reader.get(), &q.Selection, q.Features, o);
    if (!r) return state.SkipWithError(r.error().Message().c_str());
  }
  for (auto _ : state) {
    for (const lexical::CompiledQuery& q : w.queries) {
      const double cpuStart = threadCPUMicros();
      const auto start = std::chrono::steady_clock::now();
      auto r = lexical::Execute(base::Background(), w.reader.get(), &q.Selection, q.Features, o);
      const auto end = std::chrono::steady_clock::now();
      cpuMicros.push_back(threadCPUMicros() - cpuStart);
      if (!r) return state.SkipWithError(r.error().Message().c_str());
      micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      scored += r->Stats.ScoredCandidates;
      runs++;
    }
  }
  std::sort(micros.begin(), micros.end());
  std::sort(cpuMicros.begin(), cpuMicros.end());
  auto pct = [](const std::vector<double>& v, double p) {
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  };
  state.counters["p50_us"] = pct(micros, 0.50);
  state.counters["p90_us"] = pct(micros, 0.90);
  state.counters["p99_us"] = pct(micros, 0.99);
  state.counters["p50_cpu_us"] = pct(cpuMicros, 0.50);
  state.counters["p90_cpu_us"] = pct(cpuMicros, 0.90);
  state.counters["p99_cpu_us"] = pct(cpuMicros, 0.99);
  state.counters["scored_per_query"] = static_cast<double>(scored) / static_cast<double>(runs);
  state.SetItemsProcessed(static_cast<int64_t>(runs));
}
BENCHMARK_CAPTURE(BM_WordnetTop10, block_max, true)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_WordnetTop10, exhaustive, false)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
