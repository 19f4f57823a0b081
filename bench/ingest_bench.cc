// Bulk ingestion throughput: 1,000,000 entries of 16-byte ascending keys and
// 100-byte values into a fresh column family with default options, from
// StartIngestion to the end of Finish (tables written and synced, installed
// in level 0, manifest persisted). The figure is "keys_per_sec". The
// database lives in a fresh directory under $TMPDIR (or /tmp), so the fsyncs
// of Finish are those of that disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "base/file.h"
#include "bench/bench_db.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/ingest.h"

namespace {

using namespace benchdb;


// Values are 100-byte windows of a random letter pool, a different one per
// key, so that blocks compress as real data would rather than as repeats.
std::string valuePool() {
  std::string v(1 << 20, 0);
  std::mt19937_64 rng(7);
  for (char& c : v) c = static_cast<char>('a' + rng() % 26);
  return v;
}

void BulkIngestSorted(benchmark::State& state) {
  const std::string pool = valuePool();
  double total = 0;
  for (auto _ : state) {
    Fixture f("ingest-bench");
    char key[kKeyLen];
    const auto start = std::chrono::steady_clock::now();
    auto ing = f.db->StartIngestion(f.cf.get());
    if (!ing) die(ing.error());
    for (int i = 0; i < kEntries; ++i) {
      formatKey(static_cast<uint64_t>(i), key);
      const size_t off = (static_cast<size_t>(i) * 4099) % (pool.size() - kValueLen);
      if (base::Error err =
              (*ing)->Write(std::string_view(key, kKeyLen), std::string_view(pool).substr(off, kValueLen))) {
        die(err);
      }
    }
    auto n = (*ing)->Finish();
    if (!n) die(n.error());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (*n != static_cast<uint64_t>(kEntries)) std::abort();
    state.SetIterationTime(secs);
    total += secs;
  }
  state.counters["keys_per_sec"] = static_cast<double>(state.iterations()) * kEntries / total;
  state.counters["entries"] = kEntries;
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BulkIngestSorted)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
