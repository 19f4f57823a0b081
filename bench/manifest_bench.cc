// The store's metadata paths: the family configuration JSON (encoded at
// every manifest write, decoded per family at open) and the MANIFEST itself
// (rewritten whole after every flush and compaction), for a store of
// 8 families with 1000 tables.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "orbelkv/internal/config.h"
#include "orbelkv/internal/manifest/manifest.h"

namespace {

void BM_MarshalCFConfig(benchmark::State& state) {
  const orbelkv::ColumnFamilyOptions o = orbelkv::DefaultColumnFamilyOptions();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = orbelkv::marshalCFConfig(o);
    // The input here is a struct, not text, so throughput is counted in the bytes produced, summed
    // as they come out.
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MarshalCFConfig);

// The text is encoded once, outside the loop, so only decoding is timed; its length never changes,
// so iterations times size gives the bytes read.
void BM_UnmarshalCFConfig(benchmark::State& state) {
  const std::string s = orbelkv::marshalCFConfig(orbelkv::DefaultColumnFamilyOptions());
  for (auto _ : state) {
    auto o = orbelkv::unmarshalCFConfig(s);
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_UnmarshalCFConfig);

// Parses the same text as BM_UnmarshalCFConfig but stops at the JSON value, so the two figures can
// be set side by side.
void BM_JsonParse(benchmark::State& state) {
  const std::string s = orbelkv::marshalCFConfig(orbelkv::DefaultColumnFamilyOptions());
  for (auto _ : state) {
    auto v = base::json::Parse(s);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_JsonParse);

// Builds 8 families of 125 tables each with fixed contents, so the encode and decode runs work on
// the same manifest.
orbelkv::manifest::Manifest BigManifest() {
  orbelkv::manifest::Manifest m;
  m.NextFileID = 5000;
  m.GlobalSeq = 123456789;
  const std::string config = orbelkv::marshalCFConfig(orbelkv::DefaultColumnFamilyOptions());
  for (int f = 0; f < 8; ++f) {
    orbelkv::manifest::CFManifest cf;
    cf.Name = "family-" + std::to_string(f);
    cf.Config = config;
    for (int t = 0; t < 125; ++t) {
      orbelkv::manifest::SSTMeta s;
      // t stays below 1000, so families never share a table ID: family 2 takes 2000 to 2124.
      s.ID = static_cast<uint64_t>(f * 1000 + t);
      // Levels cycle through 0 to 4, which puts 25 of a family's tables on each.
      s.Level = t % 5;
      s.NumEntries = 100000;
      s.MaxSeq = 1000000 + t;
      s.KlogSize = 16 << 20;
      // Table 3 spans user:3000 to user:3999; the numbers are unpadded, so key lengths vary
      // between tables.
      s.MinKey = "user:" + std::to_string(t * 1000);
      s.MaxKey = "user:" + std::to_string(t * 1000 + 999);
      // The same t leads the entry appended to cf.Blobs below, so each table pairs with one blob
      // entry.
      s.BlobBytes = {{static_cast<uint64_t>(t), 4096}};
      cf.SSTables.push_back(std::move(s));
      cf.Blobs.push_back({static_cast<uint64_t>(t), 1 << 20, 4096});
    }
    m.CFs.push_back(std::move(cf));
  }
  return m;
}

void BM_ManifestEncode(benchmark::State& state) {
  const auto m = BigManifest();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = orbelkv::manifest::encode(m);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ManifestEncode);

void BM_ManifestDecode(benchmark::State& state) {
  const std::string s = orbelkv::manifest::encode(BigManifest());
  for (auto _ : state) {
    auto m = orbelkv::manifest::decode(s);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ManifestDecode);

}  // namespace
