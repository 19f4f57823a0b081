// CRC-32C throughput of each implementation on 4 KiB, 64 KiB and 16 MiB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "base/crc32c.h"

namespace {

// The fixed seed gives both implementations identical bytes at a given size, so their figures
// compare like with like.
std::string RandomBuffer(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

template <uint32_t (*Fn)(uint32_t, std::string_view)>
void BM_Crc32c(benchmark::State& state) {
  // In the portable instantiation the first test is false, so that one runs on any processor.
  if (Fn == base::crc32c_internal::Hardware && !base::crc32c_internal::HasHardware()) {
    state.SkipWithError("no SSE4.2/PCLMULQDQ on this processor");
    return;
  }
  const std::string buf = RandomBuffer(static_cast<size_t>(state.range(0)));
  uint32_t crc = 0;
  for (auto _ : state) {
    // Each result seeds the next call, so iterations form a dependency chain and cannot be
    // collapsed into one or overlapped.
    crc = Fn(crc, buf);
    benchmark::DoNotOptimize(crc);
  }
  // 1,000 iterations at 4 KiB count as 4,096,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Crc32c<base::crc32c_internal::Hardware>)
    ->Name("Crc32c/hardware")
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(16 << 20);
BENCHMARK(BM_Crc32c<base::crc32c_internal::Portable>)
    ->Name("Crc32c/portable")
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(16 << 20);

}  // namespace
