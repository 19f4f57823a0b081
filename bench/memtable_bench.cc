// Memtable throughput: inserts per second from one and eight threads (single
// puts and batches of 64; and batches of one, as a put's commit inserts),
// point reads (hits, and misses answered by the filter), and a full scan.
// Keys are 16 bytes, values 100 bytes, inserted in scattered order.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "orbelkv/internal/memtable/memtable.h"

namespace {

using orbelkv::memtable::Memtable;
using orbelkv::format::Record;

// Passed to every Get as a constant, so that no clock call enters the timed loops.
constexpr int64_t kNow = 1'700'000'000'000'000'000;
constexpr int kPerThread = 500'000;  // inserts per thread per run
constexpr int kReadEntries = 1'000'000;

// Key i of thread t, scattered: an odd multiplier permutes 64-bit values.
void MakeKey(char* out, int t, uint64_t i) {
  // Writes 16 hex digits and a terminating NUL, so out needs 17 bytes. The thread number is XORed
  // into the top byte: i = 1 gives 9e3779b97f4a7c15 for thread 0 and 9f3779b97f4a7c15 for thread
  // 1.
  std::snprintf(out, 17, "%016llx",
                static_cast<unsigned long long>((i * 0x9E3779B97F4A7C15ull) ^ (uint64_t(t) << 56)));
}

// Shared by all threads of a run: Setup fills it in before they start and Teardown drops it after
// they end, so the pointer itself needs no lock.
std::shared_ptr<Memtable> g_mem;

void NewMemtable(const benchmark::State& state) {
  if (state.range(0) == 0) {
    g_mem = Memtable::New(nullptr);  // bytewise, compared inline
  } else {
    // Orders keys just as the inline comparison does, so the two arguments differ only in the cost
    // of calling a function.
    g_mem = Memtable::New([](std::string_view a, std::string_view b) { return a.compare(b); });
  }
}

void DropMemtable(const benchmark::State&) { g_mem.reset(); }

void BM_Put(benchmark::State& state) {
  const std::string value(100, 'v');
  char key[17];
  uint64_t i = 0;
  for (auto _ : state) {
    MakeKey(key, state.thread_index(), i);
    // MakeKey has already used i, so key i goes in with sequence i + 1. Each thread counts from 1
    // on its own, so sequences repeat across threads.
    g_mem->Put(std::string_view(key, 16), value, ++i, 0, false, false);
  }
  state.SetItemsProcessed(state.iterations());
  // The library adds up the counters of all threads, so only one may set this ratio; eight would
  // report eight times the value. The threads meet at the end of the loop, so every insert is in
  // by now.
  if (state.thread_index() == 0) {
    state.counters["arena B/entry"] =
        static_cast<double>(g_mem->MemoryUsage()) / static_cast<double>(g_mem->NumEntries());
  }
}
// The iteration count is fixed because the memtable grows with every insert; eight threads leave
// 4,000,000 entries in it.
BENCHMARK(BM_Put)
    ->ArgName("fncmp")
    ->Arg(0)
    ->Arg(1)
    ->Setup(NewMemtable)
    ->Teardown(DropMemtable)
    ->Iterations(kPerThread)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8);

void BM_PutBatch(benchmark::State& state) {
  constexpr int kBatch = 64;
  const std::string value(100, 'v');
  std::vector<std::string> keys(kBatch, std::string(16, '\0'));
  std::vector<Record> recs(kBatch);
  uint64_t i = 0;
  for (auto _ : state) {
    for (int j = 0; j < kBatch; ++j) {
      // The 17th byte MakeKey writes lands on the string's own terminator, which may be
      // overwritten with NUL.
      MakeKey(keys[j].data(), state.thread_index(), i + j);
      // A whole batch shares one sequence; as i then advances by 64, batches carry 1, 65, 129 and
      // so on.
      recs[j] = {.Key = keys[j], .Value = value, .Seq = i + 1};
    }
    i += kBatch;
    g_mem->PutBatch(recs);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PutBatch)
    ->ArgName("fncmp")
    ->Arg(0)
    ->Setup(NewMemtable)
    ->Teardown(DropMemtable)
    ->Iterations(kPerThread / 64)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8);

// One record per batch, as the commit of a single put inserts it.
void BM_PutOne(benchmark::State& state) {
  const std::string value(100, 'v');
  std::string key(16, '\0');
  Record rec;
  uint64_t i = 0;
  for (auto _ : state) {
    MakeKey(key.data(), state.thread_index(), i);
    // The key was made from the old i, so the increment here must stay after MakeKey.
    rec = {.Key = key, .Value = value, .Seq = ++i};
    g_mem->PrefetchForInsert({&rec, 1});
    g_mem->PutBatch({&rec, 1});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutOne)
    ->ArgName("fncmp")
    ->Arg(0)
    ->Setup(NewMemtable)
    ->Teardown(DropMemtable)
    ->Iterations(kPerThread)
    ->UseRealTime()
    ->Threads(1);

// Runs as Setup, on one thread and untimed. The library may call it again for each trial run while
// it looks for an iteration count, so a benchmark using it can take far longer than its timed
// part.
void FillForReads(const benchmark::State& state) {
  NewMemtable(state);
  const std::string value(100, 'v');
  char key[17];
  for (uint64_t i = 0; i < kReadEntries; ++i) {
    MakeKey(key, 0, i);
    g_mem->Put(std::string_view(key, 16), value, i + 1, 0, false, false);
  }
}

void BM_GetHit(benchmark::State& state) {
  char key[17];
  // Starts the threads at different keys so that they don't read in step: thread 7 begins at
  // 55,433. The modulo below keeps every index among those inserted.
  uint64_t i = state.thread_index() * 7919;
  for (auto _ : state) {
    MakeKey(key, 0, i++ % kReadEntries);
    benchmark::DoNotOptimize(g_mem->Get(std::string_view(key, 16), UINT64_MAX, kNow));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetHit)
    ->ArgName("fncmp")
    ->Arg(0)
    ->Setup(FillForReads)
    ->Teardown(DropMemtable)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8);

void BM_GetMiss(benchmark::State& state) {
  char key[17];
  uint64_t i = 0;
  for (auto _ : state) {
    MakeKey(key, 1, i++);  // thread 1's keys were never inserted
    benchmark::DoNotOptimize(g_mem->Get(std::string_view(key, 16), UINT64_MAX, kNow));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetMiss)->ArgName("fncmp")->Arg(0)->Setup(FillForReads)->Teardown(DropMemtable)->UseRealTime();

void BM_Scan(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    auto it = g_mem->NewIterator();
    // The count covers all passes, so the figure is entries per second, not scans.
    for (it.SeekToFirst(); it.Valid(); it.Next()) ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_Scan)
    ->ArgName("fncmp")
    ->Arg(0)
    ->Setup(FillForReads)
    ->Teardown(DropMemtable)
    ->Unit(benchmark::kMillisecond);

}  // namespace
