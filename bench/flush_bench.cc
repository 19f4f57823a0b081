// The flush of one full memtable, phase by phase: a default 64 MiB memtable
// of 16-byte keys and 100-byte values (ascending keys as a sequential fill
// writes them, or scattered ones as random puts do) walked in order, then
// written into a level-0 table with the store's default table options (4 KiB
// blocks, no block codec, a bloom filter at 1 %, shortest separators).
// Prints the median over several runs of each phase in ms:
//   walk     the merged memtable iterator alone
//   add      the table writer's Add over the walk (blocks, index entries,
//            key hashes, buffered file writes)
//   finish   the filter and index frames, the footer, fsync of the file and
//            of its directory
//   open     the table's reader: from the file (filter and index read back,
//            checked and decoded), and from the writer's own filter and
//            index (what a flush does); each with empty caches
// Timed command, not a Google Benchmark: one flush is a few hundred ms.
// QV_FLUSH_BENCH_RUNS overrides the number of runs (default 5).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "orbelkv/internal/cache/block_cache.h"
#include "orbelkv/internal/cache/file_cache.h"
#include "orbelkv/internal/memtable/memtable.h"
#include "orbelkv/internal/sst/reader.h"
#include "orbelkv/internal/sst/writer.h"

namespace {

using namespace orbelkv;
using clk = std::chrono::steady_clock;

constexpr int64_t kWriteBufferSize = int64_t{64} << 20;
constexpr size_t kKeyLen = 16;
constexpr size_t kValueLen = 100;

[[noreturn]] void die(const base::Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  std::abort();
}

double msSince(clk::time_point t) { return std::chrono::duration<double, std::milli>(clk::now() - t).count(); }

void formatKey(uint64_t n, char* out) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = kKeyLen - 1; i >= 0; --i, n >>= 4) out[i] = kHex[n & 15];
}

uint64_t scatter(uint64_t i) {
  uint64_t z = i + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A memtable filled to the default write buffer size.
std::shared_ptr<memtable::Memtable> fill(bool random) {
  std::string value(kValueLen, 0);
  std::mt19937_64 rng(7);
  for (char& c : value) c = static_cast<char>('a' + rng() % 26);
  auto m = memtable::Memtable::New(nullptr);
  char key[kKeyLen];
  for (uint64_t i = 0; m->ApproxSize() < kWriteBufferSize; ++i) {
    formatKey(random ? scatter(i) : i, key);
    m->Put(std::string_view(key, kKeyLen), value, i + 1, 0, false, false);
  }
  return m;
}

sst::WriterOptions tableOptions(int64_t entries) {
  sst::WriterOptions w;
  w.Cmp = [](std::string_view a, std::string_view b) { return a.compare(b); };
  w.EnableBloom = true;
  w.BloomFPR = 0.01;
  w.BlockSize = 4096;
  w.ExpectedEntries = entries;
  w.BytewiseSeparators = true;
  return w;
}

struct phases {
  double walk = 0, add = 0, finish = 0, openFile = 0, openWritten = 0;
};

// Opens path's reader, from the file or from written, with empty caches.
double timeOpen(const std::string& path, int64_t entries, sst::writtenTable* written) {
  std::unique_ptr<cache::FileCache> fc = cache::NewFileCache(8);
  std::unique_ptr<cache::BlockCache> bc = cache::NewBlockCache(8 << 20);
  const auto t = clk::now();
  auto r = written != nullptr ? sst::OpenWrittenReader(path, fc.get(), bc.get(), 1, tableOptions(entries).Cmp,
                                                       std::move(*written))
                              : sst::OpenReader(path, fc.get(), bc.get(), 1, tableOptions(entries).Cmp);
  const double ms = msSince(t);
  if (!r) die(r.error());
  if ((*r)->NumEntries() != static_cast<uint64_t>(entries)) std::abort();
  return ms;
}

phases flushOnce(const memtable::Memtable& m, const std::string& path, bool writtenFirst) {
  phases p;
  auto t = clk::now();
  size_t n = 0;
  memtable::Iterator it = m.NewIterator();
  for (it.SeekToFirst(); it.Valid(); it.Next()) n += it.UserKey().size();
  p.walk = msSince(t);
  if (n == 0) std::abort();

  auto w = sst::NewWriter(path, tableOptions(m.NumEntries()));
  if (!w) die(w.error());
  t = clk::now();
  for (it.SeekToFirst(); it.Valid(); it.Next()) {
    if (base::Error err = (*w)->Add(it.UserKey(), it.ValBytes(), it.Seq(), it.TTL(), it.Tombstone(),
                                    it.SingleDelete())) {
      die(err);
    }
  }
  p.add = msSince(t);
  t = clk::now();
  auto fm = (*w)->Finish();
  if (!fm) die(fm.error());
  p.finish = msSince(t);
  sst::writtenTable written = (*w)->TakeWritten();
  // The two opens take turns going first.
  if (writtenFirst) p.openWritten = timeOpen(path, m.NumEntries(), &written);
  p.openFile = timeOpen(path, m.NumEntries(), nullptr);
  if (!writtenFirst) p.openWritten = timeOpen(path, m.NumEntries(), &written);
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  int runs = 5;
  if (const char* e = std::getenv("QV_FLUSH_BENCH_RUNS")) runs = std::max(1, std::atoi(e));
  auto made = base::MakeTempDir("qv-flush-bench-");
  if (!made) std::abort();
  const std::string dir = std::move(*made);
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  std::printf("flush of one 64 MiB memtable, median of %d runs in ms (load average %.1f)\n", runs, load);
  for (bool random : {false, true}) {
    std::shared_ptr<memtable::Memtable> m = fill(random);
    std::vector<double> walk, add, finish, total, openFile, openWritten;
    for (int r = 0; r < runs; ++r) {
      const std::string path = dir + "/" + std::to_string(r) + ".klog";
      const phases p = flushOnce(*m, path, r % 2 == 1);
      walk.push_back(p.walk);
      add.push_back(p.add);
      finish.push_back(p.finish);
      total.push_back(p.add + p.finish);
      openFile.push_back(p.openFile);
      openWritten.push_back(p.openWritten);
      if (base::Error err = base::RemoveFile(path)) die(err);
    }
    std::printf(
        "%-10s %lld entries: walk %7.1f  add %7.1f  finish %7.1f  add+finish %7.1f  open: file %5.1f, "
        "writer's %5.1f\n",
        random ? "random" : "ascending", static_cast<long long>(m->NumEntries()), median(walk), median(add),
        median(finish), median(total), median(openFile), median(openWritten));
  }
  if (base::Error err = base::RemoveAll(dir)) die(err);
  return 0;
}
