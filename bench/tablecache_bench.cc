// The table cache on the read path: a cached acquire (every table probe of a
// point read), an acquire that opens and evicts (a working set larger than
// the bound), and the reference count of a table handle (read views).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "orbelkv/internal/blob.h"
#include "orbelkv/internal/deletions.h"
#include "orbelkv/internal/cache/block_cache.h"
#include "orbelkv/internal/cache/file_cache.h"
#include "orbelkv/internal/sst/writer.h"
#include "orbelkv/internal/tablecache.h"
#include "orbelkv/internal/tiers.h"

namespace orbelkv {
namespace {

// Builds one shared set of small table files on disk, then times three paths over them or beside
// them. The two acquire benchmarks walk ids 1 to kTables in a cycle and pass an opener that the
// cache can call for a table it does not hold. The handle benchmark reads no table and times only
// copying and dropping one shared handle. In the threaded benchmarks thread 0 builds the static
// state before its timing loop, whose start is a barrier for the other threads.
constexpr uint64_t kTables = 64;

// Reduces the byte order of compare to -1, 0 or 1; a prefix sorts first, so "k1" against "k10"
// gives -1.
int Bytewise(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// kTables tables of 1000 keys each in a temporary directory.
struct Fixture {
  std::string dir;
  std::shared_ptr<cache::FileCache> fc{cache::NewFileCache(256)};
  std::shared_ptr<cache::BlockCache> bc{cache::NewBlockCache(64 << 20)};

  Fixture() {
    auto made = base::MakeTempDir("tablecache-bench-");
    if (!made) std::abort();
    dir = std::move(*made);
    for (uint64_t id = 1; id <= kTables; ++id) {
      sst::WriterOptions o;
      o.Cmp = Bytewise;
      auto w = sst::NewWriter(Path(id), o);
      for (int k = 0; k < 1000; ++k) {
        char key[16];
        // Zero padding makes byte order equal numeric order (k000002 before k000010), so keys
        // reach the writer ascending under Bytewise.
        snprintf(key, sizeof key, "k%06d", k);
        (void)(*w)->Add(key, "value", 1, 0, false, false);
      }
      (void)(*w)->Finish();
    }
  }
  ~Fixture() { (void)base::RemoveAll(dir); }
  std::string Path(uint64_t id) const { return base::path::Join(dir, std::to_string(id) + ".klog"); }
  tableCache::openFunc Opener(uint64_t id) const {
    // The opener captures this, so it must not outlive the Fixture.
    return [this, id] { return sst::OpenReader(Path(id), fc.get(), bc.get(), id, Bytewise); };
  }
};

Fixture& Shared() {
  // Initialised once even when several benchmark threads arrive together: the others wait until
  // the tables are written.
  static Fixture f;
  return f;
}

void BM_AcquireHit(benchmark::State& state) {
  static std::shared_ptr<tableCache> tc;
  Fixture& f = Shared();
  if (state.thread_index() == 0) {
    tc = newTableCache(0, 0);
    for (uint64_t id = 1; id <= kTables; ++id) (void)tc->acquire(id, f.Opener(id));
  }
  // Staggers the threads: with four, they start at ids 1, 8, 15 and 22 rather than all on the same
  // table.
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7;
  // Yields a null reader, so the loop depends on thread 0 having acquired every id beforehand.
  const tableCache::openFunc never = [] { return base::Result<std::unique_ptr<sst::Reader>>(nullptr); };
  for (auto _ : state) {
    auto l = tc->acquire(1 + (i++ % kTables), never);
    benchmark::DoNotOptimize(l->get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcquireHit)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_AcquireOpenEvict(benchmark::State& state) {
  Fixture& f = Shared();
  auto tc = newTableCache(8, 0);  // 64 tables through 8 slots: every acquire opens
  uint64_t i = 0;
  for (auto _ : state) {
    uint64_t id = 1 + (i++ % kTables);
    auto l = tc->acquire(id, f.Opener(id));
    benchmark::DoNotOptimize(l->get());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["evictions"] = static_cast<double>(tc->stats().Evictions);
}
BENCHMARK(BM_AcquireOpenEvict);

void BM_HandleRef(benchmark::State& state) {
  static std::shared_ptr<tableFamily> cf;
  static tableRef h;
  if (state.thread_index() == 0) {
    tableServices svc{newTableCache(0, 0), nullptr, nullptr, std::make_shared<deletionState>(),
                      std::make_shared<tierRegistry>(), nullptr, nullptr, ""};
    cf = std::make_shared<tableFamily>(svc, "b", "/nonexistent", Bytewise, std::make_shared<blobTracker>(""));
    cf->closeTables();  // the handle names no file
    manifest::SSTMeta m;
    m.ID = 1;
    h = newTableHandle(cf, m);
  }
  for (auto _ : state) {
    // Each iteration is one increment and one decrement; with four threads they all contend for
    // the same count.
    tableRef copy = h;  // a read view pins and releases
    benchmark::DoNotOptimize(copy.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleRef)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace orbelkv
