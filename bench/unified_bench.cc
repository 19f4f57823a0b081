// Commits that touch three column families, per-family log layout against
// the unified one (Options.UnifiedMemtable: one shared memtable and log), with
// 1 and 8 committing threads. Each commit is a SnapshotIsolation transaction
// putting one 16-byte key and a 100-byte value into each of the three
// families; threads write disjoint keys. Two sync modes: none (logs handed
// to the operating system) and full (fsynced before the commit returns: one
// fsync per family and commit in the per-family layout, one per commit
// group in the unified one). Prints µs per commit (wall time of the pass
// over all commits of all threads) for each combination, each in a fresh
// database. QV_UNIFIED_BENCH_COMMITS overrides the commits per thread of the
// unsynced passes (default 100,000; the synced passes run a tenth).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_db.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/txn.h"

namespace {

using namespace benchdb;
using clk = std::chrono::steady_clock;

struct pass {
  bool unified;
  bool sync;
  int threads;
};

double run(const pass& p, int commitsPerThread) {
  const std::string dir = makeTempDir("unified-bench");
  orbelkv::Options o;
  o.Path = dir;
  o.UnifiedMemtable = p.unified;
  o.UnifiedSync = p.sync ? orbelkv::SyncFull : orbelkv::SyncNone;
  auto db = orbelkv::Open(o);
  if (!db) die(db.error());
  std::vector<std::shared_ptr<orbelkv::ColumnFamily>> cfs;
  for (const char* name : {"docs", "terms", "postings"}) {
    orbelkv::ColumnFamilyOptions co = orbelkv::DefaultColumnFamilyOptions();
    co.Sync = p.sync ? orbelkv::SyncFull : orbelkv::SyncNone;
    auto cf = (*db)->CreateColumnFamily(name, co);
    if (!cf) die(cf.error());
    cfs.push_back(*cf);
  }
  const std::string value(kValueLen, 'v');
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < p.threads; ++t) {
    ts.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      char key[kKeyLen];
      for (int i = 0; i < commitsPerThread; ++i) {
        formatKey(static_cast<uint64_t>(t) * commitsPerThread + i, key);
        auto txn = (*db)->Begin();
        if (!txn) die(txn.error());
        for (const auto& cf : cfs) {
          if (base::Error err = (*txn)->Put(cf.get(), std::string_view(key, kKeyLen), value)) die(err);
        }
        if (base::Error err = (*txn)->Commit()) die(err);
      }
    });
  }
  const auto start = clk::now();
  go.store(true, std::memory_order_release);
  for (auto& t : ts) t.join();
  const double us = std::chrono::duration<double, std::micro>(clk::now() - start).count();
  cfs.clear();
  if (base::Error err = (*db)->Close()) die(err);
  (void)base::RemoveAll(dir);
  return us / (static_cast<double>(commitsPerThread) * p.threads);
}

}  // namespace

int main() {
  int commits = 100'000;
  if (const char* env = std::getenv("QV_UNIFIED_BENCH_COMMITS")) commits = std::max(1, std::atoi(env));
  std::printf("%-10s %-5s %7s %14s %10s\n", "layout", "sync", "threads", "commits", "us/commit");
  for (bool sync : {false, true}) {
    for (int threads : {1, 8}) {
      for (bool unified : {false, true}) {
        const int perThread = sync ? std::max(1, commits / 10) : commits;
        const double us = run(pass{unified, sync, threads}, perThread);
        std::printf("%-10s %-5s %7d %14d %10.2f\n", unified ? "unified" : "per-family", sync ? "full" : "none",
                    threads, perThread * threads, us);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
