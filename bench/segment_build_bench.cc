// Segment build throughput on the wordnet glosses
// (wordnet.jsonl of bench/wordnet.h's data, 18.5 MB, 117,659 documents, title
// weight 2 and body weight 1): one whole Build per iteration, from the
// JSON-lines file to a validated segment directory, with the default
// options and with 1 and 8 analysis workers (argument 0 = default). With
// QV_BUILD_SORT_MEMORY=bytes in the environment the builds get that sort
// budget instead of the default 64 MiB (QV_WORDNET_SCALE=10 builds the
// ten-fold data, bench/wordnet.h).
// Reported: documents/s (items), input MB/s (bytes), the peak resident set
// of the build (VmHWM after resetting it), the phase durations, the peak
// charge of the resident partitions, the CPU time of the calling thread
// (which bounds the build: it commits the documents a reader thread has
// read and had analysed, merges and validates) and the time it waited,
// ready, for a processor (what other work on the machine cost it), and as the
// label the SHA-256 of the segment's contents (every family's keys and
// values in order), which must not change with the settings or the code's
// speed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/file.h"
#include "base/hash.h"
#include "base/path.h"
#include "bench/wordnet.h"
#include "internal/segment/build/build.h"
#include "internal/segment/build/jsonl_source.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/iterator.h"
#include "orbelkv/txn.h"

namespace {

namespace segment = quorvantis::segment;

segment::Schema loadSchema() {
  auto text = base::ReadFile(qvbench::WordnetDataDir() + "schema.json");
  if (!text) qvbench::Fail(text.error().Message() + qvbench::MissingDataHint());
  base::StringReader r(*text);
  auto schema = segment::DecodeSchema(&r);
  if (!schema) {
    std::fprintf(stderr, "schema: %s\n", schema.error().Message().c_str());
    std::exit(1);
  }
  return *schema;
}

// Resets the peak resident set (Linux: "5" to clear_refs).
void resetPeakRSS() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// VmHWM in bytes.
double peakRSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024;
  }
  return 0;
}

// SHA-256 over every family's (key, value) pairs, each length-prefixed.
std::string contentDigest(orbelkv::DB& db, quorvantis::storage::ColumnFamilies& families) {
  base::Sha256 h;
  auto field = [&](std::string_view b) {
    const uint64_t n = b.size();
    h.Update(std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
    h.Update(b);
  };
  for (auto* cf : families.All()) {
    if (*cf == nullptr) return "missing family";
    auto txn = db.Begin();
    if (!txn) return txn.error().Message();
    auto it = (*txn)->NewIterator(**cf);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      field(it->Key());
      field(it->Value());
    }
    base::Error err = it->Err();
    it->Close();
    (void)(*txn)->Rollback();
    if (err) return err.Message();
    h.Update("|");
  }
  const base::Sha256Sum sum = h.Finish();
  return base::HexEncode(sum).substr(0, 16);
}

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds of the calling thread so far.
double threadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Seconds the calling thread has so far waited, ready to run, for a
// processor (the second field of /proc/thread-self/schedstat); 0 where the
// kernel does not say.
double threadRunDelaySeconds() {
  std::ifstream in("/proc/thread-self/schedstat");
  unsigned long long onCPU = 0, waiting = 0;
  if (!(in >> onCPU >> waiting)) return 0;
  return static_cast<double>(waiting) / 1e9;
}

void BM_BuildWordnet(benchmark::State& state) {
  const segment::Schema schema = loadSchema();
  const std::string input = qvbench::WordnetDataDir() + "wordnet.jsonl";
  auto st = base::StatPath(input);
  if (!st) {
    state.SkipWithError("wordnet.jsonl is missing");
    return;
  }
  int64_t sortMemory = 0;  // the default
  if (const char* env = std::getenv("QV_BUILD_SORT_MEMORY"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    sortMemory = std::strtoll(env, &end, 10);
    if (*end != '\0' || sortMemory <= 0) qvbench::Fail(std::string("QV_BUILD_SORT_MEMORY is not a byte count: ") + env);
  }
  // A folder of this run's own: two runs at once must not remove each
  // other's segments and workspaces.
  base::Result<std::string> made = base::MakeTempDir("quorvantis-build-bench-");
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  const std::string root = *made;
  segment::BuildStats last;
  std::string digest;
  double peak = 0;
  double callerCPU = 0;
  double callerRunDelay = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (n > 0) (void)base::RemoveAll(base::path::Join(root, "segment-" + std::to_string(n - 1)));
    auto f = base::File::Open(input, O_RDONLY);
    if (!f) {
      (void)base::RemoveAll(root);
      state.SkipWithError(f.error().Message().c_str());
      return;
    }
    base::FileReader reader(std::move(*f));
    segment::JSONLSource source(&reader, schema, 0);
    segment::BuilderOptions o;
    o.OutputPath = base::path::Join(root, "segment-" + std::to_string(n++));
    o.AnalysisWorkers = state.range(0);
    o.SortMemoryBytes = sortMemory;
    // A fixed identity, so that the content digest compares whole segments.
    o.SegmentID = {0x77, 0x6f, 0x72, 0x64, 0x6e, 0x65, 0x74, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    resetPeakRSS();
    state.ResumeTiming();

    segment::BuildResult r;
    const double cpuBefore = threadCPUSeconds();
    const double delayBefore = threadRunDelaySeconds();
    base::Error err = segment::Build(base::Background(), &source, schema, o, &r);
    callerCPU += threadCPUSeconds() - cpuBefore;
    callerRunDelay += threadRunDelaySeconds() - delayBefore;

    state.PauseTiming();
    peak = std::max(peak, peakRSS());
    if (err) {
      (void)base::RemoveAll(root);
      state.SkipWithError(err.Message().c_str());
      return;
    }
    last = r.Stats;
    if (digest.empty()) digest = contentDigest(*r.DB, r.Families);
    r.Families = quorvantis::storage::ColumnFamilies();
    (void)r.DB->Close();
    state.ResumeTiming();
  }
  (void)base::RemoveAll(root);
  state.SetLabel("content=" + digest);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * last.AcceptedDocuments));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * st->st_size);
  state.counters["workers"] = static_cast<double>(last.Options.AnalysisWorkers);
  state.counters["peak_rss_MB"] = peak / 1e6;
  state.counters["caller_cpu_s"] = n > 0 ? callerCPU / n : 0;
  state.counters["caller_ready_s"] = n > 0 ? callerRunDelay / n : 0;
  state.counters["analysis_s"] = seconds(last.Phases.Analysis);
  state.counters["aggregation_s"] = seconds(last.Phases.Aggregation);
  state.counters["merge_s"] = seconds(last.Phases.Merge);
  state.counters["reducer_s"] = seconds(last.Phases.Reducer);
  state.counters["orbelkv_s"] = seconds(last.Phases.OrbelKV);
  state.counters["validation_s"] = seconds(last.Phases.Validation);
  state.counters["peak_partition_MB"] = static_cast<double>(last.PeakPartitionBytes) / 1e6;
  state.counters["mini_runs"] = static_cast<double>(last.MiniRuns);
  state.counters["spill_MB"] = static_cast<double>(last.SpillBytes) / 1e6;
  state.counters["merge_fan_in"] = static_cast<double>(last.MaxMergeFanIn);
  state.counters["segment_MB"] = static_cast<double>(last.FinalLocalBytes) / 1e6;
}
BENCHMARK(BM_BuildWordnet)->Arg(0)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
