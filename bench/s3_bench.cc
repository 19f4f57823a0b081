// The S3 store against moto_server on loopback: ranged-read throughput and
// request rates. moto (a Python server) bounds most of these figures; they
// compare client changes on one machine, not services.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "orbelkv/objstore/s3.h"
#include "test/moto_server.h"

namespace {

using orbelkv::objstore::S3;

constexpr int64_t kObjectSize = 8 << 20;

class Zeros final : public base::Reader {
 public:
  explicit Zeros(int64_t n) : left_(n) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return base::Err(base::ErrEOF);
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    std::fill_n(buf.data(), n, static_cast<char>(left_ & 0x7f));
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
};

struct Env {
  std::unique_ptr<qvtest::MotoServer> moto;
  std::unique_ptr<S3> store;
};

Env makeEnv() {
  Env out;
  auto moto = qvtest::MotoServer::Start();
  if (!moto) {
    std::fprintf(stderr, "%s\n", moto.error().Message().c_str());
    std::exit(1);
  }
  out.moto = std::move(*moto);
  auto s3 = S3::NewS3(out.moto->endpoint(), out.moto->UniqueBucket(), "bench", qvtest::MotoServer::kAccessKey,
                      qvtest::MotoServer::kSecretKey, qvtest::MotoServer::kRegion, false, true);
  if (!s3) {
    std::fprintf(stderr, "%s\n", s3.error().Message().c_str());
    std::exit(1);
  }
  out.store = std::move(*s3);
  Zeros z(kObjectSize);
  if (base::Error err = out.store->Put(base::Background(), "object", &z, kObjectSize)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::exit(1);
  }
  Zeros small(100);
  (void)out.store->Put(base::Background(), "small", &small, 100);
  return out;
}

// Started on first use; the server is stopped at exit.
Env& env() {
  static Env e = makeEnv();
  return e;
}

// Reads of range(0) bytes at random offsets of an 8 MiB object (moto reads
// the whole object for every range, so a larger one only measures moto).
void BM_RangeGet(benchmark::State& state) {
  S3& s3 = *env().store;
  const int64_t n = state.range(0);
  std::mt19937_64 rng(state.thread_index());
  std::string buf(256 * 1024, '\0');
  for (auto _ : state) {
    int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(kObjectSize - n));
    auto stream = s3.RangeGet(base::Background(), "object", off, n);
    int64_t got = 0;
    for (;;) {
      auto r = (*stream)->Read(buf);
      if (!r) {
        if (!base::Is(r.error(), base::ErrEOF)) state.SkipWithError(r.error().Message().c_str());
        break;
      }
      got += static_cast<int64_t>(*r);
    }
    (void)(*stream)->Close();
    if (got != n) state.SkipWithError("short range");
  }
  state.SetBytesProcessed(state.iterations() * n);
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RangeGet)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime();
BENCHMARK(BM_RangeGet)->Arg(64 << 10)->Threads(4)->UseRealTime();

// One 4 KiB read at a random offset of an object of range(0) bytes, one
// request at a time and range(1) at once: what a request costs moto as the
// object it reads from grows (moto reads the whole object for each range,
// from a file of its own above 5 MiB, and answers concurrent requests one
// after the other).
void BM_RangeGetByObjectSize(benchmark::State& state) {
  S3& s3 = *env().store;
  const int64_t size = state.range(0);
  const int width = static_cast<int>(state.range(1));
  const std::string key = "sized/" + std::to_string(size);
  if (state.thread_index() == 0) {
    Zeros z(size);
    if (base::Error e = s3.Put(base::Background(), key, &z, size)) return state.SkipWithError(e.Message().c_str());
  }
  constexpr int64_t kRead = 4 << 10;
  std::mt19937_64 rng(static_cast<uint64_t>(size));
  auto one = [&](int64_t off) {
    auto stream = s3.RangeGet(base::Background(), key, off, kRead);
    std::string buf(kRead, '\0');
    int64_t got = 0;
    while (stream) {
      auto r = (*stream)->Read(buf);
      if (!r) break;
      got += static_cast<int64_t>(*r);
    }
    if (stream) (void)(*stream)->Close();
    return got == kRead;
  };
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::jthread> others;
    std::atomic<bool> ok{true};
    for (int i = 1; i < width; i++) {
      const int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size - kRead));
      others.emplace_back([&, off] { ok = one(off) && ok; });
    }
    ok = one(static_cast<int64_t>(rng() % static_cast<uint64_t>(size - kRead))) && ok;
    others.clear();
    if (!ok) state.SkipWithError("short range");
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  state.counters["ms_per_request"] = ms / (static_cast<double>(state.iterations()) * width);
}
BENCHMARK(BM_RangeGetByObjectSize)
    ->ArgsProduct({{64 << 10, 1 << 20, 4 << 20, 8 << 20, 12 << 20}, {1, 4}})
    ->ArgNames({"object", "at_once"})
    ->UseRealTime();

// Metadata requests (HEAD with checksum mode).
void BM_Stat(benchmark::State& state) {
  S3& s3 = *env().store;
  for (auto _ : state) {
    auto m = s3.Stat(base::Background(), "small");
    if (!m) state.SkipWithError(m.error().Message().c_str());
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Stat)->UseRealTime();
BENCHMARK(BM_Stat)->Threads(4)->UseRealTime();

// Small unconditional uploads.
void BM_PutSmall(benchmark::State& state) {
  S3& s3 = *env().store;
  std::string key = "put/" + std::to_string(state.thread_index());
  for (auto _ : state) {
    Zeros z(1024);
    if (base::Error e = s3.Put(base::Background(), key, &z, 1024)) state.SkipWithError(e.Message().c_str());
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PutSmall)->UseRealTime();

}  // namespace
