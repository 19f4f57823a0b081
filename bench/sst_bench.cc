// Table files: write throughput, point lookups on cached blocks and forward
// scans, per block codec (0 none, 1 snappy, 3 zstd, 5 deflate, 6 lz4).
//
// The table holds 500,000 entries: 16-byte keys and 100-byte values of words
// from a small vocabulary (compressible about 2-3x), 4 KiB blocks, a bloom
// filter at 1 %. Throughput counts key and value bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "orbelkv/internal/cache/block_cache.h"
#include "orbelkv/internal/cache/file_cache.h"
#include "orbelkv/internal/sst/iterator.h"
#include "orbelkv/internal/sst/reader.h"
#include "orbelkv/internal/sst/writer.h"

namespace {

using namespace orbelkv;

// Benchmarks built on one generated data set, shared by the writer and reader tests. The write
// test rebuilds a whole table per iteration. The read tests go through a per-codec registry that
// writes, opens and preloads a table on first use and hands back the same one afterwards. The
// uncached scan opens that table's file a second time, without a block cache, so the registry call
// must come first. Data generation and table setup happen before the timed loops.
constexpr int kEntries = 500000;

// Reduces the compare result, which may be any int, to -1, 0 or 1. A shorter key that is a prefix
// of a longer one sorts first. Writer and reader are given this same function, so they agree on
// the key order.
int Bytewise(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

struct Data {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  int64_t bytes = 0;
};

// Built once on the first call and never freed, so references to it stay valid until the process
// ends. The fixed seed gives every run the same values.
const Data& TheData() {
  static const Data* d = [] {
    auto* d = new Data();
    static const char* kWords[] = {"alpha ", "beta ",   "gamma ",  "delta ", "epsilon ", "zeta ", "eta ",
                                   "theta ", "iota ",   "kappa ",  "lambda ", "mu ",     "nu ",   "xi ",
                                   "omicron ", "pi ",   "rho ",    "sigma ", "tau ",     "upsilon "};
    std::mt19937_64 rng(7);
    char key[32];
    for (int i = 0; i < kEntries; ++i) {
      // Zero padding makes byte order equal numeric order, so entries can be added in index order.
      // Four letters plus twelve digits give 16 bytes: 42 becomes user000000000042.
      snprintf(key, sizeof key, "user%012d", i);
      d->keys.emplace_back(key);
      std::string v;
      while (v.size() < 100) v += kWords[rng() % 20];
      // The longest word has 8 characters, so the loop stops between 100 and 107; cutting to 100
      // keeps the fixed sizes counted below, 116 bytes per entry or 58,000,000 in total.
      v.resize(100);
      d->values.push_back(std::move(v));
      d->bytes += 16 + 100;
    }
    return d;
  }();
  return *d;
}

// A scratch directory, removed at exit.
const std::string& TempDir() {
  struct Dir {
    std::string path;
    Dir() {
      auto made = base::MakeTempDir("sst_bench_");
      if (!made) std::abort();
      path = std::move(*made);
    }
    ~Dir() { (void)base::RemoveAll(path); }
  };
  static Dir dir;
  return dir.path;
}

sst::WriterOptions Options(compress::Algorithm alg) {
  sst::WriterOptions o;
  o.Cmp = Bytewise;
  o.Compression = alg;
  o.EnableBloom = true;
  o.BloomFPR = 0.01;
  o.ExpectedEntries = kEntries;
  o.BytewiseSeparators = true;
  return o;
}

// Writes the full data set to path and returns an empty string on success, otherwise the error's
// message.
std::string WriteTable(compress::Algorithm alg, const std::string& path) {
  const Data& d = TheData();
  auto w = sst::NewWriter(path, Options(alg));
  if (!w.has_value()) return w.error().Message();
  for (int i = 0; i < kEntries; ++i) {
    if (base::Error err = (*w)->Add(d.keys[i], d.values[i], static_cast<uint64_t>(i + 1), 0, false, false); err) {
      return err.Message();
    }
  }
  auto m = (*w)->Finish();
  return m.has_value() ? std::string() : m.error().Message();
}

void BM_Write(benchmark::State& state) {
  const auto alg = static_cast<compress::Algorithm>(state.range(0));
  const Data& d = TheData();
  const std::string path = TempDir() + "/write_" + std::to_string(alg) + ".klog";
  int64_t fileBytes = 0;
  for (auto _ : state) {
    if (std::string err = WriteTable(alg, path); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  // Each iteration writes to the same path, so this measures the last table. The ratio is raw key
  // and value bytes over file size, so higher means better compression.
  if (auto st = base::StatPath(path); st.has_value()) fileBytes = st->st_size;
  state.SetBytesProcessed(state.iterations() * d.bytes);
  state.SetItemsProcessed(state.iterations() * kEntries);
  state.counters["ratio"] = static_cast<double>(d.bytes) / static_cast<double>(fileBytes);
}

// One open table per codec, every block in the block cache.
struct OpenTable {
  std::unique_ptr<cache::FileCache> fc = cache::NewFileCache(16);
  std::unique_ptr<cache::BlockCache> bc = cache::NewBlockCache(int64_t{1} << 30);
  // Declared last so that it is destroyed first: the reader was opened with raw pointers to both
  // caches above.
  std::unique_ptr<sst::Reader> r;
};

OpenTable* Table(compress::Algorithm alg) {
  static std::map<int, std::unique_ptr<OpenTable>> tables;
  auto& t = tables[alg];
  if (t) return t.get();
  t = std::make_unique<OpenTable>();
  const std::string path = TempDir() + "/read_" + std::to_string(alg) + ".klog";
  if (!WriteTable(alg, path).empty()) return nullptr;
  auto r = sst::OpenReader(path, t->fc.get(), t->bc.get(), 1, Bytewise);
  if (!r.has_value()) return nullptr;
  t->r = std::move(*r);
  // Reads each data block once, outside the timing, so the cached benchmarks do not pay for first
  // reads. The 1 GiB cache far exceeds the 58 MB of raw entries.
  for (size_t i = 0; i < t->r->IndexEntries(); ++i) {
    if (!t->r->readDataBlock(base::Background(), i).has_value()) return nullptr;
  }
  return t.get();
}

void BM_PointLookupCached(benchmark::State& state) {
  OpenTable* t = Table(static_cast<compress::Algorithm>(state.range(0)));
  if (t == nullptr) {
    state.SkipWithError("table");
    return;
  }
  const Data& d = TheData();
  // range(1): the number of distinct keys looked up (a hot set in the
  // processor caches, or the whole table).
  const uint32_t spread = static_cast<uint32_t>(state.range(1));
  std::vector<uint32_t> order(kEntries);
  std::mt19937 rng(3);
  // Spreads the chosen keys evenly over the table. With a spread of 1000 the stride is 500, giving
  // keys 0, 500, up to 499500; with 500000 the stride is 1. Drawing them here keeps the generator
  // out of the timed loop.
  for (auto& i : order) i = static_cast<uint32_t>((rng() % spread) * (kEntries / spread));
  size_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const uint32_t k = order[i++ % order.size()];
    auto g = t->r->Get(d.keys[k], ~uint64_t{0}, 0);
    found += g.has_value() && g->found;
    benchmark::DoNotOptimize(g);
  }
  // Every key looked up exists, so a single miss marks the run as failed.
  if (found != static_cast<int64_t>(state.iterations())) state.SkipWithError("missed keys");
  state.SetItemsProcessed(state.iterations());
}

void BM_ScanForwardCached(benchmark::State& state) {
  OpenTable* t = Table(static_cast<compress::Algorithm>(state.range(0)));
  if (t == nullptr) {
    state.SkipWithError("table");
    return;
  }
  int64_t bytes = 0, n = 0;
  for (auto _ : state) {
    auto it = t->r->NewIterator();
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const std::string_view k = it->UserKey();
      auto v = it->Value();
      benchmark::DoNotOptimize(k.data());
      benchmark::DoNotOptimize(v);
      bytes += static_cast<int64_t>(k.size() + v->size());
      ++n;
    }
  }
  // Each pass must visit all entries, or the throughput would describe a partial scan.
  if (n != state.iterations() * kEntries) state.SkipWithError("short scan");
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(n);
}

// A scan without a block cache: every block is read (from the page cache)
// through readahead runs and decoded.
void BM_ScanForwardUncached(benchmark::State& state) {
  const auto alg = static_cast<compress::Algorithm>(state.range(0));
  if (Table(alg) == nullptr) {
    state.SkipWithError("table");
    return;
  }
  // Declared before the reader that uses it, so it outlives that reader.
  auto fc = cache::NewFileCache(4);
  auto r = sst::OpenReader(TempDir() + "/read_" + std::to_string(alg) + ".klog", fc.get(), nullptr, 2, Bytewise);
  if (!r.has_value()) {
    state.SkipWithError("open");
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    auto it = (*r)->NewIterator();
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      bytes += static_cast<int64_t>(it->UserKey().size() + it->Value()->size());
    }
  }
  state.SetBytesProcessed(bytes);
}

#define CODECS ->Arg(0)->Arg(1)->Arg(3)->Arg(5)->Arg(6)
// Rates use wall-clock time, so time spent waiting on file writes counts too.
BENCHMARK(BM_Write) CODECS->Unit(benchmark::kMillisecond)->UseRealTime();
// Runs all ten pairs of codec and spread.
BENCHMARK(BM_PointLookupCached)->ArgsProduct({{0, 1, 3, 5, 6}, {kEntries, 1000}});
BENCHMARK(BM_ScanForwardCached) CODECS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanForwardUncached) CODECS->Unit(benchmark::kMillisecond);

}  // namespace
