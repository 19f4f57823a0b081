// The catalog engine on the wordnet glosses (bench/wordnet.h): wordnet.jsonl is
// split in three, each third built and published as one segment of index
// "wordnet" on a filesystem object store, so the latest generation holds three
// segments. For each storage mode (HYDRATE_FULL, REMOTE_BLOCKS, AUTO) an engine
// is opened over that generation, warmed by running the 500 queries of
// queries.txt once (each an OR of its words over title and body, top 10), and
// then timed per query through the engine's own Execute (no RPC): p50 and p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "bench/wordnet.h"
#include "internal/command/commands.h"
#include "internal/serving/open.h"
#include "orbelkv/objstore/fs.h"
#include "quorvantis/v1/search.pb.h"

namespace {

namespace v1 = quorvantis::v1;
namespace command = quorvantis::command;
namespace serving = quorvantis::serving;

std::string scratch() {
  const char* tmp = std::getenv("TMPDIR");
  return base::path::Join(tmp != nullptr ? tmp : "/tmp", "quorvantis-engine-bench");
}

// Builds and publishes the three segments once per process.
base::Error publishThirds(const std::string& root) {
  static base::Error once = [&]() -> base::Error {
    (void)base::RemoveAll(root);
    RETURN_IF_ERROR(base::MakeDir(root));
    RETURN_IF_ERROR(base::MakeDir(base::path::Join(root, "objects")));
    ASSIGN_OR_RETURN(std::string all, base::ReadFile(qvbench::WordnetDataDir() + "wordnet.jsonl"));
    std::vector<std::string> lines;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    for (int part = 0; part < 3; part++) {
      const std::string dir = base::path::Join(root, "part" + std::to_string(part));
      std::string text;
      for (size_t i = lines.size() * part / 3; i < lines.size() * (part + 1) / 3; i++) text += lines[i] + "\n";
      RETURN_IF_ERROR(base::MakeDir(dir));
      RETURN_IF_ERROR(base::WriteFile(base::path::Join(dir, "input.jsonl"), text));
      std::string receipt, err;
      base::StringWriter o(&receipt), e(&err);
      RETURN_IF_ERROR(command::RunBuild(
          base::Background(),
          std::vector<std::string>{"--schema", qvbench::WordnetDataDir() + "schema.json", "--input",
                                   base::path::Join(dir, "input.jsonl"), "--work-dir", base::path::Join(dir, "work"),
                                   "--object-dir", base::path::Join(dir, "build-objects"), "--checkpoint", "part"},
          o, e));
      auto v = base::json::Parse(receipt);
      if (!v.has_value()) return base::NewError("engine bench: bad build receipt");
      std::string out;
      base::StringWriter po(&out), pe(&err);
      RETURN_IF_ERROR(command::RunSegmentPublish(
          base::Background(),
          std::vector<std::string>{"--index", "wordnet", "--segment-id", v->Find("segment_id")->text(),
                                   "--segment-dir", base::path::Join(dir, "work/segment"), "--object-dir",
                                   base::path::Join(root, "objects")},
          po, pe));
    }
    return {};
  }();
  return once;
}

void BM_EngineQuery(benchmark::State& state) {
  const std::string root = scratch();
  if (base::Error err = publishThirds(root)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const v1::StorageMode mode = static_cast<v1::StorageMode>(state.range(0));
  auto fs = orbelkv::objstore::FS::NewFS(base::path::Join(root, "objects"));
  if (!fs) {
    state.SkipWithError(fs.error().Message().c_str());
    return;
  }
  const std::string cacheDir = base::path::Join(root, "cache-" + std::to_string(state.range(0)));
  (void)base::RemoveAll(cacheDir);
  serving::OpenOptions o;
  o.Index = "wordnet";
  o.Root = "indexes";
  o.Mode = mode;
  o.Store = std::shared_ptr<orbelkv::ObjectStore>(std::move(*fs));
  o.CacheDir = cacheDir;
  o.FullBytes = int64_t{8} << 30;
  o.FullEntries = 32;
  o.BlockBytes = int64_t{2} << 30;
  o.BlockEntries = 1048576;
  o.ScanThresholdPermille = 200;
  o.HysteresisNumerator = 5;
  o.HysteresisDenominator = 4;
  o.RemoteLatencyFloor = 2000000;
  o.RemoteThroughputFloor = uint64_t{64} << 20;
  o.HydrateThroughputFloor = uint64_t{128} << 20;
  auto opened = serving::OpenEngine(base::Background(), o);
  if (!opened) {
    state.SkipWithError(opened.error().Message().c_str());
    return;
  }
  const auto engine = opened->Engine;
  const std::vector<v1::SearchRequest> qs = qvbench::WordnetSearchRequests(false);
  size_t failed = 0;
  for (const auto& q : qs) {
    if (!engine->Execute(base::Background(), q, 10)) failed++;  // warm
  }
  std::vector<double> micros;
  for (auto _ : state) {
    for (const auto& q : qs) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!engine->Execute(base::Background(), q, 10)) failed++;
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  (void)engine->Close();
  std::sort(micros.begin(), micros.end());
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
  state.counters["segments"] = static_cast<double>(engine->ActiveSegments().size());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_EngineQuery)
    ->Arg(v1::HYDRATE_FULL)
    ->Arg(v1::REMOTE_BLOCKS)
    ->Arg(v1::AUTO)
    ->ArgName("mode")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
