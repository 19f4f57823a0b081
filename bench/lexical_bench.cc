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
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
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
// Opens the segment at dir with the default budgets of lists, impacts and
// rows times mul / div (its tables and warm lists within the defaults);
// the readers opened after it get the defaults.
base::Result<std::unique_ptr<segment::Reader>> openScaled(const std::string& dir, int64_t mul, int64_t div) {
  const segment::ReaderBudgets d;
  segment::SetReaderBudgets({d.PostingsBytes * mul / div, d.ImpactsBytes * mul / div, d.DocValuesBytes * mul / div,
                             d.TableBytes, d.WarmImpactsBytes});
  auto opened = segment::OpenLocalImmutableSegment(base::Background(), dir);
  segment::SetReaderBudgets(d);
  return opened;
}

// The integer of environment variable name, at least 1; 1 when unset.
int64_t atLeastOneFromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? 1 : std::max<int64_t>(1, std::strtoll(v, nullptr, 10));
}

struct Wordnet {
  qvbench::WordnetSegment data;  // outlives the reader
  std::unique_ptr<segment::Reader> reader;
  std::vector<lexical::CompiledQuery> queries;

  Wordnet() {
    // QV_LEXICAL_BUDGET_DIV=n: this reader's budgets are the defaults / n.
    auto opened = openScaled(data.Dir(), 1, atLeastOneFromEnv("QV_LEXICAL_BUDGET_DIV"));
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

// Reads 64 MiB (when on), as if other queries had pushed a query's lists
// out of the CPU's caches (what a long run of varied queries does to most
// of them); read only, so nothing is written back after it.
class cacheSweep {
 public:
  explicit cacheSweep(bool on) : data_(on ? size_t{8} << 20 : 0) {}
  ~cacheSweep() { benchmark::DoNotOptimize(sum_); }
  void run() {
    for (const uint64_t v : data_) sum_ += v;
  }

 private:
  std::vector<uint64_t> data_;
  uint64_t sum_ = 0;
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
  // QV_LEXICAL_COLD=1: each timed call comes after a sweep of 64 MiB.
  const char* cold = std::getenv("QV_LEXICAL_COLD");
  cacheSweep sweep(cold != nullptr && cold[0] == '1');
  for (auto _ : state) {
    for (size_t i = 0; i < w.queries.size(); i++) {
      const lexical::CompiledQuery& q = w.queries[i];
      sweep.run();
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

// An OR of words, each over the title and the body, compiled.
lexical::CompiledQuery compileWords(const Wordnet& w, const std::vector<std::string>& words) {
  static const auto analyzer = quorvantis::analysis::NewUnicodeSimpleV1(0, 0);
  quorvantis::v1::QueryNode root;
  root.mutable_boolean()->set_operator_(quorvantis::v1::BOOLEAN_OPERATOR_OR);
  for (const std::string& word : words) {
    for (const char* field : {"title", "body"}) {
      auto* t = root.mutable_boolean()->add_clauses()->mutable_term();
      t->set_field(field);
      t->set_term(word);
    }
  }
  auto c = lexical::Compile(base::Background(), w.data.Schema(), &root, analyzer.get(), {});
  if (!c) qvbench::Fail(c.error().Message());
  return std::move(*c);
}

// The long run's queries (QV_LEXICAL_LONG of them, default 5000), generated
// once.
const std::vector<lexical::CompiledQuery>& longRunQueries() {
  static const std::vector<lexical::CompiledQuery> queries = [] {
    const Wordnet& w = wordnet();
    size_t count = 5000;
    if (const char* n = std::getenv("QV_LEXICAL_LONG"); n != nullptr) count = std::strtoul(n, nullptr, 10);
    std::vector<lexical::CompiledQuery> out;
    for (const qvbench::TieredQuery& q :
         qvbench::GenerateQueries(*w.reader, w.data.Schema(), w.data.Meta().DocumentCount, count)) {
      out.push_back(compileWords(w, q.words));
    }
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
    auto opened = openScaled(w.data.Dir(), 1, div);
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

// The first-sight run: the queries of a file (QV_LEXICAL_FIRST_SIGHT, else
// first-sight.txt of the wordnet data, made by scripts/wordnet.sh from
// bench/data/wordnet-first-sight.txt), each once through a freshly opened
// reader with the default budgets, in the file's order (order 0) or
// reversed (order 1): what queries nobody asked before cost. A line of the
// file is the tiers of its words (as TieredQuery's), a tab, and the words.
// Reports the thread CPU time per query, p50/p90/p99/mean over the run, the
// first query's (with its wall time, its thread's page faults, and how often
// it waited or was preempted: on a loaded machine its thread is charged CPU
// time for waking from a wait, which makes the figure swing with what it
// waited for), what the reader's own thread did for the queries (the
// longest lists it worked out at open, the long lists it grouped later,
// and how often a query waited for either), and, on standard error, the
// same by tiers and the 20 slowest queries with what they did;
// QV_LEXICAL_FIRST_SIGHT_OUT=path
// writes each query's CPU time by its line of the file, to set beside a
// peer's. BM_WordnetFirstSightQueries writes a fresh file of 5,000 generated
// queries to QV_LEXICAL_WRITE_QUERIES (nothing without it).
struct firstSightQuery {
  qvbench::TieredQuery words;
  lexical::CompiledQuery compiled;
};

const std::vector<firstSightQuery>& firstSightQueries() {
  static const std::vector<firstSightQuery> queries = [] {
    const Wordnet& w = wordnet();
    const char* env = std::getenv("QV_LEXICAL_FIRST_SIGHT");
    const std::string path = env != nullptr ? env : qvbench::WordnetDataDir() + "first-sight.txt";
    std::ifstream in(path);
    if (!in) qvbench::Fail("cannot read " + path + qvbench::MissingDataHint());
    std::vector<firstSightQuery> out;
    for (std::string line; std::getline(in, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) qvbench::Fail(path + ": a line without its tiers: " + line);
      firstSightQuery q;
      q.words.tiers = line.substr(0, tab);
      std::istringstream words(line.substr(tab + 1));
      for (std::string word; words >> word;) q.words.words.push_back(std::move(word));
      q.compiled = compileWords(w, q.words.words);
      out.push_back(std::move(q));
    }
    if (out.empty()) qvbench::Fail(path + " holds no queries");
    return out;
  }();
  return queries;
}

void BM_WordnetFirstSightQueries(benchmark::State& state) {
  const char* path = std::getenv("QV_LEXICAL_WRITE_QUERIES");
  if (path == nullptr) return state.SkipWithError("set QV_LEXICAL_WRITE_QUERIES=path to write the queries");
  for (auto _ : state) {
    std::ofstream out(path);
    const Wordnet& w = wordnet();
    for (const qvbench::TieredQuery& q :
         qvbench::GenerateQueries(*w.reader, w.data.Schema(), w.data.Meta().DocumentCount, 5000)) {
      out << q.tiers << '\t';
      for (size_t i = 0; i < q.words.size(); i++) out << (i ? " " : "") << q.words[i];
      out << '\n';
    }
    if (!out.flush()) qvbench::Fail(std::string("cannot write ") + path);
  }
}
BENCHMARK(BM_WordnetFirstSightQueries)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WordnetFirstSight(benchmark::State& state) {
  const Wordnet& w = wordnet();
  const std::vector<firstSightQuery>& queries = firstSightQueries();
  const bool reversed = state.range(0) == 1;
  lexical::ExecutionOptions o{.Limit = 10, .LexicalWeight = 1, .BoundVersion = "tf-field-length-v1"};
  std::vector<double> cpuMicros(queries.size());  // by line of the file
  std::vector<lexical::ExecutionStats> stats(queries.size());
  // With QV_LEXICAL_REPEATS, what each query's thread met beside its work:
  // page faults, and the switches forced on it.
  const bool countFaults = std::getenv("QV_LEXICAL_REPEATS") != nullptr;
  std::vector<rusage> met(queries.size());
  double openMicros = 0;
  double firstMicros = 0;
  // The first query's wall time, and what its thread met meanwhile: page
  // faults, and switches away from it (waits) or forced on it (the CPU
  // given to another).
  double firstWallMicros = 0;
  rusage firstUsage{};
  size_t tablesFrom = 0;  // the first query that found the tables built
  double warmLists = 0;   // the longest lists the reader worked out at open
  double warmWaits = 0;   // and how often a query waited for one of them
  double groupedLater = 0;  // long lists grouped on the reader's thread
  double groupWaits = 0;    // and how often a query waited for one
  // QV_LEXICAL_FIRST_SIGHT_BUDGET_DIV=n (or _MUL=n): the run's reader keeps
  // lists, impacts and rows within the default budgets / n (or times n; its
  // tables within theirs); readers alone (QV_LEXICAL_REPEATS) keep the
  // defaults.
  auto openRunReader = [&] {
    if (std::getenv("QV_LEXICAL_FIRST_SIGHT_BUDGET_DIV") != nullptr) {
      return openScaled(w.data.Dir(), 1, atLeastOneFromEnv("QV_LEXICAL_FIRST_SIGHT_BUDGET_DIV"));
    }
    return openScaled(w.data.Dir(), atLeastOneFromEnv("QV_LEXICAL_FIRST_SIGHT_BUDGET_MUL"), 1);
  };
  // Runs every query once through reader in the run's order; with cpu, each
  // one's thread CPU time by line.
  auto runAll = [&](segment::Reader* reader, std::vector<double>* cpu) -> base::Error {
    for (size_t k = 0; k < queries.size(); k++) {
      const size_t i = reversed ? queries.size() - 1 - k : k;
      const lexical::CompiledQuery& q = queries[i].compiled;
      const double cpuStart = threadCPUMicros();
      auto r = lexical::Execute(base::Background(), reader, &q.Selection, q.Features, o);
      if (cpu != nullptr) (*cpu)[i] = threadCPUMicros() - cpuStart;
      if (!r) return r.error();
    }
    return {};
  };
  for (auto _ : state) {
    const double openStart = threadCPUMicros();
    auto opened = openRunReader();
    openMicros = threadCPUMicros() - openStart;
    if (!opened) return state.SkipWithError(opened.error().Message().c_str());
    std::unique_ptr<segment::Reader> reader = std::move(*opened);
    tablesFrom = queries.size();
    for (size_t k = 0; k < queries.size(); k++) {
      const size_t i = reversed ? queries.size() - 1 - k : k;
      const lexical::CompiledQuery& q = queries[i].compiled;
      rusage before{};
      if (k == 0 || countFaults) getrusage(RUSAGE_THREAD, &before);
      const auto wallStart = std::chrono::steady_clock::now();
      const double cpuStart = threadCPUMicros();
      auto r = lexical::Execute(base::Background(), reader.get(), &q.Selection, q.Features, o);
      cpuMicros[i] = threadCPUMicros() - cpuStart;
      if (countFaults) {
        getrusage(RUSAGE_THREAD, &met[i]);
        met[i].ru_minflt -= before.ru_minflt;
        met[i].ru_majflt -= before.ru_majflt;
        met[i].ru_nivcsw -= before.ru_nivcsw;
        met[i].ru_nvcsw -= before.ru_nvcsw;
      }
      if (!r) return state.SkipWithError(r.error().Message().c_str());
      if (k == 0) {
        firstMicros = cpuMicros[i];
        firstWallMicros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wallStart).count();
        getrusage(RUSAGE_THREAD, &firstUsage);
        firstUsage.ru_minflt -= before.ru_minflt;
        firstUsage.ru_nvcsw -= before.ru_nvcsw;
        firstUsage.ru_nivcsw -= before.ru_nivcsw;
      }
      stats[i] = r->Stats;
      // Asked after the query: a reader that builds the tables at a query's
      // first ask builds them within the timed query, not here.
      if (tablesFrom == queries.size() && !reader->publicIDs(base::Background()).empty()) tablesFrom = k + 1;
    }
    warmLists = static_cast<double>(reader->warmedLists().size());
    warmWaits = static_cast<double>(reader->warmWaits());
    groupWaits = static_cast<double>(reader->groupWaits());
    groupedLater = static_cast<double>(reader->groupedLater());
    (void)reader->Close();
  }
  struct summary {
    double p50, p90, p99, mean;
  };
  auto summarize = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto pct = [&](double p) { return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]; };
    double sum = 0;
    for (const double x : v) sum += x;
    return summary{pct(0.50), pct(0.90), pct(0.99), sum / static_cast<double>(v.size())};
  };
  const summary all = summarize(cpuMicros);
  state.counters["p50_cpu_us"] = all.p50;
  state.counters["p90_cpu_us"] = all.p90;
  state.counters["p99_cpu_us"] = all.p99;
  state.counters["mean_cpu_us"] = all.mean;
  state.counters["first_cpu_us"] = firstMicros;
  state.counters["first_wall_us"] = firstWallMicros;
  state.counters["first_minflt"] = static_cast<double>(firstUsage.ru_minflt);
  state.counters["first_waits"] = static_cast<double>(firstUsage.ru_nvcsw);
  state.counters["first_preempted"] = static_cast<double>(firstUsage.ru_nivcsw);
  state.counters["open_cpu_us"] = openMicros;
  state.counters["tables_from_query"] = static_cast<double>(tablesFrom);
  state.counters["warm_lists"] = warmLists;
  state.counters["warm_waits"] = warmWaits;
  state.counters["grouped_later"] = groupedLater;
  state.counters["group_waits"] = groupWaits;
  std::map<std::string, std::vector<double>> byTiers;
  for (size_t i = 0; i < queries.size(); i++) byTiers[queries[i].words.tiers].push_back(cpuMicros[i]);
  std::fprintf(stderr, "first sight, %s order: tiers queries p50 p90 p99 mean (thread CPU us)\n",
               reversed ? "reversed" : "given");
  for (const auto& [tiers, v] : byTiers) {
    const summary t = summarize(v);
    std::fprintf(stderr, "  %-3s %5zu %8.1f %8.1f %8.1f %8.1f\n", tiers.c_str(), v.size(), t.p50, t.p90, t.p99, t.mean);
  }
  std::fprintf(stderr, "  all %5zu %8.1f %8.1f %8.1f %8.1f\n", queries.size(), all.p50, all.p90, all.p99, all.mean);
  std::vector<size_t> order(queries.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cpuMicros[a] > cpuMicros[b]; });
  order.resize(std::min<size_t>(order.size(), 20));
  for (const size_t i : order) {
    const lexical::ExecutionStats& s = stats[i];
    std::string words;
    for (const std::string& word : queries[i].words.words) words += " " + word;
    std::fprintf(stderr, "  line %zu (run position %zu): %.1f us cpu, scored %llu, bound checks %llu, blocks %llu;%s\n",
                 i + 1, reversed ? queries.size() - 1 - i : i, cpuMicros[i],
                 static_cast<unsigned long long>(s.ScoredCandidates), static_cast<unsigned long long>(s.BoundChecks),
                 static_cast<unsigned long long>(s.DecodedWeightingBlocks), words.c_str());
  }
  if (const char* path = std::getenv("QV_LEXICAL_FIRST_SIGHT_OUT"); path != nullptr) {
    std::ofstream out(std::string(path) + (reversed ? ".reversed" : ".given"));
    for (size_t i = 0; i < queries.size(); i++) out << queries[i].words.tiers << '\t' << cpuMicros[i] << '\n';
  }
  // QV_LEXICAL_REPEATS=n: of the queries whose words all came earlier in
  // the run, the n that cost most, each beside what it costs alone in a
  // fresh reader (tables built) that ran it once before: what the keeping
  // of the run's earlier terms gave up.
  const char* repeatsEnv = std::getenv("QV_LEXICAL_REPEATS");
  if (repeatsEnv == nullptr) return;
  std::set<std::string> seen;
  std::vector<size_t> repeats;  // by line
  for (size_t k = 0; k < queries.size(); k++) {
    const size_t i = reversed ? queries.size() - 1 - k : k;
    bool all = true;
    for (const std::string& word : queries[i].words.words) all = all && seen.contains(word);
    if (all) repeats.push_back(i);
    for (const std::string& word : queries[i].words.words) seen.insert(word);
  }
  // QV_LEXICAL_ROUNDS=n: n - 1 more runs in the same order, each through a
  // fresh reader, and a repeat's cost in the run is its median over the n.
  // One run's CPU times carry the machine's noise (a thread preempted, or
  // its virtual CPU held by the host, is charged for what it refills after);
  // a cost that the keeping gave up comes back in every run, noise does not.
  std::vector<std::vector<double>> runs{cpuMicros};
  const char* roundsEnv = std::getenv("QV_LEXICAL_ROUNDS");
  for (long round = 1; roundsEnv != nullptr && round < std::strtol(roundsEnv, nullptr, 10); round++) {
    auto opened = openRunReader();
    if (!opened) return state.SkipWithError(opened.error().Message().c_str());
    std::unique_ptr<segment::Reader> reader = std::move(*opened);
    std::vector<double> cpu(queries.size());
    if (base::Error err = runAll(reader.get(), &cpu)) return state.SkipWithError(err.Message().c_str());
    (void)reader->Close();
    runs.push_back(std::move(cpu));
  }
  std::vector<double> inRun(queries.size());
  for (size_t i = 0; i < queries.size(); i++) {
    std::vector<double> v;
    for (const std::vector<double>& run : runs) v.push_back(run[i]);
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
    inRun[i] = v[v.size() / 2];
  }
  // A fresh reader per repeat is what "alone" means, and takes a second
  // at ten-fold; so every repeat is first screened in one reader whose
  // budgets are sixteen times the defaults (nothing it saw is given up),
  // after the whole run once, and the n most above that are measured alone.
  std::vector<double> screened(queries.size(), 1);
  {
    auto opened = openScaled(w.data.Dir(), 16, 1);
    if (!opened) return state.SkipWithError(opened.error().Message().c_str());
    std::unique_ptr<segment::Reader> reader = std::move(*opened);
    (void)reader->waitForTables(base::Background());
    if (base::Error err = runAll(reader.get(), nullptr)) return state.SkipWithError(err.Message().c_str());
    (void)reader->waitForWarmedLists(base::Background());
    reader->waitForGrouping(base::Background());
    for (const size_t i : repeats) {
      const lexical::CompiledQuery& q = queries[i].compiled;
      const double cpuStart = threadCPUMicros();
      auto r = lexical::Execute(base::Background(), reader.get(), &q.Selection, q.Features, o);
      screened[i] = std::max(threadCPUMicros() - cpuStart, 1.0);
      if (!r) return state.SkipWithError(r.error().Message().c_str());
    }
    (void)reader->Close();
  }
  // Measured alone: the n most above their screened cost, and the n that
  // cost most in the run (the common words' combinations).
  const size_t n = std::min<size_t>(repeats.size(), std::strtoul(repeatsEnv, nullptr, 10));
  std::vector<size_t> costly = repeats;
  std::sort(costly.begin(), costly.end(), [&](size_t a, size_t b) { return inRun[a] > inRun[b]; });
  costly.resize(n);
  std::sort(repeats.begin(), repeats.end(),
            [&](size_t a, size_t b) { return inRun[a] / screened[a] > inRun[b] / screened[b]; });
  repeats.resize(n);
  for (const size_t i : costly) {
    if (std::find(repeats.begin(), repeats.end(), i) == repeats.end()) repeats.push_back(i);
  }
  double worst = 0;
  double worstCostly = 0;
  double worstCold = 0;
  double worstCostlyCold = 0;
  // In the run a repeat meets CPU caches that the queries since its words
  // last came have filled with other data; measured alone right after
  // itself it finds its data in them. So each repeat is measured alone
  // both ways: hot (the least of 3 runs in a row), and cold (the least of
  // 3, each after a 64 MiB sweep, as QV_LEXICAL_COLD does): the ratio to
  // the cold figure is what the reader's keeping gave up, the ratio to the
  // hot one adds what the CPU's caches did.
  cacheSweep sweep(true);
  std::fprintf(stderr,
               "repeats (all words seen before) most above their cost in a reader that keeps everything, then the "
               "costliest, %s order: cpu in the run (median of %zu), alone after one run (least of 3, hot; least of 3, "
               "cold), ratios to both\n",
               reversed ? "reversed" : "given", runs.size());
  for (const size_t i : repeats) {
    auto opened = segment::OpenLocalImmutableSegment(base::Background(), w.data.Dir());
    if (!opened) return state.SkipWithError(opened.error().Message().c_str());
    std::unique_ptr<segment::Reader> reader = std::move(*opened);
    (void)reader->waitForTables(base::Background());
    const lexical::CompiledQuery& q = queries[i].compiled;
    if (auto r = lexical::Execute(base::Background(), reader.get(), &q.Selection, q.Features, o); !r) {
      return state.SkipWithError(r.error().Message().c_str());
    }
    // What the reader's own thread works out for it, done.
    (void)reader->waitForWarmedLists(base::Background());
    reader->waitForGrouping(base::Background());
    double alone = std::numeric_limits<double>::infinity();
    double aloneCold = std::numeric_limits<double>::infinity();
    lexical::ExecutionStats aloneStats;
    for (const bool cold : {false, true}) {
      for (int tries = 0; tries < 3; tries++) {
        if (cold) sweep.run();
        const double cpuStart = threadCPUMicros();
        auto r = lexical::Execute(base::Background(), reader.get(), &q.Selection, q.Features, o);
        (cold ? aloneCold : alone) = std::min(cold ? aloneCold : alone, threadCPUMicros() - cpuStart);
        if (!r) return state.SkipWithError(r.error().Message().c_str());
        if (!cold) aloneStats = r->Stats;
      }
    }
    (void)reader->Close();
    const double ratio = inRun[i] / std::max(alone, 1.0);
    const double ratioCold = inRun[i] / std::max(aloneCold, 1.0);
    worst = std::max(worst, ratio);
    worstCold = std::max(worstCold, ratioCold);
    if (std::find(costly.begin(), costly.end(), i) != costly.end()) {
      worstCostly = std::max(worstCostly, ratio);
      worstCostlyCold = std::max(worstCostlyCold, ratioCold);
    }
    std::string words;
    for (const std::string& word : queries[i].words.words) words += " " + word;
    // What the query did in the run and alone: a different strategy or
    // more blocks say what the run's keeping gave up.
    auto did = [](const lexical::ExecutionStats& s) {
      return base::Sprintf("%s, scored %d, blocks %d", s.Strategy, s.ScoredCandidates, s.DecodedWeightingBlocks);
    };
    std::string each;
    for (const std::vector<double>& run : runs) each += base::Sprintf("%s%.1f", each.empty() ? "" : " ", run[i]);
    std::fprintf(stderr,
                 "  line %zu: %.1f us [%s] (%s; first run: faults %ld+%ld, waits %ld, preempted %ld), alone %.1f us "
                 "hot, %.1f cold (%s), %.2fx hot, %.2fx cold;%s\n",
                 i + 1, inRun[i], each.c_str(), did(stats[i]).c_str(), met[i].ru_minflt, met[i].ru_majflt,
                 met[i].ru_nvcsw, met[i].ru_nivcsw, alone, aloneCold, did(aloneStats).c_str(), ratio, ratioCold,
                 words.c_str());
  }
  state.counters["worst_repeat_ratio"] = worst;
  state.counters["worst_costly_repeat_ratio"] = worstCostly;
  state.counters["worst_repeat_ratio_cold"] = worstCold;
  state.counters["worst_costly_repeat_ratio_cold"] = worstCostlyCold;
}
BENCHMARK(BM_WordnetFirstSight)->Arg(0)->Arg(1)->ArgName("order")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
