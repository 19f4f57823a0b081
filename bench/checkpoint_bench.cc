// Object-store checkpoints of a store (QV_CKPT_BENCH_MB, default 1024 MB of
// values: half 256-byte values kept in tables, half 2 KiB values kept in blob
// files), on the filesystem store and on S3 (moto_server on loopback):
//   - checkpoint with receipts, and restore, in MB/s of store bytes;
//   - a point read of a remote checkpoint: ranged requests and latency of a
//     cold read (fresh open, empty caches) and of a read through a warm block
//     cache.
// moto (a Python server holding objects in memory) bounds the S3 figures.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "bench/bench_util.h"
#include "orbelkv/db.h"
#include "orbelkv/ingest.h"
#include "orbelkv/objstore/fs.h"
#include "orbelkv/objstore/object_store.h"
#include "orbelkv/objstore/s3.h"
#include "orbelkv/remote.h"
#include "test/forwarding_store.h"
#include "test/moto_server.h"

namespace {

using benchutil::errOf;
using benchutil::fail;
using benchutil::must;

std::string tempDir(std::string_view name) { return benchutil::freshDir("qv-ckpt-bench", name); }

// A temporary directory of the process, removed with the value.
struct ownedDir {
  std::string path;
  ~ownedDir() {
    if (!path.empty()) (void)base::RemoveAll(path);
  }
};

// Counts ranged requests on top of a store with every ability.
class countingStore final : public qvtest::ForwardingConditionalStore,
                            public orbelkv::RangeGetter,
                            public orbelkv::Sizer {
 public:
  explicit countingStore(std::shared_ptr<orbelkv::ObjectStore> s) : ForwardingConditionalStore(std::move(s)) {}
  std::atomic<int64_t> ranged{0}, sized{0};
  base::Result<std::unique_ptr<base::ReadCloser>> RangeGet(const base::Context& c, std::string_view k, int64_t off,
                                                           int64_t n) override {
    ++ranged;
    return dynamic_cast<orbelkv::RangeGetter&>(*inner()).RangeGet(c, k, off, n);
  }
  base::Result<int64_t> Size(const base::Context& c, std::string_view k) override {
    ++sized;
    return dynamic_cast<orbelkv::Sizer&>(*inner()).Size(c, k);
  }
};

std::string keyOf(int64_t i) { return base::Sprintf("key%012d", i); }

// The source store, built once per process.
struct Source {
  std::string dir;
  int64_t keys = 0;
  int64_t bytes = 0;  // table and blob file bytes
  Source() {
    const char* mb = std::getenv("QV_CKPT_BENCH_MB");
    const int64_t target = (mb != nullptr ? std::atoll(mb) : 1024) << 20;
    dir = tempDir("src");
    orbelkv::Options o;
    o.Path = dir;
    auto db = must(orbelkv::Open(o), "open");
    orbelkv::ColumnFamilyOptions cfo = orbelkv::DefaultColumnFamilyOptions();
    auto cf = must(db->CreateColumnFamily("docs", cfo), "create family");
    auto in = must(db->StartIngestion(cf.get()), "start ingestion");
    std::mt19937_64 rng(7);
    std::string value;
    for (int64_t written = 0; written < target; ++keys) {
      value.resize(keys % 2 == 0 ? 256 : 2048);
      for (size_t i = 0; i + 8 <= value.size(); i += 8) {
        const uint64_t r = rng();
        std::memcpy(value.data() + i, &r, 8);
      }
      must(in->Write(keyOf(keys), value), "ingest");
      written += static_cast<int64_t>(value.size());
    }
    must(errOf(in->Finish()), "finish ingestion");
    must(db->Close(), "close");
    for (const std::string& f : must(base::ListDir(base::path::Join(dir, "cf_docs")), "list")) {
      if (f.ends_with(".klog") || f.ends_with(".blob")) {
        bytes += must(base::StatPath(base::path::Join(dir, "cf_docs", f)), "stat").st_size;
      }
    }
  }
  ~Source() { (void)base::RemoveAll(dir); }
};

Source& source() {
  static Source s;
  return s;
}

// One store of each kind per process.
std::shared_ptr<countingStore> storeFor(bool s3) {
  static std::unique_ptr<qvtest::MotoServer> moto;
  static ownedDir objects;  // destroyed after the stores that write into it
  static std::shared_ptr<countingStore> fsStore, s3Store;
  if (!s3) {
    if (!fsStore) {
      objects.path = tempDir("objects");
      fsStore = std::make_shared<countingStore>(
          std::shared_ptr<orbelkv::ObjectStore>(must(orbelkv::objstore::FS::NewFS(objects.path), "fs")));
    }
    return fsStore;
  }
  if (!s3Store) {
    moto = must(qvtest::MotoServer::Start(), "moto_server");
    s3Store = std::make_shared<countingStore>(std::shared_ptr<orbelkv::ObjectStore>(
        must(orbelkv::objstore::S3::NewS3(moto->endpoint(), moto->UniqueBucket(), "", qvtest::MotoServer::kAccessKey,
                                          qvtest::MotoServer::kSecretKey, qvtest::MotoServer::kRegion, false, true),
             "s3")));
  }
  return s3Store;
}

std::unique_ptr<orbelkv::DB> openSource() {
  orbelkv::Options o;
  o.Path = source().dir;
  o.ReadOnly = true;
  return must(orbelkv::Open(o), "open source");
}

int prefixSeq = 0;

// The prefix of one finished checkpoint per store kind.
std::string checkpointed(bool s3) {
  static std::string done[2];
  if (done[s3].empty()) {
    auto db = openSource();
    done[s3] = base::Sprintf("ckpt-%d", prefixSeq++);
    must(errOf(db->CheckpointToObjectStoreWithReceipts(base::Background(), storeFor(s3).get(), done[s3], nullptr)),
         "checkpoint");
    must(db->Close(), "close");
  }
  return done[s3];
}

void BM_CheckpointWithReceipts(benchmark::State& state) {
  const bool s3 = state.range(0) != 0;
  auto db = openSource();
  auto store = storeFor(s3);
  for (auto _ : state) {
    const std::string prefix = base::Sprintf("bench-%d", prefixSeq++);
    auto r = db->CheckpointToObjectStoreWithReceipts(base::Background(), store.get(), prefix, nullptr);
    if (!r) fail(r.error().Message());
    state.counters["objects"] = static_cast<double>(r->Objects.size());
  }
  state.SetBytesProcessed(state.iterations() * source().bytes);
  state.counters["store_MB"] = static_cast<double>(source().bytes) / (1 << 20);
  must(db->Close(), "close");
}
BENCHMARK(BM_CheckpointWithReceipts)->ArgName("s3")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Restore(benchmark::State& state) {
  const bool s3 = state.range(0) != 0;
  const std::string prefix = checkpointed(s3);
  auto store = storeFor(s3);
  for (auto _ : state) {
    const std::string dir = tempDir(s3 ? "restore-s3" : "restore-fs");
    must(orbelkv::RestoreFromObjectStore(base::Background(), *store, prefix, dir), "restore");
    state.PauseTiming();
    (void)base::RemoveAll(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * source().bytes);
}
BENCHMARK(BM_Restore)->ArgName("s3")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A point read of a random key of a remote checkpoint. Cold: each read on a
// freshly opened store with no block cache. Warm: one open with a 256 MiB
// block cache, every key read once before timing.
void BM_RemotePointRead(benchmark::State& state) {
  const bool s3 = state.range(0) != 0;
  const bool warm = state.range(1) != 0;
  const std::string prefix = checkpointed(s3);
  auto store = storeFor(s3);
  std::mt19937_64 rng(11);
  const int64_t keys = source().keys;
  int64_t requests = 0, reads = 0, n = 0;
  std::string path;  // the open store's local directory
  auto openRemote = [&](int64_t cacheBytes) {
    orbelkv::Options o;
    o.Path = tempDir(base::Sprintf("remote-%d", n++));
    path = o.Path;
    o.ReadOnly = true;
    o.BlockCacheSize = cacheBytes;
    return must(orbelkv::OpenRemoteCheckpoint(base::Background(), store, prefix, o), "remote open");
  };
  std::unique_ptr<orbelkv::DB> db;
  std::vector<int64_t> warmKeys;
  if (warm) {
    db = openRemote(256 << 20);
    for (int i = 0; i < 64; ++i) warmKeys.push_back(static_cast<int64_t>(rng() % static_cast<uint64_t>(keys)));
    for (int64_t k : warmKeys) must(errOf(db->Get(db->GetColumnFamily("docs").get(), keyOf(k))), "get");
  }
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      if (db) {
        must(db->Close(), "close");
        db.reset();
        (void)base::RemoveAll(path);
      }
      db = openRemote(-1);
      state.ResumeTiming();
    }
    const int64_t k = warm ? warmKeys[static_cast<size_t>(reads) % warmKeys.size()]
                           : static_cast<int64_t>(rng() % static_cast<uint64_t>(keys));
    const int64_t before = store->ranged.load();
    auto v = db->Get(db->GetColumnFamily("docs").get(), keyOf(k));
    if (!v) fail(v.error().Message());
    requests += store->ranged.load() - before;
    ++reads;
  }
  state.counters["ranged_requests_per_read"] = static_cast<double>(requests) / static_cast<double>(reads);
  if (db) {
    must(db->Close(), "close");
    (void)base::RemoveAll(path);
  }
}
BENCHMARK(BM_RemotePointRead)
    ->ArgNames({"s3", "warm"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
