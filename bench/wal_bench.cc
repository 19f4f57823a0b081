// Write-ahead-log appends per second in each sync mode, from one thread and
// from eight (group commit), with one 16-byte key and 100-byte value per
// batch. The log lives in a temporary directory under $TMPDIR (or /tmp), so
// SyncFull figures are those of that disk's fsync.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "base/file.h"
#include "orbelkv/internal/wal/wal.h"

namespace {

using orbelkv::wal::Record;
using orbelkv::SyncMode;
using orbelkv::wal::WAL;

std::string g_dir;
std::unique_ptr<WAL> g_wal;
std::atomic<uint64_t> g_syncs{0};

// range(0): sync mode; range(1): write-buffer bytes.
void Setup(const benchmark::State& state) {
  auto made = base::MakeTempDir("wal-bench-");
  if (!made) std::abort();
  g_dir = std::move(*made);
  auto w = WAL::Open(g_dir + "/wal-0.log", static_cast<SyncMode>(state.range(0)), {}, state.range(1));
  if (!w) {
    std::fprintf(stderr, "%s\n", w.error().Message().c_str());
    std::abort();
  }
  g_wal = std::move(*w);
  g_syncs = 0;
  g_wal->SetSyncCounter(&g_syncs);
}

void Teardown(const benchmark::State&) {
  (void)g_wal->Close();
  g_wal.reset();
  (void)base::RemoveAll(g_dir);
}

void BM_Append(benchmark::State& state) {
  const std::string value(100, 'v');
  char key[17];
  uint64_t n = 0;
  for (auto _ : state) {
    std::snprintf(key, sizeof key, "%02d%014llu", state.thread_index(), static_cast<unsigned long long>(n++));
    const Record r{.Key = std::string_view(key, 16), .Value = value, .Seq = n};
    if (base::Error err = g_wal->Append(r)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Totals over all threads: fsyncs per thousand appends.
    state.counters["fsyncs/1k"] =
        benchmark::Counter(static_cast<double>(g_syncs.load()) * 1000.0 /
                           static_cast<double>(state.iterations() * state.threads()));
  }
}

void Modes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"mode", "wbuf"});
  b->Args({orbelkv::SyncNone, 0});
  b->Args({orbelkv::SyncNone, 64 << 10});
  b->Args({orbelkv::SyncInterval, 0});
  b->Args({orbelkv::SyncFull, 0});
  b->Setup(Setup)->Teardown(Teardown)->UseRealTime();
}

BENCHMARK(BM_Append)->Apply(Modes)->Threads(1);
BENCHMARK(BM_Append)->Apply(Modes)->Threads(8);

}  // namespace
