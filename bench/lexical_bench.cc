// Searching the wordnet segment (bench/wordnet.h, 117,659 glosses,
// title weight 2, body 1) with its 500 queries, each an OR of its words
// over both fields, top 10, on one thread with a warm store: latency per
// query (p50/p90/p99) and candidates scored, block-max and exhaustive.
// Queries are compiled once; each timed call prepares and executes. One
// untimed pass over the queries warms the reader's caches first. Besides
// the wall-clock percentiles, the *_cpu_us counters give the thread's CPU
// time per query, which a loaded machine does not inflate. With
// QV_LEXICAL_SLOWEST=N in the environment the N slowest queries of each run
// are printed with their features and execution statistics (a query's
// time is its fastest run: the least disturbed by other work);
// QV_LEXICAL_QUERY=i runs query i (from 0) alone, for profiling;
// QV_WORDNET_SCALE=10 searches the ten-fold data instead (bench/wordnet.h);
// QV_LEXICAL_DUMP=path writes every query's candidates (IDs, ordinals, score
// bits), unseen bound and statistics to path, to compare two builds;
// QV_LEXICAL_COLD=1 sweeps 64 MiB before each timed call (see below).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bench/wordnet.h"
#include "internal/analysis/analyzer.h"
#include "internal/lexical/compile.h"
#include "internal/lexical/prepare.h"
#include "internal/segment/read/open_local.h"
#include "internal/segment/read/reader.h"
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
    if (const char* only = std::getenv("QV_LEXICAL_QUERY"); only != nullptr) {
      const size_t i = std::strtoul(only, nullptr, 10);
      if (i >= queries.size()) qvbench::Fail("QV_LEXICAL_QUERY out of range");
      queries = {std::move(queries[i])};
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
  // The fastest run of each query (CPU time) with its statistics.
  struct fastestRun {
    double cpuMicros = std::numeric_limits<double>::infinity();
    lexical::ExecutionStats stats;
  };
  std::vector<fastestRun> fastest(w.queries.size());
  // Warm: one untimed pass fills the store's caches.
  for (const lexical::CompiledQuery& q : w.queries) {
    auto r = lexical::Execute(base::Background(), w.reader.get(), &q.Selection, q.Features, o);
    if (!r) return state.SkipWithError(r.error().Message().c_str());
  }
  if (const char* path = std::getenv("QV_LEXICAL_DUMP"); path != nullptr) {
    const std::string name = std::string(path) + (blockMax ? ".block_max" : ".exhaustive");
    std::FILE* f = std::fopen(name.c_str(), "w");
    if (f == nullptr) qvbench::Fail("cannot write " + name);
    for (size_t i = 0; i < w.queries.size(); i++) {
      const lexical::CompiledQuery& q = w.queries[i];
      auto r = lexical::Execute(base::Background(), w.reader.get(), &q.Selection, q.Features, o);
      if (!r) return state.SkipWithError(r.error().Message().c_str());
      const lexical::ExecutionStats& s = r->Stats;
      std::fprintf(f, "query %zu unseen %a scored %llu retained %llu bytes %llu blocks %llu checks %llu skipped %llu\n", i,
                   r->HighestUnseenBound, static_cast<unsigned long long>(s.ScoredCandidates),
                   static_cast<unsigned long long>(s.RetainedCandidates),
                   static_cast<unsigned long long>(s.RetainedCandidateBytes),
                   static_cast<unsigned long long>(s.DecodedWeightingBlocks),
                   static_cast<unsigned long long>(s.BoundChecks), static_cast<unsigned long long>(s.SkippedOrdinalSpan));
      for (const auto& c : r->Candidates) {
        std::fprintf(f, "  %016llx%016llx %u %a\n", static_cast<unsigned long long>(c.ID[0]),
                     static_cast<unsigned long long>(c.ID[1]), c.Ordinal, c.Score);
      }
    }
    std::fclose(f);
  }
  // QV_LEXICAL_COLD=1: each timed call comes after a sweep of 64 MiB, as
  // if other queries had pushed the query's lists out of the CPU's caches
  // (what a long run of varied queries does to most of them).
  std::vector<uint64_t> sweep;
  if (const char* cold = std::getenv("QV_LEXICAL_COLD"); cold != nullptr && cold[0] == '1') sweep.resize(8 << 20);
  uint64_t swept = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < w.queries.size(); i++) {
      const lexical::CompiledQuery& q = w.queries[i];
      for (const uint64_t v : sweep) swept += v;  // read only: no write-back after it
      const double cpuStart = threadCPUMicros();
      const auto start = std::chrono::steady_clock::now();
      auto r = lexical::Execute(base::Background(), w.reader.get(), &q.Selection, q.Features, o);
      const auto end = std::chrono::steady_clock::now();
      cpuMicros.push_back(threadCPUMicros() - cpuStart);
      if (!r) return state.SkipWithError(r.error().Message().c_str());
      if (cpuMicros.back() < fastest[i].cpuMicros) fastest[i] = {cpuMicros.back(), r->Stats};
      micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      scored += r->Stats.ScoredCandidates;
      runs++;
    }
  }
  benchmark::DoNotOptimize(swept);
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
  if (const char* n = std::getenv("QV_LEXICAL_SLOWEST"); n != nullptr) {
    std::vector<size_t> order(w.queries.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return fastest[a].cpuMicros > fastest[b].cpuMicros; });
    order.resize(std::min<size_t>(order.size(), std::strtoul(n, nullptr, 10)));
    for (size_t i : order) {
      const lexical::ExecutionStats& s = fastest[i].stats;
      std::string terms;
      for (const lexical::Feature& f : w.queries[i].Features) terms += " " + std::to_string(f.FieldID) + ":" + f.Term;
      std::fprintf(stderr, "query %zu: %.1f us cpu, scored %llu, bound checks %llu, skipped %llu, blocks %llu;%s\n", i,
                   fastest[i].cpuMicros, static_cast<unsigned long long>(s.ScoredCandidates),
                   static_cast<unsigned long long>(s.BoundChecks), static_cast<unsigned long long>(s.SkippedOrdinalSpan),
                   static_cast<unsigned long long>(s.DecodedWeightingBlocks), terms.c_str());
    }
  }
}
BENCHMARK_CAPTURE(BM_WordnetTop10, block_max, true)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_WordnetTop10, exhaustive, false)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
