// Read throughput of the database: 1,000,000 entries of 16-byte keys and
// 100-byte values written through the commit path (1,000 per commit) with
// default family options, every memtable flushed into level-0 tables.
//   PointReads/<fill>  1,000,000 random existing keys read through the
//                      point read of the family at the visible sequence into
//                      a reused buffer, the block cache (1 GiB) holding every
//                      block; figure "us_per_read"
//   Scan/<fill>/<cached>  full forward scans of a snapshot iterator;
//                      figure "MB_per_s" of key and value bytes. cached 0:
//                      a store that only ever scanned (the table iterators
//                      read ahead from the files, which the OS keeps in
//                      memory); 1: the point-read store, every block in the
//                      block cache.
// <fill> is 1, "random" (keys written in random order: every table spans
// the whole key range, a point read passes three bloom filters and the scan
// interleaves three tables), or 0, "sequential" (disjoint tables: one
// source dominates the merge at a time).
// Each runs five times; the mean, median and deviation are printed (memory
// latency on shared machines varies a lot from run to run).
// The databases live in fresh directories under $TMPDIR (or /tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "base/file.h"
#include "bench/bench_db.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/iterator.h"
#include "orbelkv/write.h"

namespace {

using namespace benchdb;


// The key number of entry i: i itself, or a bijective scramble of it.
uint64_t keyNumber(uint64_t i, bool random) { return random ? i * 0x9E3779B97F4A7C15ull : i; }

struct Store {
  std::string dir;
  std::unique_ptr<orbelkv::DB> db;
  std::shared_ptr<orbelkv::ColumnFamily> cf;
  bool random;

  explicit Store(bool randomOrder) : random(randomOrder) {
    dir = makeTempDir("read-bench");
    orbelkv::Options o;
    o.Path = dir;
    o.BlockCacheSize = int64_t{1} << 30;
    auto opened = orbelkv::Open(o);
    if (!opened) die(opened.error());
    db = std::move(*opened);
    auto c = db->CreateColumnFamily("bench", orbelkv::DefaultColumnFamilyOptions());
    if (!c) die(c.error());
    cf = *c;
    fill();
    flushAll();
    (void)scanBytes();
  }
  ~Store() {
    cf.reset();
    if (base::Error err = db->Close()) die(err);
    db.reset();
    (void)base::RemoveAll(dir);
  }

  void fill() {
    std::string value(kValueLen, 0);
    std::mt19937_64 rng(7);
    for (char& c : value) c = static_cast<char>('a' + rng() % 26);
    orbelkv::writeBatch b;
    char key[kKeyLen];
    for (int i = 0; i < kEntries; i += 1000) {
      b.Clear();
      for (int j = i; j < i + 1000; ++j) {
        formatKey(keyNumber(static_cast<uint64_t>(j), random), key);
        b.Put(cf.get(), std::string_view(key, kKeyLen), value);
      }
      if (auto r = db->applyBatch(b); !r) die(r.error());
    }
  }

  void flushAll() {
    cf->rotateMemtable(true);
    std::unique_lock lk(cf->mu_);
    cf->flushCond_.wait(lk, [&] { return (cf->imm_.empty() && !cf->flushing_.load()) || cf->flushErr_; });
    if (cf->flushErr_) die(cf->flushErr_);
  }

  int64_t scanBytes() {
    std::unique_ptr<orbelkv::SnapshotHandle> snap = db->AcquireSnapshot();
    std::unique_ptr<orbelkv::Iterator> it = snap->NewIterator(*cf);
    int64_t bytes = 0, n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      bytes += static_cast<int64_t>(it->Key().size() + it->Value().size());
      ++n;
    }
    if (it->Err()) die(it->Err());
    if (n != kEntries) std::abort();
    return bytes;
  }
};

// One store per fill for point reads (which fill its block cache), and one
// per fill that is only scanned.
Store& store(bool random, bool pointReads) {
  static std::unique_ptr<Store> stores[2][2];
  std::unique_ptr<Store>& s = stores[random ? 1 : 0][pointReads ? 1 : 0];
  if (!s) s = std::make_unique<Store>(random);
  return *s;
}

void PointReads(benchmark::State& state) {
  Store& s = store(state.range(0) != 0, true);
  const uint64_t readSeq = s.db->seqs_.readFloor();
  std::mt19937_64 rng(42);
  std::string dst;
  char key[kKeyLen];
  constexpr int kReads = 1'000'000;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReads; ++i) {
      formatKey(keyNumber(rng() % kEntries, s.random), key);
      dst.clear();
      if (base::Error err = s.cf->getIntoContext(base::Background(), std::string_view(key, kKeyLen), readSeq, &dst)) {
        die(err);
      }
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.counters["us_per_read"] = us / kReads;
  }
  state.SetItemsProcessed(state.iterations() * kReads);
  state.SetLabel(s.random ? "random" : "sequential");
}
BENCHMARK(PointReads)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly()
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void Scan(benchmark::State& state) {
  Store& s = store(state.range(0) != 0, state.range(1) != 0);
  int64_t bytes = 0;
  double secs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bytes += s.scanBytes();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / secs;
  state.SetBytesProcessed(bytes);
  state.SetLabel(std::string(s.random ? "random" : "sequential") + (state.range(1) ? ", block cache" : ", files"));
}
BENCHMARK(Scan)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Iterations(5)
    ->Repetitions(5)
    ->DisplayAggregatesOnly()
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
