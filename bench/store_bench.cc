// The store as its users see it, through public operations only, so that the
// same file measures any version of the store side by side (build it against
// each and run both). 16-byte keys, 100-byte values, unsynced writes, default
// family options (64 MiB memtables, 4 KiB blocks, bloom filters), a 256 MiB
// block cache. For each entry count (1,000,000 then 10,000,000; the
// environment's QV_STORE_BENCH_ENTRIES, a comma-separated list, overrides):
//   seq_fill      ascending keys, 1,000 per ReadCommitted transaction, into
//                 a fresh store; µs per entry. The first count's fill is the
//                 process's first: its memtables are fresh memory.
//   random_puts   distinct random keys, one DB::Put each, fresh store;
//                 µs per put
//   peak RSS      the process's resident high-water mark during each fill
//                 (reset before it, so it includes what was resident at
//                 its start, printed beside it), the memtable budget, and
//                 the most frozen memtables seen waiting for flush (sampled)
//   settled       the random-put store flushed and compaction settled: its
//                 level shape and write amplification (flushed plus
//                 compacted bytes over user bytes)
//   cold reads    the random-put store flushed, compaction settled, reopened
//                 (empty block cache): random existing keys through
//                 DB::GetInto; µs per read
//   warm reads    the same again on the warmed cache with 1, 4 and 8
//                 threads (1,000,000 reads per thread, which the threads
//                 claim in batches of 1,000 from one counter: none idles
//                 while another, on a busier core, still has its share to
//                 do, so a pass measures the store's throughput rather than
//                 its slowest thread's); µs per read and reads per second;
//                 the CPU time per read, and for the thread passes the cores
//                 the pass kept busy (CPU seconds per second: below the
//                 thread count on a shared machine, or when threads wait for
//                 one another); below each warm pass, where its reader
//                 threads' time went: on a core, runnable but waiting for
//                 one, blocked, or done before the last thread (shares of
//                 threads x wall time), the least and most CPU time per read
//                 of one thread, and the block cache's hit ratio in the pass
//   scan          a snapshot iterator over every entry, after the reads
//                 (blocks cached as far as the cache holds them); MB/s of
//                 keys and values
//   ingest        the keys in ascending order through one Ingestion;
//                 keys per second
//   cold scan     the ingested store reopened and only ever scanned
// QV_STORE_BENCH_WRITES_ONLY=1 runs only the two fills (for comparing write
// paths quickly).
// With QV_STORE_BENCH_READS_DIR set, each count runs the point reads only,
// on a store kept in that directory ("<dir>/<count>"; built by random puts
// and settled compaction on the first run, reused by later ones), so that
// builds of the store can be compared on the very same tables.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "bench/bench_db.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/db.h"
#include "orbelkv/ingest.h"
#include "orbelkv/iterator.h"
#include "orbelkv/snapshot.h"
#include "orbelkv/txn.h"

namespace {

using namespace benchdb;
using clk = std::chrono::steady_clock;

constexpr int64_t kBlockCache = int64_t{256} << 20;
constexpr int kReads = 1'000'000;  // per pass, times its threads
constexpr int kReadBatch = 1'000;  // reads a thread claims at once

void mustOK(const base::Error& err) {
  if (err) die(err);
}

double secondsSince(clk::time_point start) { return std::chrono::duration<double>(clk::now() - start).count(); }

std::string valueBytes() {
  std::string v(kValueLen, 0);
  std::mt19937_64 rng(7);
  for (char& c : v) c = static_cast<char>('a' + rng() % 26);
  return v;
}

// Distinct pseudo-random keys: splitmix64 of the index is a bijection.
uint64_t randomKey(uint64_t i) {
  uint64_t z = i + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The resident high-water mark: reset (Linux's clear_refs "5"), then read
// back from /proc/self/status in MiB.
void resetPeakRSS() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}
double statusMiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0) return std::atof(line.c_str() + n) / 1024.0;
  }
  return 0;
}
double peakRSSMiB() { return statusMiB("VmHWM:"); }
double rssMiB() { return statusMiB("VmRSS:"); }

// The most frozen memtables of a family seen waiting for flush while it
// lives, sampled every 20 ms.
class frozenSampler {
 public:
  explicit frozenSampler(orbelkv::ColumnFamily* cf)
      : t_([this, cf] {
          while (!stop_.load()) {
            max_ = std::max(max_, cf->Stats().NumImmutable);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~frozenSampler() { stop(); }
  int stop() {
    if (t_.joinable()) {
      stop_.store(true);
      t_.join();
    }
    return max_;
  }

 private:
  std::atomic<bool> stop_{false};
  int max_ = 0;
  std::thread t_;
};

orbelkv::Options storeOptions(const std::string& dir) {
  orbelkv::Options o;
  o.Path = dir;
  o.BlockCacheSize = kBlockCache;
  return o;
}

std::unique_ptr<orbelkv::DB> openStore(const std::string& dir) {
  auto db = orbelkv::Open(storeOptions(dir));
  if (!db) die(db.error());
  return std::move(*db);
}

std::shared_ptr<orbelkv::ColumnFamily> createFamily(orbelkv::DB& db) {
  auto cf = db.CreateColumnFamily("bench", orbelkv::DefaultColumnFamilyOptions());
  if (!cf) die(cf.error());
  return std::move(*cf);
}

void closeAndRemove(std::unique_ptr<orbelkv::DB> db, const std::string& dir) {
  mustOK(db->Close());
  db.reset();
  mustOK(base::RemoveAll(dir));
}

struct fillResult {
  double usPerEntry = 0;
  double peakMiB = 0;
  double startMiB = 0;  // resident at the fill's start
  int maxFrozen = 0;
};

void printFill(const char* what, const fillResult& r, const char* unit) {
  std::printf("%-55s %8.3f %-10s peak RSS %6.0f MiB (%.0f at start; memtable budget %lld MiB), at most %d frozen\n",
              what, r.usPerEntry, unit, r.peakMiB, r.startMiB,
              static_cast<long long>(orbelkv::DefaultColumnFamilyOptions().WriteBufferSize >> 20), r.maxFrozen);
  std::fflush(stdout);
}

fillResult sequentialFill(int64_t n, const std::string& value) {
  const std::string dir = makeTempDir("qv-store-bench");
  std::unique_ptr<orbelkv::DB> db = openStore(dir);
  std::shared_ptr<orbelkv::ColumnFamily> cf = createFamily(*db);
  resetPeakRSS();
  const double startMiB = rssMiB();
  frozenSampler frozen(cf.get());
  char key[kKeyLen];
  const auto start = clk::now();
  for (int64_t i = 0; i < n; i += 1000) {
    auto t = db->BeginWithIsolation(orbelkv::ReadCommitted);
    if (!t) die(t.error());
    for (int64_t j = i; j < std::min(n, i + 1000); ++j) {
      formatKey(static_cast<uint64_t>(j), key);
      mustOK((*t)->Put(cf.get(), std::string_view(key, kKeyLen), value));
    }
    mustOK((*t)->Commit());
  }
  fillResult r{secondsSince(start) * 1e6 / static_cast<double>(n), peakRSSMiB(), startMiB, frozen.stop()};
  cf.reset();
  closeAndRemove(std::move(db), dir);
  return r;
}

// The process's user and system CPU seconds so far.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The calling thread's time on a core and time runnable but waiting for
// one, in seconds (Linux's per-thread schedstat); zeros when unreadable.
struct schedTimes {
  double run = 0;
  double wait = 0;
};
schedTimes threadSchedTimes() {
  std::ifstream f("/proc/thread-self/schedstat");
  unsigned long long run = 0, wait = 0;
  if (!(f >> run >> wait)) return {};
  return {static_cast<double>(run) / 1e9, static_cast<double>(wait) / 1e9};
}

// The CPU seconds of the last read pass.
double gPassCPU = 0;
// Where the reader threads' time went in the last read pass, as shares of
// threads x the pass's wall time: on a core, runnable but waiting for a
// core (other threads or tenants had them all), off-CPU otherwise
// (blocked: locks, page faults, I/O), and done before the pass ended
// (waiting for the slowest thread).
struct passTimes {
  double onCore = 0;
  double waitCore = 0;
  double blocked = 0;
  double doneEarly = 0;
  // The least and the most CPU time per read of one thread, in µs.
  double minCPU = 0;
  double maxCPU = 0;
};
passTimes gPassTimes;
// The block cache's hit ratio over the last read pass.
double gPassHitRatio = 0;

// Reads random existing keys of [0, n) on threads threads, kReads times
// threads in all; the wall time of the whole pass. The threads claim the
// reads in batches of kReadBatch from one counter, so that none idles while
// a slower one (a busier core) still has a share to do: the pass measures
// the store's throughput, not its slowest thread's. A batch's keys follow
// from the seed and the batch's number, whichever thread reads them.
double readPass(orbelkv::DB& db, orbelkv::ColumnFamily* cf, int64_t n, int threads, uint64_t seed) {
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  std::atomic<int> ready{0};
  std::atomic<int64_t> nextBatch{0};
  const int64_t batches = static_cast<int64_t>(kReads) * threads / kReadBatch;
  struct threadTimes {
    schedTimes sched;
    double wall = 0;
    int64_t reads = 0;
  };
  std::vector<threadTimes> times(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::string out;
      char key[kKeyLen];
      int64_t reads = 0;
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      const schedTimes s0 = threadSchedTimes();
      const auto start = clk::now();
      for (int64_t b = nextBatch.fetch_add(1); b < batches; b = nextBatch.fetch_add(1)) {
        std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(b));
        for (int i = 0; i < kReadBatch; ++i) {
          formatKey(randomKey(rng() % static_cast<uint64_t>(n)), key);
          out.clear();
          mustOK(db.GetInto(cf, std::string_view(key, kKeyLen), &out));
          if (out.size() != kValueLen) std::abort();
        }
        reads += kReadBatch;
      }
      const double wall = secondsSince(start);
      const schedTimes s1 = threadSchedTimes();
      times[static_cast<size_t>(t)] = {{s1.run - s0.run, s1.wait - s0.wait}, wall, reads};
    });
  }
  while (ready.load() != threads) std::this_thread::yield();
  const orbelkv::DBStats st0 = db.Stats();
  const double cpu = cpuSeconds();
  const auto start = clk::now();
  go.store(true, std::memory_order_release);
  for (std::thread& t : ts) t.join();
  const double secs = secondsSince(start);
  gPassCPU = cpuSeconds() - cpu;
  const orbelkv::DBStats st1 = db.Stats();
  const double hits = static_cast<double>(st1.BlockCacheHits - st0.BlockCacheHits);
  const double misses = static_cast<double>(st1.BlockCacheMisses - st0.BlockCacheMisses);
  gPassHitRatio = hits + misses > 0 ? hits / (hits + misses) : 0;
  passTimes pt;
  pt.minCPU = 1e300;
  for (const threadTimes& t : times) {
    if (t.reads > 0) {
      pt.minCPU = std::min(pt.minCPU, t.sched.run * 1e6 / static_cast<double>(t.reads));
      pt.maxCPU = std::max(pt.maxCPU, t.sched.run * 1e6 / static_cast<double>(t.reads));
    }
    pt.onCore += t.sched.run;
    pt.waitCore += t.sched.wait;
    pt.blocked += std::max(0.0, t.wall - t.sched.run - t.sched.wait);
    pt.doneEarly += std::max(0.0, secs - t.wall);
  }
  const double total = secs * threads;
  gPassTimes = {pt.onCore / total, pt.waitCore / total, pt.blocked / total, pt.doneEarly / total, pt.minCPU, pt.maxCPU};
  return secs;
}

void printPassTimes() {
  std::printf(
      "  the readers' time: %.0f%% on a core, %.0f%% waiting for one, %.0f%% blocked, %.0f%% done early; CPU per read "
      "%.2f-%.2f us by thread; block cache hits %.1f%%\n",
      gPassTimes.onCore * 100, gPassTimes.waitCore * 100, gPassTimes.blocked * 100, gPassTimes.doneEarly * 100,
      gPassTimes.minCPU, gPassTimes.maxCPU, gPassHitRatio * 100);
}

// The family was created with the default options.
void waitSettled(orbelkv::ColumnFamily* cf) {
  for (;;) {
    const orbelkv::CFStats s = cf->Stats();
    if (!cf->IsCompacting() && !cf->IsFlushing() && s.CompactionDebt == 0 &&
        s.LevelFileCounts[0] < orbelkv::DefaultColumnFamilyOptions().L1FileCountTrigger) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string levelShape(orbelkv::ColumnFamily* cf) {
  const orbelkv::CFStats s = cf->Stats();
  std::string levels;
  for (size_t i = 0; i < s.LevelFileCounts.size(); ++i) {
    if (s.LevelFileCounts[i] == 0) continue;
    levels += "L" + std::to_string(i) + " " + std::to_string(s.LevelFileCounts[i]) + "/" +
              std::to_string(s.LevelBytes[i] >> 20) + "MiB ";
  }
  return levels;
}

double loadAverage() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : 0;
}

// The better of two full forward scans of a snapshot iterator, in MB/s of
// keys and values.
double scanMBs(orbelkv::DB& db, orbelkv::ColumnFamily& cf, int64_t n) {
  double best = 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::unique_ptr<orbelkv::SnapshotHandle> snap = db.AcquireSnapshot();
    const auto start = clk::now();
    std::unique_ptr<orbelkv::Iterator> it = snap->NewIterator(cf);
    int64_t bytes = 0, count = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      bytes += static_cast<int64_t>(it->Key().size() + it->Value().size());
      ++count;
    }
    const double s = secondsSince(start);
    mustOK(it->Err());
    if (count != n) std::abort();
    it.reset();
    snap->Release();
    best = std::max(best, static_cast<double>(bytes) / 1e6 / s);
  }
  return best;
}

// The family of a reopened bench store.
std::shared_ptr<orbelkv::ColumnFamily> benchFamily(orbelkv::DB& db) {
  std::shared_ptr<orbelkv::ColumnFamily> cf = db.GetColumnFamily("bench");
  if (!cf) std::abort();
  return cf;
}

// Cold and warm random point reads of a store just opened (its block cache
// empty).
void readFigures(orbelkv::DB& db, orbelkv::ColumnFamily* cf, int64_t n) {
  double secs = readPass(db, cf, n, 1, 1);
  std::printf("random point reads, cold block cache%-19s %8.3f us/read    (CPU %.2f us/read)\n", "",
              secs * 1e6 / kReads, gPassCPU * 1e6 / kReads);
  secs = readPass(db, cf, n, 1, 2);
  const double one = kReads / secs;
  std::printf("random point reads, warm, 1 thread%-21s %8.3f us/read    %8.0fk reads/s (CPU %.2f us/read)\n", "",
              secs * 1e6 / kReads, one / 1e3, gPassCPU * 1e6 / kReads);
  printPassTimes();
  for (int threads : {4, 8}) {
    secs = readPass(db, cf, n, threads, 3 + static_cast<uint64_t>(threads));
    const double reads = static_cast<double>(threads) * kReads;
    const double rate = reads / secs;
    std::printf(
        "random point reads, warm, %d threads%-20s %8.3f us/read    %8.0fk reads/s (%.2fx one; %.1f cores busy, CPU "
        "%.2f us/read)\n",
        threads, "", 1e6 / rate * threads, rate / 1e3, rate / one, gPassCPU / secs, gPassCPU * 1e6 / reads);
    printPassTimes();
  }
  std::fflush(stdout);
}

// The point reads alone, on the store kept at root for n entries: made
// first, when absent, by random single puts and settled compaction.
void readsOnly(const std::string& root, int64_t n) {
  std::printf("== %lld entries, point reads only (load average %.1f)\n", static_cast<long long>(n), loadAverage());
  std::fflush(stdout);
  (void)base::MakeDir(root);  // may exist already; a real failure shows below
  const std::string dir = root + "/" + std::to_string(n);
  if (!base::StatPath(dir + "/MANIFEST").has_value()) {
    mustOK(base::RemoveAll(dir));
    mustOK(base::MakeDir(dir));
    std::unique_ptr<orbelkv::DB> db = openStore(dir);
    std::shared_ptr<orbelkv::ColumnFamily> cf = createFamily(*db);
    const std::string value = valueBytes();
    char key[kKeyLen];
    for (int64_t i = 0; i < n; ++i) {
      formatKey(randomKey(static_cast<uint64_t>(i)), key);
      mustOK(db->Put(cf.get(), std::string_view(key, kKeyLen), value));
    }
    mustOK(db->FlushMemtable(cf.get()));
    waitSettled(cf.get());
    cf.reset();
    mustOK(db->Close());
  }
  std::unique_ptr<orbelkv::DB> db = openStore(dir);
  std::shared_ptr<orbelkv::ColumnFamily> cf = benchFamily(*db);
  std::printf("tables: %s\n", levelShape(cf.get()).c_str());
  readFigures(*db, cf.get(), n);
  cf.reset();
  mustOK(db->Close());
}

void runTable(int64_t n, bool first, bool writesOnly) {
  const std::string value = valueBytes();
  std::printf("== %lld entries (load average %.1f)\n", static_cast<long long>(n), loadAverage());
  std::fflush(stdout);

  const fillResult seq = sequentialFill(n, value);
  printFill(first ? "sequential fill, batches of 1,000 (fresh process)" : "sequential fill, batches of 1,000", seq,
            "us/entry");

  const std::string dir = makeTempDir("qv-store-bench");
  {
    std::unique_ptr<orbelkv::DB> db = openStore(dir);
    std::shared_ptr<orbelkv::ColumnFamily> cf = createFamily(*db);
    resetPeakRSS();
    fillResult r;
    r.startMiB = rssMiB();
    frozenSampler frozen(cf.get());
    char key[kKeyLen];
    const auto start = clk::now();
    for (int64_t i = 0; i < n; ++i) {
      formatKey(randomKey(static_cast<uint64_t>(i)), key);
      mustOK(db->Put(cf.get(), std::string_view(key, kKeyLen), value));
    }
    r.usPerEntry = secondsSince(start) * 1e6 / static_cast<double>(n);
    r.peakMiB = peakRSSMiB();
    r.maxFrozen = frozen.stop();
    printFill("random single puts", r, "us/put");
    if (writesOnly) {
      cf.reset();
      closeAndRemove(std::move(db), dir);
      return;
    }
    mustOK(db->FlushMemtable(cf.get()));
    waitSettled(cf.get());
    const orbelkv::CFStats st = cf->Stats();
    std::printf("settled: %s, write amplification %.2f\n", levelShape(cf.get()).c_str(),
                static_cast<double>(st.FlushBytes + st.CompactionBytes) / static_cast<double>(st.UserBytes));
    cf.reset();
    mustOK(db->Close());
  }

  std::unique_ptr<orbelkv::DB> db = openStore(dir);
  std::shared_ptr<orbelkv::ColumnFamily> cf = benchFamily(*db);
  readFigures(*db, cf.get(), n);

  const double bestMBs = scanMBs(*db, *cf, n);
  std::printf("full forward scan, after the reads (best of 2)%-10s %8.0f MB/s\n", "", bestMBs);
  std::fflush(stdout);
  cf.reset();
  closeAndRemove(std::move(db), dir);

  const std::string idir = makeTempDir("qv-store-bench");
  {
    std::unique_ptr<orbelkv::DB> idb = openStore(idir);
    std::shared_ptr<orbelkv::ColumnFamily> icf = createFamily(*idb);
    char key[kKeyLen];
    const auto start = clk::now();
    auto ing = idb->StartIngestion(icf.get());
    if (!ing) die(ing.error());
    for (int64_t i = 0; i < n; ++i) {
      formatKey(static_cast<uint64_t>(i), key);
      mustOK((*ing)->Write(std::string_view(key, kKeyLen), value));
    }
    auto done = (*ing)->Finish();
    if (!done) die(done.error());
    const double s = secondsSince(start);
    std::printf("bulk ingestion of sorted keys%-26s %8.2f M keys/s\n", "", static_cast<double>(n) / s / 1e6);
    std::fflush(stdout);
    icf.reset();
    mustOK(idb->Close());
  }
  // The ingested store reopened and only ever scanned: no block is cached,
  // table iterators read ahead from the files (which the OS keeps in memory).
  {
    std::unique_ptr<orbelkv::DB> idb = openStore(idir);
    std::shared_ptr<orbelkv::ColumnFamily> icf = idb->GetColumnFamily("bench");
    if (!icf) std::abort();
    std::printf("full forward scan, nothing cached (best of 2)%-11s %8.0f MB/s\n", "", scanMBs(*idb, *icf, n));
    std::fflush(stdout);
    icf.reset();
    closeAndRemove(std::move(idb), idir);
  }
}

}  // namespace

int main() {
  std::vector<int64_t> sizes = {1'000'000, 10'000'000};
  if (const char* e = std::getenv("QV_STORE_BENCH_ENTRIES")) {
    sizes.clear();
    for (const char* p = e; *p;) {
      char* end = nullptr;
      const long long v = std::strtoll(p, &end, 10);
      if (end == p || v <= 0) {
        std::fprintf(stderr, "QV_STORE_BENCH_ENTRIES: want a comma-separated list of counts, got %s\n", e);
        return 2;
      }
      sizes.push_back(v);
      p = *end == ',' ? end + 1 : end;
    }
  }
  if (const char* root = std::getenv("QV_STORE_BENCH_READS_DIR"); root != nullptr && *root != 0) {
    for (int64_t n : sizes) readsOnly(root, n);
    return 0;
  }
  const char* w = std::getenv("QV_STORE_BENCH_WRITES_ONLY");
  const bool writesOnly = w != nullptr && std::strcmp(w, "1") == 0;
  bool first = true;
  for (int64_t n : sizes) {
    runTable(n, first, writesOnly);
    first = false;
  }
  return 0;
}
