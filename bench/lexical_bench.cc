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
// QV_LEXICAL_COLD=1 sweeps 64 MiB before each timed call (see below);
// QV_LEXICAL_BUDGET_DIV=n opens the reader with its budgets divided by n.
//
// BM_WordnetLongRun, the long-run mode: QV_LEXICAL_LONG (default 5000)
// distinct generated queries, the same mix as queries.txt (two in five of
// one word, two in five of two, one in five of three; each word drawn from
// the common, medium or rare terms of the body field by document
// frequency, a third each), through one freshly opened reader, once each,
// in the generated order (order 0) and reversed (order 1), with the
// reader's default budgets (budget_div 1) and with a tenth of them
// (budget_div 10). It reports p50/p99 over the whole run and, on standard
// error, per block of 500 queries: whether the queries that come late are
// as fast as the early ones once the reader's budgets are spent
// (QV_LEXICAL_SLOWEST=N prints the run's N slowest queries too, with their
// thread CPU time and page faults). QV_LEXICAL_SEEN=1 runs the queries once
// through the reader, untimed, before the timed run: what the run costs once
// every term was seen, the most any keeping policy can give.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <random>
#include <set>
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
    // QV_LEXICAL_BUDGET_DIV=n: this reader's budgets are the defaults / n.
    const segment::ReaderBudgets defaults;
    if (const char* div = std::getenv("QV_LEXICAL_BUDGET_DIV"); div != nullptr) {
      const int64_t n = std::max<int64_t>(1, std::strtoll(div, nullptr, 10));
      segment::SetReaderBudgets({defaults.PostingsBytes / n, defaults.ImpactsBytes / n, defaults.DocValuesBytes / n});
    }
    auto opened = segment::OpenLocalImmutableSegment(base::Background(), data.Dir());
    segment::SetReaderBudgets(defaults);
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

// The long run's queries, generated once from the body field's dictionary
// with a fixed seed: the same on every run and in every build.
const std::vector<lexical::CompiledQuery>& longRunQueries() {
  static const std::vector<lexical::CompiledQuery> queries = [] {
    const Wordnet& w = wordnet();
    size_t count = 5000;
    if (const char* n = std::getenv("QV_LEXICAL_LONG"); n != nullptr) count = std::strtoul(n, nullptr, 10);
    const segment::Field* body = w.data.Schema().FieldByName("body");
    if (body == nullptr) qvbench::Fail("wordnet schema has no body field");
    // Tiers by document frequency, relative to the segment's size (at one
    // fold: common from about 1,000 documents, medium from 30, rare from
    // 2), as the checked-in queries' words spread.
    const uint64_t docs = w.data.Meta().DocumentCount;
    std::vector<std::string> tiers[3];
    base::Error err = w.reader->VisitTerms(
        base::Background(), body->ID, [&](std::string_view term, const quorvantis::codec::TermMetadata& m) {
          if (term.size() < 3 || !std::all_of(term.begin(), term.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
            return base::Error();
          }
          const uint64_t df = m.DocumentFrequency;
          if (df * 120 >= docs) {
            tiers[0].emplace_back(term);
          } else if (df * 4000 >= docs) {
            tiers[1].emplace_back(term);
          } else if (df * 60000 >= docs) {
            tiers[2].emplace_back(term);
          }
          return base::Error();
        });
    if (err) qvbench::Fail(err.Message());
    for (const auto& t : tiers) {
      if (t.empty()) qvbench::Fail("a tier of the long run's words is empty");
    }
    std::mt19937_64 rng(20261217);
    std::set<std::vector<std::string>> seen;
    std::vector<lexical::CompiledQuery> out;
    auto analyzer = quorvantis::analysis::NewUnicodeSimpleV1(0, 0);
    while (out.size() < count) {
      const uint64_t shape = rng() % 5;
      const size_t words = shape < 2 ? 1 : shape < 4 ? 2 : 3;
      std::vector<std::string> q;
      while (q.size() < words) {
        const std::vector<std::string>& tier = tiers[rng() % 3];
        std::string word = tier[rng() % tier.size()];
        if (std::find(q.begin(), q.end(), word) == q.end()) q.push_back(std::move(word));
      }
      std::vector<std::string> key = q;
      std::sort(key.begin(), key.end());
      if (!seen.insert(key).second) continue;
      quorvantis::v1::QueryNode root;
      root.mutable_boolean()->set_operator_(quorvantis::v1::BOOLEAN_OPERATOR_OR);
      for (const std::string& word : q) {
        for (const char* field : {"title", "body"}) {
          auto* t = root.mutable_boolean()->add_clauses()->mutable_term();
          t->set_field(field);
          t->set_term(word);
        }
      }
      auto c = lexical::Compile(base::Background(), w.data.Schema(), &root, analyzer.get(), {});
      if (!c) qvbench::Fail(c.error().Message());
      out.push_back(std::move(*c));
    }
    std::fprintf(stderr, "long run: %zu queries from %zu common, %zu medium, %zu rare words\n", out.size(),
                 tiers[0].size(), tiers[1].size(), tiers[2].size());
    return out;
  }();
  return queries;
}

// state.range(0): 0 the generated order, 1 reversed; state.range(1): the
// reader's budgets divided by it.
void BM_WordnetLongRun(benchmark::State& state) {
  const Wordnet& w = wordnet();
  const std::vector<lexical::CompiledQuery>& queries = longRunQueries();
  const bool reversed = state.range(0) == 1;
  const int64_t div = state.range(1);
  lexical::ExecutionOptions o{.Limit = 10, .LexicalWeight = 1, .BoundVersion = "tf-field-length-v1"};
  constexpr size_t kBlock = 500;
  std::vector<double> micros;
  std::vector<double> cpuMicros;
  std::vector<long> faults;
  std::vector<lexical::ExecutionStats> stats;
  auto minorFaults = [] {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
  };
  for (auto _ : state) {
    const segment::ReaderBudgets defaults;
    segment::SetReaderBudgets({defaults.PostingsBytes / div, defaults.ImpactsBytes / div,
                               defaults.DocValuesBytes / div});
    auto opened = segment::OpenLocalImmutableSegment(base::Background(), w.data.Dir());
    segment::SetReaderBudgets(defaults);
    if (!opened) return state.SkipWithError(opened.error().Message().c_str());
    std::unique_ptr<segment::Reader> reader = std::move(*opened);
    if (std::getenv("QV_LEXICAL_SEEN") != nullptr) {
      for (const lexical::CompiledQuery& q : queries) {
        auto r = lexical::Execute(base::Background(), reader.get(), &q.Selection, q.Features, o);
        if (!r) return state.SkipWithError(r.error().Message().c_str());
      }
    }
    micros.clear();
    cpuMicros.clear();
    faults.clear();
    stats.clear();
    for (size_t k = 0; k < queries.size(); k++) {
      const lexical::CompiledQuery& q = queries[reversed ? queries.size() - 1 - k : k];
      const long faultsStart = minorFaults();
      const double cpuStart = threadCPUMicros();
      const auto start = std::chrono::steady_clock::now();
      auto r = lexical::Execute(base::Background(), reader.get(), &q.Selection, q.Features, o);
      const auto end = std::chrono::steady_clock::now();
      cpuMicros.push_back(threadCPUMicros() - cpuStart);
      faults.push_back(minorFaults() - faultsStart);
      if (!r) return state.SkipWithError(r.error().Message().c_str());
      micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      stats.push_back(r->Stats);
    }
    (void)reader->Close();
  }
  if (const char* n = std::getenv("QV_LEXICAL_SLOWEST"); n != nullptr) {
    std::vector<size_t> order(micros.size());
    for (size_t k = 0; k < order.size(); k++) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return micros[a] > micros[b]; });
    order.resize(std::min<size_t>(order.size(), std::strtoul(n, nullptr, 10)));
    for (const size_t k : order) {
      const lexical::CompiledQuery& q = queries[reversed ? queries.size() - 1 - k : k];
      const lexical::ExecutionStats& s = stats[k];
      std::string terms;
      for (const lexical::Feature& f : q.Features) terms += " " + std::to_string(f.FieldID) + ":" + f.Term;
      std::fprintf(stderr,
                   "run position %zu: %.1f us (%.1f cpu, %ld page faults), scored %llu, bound checks %llu, "
                   "blocks %llu;%s\n",
                   k, micros[k], cpuMicros[k], faults[k],
                   static_cast<unsigned long long>(s.ScoredCandidates),
                   static_cast<unsigned long long>(s.BoundChecks),
                   static_cast<unsigned long long>(s.DecodedWeightingBlocks), terms.c_str());
    }
  }
  auto pct = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  };
  state.counters["p50_us"] = pct(micros, 0.50);
  state.counters["p99_us"] = pct(micros, 0.99);
  std::fprintf(stderr, "long run, %s order, budgets / %lld: block p50_us p99_us\n", reversed ? "reversed" : "given",
               static_cast<long long>(div));
  double firstP99 = 0;
  double lastP99 = 0;
  for (size_t b = 0; b * kBlock < micros.size(); b++) {
    const std::vector<double> block(micros.begin() + static_cast<ptrdiff_t>(b * kBlock),
                                    micros.begin() + static_cast<ptrdiff_t>(std::min(micros.size(), (b + 1) * kBlock)));
    const double p99 = pct(block, 0.99);
    if (b == 0) firstP99 = p99;
    lastP99 = p99;
    std::fprintf(stderr, "  %zu %.1f %.1f\n", b, pct(block, 0.50), p99);
  }
  state.counters["first_block_p99_us"] = firstP99;
  state.counters["last_block_p99_us"] = lastP99;
  state.counters["last_over_first_p99"] = firstP99 > 0 ? lastP99 / firstP99 : 0;
}
BENCHMARK(BM_WordnetLongRun)
    ->ArgsProduct({{0, 1}, {1, 10}})
    ->ArgNames({"order", "budget_div"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
