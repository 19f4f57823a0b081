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
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/write.h"

namespace {

constexpr int kEntries = 1'000'000;
constexpr size_t kKeyLen = 16;
constexpr size_t kValueLen = 100;

struct Fixture {
  std::string dir;
  std::unique_ptr<orbelkv::DB> db;
  orbelkv::ColumnFamily* cf = nullptr;

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/db-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    orbelkv::Options o;
    o.Path = dir;
    auto opened = orbelkv::Open(o);
    if (!opened) die(opened.error());
    db = std::move(*opened);
    auto c = db->CreateColumnFamily("bench", orbelkv::DefaultColumnFamilyOptions());
    if (!c) die(c.error());
    cf = c->get();
  }
  ~Fixture() {
    if (base::Error err = db->Close()) die(err);
    db.reset();
    (void)base::RemoveAll(dir);
  }
  static void die(const base::Error& err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::abort();
  }
};

// Fixed-width keys: 16 bytes of the big-endian number in hex.
void formatKey(uint64_t n, char* out) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = kKeyLen - 1; i >= 0; --i, n >>= 4) out[i] = kHex[n & 15];
}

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
    Fixture f;
    orbelkv::writeBatch b;
    char key[kKeyLen];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEntries; i += 1000) {
      b.Clear();
      for (int j = i; j < i + 1000; ++j) {
        formatKey(static_cast<uint64_t>(j), key);
        b.Put(f.cf, std::string_view(key, kKeyLen), value);
      }
      if (auto r = f.db->applyBatch(b); !r) Fixture::die(r.error());
    }
    report(state, std::chrono::steady_clock::now() - start);
  }
}
BENCHMARK(SequentialBatches)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void RandomSinglePuts(benchmark::State& state) {
  const std::string value = valueBytes();
  for (auto _ : state) {
    Fixture f;
    orbelkv::writeBatch b;
    std::mt19937_64 rng(42);
    char key[kKeyLen];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEntries; ++i) {
      b.Clear();
      formatKey(rng(), key);
      b.Put(f.cf, std::string_view(key, kKeyLen), value);
      if (auto r = f.db->applyBatch(b); !r) Fixture::die(r.error());
    }
    report(state, std::chrono::steady_clock::now() - start);
  }
}
BENCHMARK(RandomSinglePuts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
