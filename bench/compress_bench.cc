// Block codec throughput (MB/s of uncompressed bytes) on table-like blocks of
// 4 KiB and 64 KiB, per codec, compress and decompress; the "ratio" counter is
// compressed / raw size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "orbelkv/internal/compress/compress.h"

namespace {

namespace compress = orbelkv::compress;

// Sorted keys with long shared prefixes, small varint-ish headers and values
// drawn from a small vocabulary with some random bytes mixed in: roughly what
// a data block of a table holds.
std::string TableLikeBlock(size_t n) {
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                                 "golf", "hotel", "india", "juliet", "kilo", "lima"};
  std::mt19937_64 rng(1234);
  std::string s;
  for (uint64_t i = 0; s.size() < n; ++i) {
    const std::string key = "segment/0003/terms/body/" + std::to_string(1000000 + i * 7);
    s.push_back(static_cast<char>(key.size()));
    s += key;
    std::string value;
    const int words = 2 + static_cast<int>(rng() % 6);
    for (int w = 0; w < words; ++w) {
      value += kWords[rng() % 12];
      value.push_back(' ');
    }
    for (int r = 0; r < 8; ++r) value.push_back(static_cast<char>(rng()));
    s.push_back(static_cast<char>(value.size()));
    s += value;
    for (int b = 0; b < 8; ++b) s.push_back(static_cast<char>((i * 7 + 1) >> (8 * b)));  // sequence
  }
  s.resize(n);
  return s;
}

void BM_Compress(benchmark::State& state) {
  const auto code = static_cast<compress::Algorithm>(state.range(0));
  const std::string in = TableLikeBlock(static_cast<size_t>(state.range(1)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    out = compress::Compress(code, std::move(out), in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
  state.counters["ratio"] = static_cast<double>(out.size()) / static_cast<double>(in.size());
}

void BM_Decompress(benchmark::State& state) {
  const auto code = static_cast<compress::Algorithm>(state.range(0));
  const std::string in = TableLikeBlock(static_cast<size_t>(state.range(1)));
  const std::string c = compress::Compress(code, "", in);
  for (auto _ : state) {
    auto d = compress::Decompress(code, c, in.size());
    if (!d.has_value() || d->size() != in.size()) {
      state.SkipWithError("decompress failed");
      return;
    }
    benchmark::DoNotOptimize(d->view().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"code", "bytes"});
  for (int64_t code : {1, 3, 5, 6}) {
    for (int64_t size : {4 << 10, 64 << 10}) b->Args({code, size});
  }
}

BENCHMARK(BM_Compress)->Apply(Args);
BENCHMARK(BM_Decompress)->Apply(Args);

}  // namespace
