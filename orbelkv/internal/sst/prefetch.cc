#include "orbelkv/internal/sst/prefetch.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "orbelkv/internal/sst/reader.h"

namespace orbelkv::sst {

namespace {

// One request reads at most this much, as a scan's readahead does.
constexpr uint64_t kRunBytes = 256 * 1024;
// Blob frames this close to each other are read by one request: the bytes
// between cost less than a request of their own.
constexpr uint64_t kBlobGapBytes = 16 * 1024;
// The most bytes one prefetch reads: what it keeps must stay in a block
// cache (64 MiB by default) until the walk gets to it; what lies beyond is
// read by the walk itself.
constexpr uint64_t kMaxPrefetchBytes = 16 << 20;
// Sequence bounds of a user key's versions in internal order.
constexpr uint64_t kNewest = ~uint64_t{0};
constexpr uint64_t kOldest = 0;

// Adjacent data blocks of one table, none of them cached when planned.
struct blockRun {
  Reader* r;
  size_t first;
  size_t last;
};

struct blobItem {
  uint64_t off;
  uint64_t valLen;
};

// Blob frames of one blob file lying close together.
struct blobRun {
  Reader* r;
  uint64_t blobID;
  std::vector<blobItem> items;  // ascending offsets
};

// The blocks of r that hold the entries of ranges: sorted, disjoint
// intervals of block numbers.
std::vector<std::pair<size_t, size_t>> blockSpans(Reader& r, std::span<const PrefetchRange> ranges) {
  std::vector<std::pair<size_t, size_t>> spans;
  const size_t n = r.IndexEntries();
  if (n == 0) return spans;
  for (const PrefetchRange& g : ranges) {
    if (g.OneKey && !r.MayContain(g.From)) continue;
    size_t first = r.findBlock(g.From, kNewest);
    if (g.Floor) {
      // The last entry at or before From lies in the block holding From's
      // first version, or is the last entry of the block before it.
      first = std::min(first, n - 1);
      if (first > 0) first--;
    } else if (first == n) {
      continue;
    }
    const size_t last = std::min(r.findBlock(g.To, kOldest), n - 1);
    if (last < first) continue;
    if (!spans.empty() && first <= spans.back().second + 1) {
      spans.back().second = std::max(spans.back().second, last);
    } else {
      spans.emplace_back(first, last);
    }
  }
  return spans;
}

// Runs of the blocks of spans that the block cache lacks.
void planBlocks(Reader& r, const std::vector<std::pair<size_t, size_t>>& spans, std::vector<blockRun>* out) {
  cache::BlockCache* bc = r.blockCache();
  for (const auto& [first, last] : spans) {
    std::optional<blockRun> cur;
    uint64_t bytes = 0;
    for (size_t i = first; i <= last; i++) {
      const blockHandle h = r.indexAt(i).handle;
      if (bc->Get(r.FileID(), h.offset) != nullptr) {
        if (cur) out->push_back(*cur);
        cur.reset();
        continue;
      }
      if (cur && bytes + h.length > kRunBytes) {
        out->push_back(*cur);
        cur.reset();
      }
      if (!cur) {
        cur = blockRun{&r, i, i};
        bytes = 0;
      }
      cur->last = i;
      bytes += h.length;
    }
    if (cur) out->push_back(*cur);
  }
}

// Keeps the uncached blocks of run: from the persistent cache where they
// are, the others read by one request.
void fetchBlocks(const base::Context& ctx, const blockRun& run, std::atomic<int64_t>* requests,
                 std::atomic<int64_t>* frames) {
  Reader& r = *run.r;
  std::vector<size_t> missing;
  for (size_t i = run.first; i <= run.last; i++) {
    if (r.blockCache()->Get(r.FileID(), r.indexAt(i).handle.offset) != nullptr) continue;
    auto kept = r.persistentDataBlock(ctx, i);
    if (kept.has_value() && *kept != nullptr) {
      frames->fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    missing.push_back(i);
  }
  if (missing.empty() || ctx.Err()) return;
  requests->fetch_add(1, std::memory_order_relaxed);
  auto bytes = r.readRun(ctx, missing.front(), missing.back());
  if (!bytes.has_value()) return;
  const std::string_view all(bytes->bytes->data(), bytes->bytes->size());
  for (const size_t i : missing) {
    const blockHandle h = r.indexAt(i).handle;
    if (h.offset < bytes->offset || h.offset - bytes->offset + h.length > all.size()) continue;
    if (r.keepDataFrame(ctx, i, all.substr(h.offset - bytes->offset, h.length)).has_value()) {
      frames->fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// The blob values of the entries of ranges that lie in spans, cached
// blocks only (a block the fetch could not keep is read by the walk).
void planBlobs(Reader& r, const std::vector<std::pair<size_t, size_t>>& spans, std::span<const PrefetchRange> ranges,
               std::map<uint64_t, std::vector<blobItem>>* byFile) {
  cache::BlockCache* bc = r.blockCache();
  auto cmp = [&r](std::string_view a, std::string_view b) { return r.compareKeys(a, b); };
  auto want = [&](const entry& e) {
    if (!e.hasVlog || e.tombstone) return;
    const blobCacheKey key{r.FileID(), e.blobID};
    if (cache::BlockPtr b = bc->Get(key.file(), e.blobOff); b != nullptr && blobCacheValue(key, *b)) return;
    (*byFile)[e.blobID].push_back(blobItem{e.blobOff, e.valLen});
  };
  // Ranges not yet wholly behind the walk, and floors not yet settled.
  size_t pending = 0, floors = 0;
  std::optional<entry> prev;
  auto settleFloors = [&](const entry* next) {
    // A floor range whose From lies before next (or every one, at the end)
    // has its floor in prev.
    for (; floors < ranges.size() && (next == nullptr || cmp(ranges[floors].From, next->userKey) < 0); floors++) {
      if (ranges[floors].Floor && prev && cmp(prev->userKey, ranges[floors].From) <= 0) want(*prev);
    }
  };
  std::vector<cache::BlockPtr> held;  // keeps prev's bytes
  for (const auto& [first, last] : spans) {
    for (size_t i = first; i <= last; i++) {
      cache::BlockPtr b = bc->Get(r.FileID(), r.indexAt(i).handle.offset);
      if (b == nullptr) {
        prev.reset();  // the walk's own read finds what lay here
        continue;
      }
      held.push_back(b);
      const std::string_view data = b->Data;
      entry e;
      for (size_t at = 0; at < data.size();) {
        const size_t next = decodeEntry(data, at, &e);
        if (next == 0) break;  // damaged: the walk reports it
        at = next;
        settleFloors(&e);
        while (pending < ranges.size() && cmp(ranges[pending].To, e.userKey) < 0) pending++;
        for (size_t k = pending; k < ranges.size() && cmp(ranges[k].From, e.userKey) <= 0; k++) {
          if (cmp(e.userKey, ranges[k].To) <= 0) {
            want(e);
            break;
          }
        }
        prev = e;
      }
    }
  }
  settleFloors(nullptr);
}

void planBlobRuns(Reader& r, std::map<uint64_t, std::vector<blobItem>>& byFile, std::vector<blobRun>* out) {
  for (auto& [id, items] : byFile) {
    std::sort(items.begin(), items.end(), [](const blobItem& a, const blobItem& b) { return a.off < b.off; });
    items.erase(std::unique(items.begin(), items.end(),
                            [](const blobItem& a, const blobItem& b) { return a.off == b.off; }),
                items.end());
    std::optional<blobRun> cur;
    uint64_t begin = 0, end = 0;
    for (const blobItem& it : items) {
      const uint64_t itEnd = it.off + Reader::blobFrameLength(it.valLen);
      if (cur && (it.off > end + kBlobGapBytes || std::max(end, itEnd) - begin > kRunBytes)) {
        out->push_back(std::move(*cur));
        cur.reset();
      }
      if (!cur) {
        cur = blobRun{&r, id, {}};
        begin = it.off;
        end = it.off;
      }
      cur->items.push_back(it);
      end = std::max(end, itEnd);
    }
    if (cur) out->push_back(std::move(*cur));
  }
}

// Keeps the values of run in the block cache: from the persistent cache
// where they are, the others read by one request.
void fetchBlobs(const base::Context& ctx, const blobRun& run, std::atomic<int64_t>* requests,
                std::atomic<int64_t>* frames) {
  Reader& r = *run.r;
  cache::BlockCache* bc = r.blockCache();
  const blobCacheKey key{r.FileID(), run.blobID};
  auto keep = [&](const blobItem& it, const blobValue& v) {
    bc->Put(key.file(), it.off, blobCacheBlock(key, v.value));
    frames->fetch_add(1, std::memory_order_relaxed);
  };
  std::vector<blobItem> missing;
  for (const blobItem& it : run.items) {
    if (cache::BlockPtr b = bc->Get(key.file(), it.off); b != nullptr && blobCacheValue(key, *b)) continue;
    auto kept = r.persistentBlob(ctx, run.blobID, it.off, it.valLen);
    if (kept.has_value() && kept->has_value()) {
      keep(it, **kept);
      continue;
    }
    missing.push_back(it);
  }
  if (missing.empty() || ctx.Err()) return;
  const uint64_t begin = missing.front().off;
  uint64_t end = begin;
  for (const blobItem& it : missing) end = std::max(end, it.off + Reader::blobFrameLength(it.valLen));
  std::string bytes;
  bytes.resize_and_overwrite(end - begin, [](char*, size_t m) { return m; });
  requests->fetch_add(1, std::memory_order_relaxed);
  auto n = r.readBlobBytes(ctx, run.blobID, bytes, begin);
  if (!n.has_value()) return;
  bytes.resize(*n);  // short at the end of the file, as each frame's own read would be
  for (const blobItem& it : missing) {
    const uint64_t at = it.off - begin;
    if (at >= bytes.size()) continue;
    auto frame = std::make_shared<std::string>(bytes.substr(at, Reader::blobFrameLength(it.valLen)));
    auto v = r.keepBlobFrame(ctx, run.blobID, it.off, it.valLen, std::move(frame));
    if (v.has_value()) keep(it, *v);
  }
}

// Runs job(0) ... job(n - 1), each once, on at most width threads at once
// (the caller's among them); a done ctx keeps the jobs not yet begun from
// starting. Returns when every job begun has returned. Threads the system
// refuses to start leave their share to the others.
void runBounded(const base::Context& ctx, size_t n, int width, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
      if (ctx.Err()) return;
      job(i);
    }
  };
  const size_t helpers = std::min<size_t>(n, static_cast<size_t>(std::max(width, 1))) - (n > 0 ? 1 : 0);
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (size_t t = 0; t < helpers; t++) {
    auto started = base::StartThread("prefetch", work);
    if (!started) break;
    threads.push_back(std::move(*started));
  }
  work();
  // The jthreads join here.
}

}  // namespace

PrefetchStats Prefetch(const base::Context& ctx, std::span<Reader* const> tables,
                       std::span<const PrefetchRange> ranges, int maxInFlight, bool values) {
  std::atomic<int64_t> requests{0}, frames{0};
  std::vector<std::vector<std::pair<size_t, size_t>>> spans(tables.size());
  std::vector<blockRun> blockRuns;
  for (size_t t = 0; t < tables.size(); t++) {
    Reader& r = *tables[t];
    if (r.blockCache() == nullptr) continue;
    spans[t] = blockSpans(r, ranges);
    planBlocks(r, spans[t], &blockRuns);
  }
  uint64_t budget = kMaxPrefetchBytes;
  auto within = [&budget](uint64_t bytes) {
    if (bytes > budget) {
      budget = 0;
      return false;
    }
    budget -= bytes;
    return true;
  };
  size_t kept = 0;
  for (; kept < blockRuns.size(); kept++) {
    const blockRun& b = blockRuns[kept];
    const blockHandle first = b.r->indexAt(b.first).handle, last = b.r->indexAt(b.last).handle;
    if (!within(last.offset + last.length - first.offset)) break;
  }
  blockRuns.resize(kept);
  runBounded(ctx, blockRuns.size(), maxInFlight,
             [&](size_t i) { fetchBlocks(ctx, blockRuns[i], &requests, &frames); });
  if (values && !ctx.Err()) {
    std::vector<blobRun> blobRuns;
    for (size_t t = 0; t < tables.size(); t++) {
      Reader& r = *tables[t];
      if (r.blockCache() == nullptr) continue;
      std::map<uint64_t, std::vector<blobItem>> byFile;
      planBlobs(r, spans[t], ranges, &byFile);
      planBlobRuns(r, byFile, &blobRuns);
    }
    kept = 0;
    for (; kept < blobRuns.size(); kept++) {
      const blobRun& b = blobRuns[kept];
      uint64_t end = 0;
      for (const blobItem& it : b.items) end = std::max(end, it.off + Reader::blobFrameLength(it.valLen));
      if (!within(end - b.items.front().off)) break;
    }
    blobRuns.resize(kept);
    runBounded(ctx, blobRuns.size(), maxInFlight,
               [&](size_t i) { fetchBlobs(ctx, blobRuns[i], &requests, &frames); });
  }
  return PrefetchStats{requests.load(), frames.load()};
}

}  // namespace orbelkv::sst
