// The segment build's external sort:
//   - run encode and decode throughput (prefix-compressed records in LZ4
//     pages, CRC-32C per page, SHA-256 over the file; decoding proves the
//     whole run before streaming it);
//   - ten million posting aggregates through the adaptive builder at 64 MiB
//     and 8 MiB of sort memory, split as a build with one indexed field
//     splits it: aggregates per second from the first add to the last
//     emitted aggregate, with the spill bytes, mini-runs and compactions.
// Aggregates are synthetic: documents of 30 distinct terms (5 in a title
// field, 25 in a body field) drawn from a Zipf-like vocabulary of 200,000
// words.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "internal/segment/build/adaptive_builder.h"
#include "internal/segment/build/run_decoder.h"
#include "internal/segment/build/run_encoder.h"
#include "internal/segment/build/run_testing.h"

namespace {

namespace segment = quorvantis::segment;

// Ends the process with status 1 on an error. Callers holding a result pass an empty Error when it
// succeeded, so error() is read only on failure.
void check(const base::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
    std::exit(1);
  }
}

// Words of 2 to 11 letters; the word of rank r is drawn with weight 1/(r+10).
struct vocabulary {
  // Both vectors are indexed by rank: cdf[r] is the share of the total weight held by the words of
  // ranks 0 to r.
  std::vector<std::string> words;
  std::vector<double> cdf;

  explicit vocabulary(size_t n) {
    std::mt19937_64 rng(42);
    words.reserve(n);
    std::unordered_set<std::string> seen;  // a document's terms must be distinct
    double total = 0;
    for (size_t r = 0; r < n; ++r) {
      std::string w;
      do {
        // The length is drawn again with the letters after a duplicate. That matters because short
        // words run out: there are only 676 words of two letters, while about a tenth of the
        // 200,000 words would ask for that length.
        w.assign(2 + rng() % 10, ' ');
        for (char& c : w) c = static_cast<char>('a' + rng() % 26);
      } while (!seen.insert(w).second);
      words.push_back(std::move(w));
      total += 1.0 / static_cast<double>(r + 10);
      cdf.push_back(total);
    }
    // Scales the running sums so that the last is exactly 1. For three words the weights 1/10,
    // 1/11 and 1/12 give about 0.365, 0.696 and 1.
    for (double& c : cdf) c /= total;
  }
  // Picks the first word whose cumulative share reaches u; with the shares 0.365, 0.696 and 1, u =
  // 0.5 gives rank 1. The result must stay a reference into words, because aggregates() turns its
  // address back into an index.
  const std::string& draw(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const size_t i = static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
    return words[std::min(i, words.size() - 1)];
  }
};

const vocabulary& vocab() {
  static const vocabulary v(200'000);
  return v;
}

// ---- run encode / decode ----------------------------------------------------

struct runRecords {
  // Entry i of both vectors together describes one aggregate.
  std::vector<std::string> terms;
  std::vector<uint32_t> ordinals;
};

// One partition's sorted run: 1,000,000 aggregates of 2,000 terms.
const runRecords& records() {
  static const runRecords r = [] {
    runRecords r;
    std::mt19937_64 rng(7);
    std::vector<std::string> terms;
    for (int i = 0; i < 2000; ++i) {
      std::string t = "ab";
      // Adds 2 to 10 random letters. The common start "ab" matches the partition key that
      // encodeRun asks for.
      for (int k = 2 + static_cast<int>(rng() % 9); k > 0; --k) t += static_cast<char>('a' + rng() % 26);
      terms.push_back(t);
    }
    std::sort(terms.begin(), terms.end());
    // unique drops only neighbouring duplicates, hence the sort before it. Short terms can
    // collide, so fewer than 2,000 may remain; the "records" counter reports the real total.
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    for (const auto& t : terms) {
      uint32_t ordinal = 0;
      for (int k = 0; k < 500; ++k) {
        // Steps of 1 to 40 keep the ordinals strictly ascending within a term. They restart for
        // the next term, so the run is ordered by term and then ordinal.
        ordinal += 1 + static_cast<uint32_t>(rng() % 40);
        r.terms.push_back(t);
        r.ordinals.push_back(ordinal);
      }
    }
    return r;
  }();
  return r;
}

// Encodes all of records() into a string in memory and stores the logical size reported by
// finish() in *logical. The caller keeps the scratch, so repeated calls can share it.
std::string encodeRun(segment::runScratch* scratch, int64_t* logical) {
  const runRecords& r = records();
  std::string out;
  out.reserve(16 << 20);
  base::StringWriter w(&out);
  const auto key = *segment::partitionKeyFor(1, "ab");
  // BM_RunDecode opens the run with the same 65536, so change both together.
  auto e = segment::runEncoder::newRunEncoder(&w, 0, 65536, scratch, key);
  check(e ? base::Error() : e.error(), "encoder");
  for (size_t i = 0; i < r.terms.size(); ++i) {
    // The last value cycles through 1 to 5.
    check((*e)->append({1, r.terms[i], r.ordinals[i], 20, 1 + static_cast<uint32_t>(i % 5)}), "append");
  }
  auto s = (*e)->finish();
  check(s ? base::Error() : s.error(), "finish");
  *logical = static_cast<int64_t>(s->LogicalBytes);
  return out;
}

void BM_RunEncode(benchmark::State& state) {
  segment::runScratch scratch;
  int64_t logical = 0;
  size_t file = 0;
  (void)records();  // built once, outside the timing
  for (auto _ : state) file = encodeRun(&scratch, &logical).size();
  // Each iteration encodes the same records, so the logical size left by the last call holds for
  // all of them. This rate uses logical bytes, while file_MB/s uses the size of the encoded run.
  state.SetBytesProcessed(state.iterations() * logical);
  state.counters["file_MB/s"] =
      benchmark::Counter(static_cast<double>(file) * static_cast<double>(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
  state.counters["file_bytes"] = static_cast<double>(file);
  state.counters["records"] = static_cast<double>(records().terms.size());
}
BENCHMARK(BM_RunEncode)->Unit(benchmark::kMillisecond);

void BM_RunDecode(benchmark::State& state) {
  segment::runScratch scratch;
  int64_t logical = 0;
  const std::string run = encodeRun(&scratch, &logical);
  // Both buffers are moved into the decoder on each iteration. The recycle callback puts a
  // returned buffer into payload while that is empty and otherwise into stored, so the next
  // decoder can reuse them. It is set before close().
  std::string payload, stored;
  for (auto _ : state) {
    segment::runtesting::stringRunSource src(run);
    auto d = segment::runDecoder::openRunDecoder(&src, 65536, 1 << 20, std::move(payload), std::move(stored));
    check(d ? base::Error() : d.error(), "open");
    uint64_t n = 0;
    for (auto a = (*d)->next(); a; a = (*d)->next()) ++n;
    benchmark::DoNotOptimize(n);
    (*d)->setRecycle([&](std::string&& b) { (payload.empty() ? payload : stored) = std::move(b); });
    check((*d)->close(), "close");
  }
  state.SetBytesProcessed(state.iterations() * logical);
  state.counters["file_MB/s"] =
      benchmark::Counter(static_cast<double>(run.size()) * static_cast<double>(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunDecode)->Unit(benchmark::kMillisecond);

// ---- the adaptive builder ---------------------------------------------------

// The partition budget, page and fan-in a build with one indexed field and
// default options derives from its sort memory.
struct buildShape {
  int64_t partitionBudget, page, fanIn, documentBytes;
};

// Takes the public-ID, doc-value and analysis shares off the sort memory and leaves the rest, p,
// to the partitions. For 64 MiB, p is 56,606,627 bytes; p / 512 is capped to a page of 65,536, and
// the fan-in of 107 to 64. For 8 MiB, p is 7,061,411, which gives a page of 13,791 and a fan-in of
// 61, both within their limits.
buildShape shapeFor(int64_t sort) {
  const int64_t publicID = std::clamp<int64_t>(sort / 8, 40, 64 << 20);
  const int64_t raw = 128 * (4 + 16);
  const int64_t docValueReserve = 3 * raw + 93 + (4 + 64) * 128;
  const int64_t remaining = sort - publicID - docValueReserve;
  const int64_t analysis = std::min(remaining / 4, std::clamp<int64_t>(sort / 32, 65536, 33554432));
  const int64_t p = remaining - analysis;
  const int64_t page = std::clamp<int64_t>(p / 512, 32, 65536);
  // An eighth of the partition budget is divided into one page plus 512 bytes for each merge
  // input. The lower limit of 2 keeps a merge able to reduce the number of runs.
  const int64_t fanIn = std::clamp<int64_t>((p / 8) / (page + 512), 2, 64);
  return {p, page, fanIn, std::min<int64_t>(64 << 20, sort / 4)};
}

// The aggregate stream, drawn once: per document, its 5 title terms and then
// its 25 body terms, as vocabulary indices.
struct stream {
  // BM_AdaptiveBuilder recovers document and field from a position using these sizes, so the title
  // words must come first and every document must be complete.
  static constexpr size_t kTitle = 5, kBody = 25, kPerDoc = kTitle + kBody;
  std::vector<uint32_t> words;
};

// Only the first call's total has an effect, as the stream is static; all callers must pass the
// same value.
const stream& aggregates(int64_t total) {
  static const stream s = [total] {
    stream s;
    const vocabulary& v = vocab();
    std::mt19937_64 rng(1);
    // Whole documents are added until total is reached, so the last may run past it. For
    // 10,000,000 that makes 333,334 documents and 10,000,020 words; the extra room avoids a
    // reallocation.
    s.words.reserve(static_cast<size_t>(total) + stream::kPerDoc);
    std::vector<uint32_t> doc;
    while (static_cast<int64_t>(s.words.size()) < total) {
      for (size_t want : {stream::kTitle, stream::kBody}) {
        doc.clear();
        while (doc.size() < want) {
          // The offset of the drawn word within the vocabulary is its index, which stores 4 bytes
          // instead of a string.
          const auto w = static_cast<uint32_t>(&v.draw(rng) - v.words.data());
          // Repeats are rejected within a field only; the same word may occur in both title and
          // body.
          if (std::find(doc.begin(), doc.end(), w) == doc.end()) doc.push_back(w);
        }
        s.words.insert(s.words.end(), doc.begin(), doc.end());
      }
    }
    return s;
  }();
  return s;
}

void BM_AdaptiveBuilder(benchmark::State& state) {
  // The argument is in MiB.
  const int64_t sort = state.range(0) << 20;
  const int64_t total = 10'000'000;
  const buildShape shape = shapeFor(sort);
  const vocabulary& v = vocab();
  const stream& input = aggregates(total);
  segment::adaptiveStats stats;
  segment::ResourceStats resources;
  for (auto _ : state) {
    auto made = base::MakeTempDir("qv-runs-bench-");
    check(made ? base::Error() : made.error(), "temporary directory");
    const std::string dir = std::move(*made);
    auto ledger = segment::resourceLedger::newResourceLedger(sort, shape.documentBytes);
    check(ledger ? base::Error() : ledger.error(), "ledger");
    check((*ledger)->ownRoots({dir}), "roots");
    segment::adaptiveOptions o;
    o.Root = dir;
    o.MemoryBytes = shape.partitionBudget;
    o.MaxDocumentWorkingBytes = shape.documentBytes;
    o.PageBytes = shape.page;
    o.MergeFanIn = shape.fanIn;
    o.MaxTermBytes = 1 << 20;
    // The builder gets a plain pointer, so the ledger has to outlive it.
    o.Ledger = ledger->get();
    auto b = segment::adaptiveBuilder::newAdaptiveBuilder(o);
    check(b ? base::Error() : b.error(), "builder");
    const int64_t added = static_cast<int64_t>(input.words.size());
    for (size_t i = 0; i < input.words.size(); ++i) {
      // Position 64 is the fifth title word of document 3: field 1, length 10, last argument 1.
      // Position 65 is that document's first body word: field 2, length 50, last argument 2.
      // Ordinals start at 1.
      const size_t inDoc = i % stream::kPerDoc;
      const uint32_t ordinal = static_cast<uint32_t>(i / stream::kPerDoc) + 1;
      const uint32_t field = inDoc < stream::kTitle ? 1 : 2;
      const uint32_t length = field == 1 ? 2 * stream::kTitle : 2 * stream::kBody;
      check((*b)->add(base::Background(), field, v.words[input.words[i]], ordinal, length, 1 + (i & 1)), "add");
    }
    uint64_t emitted = 0;
    check((*b)->finish(base::Background(),
                       [&](uint32_t, std::string_view, uint32_t, uint32_t, uint32_t) -> base::Error {
                         ++emitted;
                         return {};
                       }),
          "finish");
    // Terms are distinct within a document's field, so no two inputs share field, term and
    // ordinal, and as many aggregates must come out as went in.
    if (emitted != static_cast<uint64_t>(added)) {
      std::fprintf(stderr, "emitted %llu of %lld\n", static_cast<unsigned long long>(emitted),
                   static_cast<long long>(added));
      std::exit(1);
    }
    // Read after finish() and before the builder is destroyed. Each iteration overwrites both, so
    // the counters below describe the last one.
    stats = (*b)->stats();
    resources = (*ledger)->snapshot();
    // The single arrow reaches the owning pointer, so this destroys the builder, before its
    // directory is removed and while the ledger still exists.
    b->reset();
    check(base::RemoveAll(dir), "remove");
    // Adds to the running total, because the real number of aggregates is slightly above the
    // requested one.
    state.SetItemsProcessed(state.items_processed() + added);
  }
  state.counters["partition_MiB"] = static_cast<double>(shape.partitionBudget) / (1 << 20);
  state.counters["page"] = static_cast<double>(shape.page);
  state.counters["fan_in"] = static_cast<double>(shape.fanIn);
  state.counters["partitions"] = static_cast<double>(stats.Partitions);
  state.counters["spill_MiB"] = static_cast<double>(resources.SpillBytes) / (1 << 20);
  state.counters["mini_runs"] = static_cast<double>(stats.FirstGenerationRuns);
  state.counters["compactions"] = static_cast<double>(stats.CompactionRuns);
  state.counters["max_fan_in"] = static_cast<double>(stats.MaxMergeFanIn);
  state.counters["peak_MiB"] = static_cast<double>(resources.PeakBufferedBytes) / (1 << 20);
}
// Runs once with 64 MiB and once with 8 MiB of sort memory. The rates are based on wall-clock
// time, so time spent waiting for the disk counts too.
BENCHMARK(BM_AdaptiveBuilder)->Arg(64)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
