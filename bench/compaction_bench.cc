// Levelled compaction under a random write load: 10,000,000 random single
// puts (16-byte keys, 100-byte values, no sync, default options) into one
// family with compaction in the background, then random point reads and a
// full scan of the compacted store. One run, printed as figures:
//   us_per_put   wall time of the puts (background flushes and compactions
//                running meanwhile) per put
//   write_amp    (FlushBytes + CompactionBytes) / UserBytes once the
//                backlog is worked off
//   space_amp    table and blob bytes / live user bytes (every key is
//                distinct, so live bytes are all bytes put)
//   us_per_read  1,000,000 random existing keys through DB::GetInto
//   scan_GB_per_s a snapshot iterator over every entry, keys and values
//   levels       tables per level at the end
// QV_COMPACTION_BENCH_ENTRIES overrides the entry count.
// With QV_COMPACTION_BENCH_READS_DIR set, the store is kept in
// "<dir>/<entries>": the first run builds it (puts, settled compaction) and
// measures everything; later runs reopen it (empty block cache, as after the
// puts) and measure only the reads and the scan, so that builds of the store
// can be compared on the very same tables.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/file.h"
#include "bench/bench_db.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/iterator.h"
#include "orbelkv/snapshot.h"

namespace {

using namespace benchdb;
using clk = std::chrono::steady_clock;

void mustOK(const base::Error& err) {
  if (err) die(err);
}

// Distinct pseudo-random keys: splitmix64 of the index is a bijection.
uint64_t keyNumber(uint64_t i) {
  uint64_t z = i + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void RandomPutsThenReads(benchmark::State& state) {
  int64_t entries = 10'000'000;
  if (const char* e = std::getenv("QV_COMPACTION_BENCH_ENTRIES")) entries = std::atoll(e);
  std::string value(kValueLen, 0);
  std::mt19937_64 vr(7);
  for (char& c : value) c = static_cast<char>('a' + vr() % 26);

  const char* keep = std::getenv("QV_COMPACTION_BENCH_READS_DIR");
  const bool kept = keep != nullptr && *keep != 0;

  for (auto _ : state) {
    std::string dir;
    bool reuse = false;
    if (kept) {
      (void)base::MakeDir(keep);  // may exist already; a real failure shows below
      dir = std::string(keep) + "/" + std::to_string(entries);
      reuse = base::StatPath(dir + "/MANIFEST").has_value();
      if (!reuse) {
        mustOK(base::RemoveAll(dir));
        mustOK(base::MakeDir(dir));
      }
    } else {
      dir = makeTempDir("qv-compaction-bench");
    }
    orbelkv::Options o;
    o.Path = dir;
    auto db = orbelkv::Open(o);
    if (!db) die(db.error());
    std::shared_ptr<orbelkv::ColumnFamily> family;
    if (reuse) {
      family = (*db)->GetColumnFamily("c");
      if (!family) std::abort();
    } else {
      auto cf = (*db)->CreateColumnFamily("c", orbelkv::DefaultColumnFamilyOptions());
      if (!cf) die(cf.error());
      family = std::move(*cf);
    }
    orbelkv::ColumnFamily* c = family.get();
    char key[kKeyLen];

    double putSecs = 0;
    if (!reuse) {
      auto start = clk::now();
      for (int64_t i = 0; i < entries; ++i) {
        formatKey(keyNumber(static_cast<uint64_t>(i)), key);
        mustOK((*db)->Put(c, std::string_view(key, kKeyLen), value));
      }
      putSecs = std::chrono::duration<double>(clk::now() - start).count();

      // Let the backlog settle: everything flushed, no compaction pending.
      mustOK((*db)->FlushMemtable(c));
      for (;;) {
        const orbelkv::CFStats s = c->Stats();
        if (!c->IsCompacting() && s.CompactionDebt == 0 &&
            s.LevelFileCounts[0] < orbelkv::DefaultColumnFamilyOptions().L1FileCountTrigger) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    const orbelkv::CFStats s = c->Stats();
    const double userBytes = static_cast<double>(entries) * (kKeyLen + kValueLen);

    std::mt19937_64 rng(11);
    constexpr int kReads = 1'000'000;
    std::string out;
    auto start = clk::now();
    for (int i = 0; i < kReads; ++i) {
      formatKey(keyNumber(rng() % static_cast<uint64_t>(entries)), key);
      out.clear();
      mustOK((*db)->GetInto(c, std::string_view(key, kKeyLen), &out));
    }
    const double readSecs = std::chrono::duration<double>(clk::now() - start).count();

    std::unique_ptr<orbelkv::SnapshotHandle> snap = (*db)->AcquireSnapshot();
    start = clk::now();
    std::unique_ptr<orbelkv::Iterator> it = snap->NewIterator(*c);
    int64_t bytes = 0, n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      bytes += static_cast<int64_t>(it->Key().size() + it->Value().size());
      ++n;
    }
    const double scanSecs = std::chrono::duration<double>(clk::now() - start).count();
    mustOK(it->Err());
    if (n != entries) std::abort();
    it.reset();
    snap->Release();

    if (!reuse) {
      // A reopened store's counters start afresh: only the run that
      // built it has these figures.
      state.counters["us_per_put"] = putSecs * 1e6 / static_cast<double>(entries);
      state.counters["write_amp"] =
          static_cast<double>(s.FlushBytes + s.CompactionBytes) / static_cast<double>(s.UserBytes);
    }
    state.counters["space_amp"] = static_cast<double>(s.TotalDataBytes) / userBytes;
    state.counters["us_per_read"] = readSecs * 1e6 / kReads;
    state.counters["scan_GB_per_s"] = static_cast<double>(bytes) / 1e9 / scanSecs;
    std::string levels;
    for (size_t i = 0; i < s.LevelFileCounts.size(); ++i) {
      levels += std::to_string(s.LevelFileCounts[i]) + "/" + std::to_string(s.LevelBytes[i] >> 20) + "MiB ";
    }
    state.SetLabel(levels);
    family.reset();
    mustOK((*db)->Close());
    db->reset();
    if (!kept) mustOK(base::RemoveAll(dir));
  }
}
BENCHMARK(RandomPutsThenReads)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
