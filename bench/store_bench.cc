// The store through the operations its users call, and nothing else: one
// process, 1,000,000 entries of 16-byte keys and 100-byte values, no sync,
// default family options (64 MiB memtables flushed in the background).
//   Commit/SequentialBatches  ascending keys, 1,000 per ReadCommitted
//                             transaction; figure "us_per_entry"
//   Commit/RandomSinglePuts   random keys, one DB::Put each; "us_per_entry"
//   PointReads/<fill>         1,000,000 random existing keys through
//                             DB::GetInto into a reused buffer, after a
//                             reopen (every entry in level-0 tables, the
//                             1 GiB block cache warm); "us_per_read"
//   Scan/<fill>/<cached>      full forward scans of a snapshot iterator;
//                             "MB_per_s" of keys and values. cached 1: the
//                             point-read store, every block in the block
//                             cache; 0: a store that was only ever scanned
//                             (table iterators read ahead from the files,
//                             which the OS keeps in memory)
//   ViewAcquireOld, ViewAcquireLocked /<threads>
//                             the read view's acquisition alone, as each
//                             point read and iterator does it: Old loads the
//                             pointer and raises the count with no lock
//                             (which can raise it on a view being freed, the
//                             former code), Locked does both under a short
//                             lock (the current code)
// <fill> is 1 for keys written in random order (every table spans the key
// range) and 0 for ascending keys (disjoint tables).
// Only public operations are used, so the same file measures any version of
// the store side by side (build it against each and run both).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "base/file.h"
#include "bench/bench_db.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/iterator.h"
#include "orbelkv/snapshot.h"
#include "orbelkv/txn.h"

namespace {

using namespace benchdb;

std::string valueBytes() {
  std::string v(kValueLen, 0);
  std::mt19937_64 rng(7);
  for (char& c : v) c = static_cast<char>('a' + rng() % 26);
  return v;
}

uint64_t keyNumber(uint64_t i, bool random) { return random ? i * 0x9E3779B97F4A7C15ull : i; }

void mustOK(const base::Error& err) {
  if (err) die(err);
}

// Commits keys [from, to) (numbered by keyNumber) in one ReadCommitted
// transaction.
void commitRange(orbelkv::DB& db, orbelkv::ColumnFamily* cf, const std::string& value, int from, int to,
                 bool random) {
  auto t = db.BeginWithIsolation(orbelkv::ReadCommitted);
  if (!t) die(t.error());
  char key[kKeyLen];
  for (int j = from; j < to; ++j) {
    formatKey(keyNumber(static_cast<uint64_t>(j), random), key);
    mustOK((*t)->Put(cf, std::string_view(key, kKeyLen), value));
  }
  mustOK((*t)->Commit());
}

void SequentialBatches(benchmark::State& state) {
  const std::string value = valueBytes();
  for (auto _ : state) {
    Fixture f("store-bench");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEntries; i += 1000) commitRange(*f.db, f.cf.get(), value, i, i + 1000, false);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.counters["us_per_entry"] = us / kEntries;
  }
}
BENCHMARK(SequentialBatches)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void RandomSinglePuts(benchmark::State& state) {
  const std::string value = valueBytes();
  for (auto _ : state) {
    Fixture f("store-bench");
    std::mt19937_64 rng(42);
    char key[kKeyLen];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEntries; ++i) {
      formatKey(rng(), key);
      mustOK(f.db->Put(f.cf.get(), std::string_view(key, kKeyLen), value));
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.counters["us_per_entry"] = us / kEntries;
  }
}
BENCHMARK(RandomSinglePuts)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A filled store, reopened so that every entry sits in level-0 tables.
struct Store {
  std::string dir;
  std::unique_ptr<orbelkv::DB> db;
  std::shared_ptr<orbelkv::ColumnFamily> cf;
  bool random;

  explicit Store(bool randomOrder) : dir(makeTempDir("store-bench")), random(randomOrder) {
    {
      orbelkv::DB& d = open();
      auto c = d.CreateColumnFamily("bench", orbelkv::DefaultColumnFamilyOptions());
      if (!c) die(c.error());
      const std::string value = valueBytes();
      for (int i = 0; i < kEntries; i += 1000) commitRange(d, c->get(), value, i, i + 1000, random);
      mustOK(d.Close());  // flushes the last memtable
    }
    open();
    cf = db->GetColumnFamily("bench");
    if (!cf) std::abort();
  }
  ~Store() {
    cf.reset();
    mustOK(db->Close());
    db.reset();
    (void)base::RemoveAll(dir);
  }
  orbelkv::DB& open() {
    orbelkv::Options o;
    o.Path = dir;
    o.BlockCacheSize = int64_t{1} << 30;
    auto opened = orbelkv::Open(o);
    if (!opened) die(opened.error());
    db = std::move(*opened);
    return *db;
  }
};

// One store per fill for point reads (which fill its block cache), and one
// per fill that is only scanned.
Store& store(bool random, bool pointReads = true) {
  static std::unique_ptr<Store> stores[2][2];
  std::unique_ptr<Store>& s = stores[random ? 1 : 0][pointReads ? 1 : 0];
  if (!s) s = std::make_unique<Store>(random);
  return *s;
}

void PointReads(benchmark::State& state) {
  Store& s = store(state.range(0) != 0);
  std::mt19937_64 rng(42);
  std::string dst;
  char key[kKeyLen];
  constexpr int kReads = 1'000'000;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReads; ++i) {
      formatKey(keyNumber(rng() % kEntries, s.random), key);
      dst.clear();
      mustOK(s.db->GetInto(s.cf.get(), std::string_view(key, kKeyLen), &dst));
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.counters["us_per_read"] = us / kReads;
  }
  state.SetLabel(s.random ? "random" : "sequential");
}
BENCHMARK(PointReads)->Arg(1)->Arg(0)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void Scan(benchmark::State& state) {
  Store& s = store(state.range(0) != 0, state.range(1) != 0);
  for (auto _ : state) {
    std::unique_ptr<orbelkv::SnapshotHandle> snap = s.db->AcquireSnapshot();
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<orbelkv::Iterator> it = snap->NewIterator(*s.cf);
    int64_t bytes = 0, n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      bytes += static_cast<int64_t>(it->Key().size() + it->Value().size());
      ++n;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mustOK(it->Err());
    if (n != kEntries) std::abort();
    snap->Release();
    state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / secs;
  }
  state.SetLabel(s.random ? "random" : "sequential");
}
BENCHMARK(Scan)
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A stand-in for a family's read view: a count and the current pointer,
// acquired the two ways.
struct fakeView {
  std::atomic<int64_t> refs{1};
};
struct viewSlot {
  std::atomic<fakeView*> unlocked{nullptr};
  std::mutex mu;
  fakeView* locked = nullptr;
  fakeView view;
  viewSlot() {
    unlocked.store(&view);
    locked = &view;
  }
};
viewSlot& slot() {
  static viewSlot s;
  return s;
}

void ViewAcquireOld(benchmark::State& state) {
  viewSlot& s = slot();
  for (auto _ : state) {
    fakeView* v = s.unlocked.load(std::memory_order_acquire);
    int64_t r = v->refs.load(std::memory_order_acquire);
    while (r > 0 && !v->refs.compare_exchange_weak(r, r + 1, std::memory_order_acq_rel)) {
    }
    v->refs.fetch_sub(1, std::memory_order_acq_rel);
  }
}
BENCHMARK(ViewAcquireOld)->ThreadRange(1, 4)->UseRealTime();

void ViewAcquireLocked(benchmark::State& state) {
  viewSlot& s = slot();
  for (auto _ : state) {
    fakeView* v;
    {
      std::lock_guard lk(s.mu);
      v = s.locked;
      v->refs.fetch_add(1, std::memory_order_relaxed);
    }
    v->refs.fetch_sub(1, std::memory_order_acq_rel);
  }
}
BENCHMARK(ViewAcquireLocked)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
