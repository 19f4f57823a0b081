// Write throughput of the database through its internal commit path: one
// process, 1,000,000 entries of 16-byte keys and 100-byte values, no sync,
// default family options (64 MiB memtables flushed in the background).
//   SequentialBatches  ascending keys, 1,000 entries per commit
//   RandomSinglePuts   random keys, one entry per commit
// The figure is "us_per_entry": the wall time of the commits divided by the
// entries (the final Close, which flushes the last memtable, is excluded).
// The database lives in a fresh directory under $TMPDIR (or /tmp).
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
#include "orbelkv/write.h"

namespace {

using namespace benchdb;


std::string valueBytes() {
  std::string v(kValueLen, 0);
  std::mt19937_64 rng(7);
  for (char& c : v) c = static_cast<char>('a' + rng() % 26);
  return v;
}

void report(benchmark::State& state, std::chrono::steady_clock::duration d) {
  const double us = std::chrono::duration<double, std::micro>(d).count();
  state.counters["us_per_entry"] = us / kEntries;
  state.counters["entries"] = kEntries;
  state.SetItemsProcessed(kEntries);
}

void SequentialBatches(benchmark::State& state) {
  const std::string value = valueBytes();
  for (auto _ : state) {
    Fixture f("db-bench");
    orbelkv::writeBatch b;
    char key[kKeyLen];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEntries; i += 1000) {
      b.Clear();
      for (int j = i; j < i + 1000; ++j) {
        formatKey(static_cast<uint64_t>(j), key);
        b.Put(f.cf.get(), std::string_view(key, kKeyLen), value);
      }
      if (auto r = f.db->applyBatch(b); !r) die(r.error());
    }
    report(state, std::chrono::steady_clock::now() - start);
  }
}
BENCHMARK(SequentialBatches)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void RandomSinglePuts(benchmark::State& state) {
  const std::string value = valueBytes();
  for (auto _ : state) {
    Fixture f("db-bench");
    orbelkv::writeBatch b;
    std::mt19937_64 rng(42);
    char key[kKeyLen];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEntries; ++i) {
      b.Clear();
      formatKey(rng(), key);
      b.Put(f.cf.get(), std::string_view(key, kKeyLen), value);
      if (auto r = f.db->applyBatch(b); !r) die(r.error());
    }
    report(state, std::chrono::steady_clock::now() - start);
  }
}
BENCHMARK(RandomSinglePuts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
