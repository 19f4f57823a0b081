// Cold REMOTE_BLOCKS reads of the wordnet segment (bench/wordnet.h) over S3:
// the segment is checkpointed once into a bucket of a moto_server on
// loopback and opened remotely, with no persistent block cache, by a fresh
// reader for every run, so that every block a query needs is fetched by a
// ranged request. Each benchmark runs twice in the same process, side by
// side: in_flight:0 reads one block at a time as the walk asks for it (the
// reader's prefetching off), in_flight:16 is the reader as it is made.
//   BM_ColdOneWord: one block-max top-10 query of one common word ("of" over
//     title and body): its wall time, ranged requests and the most requests
//     in flight at once;
//   BM_ColdFirstPass: the first pass of the 500 queries of queries.txt on one
//     fresh reader: p50, p90 and p99 per query, requests and the most in
//     flight at once.
// cache:1 reads through the persistent block tier of a disk cache on a fresh
// directory (cache:0 has none): every block fetched is handed to it. Then
// the runs also report the file operations of the tier (opens, fsyncs,
// renames, mkdirs): q_* those made on the threads of the query, the others
// all it caused until the tier settled (its writer included), and, for one
// word, the time its requests took (request_ms: some request in flight) and
// the files the tier holds after it.
// delayed:0 reads from moto, which answers range requests slowly (it reads
// the whole object for each) and, being one Python process, answers
// concurrent requests one after the other; delayed:1 from the filesystem
// store answering each ranged read after 2.5 ms, any number at once (a
// service whose requests cost their latency). These figures compare the two
// ways of reading, not S3 services.
// BM_ColdOneWordServed is the same query as serve answers its first one: the
// wordnet glosses built and published by the commands as a one-segment
// catalog (in the same bucket or the delayed store), opened by the serving
// engine in REMOTE_BLOCKS with serve's metrics and disk cache, and the
// search request run on it, all in process (gRPC adds well under a
// millisecond). at_start:1 opens the remote reader with the engine, as serve
// does; at_start:0 leaves the open to the first query. requests counts
// ranged and whole reads.
// QV_REMOTE_TRACE=1 also prints each run's requests by family and object
// kind, the checkpoint's objects with their sizes and, after a first pass,
// each family's time per request as the client sees it (from the call to
// the close of its stream) and the queries grouped by the requests they made
// to the terms, postings and doc-value tables, with their median time.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/json.h"
#include "bench/bench_util.h"
#include "bench/wordnet.h"
#include "bench/wordnet_catalog.h"
#include "internal/command/commands.h"
#include "internal/metrics/metrics.h"
#include "internal/serving/open.h"
#include "base/hash.h"
#include "internal/analysis/analyzer.h"
#include "internal/cache/manager.h"
#include "internal/cache/manager_seams.h"
#include "internal/lexical/compile.h"
#include "internal/lexical/prepare.h"
#include "internal/segment/read/open_published.h"
#include "internal/segment/read/reader.h"
#include "internal/storage/segment_schema.h"
#include "orbelkv/db.h"
#include "orbelkv/objstore/fs.h"
#include "orbelkv/objstore/s3.h"
#include "test/inflight_store.h"
#include "test/moto_server.h"

// The file operations of this process, counted by wrapping the C library's
// calls (the cache calls them directly): per kind, the ones made on the
// block tier's writer thread apart from all others.
namespace fileops {
enum kind { kOpen, kFsync, kRename, kMkdir, kKinds };
std::atomic<int64_t> counts[2][kKinds];  // [on the writer thread][kind]
thread_local bool onWriter = false;
void count(kind k) { counts[onWriter ? 1 : 0][k].fetch_add(1, std::memory_order_relaxed); }
template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
struct snapshot {
  int64_t query[kKinds] = {}, writer[kKinds] = {};
};
snapshot take() {
  snapshot s;
  for (int k = 0; k < kKinds; k++) {
    s.query[k] = counts[0][k].load();
    s.writer[k] = counts[1][k].load();
  }
  return s;
}
}  // namespace fileops

extern "C" {
int openat(int dirfd, const char* path, int flags, ...) {
  static auto next = fileops::real<int (*)(int, const char*, int, ...)>("openat");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  fileops::count(fileops::kOpen);
  return next(dirfd, path, flags, mode);
}
int fsync(int fd) {
  static auto next = fileops::real<int (*)(int)>("fsync");
  fileops::count(fileops::kFsync);
  return next(fd);
}
int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  static auto next = fileops::real<int (*)(int, const char*, int, const char*)>("renameat");
  fileops::count(fileops::kRename);
  return next(olddirfd, oldpath, newdirfd, newpath);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  static auto next = fileops::real<int (*)(int, const char*, mode_t)>("mkdirat");
  fileops::count(fileops::kMkdir);
  return next(dirfd, path, mode);
}
}

namespace {

namespace lexical = quorvantis::lexical;
namespace segment = quorvantis::segment;

// The filesystem store answering each ranged read after a fixed delay, any
// number of them at once: a stand-in for a service whose requests cost
// their latency, not its own CPU as moto's do.
class delayedStore final : public qvtest::ForwardingStore, public orbelkv::RangeGetter, public orbelkv::Sizer {
 public:
  delayedStore(std::shared_ptr<orbelkv::ObjectStore> inner, std::chrono::microseconds delay)
      : ForwardingStore(inner), inner_(std::move(inner)), delay_(delay) {}
  base::Result<std::unique_ptr<base::ReadCloser>> RangeGet(const base::Context& ctx, std::string_view key, int64_t off,
                                                           int64_t n) override {
    std::this_thread::sleep_for(delay_);
    return dynamic_cast<orbelkv::RangeGetter&>(*inner_).RangeGet(ctx, key, off, n);
  }
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override {
    return dynamic_cast<orbelkv::Sizer&>(*inner_).Size(ctx, key);
  }

 private:
  std::shared_ptr<orbelkv::ObjectStore> inner_;
  std::chrono::microseconds delay_;
};

// Times every ranged read from its call to the close of its stream, and
// tells whose it was: the query running when it was made.
class timingStore final : public qvtest::ForwardingStore, public orbelkv::RangeGetter, public orbelkv::Sizer {
 public:
  struct read {
    std::string key;
    int query;
    std::chrono::steady_clock::time_point start, end;
  };
  explicit timingStore(std::shared_ptr<orbelkv::ObjectStore> inner) : ForwardingStore(inner), inner_(std::move(inner)) {}
  base::Result<std::unique_ptr<base::ReadCloser>> RangeGet(const base::Context& ctx, std::string_view key, int64_t off,
                                                           int64_t n) override {
    size_t at;
    {
      std::lock_guard l(mu_);
      at = reads_.size();
      reads_.push_back(read{std::string(key), query_, std::chrono::steady_clock::now(), {}});
    }
    auto r = dynamic_cast<orbelkv::RangeGetter&>(*inner_).RangeGet(ctx, key, off, n);
    if (!r) return r;
    return std::unique_ptr<base::ReadCloser>(new stream(this, at, std::move(*r)));
  }
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override {
    return dynamic_cast<orbelkv::Sizer&>(*inner_).Size(ctx, key);
  }
  void setQuery(int q) {
    std::lock_guard l(mu_);
    query_ = q;
  }
  std::vector<read> take() {
    std::lock_guard l(mu_);
    query_ = -1;
    return std::exchange(reads_, {});
  }

 private:
  class stream final : public base::ReadCloser {
   public:
    stream(timingStore* s, size_t at, std::unique_ptr<base::ReadCloser> in) : s_(s), at_(at), in_(std::move(in)) {}
    ~stream() override {
      if (in_ != nullptr) (void)Close();
    }
    base::Result<size_t> Read(std::span<char> buf) override { return in_->Read(buf); }
    base::Error Close() override {
      base::Error err = in_->Close();
      in_.reset();
      std::lock_guard l(s_->mu_);
      s_->reads_[at_].end = std::chrono::steady_clock::now();
      return err;
    }

   private:
    timingStore* s_;
    size_t at_;
    std::unique_ptr<base::ReadCloser> in_;
  };
  std::shared_ptr<orbelkv::ObjectStore> inner_;
  std::mutex mu_;
  std::vector<read> reads_;
  int query_ = -1;
};

// Counts whole-object reads (ranged ones are the InflightStore's above it).
class getCountingStore final : public qvtest::ForwardingStore, public orbelkv::RangeGetter, public orbelkv::Sizer {
 public:
  explicit getCountingStore(std::shared_ptr<orbelkv::ObjectStore> inner)
      : ForwardingStore(inner), inner_(std::move(inner)) {}
  base::Result<std::unique_ptr<base::ReadCloser>> Get(const base::Context& ctx, std::string_view key) override {
    gets.fetch_add(1, std::memory_order_relaxed);
    return inner_->Get(ctx, key);
  }
  base::Result<std::unique_ptr<base::ReadCloser>> RangeGet(const base::Context& ctx, std::string_view key, int64_t off,
                                                           int64_t n) override {
    return dynamic_cast<orbelkv::RangeGetter&>(*inner_).RangeGet(ctx, key, off, n);
  }
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override {
    return dynamic_cast<orbelkv::Sizer&>(*inner_).Size(ctx, key);
  }
  std::atomic<int64_t> gets{0};

 private:
  std::shared_ptr<orbelkv::ObjectStore> inner_;
};

// Where the segment's checkpoint lies: moto, or the delayed filesystem store.
enum storeKind { kMoto = 0, kDelayed = 1 };
constexpr std::chrono::microseconds kDelay(2500);

struct Env {
  qvbench::WordnetSegment data;
  std::unique_ptr<qvtest::MotoServer> moto;
  std::shared_ptr<qvtest::InflightStore> store;    // moto
  std::shared_ptr<qvtest::InflightStore> delayed;  // the filesystem store, delayed
  std::shared_ptr<timingStore> timing;              // under store, with QV_REMOTE_TRACE
  std::vector<lexical::CompiledQuery> queries;
  std::string work;
  int opens = 0;
  std::map<std::string, int64_t> byKind;
  std::mutex mu;

  void dumpKinds() {
    std::lock_guard l(mu);
    for (const auto& [k, v] : byKind) std::fprintf(stderr, "%s: %lld\n", k.c_str(), static_cast<long long>(v));
    byKind.clear();
  }

  Env() {
    auto moto = qvtest::MotoServer::Start();
    if (!moto) qvbench::Fail(moto.error().Message());
    this->moto = std::move(*moto);
    auto s3 = orbelkv::objstore::S3::NewS3(this->moto->endpoint(), this->moto->UniqueBucket(), "bench",
                                           qvtest::MotoServer::kAccessKey, qvtest::MotoServer::kSecretKey,
                                           qvtest::MotoServer::kRegion, false, true);
    if (!s3) qvbench::Fail(s3.error().Message());
    std::shared_ptr<orbelkv::ObjectStore> bucket(std::move(*s3));
    if (std::getenv("QV_REMOTE_TRACE") != nullptr) timing = std::make_shared<timingStore>(bucket);
    store = std::make_shared<qvtest::InflightStore>(timing != nullptr ? std::shared_ptr<orbelkv::ObjectStore>(timing)
                                                                      : bucket);
    auto db = orbelkv::Open(quorvantis::storage::ReadOnlySegmentOptions(data.Dir()));
    if (!db) qvbench::Fail(db.error().Message());
    auto r = (*db)->CheckpointToObjectStoreWithReceipts(base::Background(), bucket.get(), "seg", nullptr);
    if (!r) qvbench::Fail(r.error().Message());
    work = benchutil::scratchPath("quorvantis-remote-read-bench");
    (void)base::RemoveAll(work);
    auto fs = orbelkv::objstore::FS::NewFS(base::path::Join(work, "objects"));
    if (!fs) qvbench::Fail(fs.error().Message());
    std::shared_ptr<orbelkv::ObjectStore> dir(std::move(*fs));
    auto local = (*db)->CheckpointToObjectStoreWithReceipts(base::Background(), dir.get(), "seg", nullptr);
    if (!local) qvbench::Fail(local.error().Message());
    delayed = std::make_shared<qvtest::InflightStore>(std::make_shared<delayedStore>(dir, kDelay));
    (void)(*db)->Close();
    if (std::getenv("QV_REMOTE_TRACE") != nullptr) {
      store->OnRead([this](std::string_view key, int64_t, int64_t) {
        std::lock_guard l(mu);
        const size_t slash = key.rfind('/');
        const std::string_view name = key.substr(slash + 1);
        const std::string_view dir = key.substr(0, slash);
        byKind[std::string(dir.substr(dir.rfind('/') + 1)) + " " + std::string(name.substr(name.find('.') + 1))]++;
      });
    }
    if (std::getenv("QV_REMOTE_TRACE") != nullptr) {
      auto keys = store->List(base::Background(), "seg/");
      if (keys) {
        for (const std::string& k : *keys) {
          auto n = store->Size(base::Background(), k);
          std::fprintf(stderr, "%s %lld\n", k.c_str(), static_cast<long long>(n ? *n : -1));
        }
      }
    }
    auto analyzer = quorvantis::analysis::NewUnicodeSimpleV1(0, 0);
    for (const quorvantis::v1::QueryNode& root : qvbench::WordnetQueries()) {
      auto q = lexical::Compile(base::Background(), data.Schema(), &root, analyzer.get(), {});
      if (!q) qvbench::Fail(q.error().Message());
      queries.push_back(std::move(*q));
    }
  }
  ~Env() { (void)base::RemoveAll(work); }

  // A fresh remote reader: nothing of the segment is cached yet.
  qvtest::InflightStore& storeOf(int64_t kind) { return kind == kDelayed ? *delayed : *store; }

  // A disk cache on a fresh directory.
  std::shared_ptr<quorvantis::cache::Manager> freshCache() {
    auto m = quorvantis::cache::OpenManager({.Root = base::path::Join(work, "cache" + std::to_string(opens++))});
    if (!m) qvbench::Fail(m.error().Message());
    // The writer thread names itself at each batch.
    quorvantis::cache::testing::managerSeams::testPoint(**m) = [](std::string_view at) {
      if (at == "block-batch") fileops::onWriter = true;
    };
    return std::move(*m);
  }

  // With a cache, the reader reads through its block tier.
  std::unique_ptr<segment::Reader> open(int inFlight, int64_t kind, quorvantis::cache::Manager* cache = nullptr) {
    segment::OpenSegmentOptions o;
    o.Mode = std::string(segment::kRemoteBlocks);
    o.LocalPath = base::path::Join(work, std::to_string(opens++));
    o.Store = kind == kDelayed ? delayed : store;
    o.CheckpointPrefix = "seg";
    if (cache != nullptr) {
      const auto& digest = data.Meta().MetadataDigest;
      o.BlockNamespace = base::HexEncode(std::span<const uint8_t>(digest.data(), digest.size()));
      o.BlockCache = cache->PersistentBlocks(o.BlockNamespace);
    }
    auto r = segment::OpenSegment(base::Background(), o);
    if (!r) qvbench::Fail(r.error().Message());
    (*r)->SetPrefetchInFlight(inFlight);
    return std::move(*r);
  }
};

Env& env() {
  static Env e;
  return e;
}

// Waits until the cache's writer has settled what it was handed (a build
// whose queries admit their blocks themselves has nothing to wait for).
void settle(quorvantis::cache::Manager* cache) {
#if __has_include("internal/cache/block_writer.h")
  if (cache != nullptr) (void)cache->FlushBlockAdmissions(base::Background());
#else
  (void)cache;
#endif
}

// Regular files below dir.
int64_t filesBelow(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) n++;
  }
  return n;
}

// The file operations between two snapshots, per query, as counters.
void reportFileOps(benchmark::State& state, const fileops::snapshot& a, const fileops::snapshot& b, double queries) {
  static const char* names[] = {"opens", "fsyncs", "renames", "mkdirs"};
  for (int k = 0; k < fileops::kKinds; k++) {
    const double q = static_cast<double>(b.query[k] - a.query[k]);
    const double w = static_cast<double>(b.writer[k] - a.writer[k]);
    state.counters[std::string("q_") + names[k]] = q / queries;
    state.counters[names[k]] = (q + w) / queries;
  }
}

lexical::ExecutionOptions blockMaxTop10() {
  lexical::ExecutionOptions o{.Limit = 10, .LexicalWeight = 1};
  o.BoundVersion = "tf-field-length-v1";
  return o;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The trace of a first pass: per family the time of a request (p50, p90),
// then per (terms, postings, doc values) requests of a query the queries
// that made them and their median time, most common first.
void printPassTrace(const std::vector<timingStore::read>& reads, const std::vector<double>& ms) {
  std::map<std::string, std::vector<double>> perFamily;
  std::vector<std::array<int, 3>> perQuery(ms.size());
  for (const timingStore::read& r : reads) {
    const std::string_view dir = std::string_view(r.key).substr(0, r.key.rfind('/'));
    const std::string family(dir.substr(dir.rfind('/') + 1));
    perFamily[family].push_back(std::chrono::duration<double, std::milli>(r.end - r.start).count());
    if (r.query < 0 || static_cast<size_t>(r.query) >= ms.size()) continue;
    const int k = family == "cf_terms" ? 0 : family == "cf_postings" ? 1 : family == "cf_docvalues" ? 2 : -1;
    if (k >= 0) perQuery[static_cast<size_t>(r.query)][static_cast<size_t>(k)]++;
  }
  for (const auto& [family, t] : perFamily) {
    std::fprintf(stderr, "%s: %zu requests, %.2f ms p50, %.2f ms p90 each\n", family.c_str(), t.size(), pct(t, 0.5),
                 pct(t, 0.9));
  }
  std::map<std::array<int, 3>, std::vector<double>> classes;
  for (size_t q = 0; q < ms.size(); q++) classes[perQuery[q]].push_back(ms[q]);
  std::vector<std::pair<std::array<int, 3>, std::vector<double>>> byCount(classes.begin(), classes.end());
  std::stable_sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  for (size_t i = 0; i < byCount.size() && i < 12; i++) {
    const auto& [c, t] = byCount[i];
    std::fprintf(stderr, "requests (terms %d, postings %d, doc values %d): %zu queries, %.2f ms median\n", c[0], c[1],
                 c[2], t.size(), pct(t, 0.5));
  }
}

// One query of one common word on a fresh reader.
void BM_ColdOneWord(benchmark::State& state) {
  Env& e = env();
  auto analyzer = quorvantis::analysis::NewUnicodeSimpleV1(0, 0);
  quorvantis::v1::QueryNode root;
  root.mutable_boolean()->set_operator_(quorvantis::v1::BOOLEAN_OPERATOR_OR);
  for (const char* field : {"title", "body"}) {
    auto* t = root.mutable_boolean()->add_clauses()->mutable_term();
    t->set_field(field);
    t->set_term("of");
  }
  auto q = lexical::Compile(base::Background(), e.data.Schema(), &root, analyzer.get(), {});
  if (!q) return state.SkipWithError(q.error().Message().c_str());
  int64_t reads = 0, maxInFlight = 0, files = 0;
  std::vector<double> ms, requestMs;
  fileops::snapshot before, after;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<quorvantis::cache::Manager> cache = state.range(2) != 0 ? e.freshCache() : nullptr;
    auto reader = e.open(static_cast<int>(state.range(0)), state.range(1), cache.get());
    qvtest::InflightStore& st = e.storeOf(state.range(1));
    st.Reset();
    const fileops::snapshot from = fileops::take();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto r = lexical::Execute(base::Background(), reader.get(), &q->Selection, q->Features, blockMaxTop10());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    requestMs.push_back(std::chrono::duration<double, std::milli>(st.BusyTime()).count());
    reads += st.Reads();
    maxInFlight = std::max(maxInFlight, st.MaxInFlight());
    state.PauseTiming();
    settle(cache.get());
    const fileops::snapshot to = fileops::take();
    for (int k = 0; k < fileops::kKinds; k++) {
      before.query[k] += from.query[k];
      before.writer[k] += from.writer[k];
      after.query[k] += to.query[k];
      after.writer[k] += to.writer[k];
    }
    if (cache != nullptr) files += filesBelow(base::path::Join(cache->Root(), "blocks"));
    (void)reader->Close();
    cache.reset();
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["requests"] = static_cast<double>(reads) / n;
  state.counters["max_in_flight"] = static_cast<double>(maxInFlight);
  state.counters["ms"] = pct(ms, 0.5);
  state.counters["request_ms"] = pct(requestMs, 0.5);
  if (state.range(2) != 0) {
    reportFileOps(state, before, after, n);
    state.counters["files"] = static_cast<double>(files) / n;
  }
  e.dumpKinds();
}
BENCHMARK(BM_ColdOneWord)->ArgsProduct({{0, 16}, {kMoto, kDelayed}, {0, 1}})->ArgNames({"in_flight", "delayed", "cache"})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The first pass of the 500 queries on a fresh reader.
void BM_ColdFirstPass(benchmark::State& state) {
  Env& e = env();
  std::vector<double> ms, queryReads, queryWaves;
  int64_t reads = 0, maxInFlight = 0;
  fileops::snapshot before, after;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<quorvantis::cache::Manager> cache = state.range(2) != 0 ? e.freshCache() : nullptr;
    auto reader = e.open(static_cast<int>(state.range(0)), state.range(1), cache.get());
    qvtest::InflightStore& st = e.storeOf(state.range(1));
    st.Reset();
    const fileops::snapshot from = fileops::take();
    state.ResumeTiming();
    if (e.timing != nullptr) (void)e.timing->take();
    const size_t first = ms.size();
    for (const lexical::CompiledQuery& q : e.queries) {
      if (e.timing != nullptr) e.timing->setQuery(static_cast<int>(ms.size() - first));
      const int64_t readsBefore = st.Reads(), wavesBefore = st.Waves();
      const auto start = std::chrono::steady_clock::now();
      auto r = lexical::Execute(base::Background(), reader.get(), &q.Selection, q.Features, blockMaxTop10());
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!r) return state.SkipWithError(r.error().Message().c_str());
      queryReads.push_back(static_cast<double>(st.Reads() - readsBefore));
      queryWaves.push_back(static_cast<double>(st.Waves() - wavesBefore));
    }
    reads += st.Reads();
    maxInFlight = std::max(maxInFlight, st.MaxInFlight());
    state.PauseTiming();
    settle(cache.get());
    const fileops::snapshot to = fileops::take();
    for (int k = 0; k < fileops::kKinds; k++) {
      before.query[k] += from.query[k];
      before.writer[k] += from.writer[k];
      after.query[k] += to.query[k];
      after.writer[k] += to.writer[k];
    }
    if (e.timing != nullptr && state.range(1) == kMoto) {
      printPassTrace(e.timing->take(), std::vector<double>(ms.begin() + static_cast<std::ptrdiff_t>(first), ms.end()));
    }
    (void)reader->Close();
    cache.reset();
    state.ResumeTiming();
  }
  if (state.range(2) != 0) reportFileOps(state, before, after, static_cast<double>(ms.size()));
  e.dumpKinds();
  state.counters["p50_ms"] = pct(ms, 0.5);
  state.counters["p90_ms"] = pct(ms, 0.9);
  state.counters["p99_ms"] = pct(ms, 0.99);
  state.counters["requests"] = static_cast<double>(reads) / static_cast<double>(state.iterations());
  state.counters["max_in_flight"] = static_cast<double>(maxInFlight);
  // Per query: requests, and waves of requests (made while none was in
  // flight), which the query waited for one after the other.
  state.counters["p50_requests"] = pct(queryReads, 0.5);
  state.counters["p50_waves"] = pct(queryWaves, 0.5);
  state.counters["p90_waves"] = pct(queryWaves, 0.9);
}
BENCHMARK(BM_ColdFirstPass)->ArgsProduct({{0, 16}, {kMoto, kDelayed}, {0, 1}})->ArgNames({"in_flight", "delayed", "cache"})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The wordnet glosses built and published by the commands as the one
// segment of index "wordnet", on the filesystem under <work>/served and
// copied into a bucket of the benchmark's moto.
struct ServedEnv {
  std::string root;
  // The catalog is resolved on the stores themselves (it needs their
  // conditional calls); the engine reads through the counting wrappers.
  std::shared_ptr<orbelkv::ObjectStore> bucket, dir;
  std::shared_ptr<getCountingStore> motoGets, delayedGets;
  std::shared_ptr<qvtest::InflightStore> moto, delayed;
  int opens = 0;

  ServedEnv() {
    Env& e = env();
    root = base::path::Join(e.work, "served");
    const std::string objects = base::path::Join(root, "objects");
    for (const std::string& d : {root, objects}) {
      if (base::Error err = base::MakeDir(d)) qvbench::Fail(err.Message());
    }
    const std::string build = base::path::Join(root, "build");
    std::string receipt, out, err;
    base::StringWriter ro(&receipt), po(&out), pe(&err);
    if (base::Error b = quorvantis::command::RunBuild(
            base::Background(),
            std::vector<std::string>{"--schema", qvbench::WordnetDataDir() + "schema.json", "--input",
                                     qvbench::WordnetDataDir() + "wordnet.jsonl", "--work-dir",
                                     base::path::Join(build, "work"), "--object-dir",
                                     base::path::Join(build, "objects"), "--checkpoint", "seg"},
            ro, pe)) {
      qvbench::Fail(b.Message() + " " + err);
    }
    auto v = base::json::Parse(receipt);
    if (!v.has_value() || v->Find("segment_id") == nullptr) qvbench::Fail("served: bad build receipt");
    if (base::Error p = quorvantis::command::RunSegmentPublish(
            base::Background(),
            std::vector<std::string>{"--index", "wordnet", "--segment-id", v->Find("segment_id")->text(),
                                     "--segment-dir", base::path::Join(build, "work/segment"), "--object-dir",
                                     objects},
            po, pe)) {
      qvbench::Fail(p.Message() + " " + err);
    }
    auto fs = orbelkv::objstore::FS::NewFS(objects);
    if (!fs) qvbench::Fail(fs.error().Message());
    dir = std::shared_ptr<orbelkv::ObjectStore>(std::move(*fs));
    auto s3 = orbelkv::objstore::S3::NewS3(e.moto->endpoint(), e.moto->UniqueBucket(), "served",
                                           qvtest::MotoServer::kAccessKey, qvtest::MotoServer::kSecretKey,
                                           qvtest::MotoServer::kRegion, false, true);
    if (!s3) qvbench::Fail(s3.error().Message());
    bucket = std::shared_ptr<orbelkv::ObjectStore>(std::move(*s3));
    auto keys = dir->List(base::Background(), "");
    if (!keys) qvbench::Fail(keys.error().Message());
    for (const std::string& k : *keys) {
      auto r = dir->Get(base::Background(), k);
      if (!r) qvbench::Fail(r.error().Message());
      auto bytes = base::ReadAll(**r);
      if (!bytes) qvbench::Fail(bytes.error().Message());
      base::StringReader in(*bytes);
      if (base::Error put = bucket->Put(base::Background(), k, &in, static_cast<int64_t>(bytes->size()))) {
        qvbench::Fail(put.Message());
      }
    }
    motoGets = std::make_shared<getCountingStore>(bucket);
    moto = std::make_shared<qvtest::InflightStore>(motoGets);
    delayedGets = std::make_shared<getCountingStore>(std::make_shared<delayedStore>(dir, kDelay));
    delayed = std::make_shared<qvtest::InflightStore>(delayedGets);
  }
};

ServedEnv& servedEnv() {
  static ServedEnv e;
  return e;
}

// The cold one-word query as serve's first query.
void BM_ColdOneWordServed(benchmark::State& state) {
  ServedEnv& e = servedEnv();
  const bool isDelayed = state.range(0) == kDelayed;
  qvtest::InflightStore& st = isDelayed ? *e.delayed : *e.moto;
  getCountingStore& gets = isDelayed ? *e.delayedGets : *e.motoGets;
  quorvantis::v1::SearchRequest request;
  request.set_index("wordnet");
  request.set_top_k(10);
  request.mutable_scoring()->set_lexical_weight(1);
  auto* root = request.mutable_query();
  root->mutable_boolean()->set_operator_(quorvantis::v1::BOOLEAN_OPERATOR_OR);
  for (const char* field : {"title", "body"}) {
    auto* t = root->mutable_boolean()->add_clauses()->mutable_term();
    t->set_field(field);
    t->set_term("of");
  }
  auto registry = quorvantis::metrics::New("query-worker");
  if (!registry) return state.SkipWithError(registry.error().Message().c_str());
  int64_t reads = 0, whole = 0, openReads = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string cacheDir = base::path::Join(e.root, "cache" + std::to_string(e.opens++));
    auto o = qvbench::WordnetOpenOptions(e.root, cacheDir, quorvantis::v1::REMOTE_BLOCKS);
    if (!o) return state.SkipWithError(o.error().Message().c_str());
    o->Store = isDelayed ? e.dir : e.bucket;
    o->Metrics = &*registry;
    o->OpenRemoteAtStart = state.range(1) != 0;
    auto resolved = quorvantis::serving::Resolve(base::Background(), *o);
    if (!resolved) return state.SkipWithError(resolved.error().Message().c_str());
    resolved->Config.Store = isDelayed ? e.delayed : e.moto;
    st.Reset();
    const int64_t getsBefore = gets.gets.load();
    auto engine = quorvantis::serving::NewCatalogEngine(resolved->Config);
    if (!engine) return state.SkipWithError(engine.error().Message().c_str());
    openReads += st.Reads() + gets.gets.load() - getsBefore;
    st.Reset();
    const int64_t getsFrom = gets.gets.load();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto r = (*engine)->Execute(base::Background(), request, 10);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    reads += st.Reads();
    whole += gets.gets.load() - getsFrom;
    state.PauseTiming();
    settle(resolved->Cache.get());
    (void)(*engine)->Close();
    resolved->Cache->StopBlockWriter(base::Duration(0));
    engine->reset();
    resolved->Cache.reset();
    (void)base::RemoveAll(cacheDir);
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ms"] = pct(ms, 0.5);
  state.counters["requests"] = static_cast<double>(reads + whole) / n;
  state.counters["whole_gets"] = static_cast<double>(whole) / n;
  state.counters["open_requests"] = static_cast<double>(openReads) / n;
}
BENCHMARK(BM_ColdOneWordServed)->ArgsProduct({{kMoto, kDelayed}, {0, 1}})->ArgNames({"delayed", "at_start"})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
