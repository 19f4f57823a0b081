// A node's server under an HTTP/2 stream flood from one raw connection
// (test/h2_flood.h): "rapid reset" (each stream reset right after its
// HEADERS) and streams left open, each for a few seconds, while another
// client keeps calling. Reports the streams sent, the other client's p50,
// p99 and slowest call, and the process's resident memory after the flood
// and once it has settled.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "base/file.h"
#include "internal/placement/aggregator.h"
#include "internal/rpc/listener.h"
#include "internal/rpc/server.h"
#include "quorvantis/v1/internal.grpc.pb.h"
#include "test/h2_flood.h"

namespace {

using namespace quorvantis;
using namespace std::chrono_literals;

int64_t residentBytes() {
  auto status = base::ReadFile("/proc/self/status");
  if (!status) return 0;
  const size_t at = status->find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoll(status->substr(at + 6)) * 1024;
}

// Arg 0: 1 resets each stream, 0 leaves it open; arg 1: seconds of flood;
// arg 2: 1 acknowledges the server's SETTINGS.
void BM_StreamFlood(benchmark::State& state) {
  const bool reset = state.range(0) != 0;
  const auto seconds = std::chrono::seconds(state.range(1));
  const bool ack = state.range(2) != 0;
  auto agg = placement::New("aggregator", nullptr, 0s, 0s, 0s, 0, nullptr);
  if (!agg) std::abort();
  v1::WorkerAdvertisement ad;
  ad.set_node_id("w1");
  ad.set_boot_incarnation("b");
  ad.set_sequence(1);
  ad.set_expiry_milliseconds(300000);
  if ((*agg)->View()->Register(ad)) std::abort();
  auto lis = rpc::Listener::Listen("127.0.0.1:0");
  if (!lis) std::abort();
  auto [server, health] = rpc::NewServer(0, 0, 1s, rpc::Services{.Placement = *agg});
  auto serving = std::async(std::launch::async, [&] { return server->Serve(*lis); });
  auto stub = v1::PlacementService::NewStub(grpc::CreateChannel(lis->Addr(), grpc::InsecureChannelCredentials()));
  v1::PlacementLookupRequest req;
  req.add_segment_ids("0123456789abcdef0123456789abcdef");
  auto call = [&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    v1::PlacementSnapshot snap;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = stub->Lookup(&ctx, req, &snap).ok();
    return std::make_pair(ok, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  };
  (void)call();
  for (auto _ : state) {
    const int64_t before = residentBytes();
    auto flood = std::async(std::launch::async, [&] {
      return qvtest::Flood({.Address = lis->Addr(),
                            .Path = "/quorvantis.v1.PlacementService/Lookup",
                            .Reset = reset,
                            .AckSettings = ack,
                            .For = std::chrono::duration_cast<std::chrono::milliseconds>(seconds)});
    });
    std::vector<double> millis;
    int failed = 0;
    while (flood.wait_for(0s) != std::future_status::ready) {
      auto [ok, ms] = call();
      millis.push_back(ms);
      if (!ok) failed++;
    }
    const qvtest::FloodResult r = flood.get();
    const int64_t after = residentBytes();
    // Settled: what the server still holds once the flood's connection is gone.
    for (int i = 0; i < 50; i++) (void)call();
    std::this_thread::sleep_for(2s);
    std::sort(millis.begin(), millis.end());
    auto at = [&](double q) { return millis.empty() ? 0 : millis[static_cast<size_t>(q * (millis.size() - 1))]; };
    state.counters["streams"] = static_cast<double>(r.Streams);
    state.counters["connections"] = static_cast<double>(r.Connections);
    state.counters["calls"] = static_cast<double>(millis.size());
    state.counters["failed"] = failed;
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = millis.empty() ? 0 : millis.back();
    state.counters["grown_MB"] = static_cast<double>(after - before) / (1 << 20);
    state.counters["settled_MB"] = static_cast<double>(residentBytes() - before) / (1 << 20);
  }
  rpc::GracefulStop(*server, *health, 1s);
  (void)serving.get();
}
BENCHMARK(BM_StreamFlood)
    ->Args({1, 10, 0})
    ->Args({0, 10, 0})
    ->Args({1, 10, 1})
    ->Args({0, 10, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
