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
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/io.h"
#include "internal/analysis/analyzer.h"
#include "internal/lexical/compile.h"
#include "internal/lexical/prepare.h"
#include "internal/segment/jsonl_source.h"
#include "internal/segment/open_local.h"
#include "internal/segment/reader.h"
#include "internal/segment/schema.h"
#include "quorvantis/v1/search.pb.h"
#include "test/segment_fixture.h"

namespace {

namespace lexical = quorvantis::lexical;
namespace segment = quorvantis::segment;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "lexical_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) fail("cannot open " + path + " (the shared test data)");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Wordnet {
  std::string dir;
  std::unique_ptr<segment::Reader> reader;
  std::vector<lexical::CompiledQuery> queries;

  Wordnet() {
    const char* env = std::getenv("QV_WORDNET_DIR");
    const std::string data = env != nullptr ? std::string(env) + "/" : std::string(QV_SOURCE_DIR) + "/../shared/data/wordnet/";
    const std::string schemaText = readFile(data + "schema.json");
    base::StringReader sr(schemaText);
    auto schema = segment::DecodeSchema(&sr);
    if (!schema) fail(schema.error().Message());
    const std::string jsonl = readFile(data + "wordnet.jsonl");
    base::StringReader r(jsonl);
    segment::JSONLSource src(&r, *schema, 0);
    std::vector<segment::Document> docs;
    for (;;) {
      auto d = src.Next(base::Background());
      if (!d) break;
      docs.push_back(std::move(*d));
    }
    char tmpl[] = "/tmp/lexical_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    dir = std::string(tmpl) + "/segment";
    auto meta = qvtest::WriteSegmentFixture(dir, *schema, docs);
    if (!meta) fail(meta.error().Message());
    auto opened = segment::OpenLocalImmutableSegment(base::Background(), dir);
    if (!opened) fail(opened.error().Message());
    reader = std::move(*opened);

    auto analyzer = quorvantis::analysis::NewUnicodeSimpleV1(0, 0);
    std::istringstream lines(readFile(data + "queries.txt"));
    for (std::string line; std::getline(lines, line);) {
      quorvantis::v1::QueryNode root;
      root.mutable_boolean()->set_operator_(quorvantis::v1::BOOLEAN_OPERATOR_OR);
      std::istringstream ws(line);
      for (std::string w; ws >> w;) {
        for (const char* field : {"title", "body"}) {
          auto* t = root.mutable_boolean()->add_clauses()->mutable_term();
          t->set_field(field);
          t->set_term(w);
        }
      }
      auto q = lexical::Compile(base::Background(), *schema, &root, analyzer.get(), {});
      if (!q) fail(q.error().Message());
      queries.push_back(std::move(*q));
    }
    std::fprintf(stderr, "wordnet segment: %u documents, %zu queries\n", meta->DocumentCount, queries.size());
  }
  ~Wordnet() {
    (void)reader->Close();
    std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
  }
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
