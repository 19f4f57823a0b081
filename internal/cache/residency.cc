// What the cache holds, told without letting anyone touch its maps:
// residency, occupancy, statistics and the cache's metrics.
#include <algorithm>
#include <chrono>
#include <limits>

#include "base/path.h"
#include "internal/cache/dirlist.h"
#include "internal/cache/full_verify.h"
#include "internal/cache/manager.h"
#include "internal/cache/nofollow.h"

namespace quorvantis::cache {

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// Saturating: a negative term or an overflow gives the largest value.
void addSat(int64_t& total, int64_t v) {
  // The limit is tested by subtraction, before adding, so the signed sum itself cannot overflow.
  // With total at the maximum minus 5, adding 10 gives the maximum. Once there, total stays there.
  if (total < 0 || v < 0 || total > kMaxInt64 - v) {
    total = kMaxInt64;
    return;
  }
  total += v;
}

// Wall-clock nanoseconds since the Unix epoch, the unit in which occupancyPublished is stored.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool fullPinned(const fullEntry& e) { return e.pins > 0; }
// Not the opposite of fullPinned: an unpinned entry that is being scrubbed or evicted is neither
// pinned nor evictable.
bool fullEvictable(const fullEntry& e) { return e.pins <= 0 && !e.scrubbing && !e.evicting; }
// This does not look at quarantining; the loops below skip such entries before they ask.
bool blockEvictable(const blockEntry& e) { return e.pins <= 0 && !e.evicting; }

}  // namespace

// Looks up every labelled counter once, so that counting later needs no label lookup. Returns null
// if the family or one of its three required metrics is absent, which is why the methods below
// test metrics first. The family pointer is kept for publishing and must stay valid as long as the
// counters.
std::unique_ptr<cacheCounters> newCacheCounters(const metrics::CacheMetrics* family) {
  if (family == nullptr || !family->Operations || !family->OperationBytes || !family->RestoreDuration) return nullptr;
  auto c = std::make_unique<cacheCounters>();
  c->family = family;
  auto op = [&](std::string_view tier, std::string_view outcome) {
    return family->Operations.WithLabelValues({tier, outcome});
  };
  auto bytes = [&](std::string_view tier, std::string_view outcome) {
    return family->OperationBytes.WithLabelValues({tier, outcome});
  };
  c->fullHit = op("full", "hit");
  c->fullMiss = op("full", "miss");
  c->fullAdmitted = op("full", "admitted");
  c->fullEvicted = op("full", "evicted");
  c->fullQuarantined = op("full", "quarantined");
  c->fullFailed = op("full", "error");
  c->blockHit = op("block", "hit");
  c->blockMiss = op("block", "miss");
  c->blockAdmitted = op("block", "admitted");
  c->blockEvicted = op("block", "evicted");
  c->blockQuarantined = op("block", "quarantined");
  c->fullAdmittedBytes = bytes("full", "admitted");
  c->fullEvictedBytes = bytes("full", "evicted");
  c->fullQuarantinedBytes = bytes("full", "quarantined");
  c->fullRestoredBytes = bytes("full", "restored");
  c->blockAdmittedBytes = bytes("block", "admitted");
  c->blockEvictedBytes = bytes("block", "evicted");
  c->blockQuarantinedBytes = bytes("block", "quarantined");
  c->blockDropped = op("block", "dropped");
  c->blockDroppedBytes = bytes("block", "dropped");
  // These two gauges are optional: without them the remaining counters are still set up.
  if (family->Bytes && family->Entries) {
    c->blockQueuedBytes = family->Bytes.WithLabelValues({"block", "queued"});
    c->blockQueuedEntries = family->Entries.WithLabelValues({"block", "queued"});
  }
  c->restoreSuccess = family->RestoreDuration.WithLabelValues({"success"});
  c->restoreError = family->RestoreDuration.WithLabelValues({"error"});
  c->restoreCanceled = family->RestoreDuration.WithLabelValues({"canceled"});
  return c;
}

void Manager::countBlockLookup(bool hit) {
  if (!metrics) return;
  (hit ? metrics->blockHit : metrics->blockMiss).Inc();
}

// The caller holds mu. An entry already under this digest is replaced but keeps its place in
// order. The returned pointer shares the object stored in the map, so the caller can set pins on
// it before releasing the lock.
std::shared_ptr<fullEntry> Manager::addEntryLocked(const Digest& digest, const std::string& path,
                                                   const std::string& segmentID, int64_t size, uint64_t lastAccess) {
  auto entry = std::make_shared<fullEntry>();
  entry->path = path;
  entry->segmentID = segmentID;
  entry->size = size;
  entry->lastAccess = lastAccess;
  entries[digest] = entry;
  addOrderLocked(digest);
  noteResidencyChangeLocked();
  return entry;
}

void Manager::addOrderLocked(const Digest& digest) {
  // A digest may appear in order only once, or the index could not name its position.
  if (orderIndex.contains(digest)) return;
  // The size before the push is the new element's position. This keeps order[orderIndex[d]] == d
  // for every listed digest.
  orderIndex[digest] = order.size();
  order.push_back(digest);
}

// Removes in constant time by moving the last digest into the gap. From [A, B, C], removing A
// gives [C, B] with C now at 0; removing C just shortens the list. The caller holds mu and must
// not pass a reference to the map's own key, because digest is read again after the erase.
void Manager::removeEntryLocked(const Digest& digest) {
  entries.erase(digest);
  auto it = orderIndex.find(digest);
  if (it != orderIndex.end()) {
    const size_t p = it->second;
    orderIndex.erase(it);
    const Digest last = order.back();
    order.pop_back();
    if (p < order.size()) {
      order[p] = last;
      orderIndex[last] = p;
    }
    // A gap before the cursor is filled with a digest from the end, which a scrub going on from
    // the cursor would miss, so it starts over. With the cursor at 2 in [A, B, C], removing C
    // leaves it at 2, while removing A resets it to 0.
    if (p < scrubCursor || order.size() < scrubCursor) scrubCursor = 0;
  }
  noteResidencyChangeLocked();
}

void Manager::noteResidencyChangeLocked() {
  // Several changes can collapse into one signal, so the epoch is what shows whether and how far
  // the state has moved.
  residencyEpoch++;
  (void)residencyChanged.Offer(0);  // one pending signal is enough
}

// Answers from the map alone, without looking at the disk. An entry being evicted counts as
// absent, one being scrubbed as present.
bool Manager::FullCached(const v1::SegmentCommit* commit) {
  auto digest = metadataDigest(commit);
  if (!digest) return false;
  base::UniqueLock l(mu);
  auto it = entries.find(*digest);
  return it != entries.end() && !it->second->evicting;
}

// Asks whether size bytes would fit once everything evictable is gone and the releasable entries
// are given up. With a limit of 100, 60 pinned and 30 evictable, 40 fits and 41 does not. Only
// bytes are weighed here, not the entry limit.
bool Manager::FullAdmissible(int64_t size, std::span<const Digest> releasable) {
  if (size < 0) return false;
  // A limit of zero or less means unbounded.
  if (options.Full.MaxBytes <= 0) return true;
  if (size > options.Full.MaxBytes) return false;
  base::UniqueLock l(mu);
  int64_t fixed = 0;
  for (const auto& [d, e] : entries) {
    // A negative size is counted as 0, since addSat would otherwise jump to the maximum and refuse
    // everything.
    if (!fullEvictable(*e) && !releasableLocked(*e, d, releasable)) addSat(fixed, std::max<int64_t>(e->size, 0));
  }
  // Subtracting avoids the overflow that fixed + size could cause; a saturated fixed makes the
  // left side negative and the answer false.
  return options.Full.MaxBytes - fixed >= size;
}

// True when evicting all idle entries would still leave the commit over budget, so that some
// holder has to let go first. A commit without a digest or a size gives false.
bool Manager::FullRoomNeedsRelease(const v1::SegmentCommit* commit) {
  auto digest = metadataDigest(commit);
  if (!digest) return false;
  auto size = fullEntrySize(*commit);
  if (!size) return false;
  const Budget& b = options.Full;
  if (b.MaxBytes > 0 && *size > b.MaxBytes) return false;  // no release makes room for it
  base::UniqueLock l(mu);
  // Already resident, so no room is needed.
  if (auto it = entries.find(*digest); it != entries.end() && !it->second->evicting) return false;
  // What stays after every entry nobody holds is evicted.
  unsigned __int128 fixed = 0;
  int64_t count = 0;
  for (const auto& [d, e] : entries) {
    // An entry under the same digest can only be one that is being evicted at this point, and it
    // is not held against its own replacement.
    if (d == *digest || fullEvictable(*e)) continue;
    // The 128-bit sum holds the exact total where 64 bits could overflow.
    if (e->size > 0) fixed += static_cast<unsigned __int128>(e->size);
    // Entries of size zero count too, as they still take up a place.
    count++;
  }
  return admissionOverBudget(fixed, count, *size);
}

bool Manager::releasableLocked(const fullEntry& e, const Digest& digest, std::span<const Digest> releasable) {
  // Exactly one pin is required: with two, another holder would keep the entry in place after the
  // first had released it.
  return e.pins == 1 && !e.scrubbing && !e.evicting &&
         std::find(releasable.begin(), releasable.end(), digest) != releasable.end();
}

// The caller holds mu. Pinned and evictable bytes need not add up to the used bytes: entries being
// scrubbed or evicted without a pin, and all block references, count only as used.
ResidentOccupancy Manager::occupancyLocked() const {
  ResidentOccupancy o;
  o.Epoch = residencyEpoch;
  int64_t fullUsed = 0, blockUsed = 0;
  for (const auto& [d, e] : entries) {
    addSat(fullUsed, e->size);
    if (fullPinned(*e)) addSat(o.PinnedBytes, e->size);
    if (fullEvictable(*e)) addSat(o.EvictableBytes, e->size);
  }
  for (const auto& [d, e] : blockContents) {
    if (e->quarantining) continue;
    addSat(blockUsed, e->size);
    if (e->pins > 0) addSat(o.PinnedBytes, e->size);
    if (blockEvictable(*e)) addSat(o.EvictableBytes, e->size);
  }
  for (const auto& [d, r] : blockRefs) addSat(blockUsed, r->size);
  // An unbounded or full tier offers no free bytes. With limits of 100 and 50, and 90 and 0 bytes
  // used, the sum is 10 + 50 = 60.
  auto freeOf = [](const Budget& b, int64_t used) { return b.MaxBytes > 0 && used < b.MaxBytes ? b.MaxBytes - used : 0; };
  addSat(o.FreeBytes, freeOf(options.Full, fullUsed));
  addSat(o.FreeBytes, freeOf(options.Blocks, blockUsed));
  return o;
}

ResidentOccupancy Manager::GetResidentOccupancy() {
  base::UniqueLock l(mu);
  return occupancyLocked();
}

// Picks the limit residents with the highest sequences without sorting the whole list. The two
// vectors run in parallel, so sequences needs a value for each resident. For P=5, Q=9, R=9 and
// limit 2, the heap first holds P and Q, then R replaces P, and the result is Q, R.
std::vector<std::string> hottestResidents(const std::vector<ResidentSegment>& residents,
                                          const std::vector<uint64_t>& sequences, int limit) {
  // Tested before the cast below, which would turn a negative limit into a huge one.
  if (limit < 1 || residents.empty()) return {};
  const size_t k = std::min(static_cast<size_t>(limit), residents.size());
  // colder(a, b): a is colder than b.
  auto colder = [&](size_t a, size_t b) {
    if (sequences[a] != sequences[b]) return sequences[a] < sequences[b];
    // Among equal sequences the greater ID is the colder, so the choice does not depend on the
    // input order.
    return residents[a].SegmentID > residents[b].SegmentID;
  };
  // A heap whose top is the coldest kept: std heaps keep the greatest on top
  // under their comparison, so compare by "hotter".
  auto hotter = [&](size_t a, size_t b) { return colder(b, a); };
  std::vector<size_t> heap;
  heap.reserve(k);
  for (size_t i = 0; i < residents.size(); i++) {
    if (heap.size() < k) {
      heap.push_back(i);
      std::push_heap(heap.begin(), heap.end(), hotter);
    } else if (!colder(i, heap.front())) {
      // pop_heap moves the coldest to the back, where the new index overwrites it.
      std::pop_heap(heap.begin(), heap.end(), hotter);
      heap.back() = i;
      std::push_heap(heap.begin(), heap.end(), hotter);
    }
  }
  // The heap only guarantees its top, so the kept ones are sorted here, hottest first.
  std::sort(heap.begin(), heap.end(), [&](size_t a, size_t b) {
    if (sequences[a] != sequences[b]) return sequences[a] > sequences[b];
    return residents[a].SegmentID < residents[b].SegmentID;
  });
  std::vector<std::string> out;
  for (size_t i : heap) out.push_back(residents[i].SegmentID);
  return out;
}

// Occupancy, epoch and residents are read under one lock and so describe the same moment. Ranking
// works on the copies after the lock is released.
ResidentSummary Manager::GetResidentSummary(int hottest) {
  ResidentSummary s;
  std::vector<uint64_t> sequences;
  {
    base::UniqueLock l(mu);
    // Assigns only the inherited occupancy fields and leaves the lists alone.
    static_cast<ResidentOccupancy&>(s) = occupancyLocked();
    for (const auto& [d, e] : entries) {
      // Left out of the list, though its bytes still reduce FreeBytes.
      if (e->evicting) continue;
      s.Residents.push_back(ResidentSegment{e->segmentID, d});
      sequences.push_back(e->lastAccess);
    }
  }
  s.Hottest = hottestResidents(s.Residents, sequences, std::max(hottest, 0));
  return s;
}

// Measures what one partial occupies on disk now, including temporary directories beside it: for
// "x" these are names starting with ".x.partial-". Anything that cannot be opened or measured adds
// nothing, so the result may be too low but is not an error.
int64_t Manager::observedPartialBytes(const std::string& partialPath, int batch) const {
  auto rel = relativePath(base::path::Dir(partialPath));
  if (!rel) return 0;
  // The parent is closed at the end, so for the root itself a duplicate is used and rootDir stays
  // open.
  auto parent = *rel == "." ? duplicateDirectory(rootDir) : openReadNoFollow(rootDir, *rel, true);
  if (!parent) return 0;
  const std::string last = base::path::Base(partialPath);
  const std::string tempPrefix = "." + last + ".partial-";
  int64_t total = 0;
  auto reader = directoryReader::Start(*parent);
  if (!reader) return 0;
  for (;;) {
    auto names = reader->Next(static_cast<size_t>(std::max(batch, 1)));
    // A read error ends the loop just like the end of the list, keeping the sum so far.
    if (!names || names->empty()) break;
    for (const dirEntry& e : *names) {
      if (e.name != last && e.name.compare(0, tempPrefix.size(), tempPrefix) != 0) continue;
      auto bytes = treeBytesAtNoFollow(*parent, e.name, batch);
      if (bytes) addSat(total, *bytes);
    }
  }
  (void)parent->Close();
  return total;
}

// Unlike the other views this one also walks the disk, once per partial and with mu held, so its
// cost grows with running restores.
Stats Manager::GetStats() {
  Stats s;
  base::UniqueLock l(mu);
  for (const auto& [d, e] : entries) {
    s.UsedEntries++;
    addSat(s.UsedBytes, e->size);
    if (fullPinned(*e)) {
      s.PinnedEntries++;
      addSat(s.PinnedBytes, e->size);
    } else if (fullEvictable(*e)) {
      s.EvictableEntries++;
      addSat(s.EvictableBytes, e->size);
    }
  }
  for (const auto& [d, e] : blockContents) {
    if (e->quarantining) {
      s.QuarantinedEntries++;
      addSat(s.QuarantinedBytes, e->size);
      // Quarantining content is counted in this group only, or the total would include it twice.
      continue;
    }
    s.UsedEntries++;
    s.BlockContentEntries++;
    addSat(s.UsedBytes, e->size);
    addSat(s.BlockContentBytes, e->size);
    if (e->pins > 0) {
      s.PinnedEntries++;
      addSat(s.PinnedBytes, e->size);
    } else if (blockEvictable(*e)) {
      s.EvictableEntries++;
      addSat(s.EvictableBytes, e->size);
    }
  }
  for (const auto& [d, r] : blockRefs) {
    s.UsedEntries++;
    s.BlockRefEntries++;
    addSat(s.UsedBytes, r->size);
    addSat(s.BlockRefBytes, r->size);
  }
  for (const auto& [path, recorded] : partials) {
    s.PartialEntries++;
    // The larger figure wins: 100 recorded with 40 on disk counts as 100, with 120 on disk as 120.
    addSat(s.PartialBytes, std::max(recorded, observedPartialBytes(path, options.RecoveryBatchEntries)));
  }
  for (const auto& [path, bytes] : quarantine) {
    s.QuarantinedEntries++;
    addSat(s.QuarantinedBytes, bytes);
  }
  // Used, partial and quarantined are separate groups; pinned and evictable are already part of
  // used.
  s.TotalBytes = s.UsedBytes;
  addSat(s.TotalBytes, s.PartialBytes);
  addSat(s.TotalBytes, s.QuarantinedBytes);
  s.TotalEntries = s.UsedEntries + s.PartialEntries + s.QuarantinedEntries;
  return s;
}

// Splits the figures by tier for the metrics. It takes mu itself and uses only the recorded size
// of partials, so PartialBytes can be lower than in GetStats.
std::pair<metrics::CacheOccupancy, metrics::CacheOccupancy> Manager::occupancies() {
  metrics::CacheOccupancy full, block;
  const std::string blocksDir = base::path::Join(root, "blocks");
  base::UniqueLock l(mu);
  for (const auto& [d, e] : entries) {
    full.UsedEntries++;
    addSat(full.UsedBytes, e->size);
    if (fullPinned(*e)) {
      full.PinnedEntries++;
      addSat(full.PinnedBytes, e->size);
    } else if (fullEvictable(*e)) {
      full.EvictableEntries++;
      addSat(full.EvictableBytes, e->size);
    }
  }
  for (const auto& [d, e] : blockContents) {
    if (e->quarantining) {
      block.QuarantinedEntries++;
      addSat(block.QuarantinedBytes, e->size);
      continue;
    }
    block.UsedEntries++;
    addSat(block.UsedBytes, e->size);
    if (e->pins > 0) {
      block.PinnedEntries++;
      addSat(block.PinnedBytes, e->size);
    } else if (blockEvictable(*e)) {
      block.EvictableEntries++;
      addSat(block.EvictableBytes, e->size);
    }
  }
  for (const auto& [d, r] : blockRefs) {
    block.UsedEntries++;
    addSat(block.UsedBytes, r->size);
  }
  for (const auto& [path, bytes] : partials) {
    // Partials carry no tier of their own; their path decides. The reference makes the additions
    // land in the chosen struct.
    metrics::CacheOccupancy& o = pathWithin(blocksDir, path) ? block : full;
    o.PartialEntries++;
    addSat(o.PartialBytes, bytes);
  }
  for (const auto& [path, bytes] : quarantine) {
    metrics::CacheOccupancy& o = pathWithin(blockQuarantineRoot, path) ? block : full;
    o.QuarantinedEntries++;
    addSat(o.QuarantinedBytes, bytes);
  }
  for (metrics::CacheOccupancy* o : {&full, &block}) {
    o->TotalBytes = o->UsedBytes;
    addSat(o->TotalBytes, o->PartialBytes);
    addSat(o->TotalBytes, o->QuarantinedBytes);
    o->TotalEntries = o->UsedEntries + o->PartialEntries + o->QuarantinedEntries;
  }
  return {full, block};
}

void Manager::PublishOccupancy() {
  if (!metrics) return;
  // Stamped without checking the interval, so this call always publishes and holds back
  // maybePublishOccupancy for the next second.
  metrics->occupancyPublished.store(nowNanos());
  auto [full, block] = occupancies();
  metrics->family->ObserveCacheOccupancy("full", full);
  metrics->family->ObserveCacheOccupancy("block", block);
}

void Manager::maybePublishOccupancy() {
  if (!metrics) return;
  const int64_t now = nowNanos();
  int64_t last = metrics->occupancyPublished.load();
  // A gap of 999999999 ns is still too short; from 1000000000 ns, one full second, it goes on.
  if (now - last <= 999999999) return;
  // Of several threads that read the same stamp, only one exchanges it and publishes; the others
  // return.
  if (!metrics->occupancyPublished.compare_exchange_strong(last, now)) return;
  auto [full, block] = occupancies();
  metrics->family->ObserveCacheOccupancy("full", full);
  metrics->family->ObserveCacheOccupancy("block", block);
}

}  // namespace quorvantis::cache
