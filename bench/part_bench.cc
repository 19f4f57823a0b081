// Part operations on a part of QV_PART_BENCH_MB (default 256) MB of table
// bytes (256-byte values kept in the tables, keys "p/<12 digits>"):
//   - moving the part to a local tier and to a store tier on S3 (moto_server
//     on loopback), in MB/s of the part's bytes; each run starts from a
//     fresh copy of the source store;
//   - ExportPart of the part (every byte read and hashed), in MB/s.
// moto (a Python server holding objects in memory) bounds the S3 figure.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
#include "orbelkv/objstore/s3.h"
#include "test/moto_server.h"

namespace {

using benchutil::fail;
using benchutil::must;

std::string tempDir(std::string_view name) { return benchutil::freshDir("qv-part-bench", name); }

orbelkv::ColumnFamilyOptions partCF() {
  orbelkv::ColumnFamilyOptions o = orbelkv::DefaultColumnFamilyOptions();
  o.PartitionRules = {{"p/", "p"}};
  return o;
}

// The source store: one family "docs" whose bottom holds the part "p".
struct Source {
  std::string dir;
  int64_t bytes = 0;  // the part's table bytes
  Source() {
    const char* mb = std::getenv("QV_PART_BENCH_MB");
    const int64_t target = (mb != nullptr ? std::atoll(mb) : 256) << 20;
    dir = tempDir("src");
    orbelkv::Options o;
    o.Path = dir;
    o.PartMoverInterval = std::chrono::nanoseconds(-1);
    auto db = must(orbelkv::Open(o), "open");
    auto cf = must(db->CreateColumnFamily("docs", partCF()), "create family");
    auto in = must(db->StartIngestion(cf.get()), "start ingestion");
    std::mt19937_64 rng(7);
    std::string value(256, '\0');
    int64_t written = 0;
    for (int64_t k = 0; written < target; ++k) {
      for (size_t i = 0; i + 8 <= value.size(); i += 8) {
        const uint64_t r = rng();
        std::memcpy(value.data() + i, &r, 8);
      }
      must(in->Write(base::Sprintf("p/%012d", k), value), "ingest");
      written += static_cast<int64_t>(value.size()) + 14;
    }
    if (auto r = in->Finish(); !r) fail(r.error().Message());
    // The bottom compaction stamps the tables with their partition.
    must(db->Compact(cf.get()), "compact");
    must(db->Close(), "close");
    for (const std::string& f : must(base::ListDir(base::path::Join(dir, "cf_docs")), "list")) {
      if (f.ends_with(".klog")) bytes += must(base::StatPath(base::path::Join(dir, "cf_docs", f)), "stat").st_size;
    }
  }
  ~Source() { (void)base::RemoveAll(dir); }
};

Source& source() {
  static Source s;
  return s;
}

std::shared_ptr<orbelkv::ObjectStore> s3Store() {
  static std::unique_ptr<qvtest::MotoServer> moto;
  static std::shared_ptr<orbelkv::ObjectStore> store;
  if (!store) {
    moto = must(qvtest::MotoServer::Start(), "moto_server");
    store = std::shared_ptr<orbelkv::ObjectStore>(
        must(orbelkv::objstore::S3::NewS3(moto->endpoint(), moto->UniqueBucket(), "", qvtest::MotoServer::kAccessKey,
                                          qvtest::MotoServer::kSecretKey, qvtest::MotoServer::kRegion, false, true),
             "s3"));
  }
  return store;
}

int runs = 0;

void BM_MovePart(benchmark::State& state) {
  const bool s3 = state.range(0) != 0;
  const Source& src = source();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string work = tempDir(base::Sprintf("move-%d", runs++));
    const std::string dbDir = base::path::Join(work, "db");
    std::filesystem::copy(src.dir, dbDir, std::filesystem::copy_options::recursive);
    orbelkv::Options o;
    o.Path = dbDir;
    o.PartMoverInterval = std::chrono::nanoseconds(-1);
    if (s3) {
      o.Tiers = {orbelkv::TierDef{.Name = "cold", .Root = base::Sprintf("run-%d", runs), .Store = s3Store()}};
    } else {
      o.Tiers = {orbelkv::TierDef{.Name = "cold", .Root = base::path::Join(work, "cold")}};
    }
    auto db = must(orbelkv::Open(o), "open");
    auto cf = db->GetColumnFamily("docs");
    state.ResumeTiming();
    must(db->MovePartToTier(cf.get(), "p", "cold"), "move");
    state.PauseTiming();
    must(db->Close(), "close");
    db.reset();
    (void)base::RemoveAll(work);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * src.bytes);
  state.counters["part_MB"] = static_cast<double>(src.bytes) / (1 << 20);
}
BENCHMARK(BM_MovePart)->ArgName("s3")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ExportPart(benchmark::State& state) {
  const Source& src = source();
  orbelkv::Options o;
  o.Path = src.dir;
  o.ReadOnly = true;
  auto db = must(orbelkv::Open(o), "open");
  auto cf = db->GetColumnFamily("docs");
  int64_t size = 0;
  for (auto _ : state) {
    auto m = must(db->ExportPart(cf.get(), "p"), "export");
    size = m.SizeBytes();
    state.counters["tables"] = static_cast<double>(m.Tables.size());
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["part_MB"] = static_cast<double>(size) / (1 << 20);
  must(db->Close(), "close");
}
BENCHMARK(BM_ExportPart)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
