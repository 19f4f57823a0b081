// The persistent block tier at size: what admitting a block costs, and what
// evicting one costs, when the tier already holds N entries; and how long a
// start takes to verify a tier of N blocks.
//
//   block_tier_bench [admit] [dir]      admission and eviction per block at
//                                       each size of QV_BLOCK_TIER_SIZES
//                                       (default 10000,100000,1000000),
//                                       QV_BLOCK_TIER_ADMITS blocks timed per
//                                       phase (default 256)
//   block_tier_bench recover DIR N      writes a tier of N blocks under DIR
//                                       once (kept for later runs), then times
//                                       opening the cache on it
//
// Admission: the tier is filled to N entries (small blocks, their files in
// the filesystem), then ADMITS new blocks go through Admit and the writer.
// "admit" has room for all of them; "admit+evict" runs at the entry budget,
// so that each admitted block evicts the least recently used one (its ref
// and its content). The fill is entered into the tier's maps directly and
// only its oldest entries (the ones evicted) get files, so that a million
// entries cost seconds instead of hours; what an admission and an eviction
// do is the same as on a tier written block by block.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/hash.h"
#include "base/path.h"
#include "internal/cache/block_ref.h"
#include "internal/cache/manager.h"
#include "internal/cache/manager_seams.h"

namespace {

using quorvantis::cache::Digest;
using quorvantis::cache::Manager;
using seams = quorvantis::cache::testing::managerSeams;
using Clock = std::chrono::steady_clock;

const std::string kNamespace(64, 'b');
constexpr size_t kBlockBytes = 512;

orbelkv::blockcache::Key keyOf(uint64_t i) {
  return orbelkv::blockcache::Key{kNamespace, "cf_terms/000001.klog", i * kBlockBytes, kBlockBytes, 1};
}

std::string dataOf(uint64_t i) {
  std::string d(kBlockBytes, '\0');
  uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : d) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return d;
}

void die(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
  std::exit(1);
}

void writeFile(const std::string& path, const std::string& bytes) {
  if (base::Error err = base::WriteFile(path, bytes, 0600)) {
    (void)base::MakeDir(base::path::Dir(path), 0700);
    if (base::Error again = base::WriteFile(path, bytes, 0600)) die("write " + path, again);
  }
}

// Block i's content and ref files where the tier keeps them.
void writeBlockFiles(Manager& m, uint64_t i) {
  const std::string data = dataOf(i);
  const Digest content = base::Sha256Digest(data);
  const auto key = keyOf(i);
  writeFile(m.blockContentFinalPath(content), data);
  writeFile(m.blockRefFinalPath(quorvantis::cache::locatorDigest(key)),
            quorvantis::cache::encodeBlockRef(key, static_cast<int64_t>(data.size()), content));
}

// Enters blocks [0, n) as if admitted in that order; only the first withFiles
// get their files.
void fill(Manager& m, uint64_t n, uint64_t withFiles) {
  for (uint64_t i = 0; i < withFiles && i < n; i++) writeBlockFiles(m, i);
  base::UniqueLock l(seams::mu(m));
  for (uint64_t i = 0; i < n; i++) {
    const std::string data = dataOf(i);
    const Digest content = base::Sha256Digest(data);
    const auto key = keyOf(i);
    const Digest locator = quorvantis::cache::locatorDigest(key);
    const auto size = static_cast<int64_t>(data.size());
    const uint64_t clock = ++seams::blockAccessClock(m);
    m.installBlockContentLocked(m.blockContentFinalPath(content), size, clock, content);
    const auto refSize = static_cast<int64_t>(quorvantis::cache::encodeBlockRef(key, size, content).size());
    if (!m.installBlockRefLocked(m.blockRefFinalPath(locator), refSize, clock, locator,
                                 quorvantis::cache::blockRef{content, size, key})) {
      std::fprintf(stderr, "fill refused block %llu\n", static_cast<unsigned long long>(i));
      std::exit(1);
    }
  }
}

int64_t residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

// Nanoseconds per block of admitting blocks [from, from+count) and waiting
// for the writer to install them.
double admitBlocks(Manager& m, uint64_t from, uint64_t count) {
  auto cache = m.PersistentBlocks(kNamespace);
  std::vector<std::string> data;
  for (uint64_t i = from; i < from + count; i++) data.push_back(dataOf(i));
  const int64_t failedBefore = m.FailedBlockAdmissions() + m.DroppedBlockAdmissions();
  const auto start = Clock::now();
  for (uint64_t i = 0; i < count; i++) {
    if (base::Error err = cache->Admit(base::Background(), keyOf(from + i),
                                       orbelkv::blockcache::Value{data[i], base::Sha256Digest(data[i])})) {
      die("admit", err);
    }
  }
  if (base::Error err = m.FlushBlockAdmissions(base::Background())) die("flush", err);
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (int64_t lost = m.FailedBlockAdmissions() + m.DroppedBlockAdmissions() - failedBefore; lost != 0) {
    std::fprintf(stderr, "%lld admissions failed or were dropped\n", static_cast<long long>(lost));
    std::exit(1);
  }
  return ns / static_cast<double>(count);
}

int runAdmit(const std::string& dir) {
  std::vector<uint64_t> sizes = {10000, 100000, 1000000};
  if (const char* s = std::getenv("QV_BLOCK_TIER_SIZES")) {
    sizes.clear();
    for (std::string rest = s; !rest.empty();) {
      const size_t comma = rest.find(',');
      sizes.push_back(std::stoull(rest.substr(0, comma)));
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
  }
  uint64_t admits = 256;
  if (const char* s = std::getenv("QV_BLOCK_TIER_ADMITS")) admits = std::stoull(s);
  std::printf("%-10s %8s %16s %18s %16s\n", "entries", "blocks", "admit us/block", "admit+evict us/block",
              "evict us/block");
  for (uint64_t n : sizes) {
    std::string tmpl = base::path::Join(dir, "block-tier-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) die("temp dir", base::NewSysError("mkdtemp", tmpl, errno));
    const std::optional<std::string> root = tmpl;
    {
      quorvantis::cache::ManagerOptions o;
      o.Root = *root;
      // Room for the fill and the first phase's blocks; the second phase
      // runs at the budget.
      o.Blocks.MaxEntries = static_cast<int>(n + admits);
      o.Blocks.MaxBytes = int64_t{1} << 40;
      auto m = quorvantis::cache::OpenManager(o);
      if (!m) die("open", m.error());
      const int64_t before = residentBytes();
      fill(**m, n, 2 * admits);
      std::fprintf(stderr, "%llu entries: %.0f bytes of memory a block in the tier's index\n",
                   static_cast<unsigned long long>(n),
                   static_cast<double>(residentBytes() - before) / static_cast<double>(n));
      const double admit = admitBlocks(**m, n, admits);
      const double evict = admitBlocks(**m, n + admits, admits);
      std::printf("%-10llu %8llu %16.1f %18.1f %16.1f\n", static_cast<unsigned long long>(n),
                  static_cast<unsigned long long>(admits), admit / 1e3, evict / 1e3, (evict - admit) / 1e3);
      std::fflush(stdout);
    }
    (void)base::RemoveAll(*root);
  }
  return 0;
}

int runRecover(const std::string& dir, uint64_t n) {
  const std::string marker = base::path::Join(dir, "written");
  if (!base::StatPath(marker)) {
    quorvantis::cache::ManagerOptions o;
    o.Root = dir;
    auto m = quorvantis::cache::OpenManager(o);
    if (!m) die("open", m.error());
    for (uint64_t i = 0; i < n; i++) writeBlockFiles(**m, i);
    ::sync();
    writeFile(marker, std::to_string(n));
  }
  quorvantis::cache::ManagerOptions o;
  o.Root = dir;
  const auto start = Clock::now();
  auto m = quorvantis::cache::OpenManager(o);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!m) die("open", m.error());
  const auto stats = (*m)->GetStats();
  std::printf("recovered %d blocks (%d contents) in %.3f s: %.1f us/block\n", stats.BlockRefEntries,
              stats.BlockContentEntries, s, s * 1e6 / static_cast<double>(stats.BlockRefEntries));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "recover") {
    if (args.size() != 3) {
      std::fprintf(stderr, "usage: block_tier_bench recover DIR N\n");
      return 2;
    }
    return runRecover(args[1], std::stoull(args[2]));
  }
  if (!args.empty() && args[0] == "admit") args.erase(args.begin());
  return runAdmit(args.empty() ? "/tmp" : args[0]);
}
