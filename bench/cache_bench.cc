// Warm acquisitions of the disk cache's full tier, on a small real segment
// published into a filesystem object store under a temporary directory:
//   - HeldHit: the entry is pinned by another holder, so an acquisition is
//     the proof against the object store (commit load and listing), pins
//     with their access-log appends and fsyncs under the manager's lock, and
//     one identity check of the final directory;
//   - IdleHit: nobody holds the entry, so each acquisition also re-verifies
//     the receipt and every data byte.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file.h"
#include "bench/bench_util.h"
#include "internal/cache/manager.h"
#include "orbelkv/objstore/fs.h"
#include "test/published_segment.h"

namespace {

namespace cache = quorvantis::cache;

using benchutil::fail;

struct warmCache {
  std::string dir;
  std::shared_ptr<orbelkv::ObjectStore> store;
  std::shared_ptr<cache::Manager> manager;
  quorvantis::v1::SegmentCommit commit;

  warmCache() {
    auto made = base::MakeTempDir("cache_bench.");
    if (!made) fail(made.error().Message());
    dir = std::move(*made);
    auto fs = orbelkv::objstore::FS::NewFS(dir + "/objects");
    if (!fs) fail(fs.error().Message());
    store = std::move(*fs);
    auto ns = quorvantis::publication::NewNamespace("qv", "bench");
    auto c = qvtest::PublishTestSegment(store.get(), *ns, dir + "/work", 1);
    if (!c) fail(c.error().Message());
    commit = *c;
    auto m = cache::OpenManager(cache::ManagerOptions{.Root = dir + "/cache"});
    if (!m) fail(m.error().Message());
    manager = *m;
    auto h = manager->AcquireFull(base::Background(), store, &commit);
    if (!h) fail(h.error().Message());
  }
  ~warmCache() {
    manager.reset();
    (void)base::RemoveAll(dir);
  }
};

void acquireLoop(benchmark::State& state, warmCache& w) {
  for (auto _ : state) {
    auto h = w.manager->AcquireFull(base::Background(), w.store, &w.commit);
    if (!h) fail(h.error().Message());
    benchmark::DoNotOptimize((*h)->Path.data());
  }
}

void BM_HeldHit(benchmark::State& state) {
  warmCache w;
  auto holder = w.manager->AcquireFull(base::Background(), w.store, &w.commit);
  if (!holder) fail(holder.error().Message());
  acquireLoop(state, w);
}
BENCHMARK(BM_HeldHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_IdleHit(benchmark::State& state) {
  warmCache w;
  acquireLoop(state, w);
}
BENCHMARK(BM_IdleHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
