#include "internal/segment/build/adaptive_builder.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <tuple>

#include "base/format.h"
#include "base/path.h"
#include "internal/segment/build/partition_sorter.h"
#include "internal/segment/build/run_merge.h"
#include "internal/segment/build/run_merge_ahead.h"

namespace quorvantis::segment {

namespace {

constexpr int64_t kMaxMergeFanIn = 4096;
// Flushes handed to the queue and not yet collected, at most: enough to keep
// its helper busy, each holding the memory of the partition until collected.
constexpr size_t kFlushesAhead = 4;
// Once the budget has been reached, the queue gets work whenever admission
// comes within this share of it.
constexpr int64_t kFlushHeadroomDivisor = 16;
// The partition budget from which the arena populates ahead.
constexpr int64_t kPopulateAheadFrom = int64_t{16} << 20;
// The partition budget from which the arena keeps huge pages only while
// they come fast.
constexpr int64_t kHugeWhileFastFrom = int64_t{128} << 20;

}  // namespace

int64_t mergeReaderBytes(int64_t pageBytes) { return 2 * pageBytes + 512; }

pageSize arenaPageSize(int64_t memoryBytes) {
  return memoryBytes < kHugeWhileFastFrom ? pageSize::kHuge : pageSize::kHugeWhileFast;
}

int64_t partitionRefsPerChunk(int64_t steadyAdmission) {
  const int64_t n = std::clamp<int64_t>(steadyAdmission / 1280, 16, 4096);
  return static_cast<int64_t>(std::bit_floor(static_cast<uint64_t>(n)));
}

base::Result<std::unique_ptr<adaptiveBuilder>> adaptiveBuilder::newAdaptiveBuilder(const adaptiveOptions& o) {
  if (o.Root.empty()) return base::Err(base::Errorf("%w: adaptive builder requires a root", ErrResourceAccounting));
  if (o.Ledger == nullptr) {
    return base::Err(base::Errorf("%w: adaptive builder requires a ledger", ErrResourceAccounting));
  }
  if (o.MemoryBytes <= 0) return base::Err(base::Errorf("%w: adaptive memory %d", ErrResourceAccounting, o.MemoryBytes));
  if (o.MergeFanIn < 2) {
    return base::Err(base::Errorf("%w: merge fan-in %d is below two", ErrCorruptSpillRun, o.MergeFanIn));
  }
  if (o.PageBytes < kRunMinPageTarget) {
    return base::Err(base::Errorf("%w: run page target %d", ErrSpillRecordTooLarge, o.PageBytes));
  }
  if (o.PageBytes > o.MemoryBytes) {
    return base::Err(base::Errorf("%w: run page target %d exceeds partition memory %d", ErrResourceAccounting,
                                  o.PageBytes, o.MemoryBytes));
  }
  if (o.MaxTermBytes <= 0) {
    return base::Err(base::Errorf("%w: maximum term bytes %d", ErrSpillRecordTooLarge, o.MaxTermBytes));
  }
  // R = reader bytes × fan-in; a product past 63 bits is above any budget.
  const int64_t reader = mergeReaderBytes(o.PageBytes);
  const int64_t reserve = o.MergeFanIn > std::numeric_limits<int64_t>::max() / reader
                              ? std::numeric_limits<int64_t>::max()
                              : reader * o.MergeFanIn;
  if (reserve > o.MemoryBytes / 2) {
    return base::Err(base::Errorf("%w: merge fan-in %d at page %d needs %d bytes, above half of the %d partition budget",
                                  ErrResourceAccounting, o.MergeFanIn, o.PageBytes, reserve, o.MemoryBytes));
  }
  runStoreOptions so;
  so.Root = base::path::Join(o.Root, "runs");
  so.Ledger = o.Ledger;
  so.RetainOnError = o.RetainOnError;
  so.PageBytes = o.PageBytes;
  so.MaxTermBytes = o.MaxTermBytes;
  so.MaxPooledPages = 2 * o.MergeFanIn;
  so.Filesystem = o.Filesystem;
  so.Durable = o.Durable;
  ASSIGN_OR_RETURN(auto store, runStore::newRunStore(so));

  std::unique_ptr<adaptiveBuilder> b(new adaptiveBuilder(o));
  b->store_ = std::move(store);
  b->handle_ = o.Ledger->handle(resourceKind::kPartitions, resourceKind::kMiniRun);
  b->retainOnError_ = o.RetainOnError;
  b->budget_ = o.MemoryBytes;
  const int64_t left = o.MemoryBytes - reserve;
  // Room for the budget and one oversized aggregate twice over: buffers
  // freed at one size wait for a request of that size; past the
  // reservation the ordinary allocator serves.
  // A large budget is worth a helper mapping pages in ahead; huge pages
  // as far as they pay for themselves.
  b->arena_ = std::make_unique<pageArena>(
      2 * static_cast<size_t>(o.MemoryBytes + std::max<int64_t>(0, o.MaxDocumentWorkingBytes)),
      o.MemoryBytes >= kPopulateAheadFrom, arenaPageSize(o.MemoryBytes));
  b->pool_ = std::make_unique<bufferPool>(&b->handle_, std::max<int64_t>(0, left / 2), b->arena_.get());
  b->steadyAdmission_ = left - left / 2;
  b->refsPerChunk_ = partitionRefsPerChunk(b->steadyAdmission_);
  if (b->steadyAdmission_ <= 0) {
    (void)b->store_->abort();
    b->done_ = true;
    return base::Err(base::Errorf("%w: partition budget %d leaves nothing to admit", ErrResourceAccounting,
                                  o.MemoryBytes));
  }
  if (base::Error err = b->handle_.addBuffered(reserve); err) {
    (void)b->store_->abort();
    b->done_ = true;
    return base::Err(err);
  }
  b->mergeReserve_ = reserve;
  b->flushHeadroom_ = o.MemoryBytes / kFlushHeadroomDivisor;
  return b;
}

adaptiveBuilder::~adaptiveBuilder() {
  if (flushQueue_) (void)drainFlushes();
  for (auto& [key, p] : partitions_) releasePartition(p.get());
  partitions_.clear();
  partitionList_.clear();
  if (pool_) pool_->drain();
  releaseMergeReserve();
}

int64_t adaptiveBuilder::admissionBudget() const { return budget_ - mergeReserve_ - pool_->peakHeldBytes(); }

namespace {

// Field, both prefix bytes and the prefix length in one word; a field ID is
// 32 bits, so the word never has all bits set.
uint64_t packedKey(const partitionKey& key) {
  return (uint64_t{key.FieldID} << 24) | (uint64_t{key.Prefix[0]} << 16) | (uint64_t{key.Prefix[1]} << 8) |
         key.PrefixLen;
}

// packedKey(partitionKeyFor(fieldID, term)) for a non-empty term.
uint64_t packedKey(uint32_t fieldID, std::string_view term) {
  const auto first = static_cast<uint8_t>(term[0]);
  if (term.size() < 2) return (uint64_t{fieldID} << 24) | (uint64_t{first} << 16) | 1;
  return (uint64_t{fieldID} << 24) | (uint64_t{first} << 16) | (uint64_t{static_cast<uint8_t>(term[1])} << 8) | 2;
}

size_t cacheSlot(uint64_t packed, size_t slots) { return ((packed * 0x9E3779B97F4A7C15ull) >> 52) & (slots - 1); }

}  // namespace

const residentPartition* adaptiveBuilder::peek(uint32_t fieldID, std::string_view term) const {
  if (term.empty() || partitionCache_.empty()) return nullptr;
  const uint64_t packed = packedKey(fieldID, term);
  if (last_ != nullptr && lastKey_ == packed) return last_;
  const cachedPartition& slot = partitionCache_[cacheSlot(packed, kPartitionCacheSlots)];
  return slot.key == packed ? slot.partition : nullptr;
}

void adaptiveBuilder::prefetchSlot(uint32_t fieldID, std::string_view term) const {
  if (term.empty() || partitionCache_.empty()) return;
  prefetchForRead(&partitionCache_[cacheSlot(packedKey(fieldID, term), kPartitionCacheSlots)]);
}

void adaptiveBuilder::prefetchPartition(uint32_t fieldID, std::string_view term) const {
  if (const residentPartition* p = peek(fieldID, term)) p->prefetchBookkeeping();
}

void adaptiveBuilder::prefetchIndex(uint32_t fieldID, std::string_view term, uint64_t hash) const {
  if (const residentPartition* p = peek(fieldID, term)) p->prefetchIndex(hash);
}

void adaptiveBuilder::prefetchTerm(uint32_t fieldID, std::string_view term, uint64_t hash) const {
  if (const residentPartition* p = peek(fieldID, term)) p->prefetchTerm(term.size(), hash);
}

residentPartition* adaptiveBuilder::partition(const partitionKey& key) {
  const uint64_t packed = packedKey(key);
  if (last_ != nullptr && lastKey_ == packed) return last_;
  lastKey_ = packed;
  if (partitionCache_.empty()) partitionCache_.resize(kPartitionCacheSlots);
  cachedPartition& slot = partitionCache_[cacheSlot(packed, kPartitionCacheSlots)];
  if (slot.key == packed) {
    last_ = slot.partition;
    return last_;
  }
  auto it = partitions_.find(key);
  if (it == partitions_.end()) {
    it = partitions_.emplace(key, std::make_unique<residentPartition>(key, &handle_, pool_.get(), refsPerChunk_)).first;
    partitionList_.push_back(it->second.get());
    ++stats_.Partitions;
  }
  last_ = it->second.get();
  slot = {packed, last_};
  return last_;
}

base::Error adaptiveBuilder::add(const base::Context& ctx, uint32_t fieldID, std::string_view term, uint32_t ordinal,
                                 uint32_t fieldLength, uint32_t frequency) {
  return addHashed(ctx, fieldID, term, termHash(term), ordinal, fieldLength, frequency);
}

base::Error adaptiveBuilder::addHashed(const base::Context& ctx, uint32_t fieldID, std::string_view term,
                                       uint64_t hash, uint32_t ordinal, uint32_t fieldLength, uint32_t frequency) {
  if (done_) return base::Errorf("%w: adaptive builder is finished", ErrCorruptBuildRecord);
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR((postingAggregate{fieldID, term, ordinal, fieldLength, frequency}.validate()));
  ASSIGN_OR_RETURN(partitionKey key, partitionKeyFor(fieldID, term));
  residentPartition* p = partition(key);
  RETURN_IF_ERROR(admit(ctx, p, term, hash, ordinal, fieldLength, frequency));
  ++stats_.Aggregates;
  return {};
}

base::Error adaptiveBuilder::admit(const base::Context& ctx, residentPartition* p, std::string_view term,
                                   uint64_t hash, uint32_t ordinal, uint32_t fieldLength, uint32_t frequency) {
  int64_t held = -1;
  // A build that fits its budget never writes a run (nor starts the flush
  // queue's helper): flushing ahead starts once the budget has been reached.
  bool lookedAhead = flushQueue_ == nullptr;
  for (;;) {
    // Looked up on every round: a relief may have flushed p.
    held = p->find(term, hash);
    const int64_t projected = p->projectedBytes(term.size(), held >= 0) + charged_ - p->charged();
    const int64_t budget = admissionBudget();
    if (!lookedAhead && projected > budget - flushHeadroom_) {
      lookedAhead = true;
      ASSIGN_OR_RETURN(bool changed, flushAhead(ctx));
      if (changed) continue;
    }
    if (projected <= budget) break;
    if (!spilled_) {
      spilled_ = true;
      // Without a helper the calling thread flushes, as it would without the option.
      if (options_.BackgroundFlush) flushQueue_ = runFlushQueue::start(store_.get());
    }
    ASSIGN_OR_RETURN(bool relieved, relieve(ctx));
    if (relieved) continue;
    if (p->empty() && projected <= budget + options_.MaxDocumentWorkingBytes) break;
    return base::Errorf("%w: one aggregate needs %d bytes, partition budget is %d", ErrResourceBudget, projected,
                        budget);
  }
  int64_t before = p->charged();
  base::Error err = p->addChecked(term, hash, held, ordinal, fieldLength, frequency);
  charged_ += p->charged() - before;
  if (err && base::Is(err, ErrResourceBudget)) {
    // The ledger refused the partition's growth: free something and retry once.
    ASSIGN_OR_RETURN(bool relieved, relieve(ctx));
    if (!relieved) return err;
    before = p->charged();
    err = p->addChecked(term, hash, p->find(term, hash), ordinal, fieldLength, frequency);
    charged_ += p->charged() - before;
  }
  RETURN_IF_ERROR(err);
  stats_.PeakPartitionBytes = std::max(stats_.PeakPartitionBytes, charged_);
  return {};
}

residentPartition* adaptiveBuilder::largest() const {
  residentPartition* best = nullptr;
  for (residentPartition* p : partitionList_) {
    if (p->empty()) continue;
    if (best == nullptr || p->charged() > best->charged() ||
        (p->charged() == best->charged() && comparePartitionKeys(p->key(), best->key()) < 0)) {
      best = p;
    }
  }
  return best;
}

base::Result<bool> adaptiveBuilder::relieve(const base::Context& ctx) {
  // A flush handed over frees its memory once written: the oldest is waited
  // for before anything else is given up.
  if (flushQueue_ && flushQueue_->pending() > 0) {
    RETURN_IF_ERROR(collectFlush());
    return true;
  }
  // The largest partition holding aggregates is flushed; ties go to the
  // first in key order.
  residentPartition* best = largest();
  if (best != nullptr) {
    RETURN_IF_ERROR(flush(ctx, best));
    return true;
  }
  // Else the largest empty partition still charged gives up its floors.
  for (auto& [key, p] : partitions_) {
    if (p->charged() == 0) continue;
    if (best == nullptr || p->charged() > best->charged() ||
        (p->charged() == best->charged() && comparePartitionKeys(key, best->key()) < 0)) {
      best = p.get();
    }
  }
  if (best != nullptr) {
    releasePartition(best);
    return true;
  }
  return pool_->evictAny();
}

base::Error adaptiveBuilder::flush(const base::Context& ctx, residentPartition* p) {
  if (p->empty()) return {};
  RETURN_IF_ERROR(p->sort(ctx, &sortScratch_));
  auto it = runs_.find(p->key());
  const uint64_t sequence = it == runs_.end() ? 0 : it->second.nextSequence;
  // A failed write leaves the partition holding its (sorted) aggregates and
  // the sequence unused.
  ASSIGN_OR_RETURN(runFile run,
                   store_->write(
                       ctx, sequence, resourceKind::kMiniRun,
                       [p](const aggregateSink& emit) { return p->emit(emit); }, p->key()));
  keyRuns& kr = runs_[p->key()];
  kr.nextSequence = sequence + 1;
  kr.runs.push_back(std::move(run));
  ++stats_.FirstGenerationRuns;
  stats_.FirstGenerationRunBytes += kr.runs.back().Summary.FileBytes;
  const int64_t before = p->charged();
  p->reset();
  charged_ += p->charged() - before;
  return {};
}

base::Result<bool> adaptiveBuilder::flushAhead(const base::Context& ctx) {
  bool changed = false;
  while (flushQueue_->ready()) {
    RETURN_IF_ERROR(collectFlush());
    changed = true;
  }
  if (flushQueue_->pending() >= kFlushesAhead) return changed;
  residentPartition* best = largest();
  if (best == nullptr) return changed;
  auto it = runs_.find(best->key());
  const uint64_t sequence = it == runs_.end() ? 0 : it->second.nextSequence;
  runs_[best->key()].nextSequence = sequence + 1;
  // The partition keeps only its bookkeeping's charge; the rest stays in
  // charged_ with the detached one until it is collected.
  flushQueue_->submit(ctx, sequence, best->detach());
  return true;
}

base::Error adaptiveBuilder::collectFlush() {
  runFlushQueue::flushed f = flushQueue_->collect();
  // The memory goes back (the pool may keep the buffers) whatever the write did.
  charged_ -= f.partition->charged();
  const partitionKey key = f.partition->key();
  f.partition.reset();
  if (!f.run) return f.run.error();
  keyRuns& kr = runs_[key];
  kr.runs.push_back(std::move(*f.run));
  ++stats_.FirstGenerationRuns;
  stats_.FirstGenerationRunBytes += kr.runs.back().Summary.FileBytes;
  return {};
}

base::Error adaptiveBuilder::drainFlushes() {
  base::Error first;
  while (flushQueue_ && flushQueue_->pending() > 0) {
    if (base::Error err = collectFlush(); err && !first) first = std::move(err);
  }
  return first;
}

void adaptiveBuilder::releasePartition(residentPartition* p) {
  charged_ -= p->charged();
  p->release();
}

std::pair<int64_t, int64_t> adaptiveBuilder::expandMergeFanIn(size_t runs) {
  const int64_t fanIn = options_.MergeFanIn;
  const auto k = static_cast<int64_t>(runs);
  if (k <= fanIn) return {fanIn, 0};
  const int64_t free = budget_ - mergeReserve_ - pool_->peakHeldBytes() - charged_ - helperReserve_;
  const int64_t r = mergeReaderBytes(options_.PageBytes);
  if (free < r) return {fanIn, 0};
  const int64_t m = std::min({k, fanIn + free / r, kMaxMergeFanIn});
  if (m <= fanIn) return {fanIn, 0};
  const int64_t extra = (m - fanIn) * r;
  if (handle_.addBuffered(extra)) return {fanIn, 0};
  return {m, extra};
}

void adaptiveBuilder::releaseMergeReserve() {
  if (mergeReserve_ == 0) return;
  handle_.removeBuffered(mergeReserve_);
  mergeReserve_ = 0;
}

std::vector<partitionKey> adaptiveBuilder::sortedKeys() const {
  std::vector<partitionKey> keys;
  keys.reserve(partitions_.size());
  for (const auto& [key, p] : partitions_) keys.push_back(key);
  std::sort(keys.begin(), keys.end(),
            [](const partitionKey& a, const partitionKey& b) { return comparePartitionKeys(a, b) < 0; });
  return keys;
}

base::Error adaptiveBuilder::finish(const base::Context& ctx, const aggregateSink& emit) {
  if (done_) return base::Errorf("%w: adaptive builder is finished", ErrCorruptBuildRecord);
  if (!emit) return base::Errorf("%w: adaptive finish requires an emit callback", ErrCorruptBuildRecord);
  done_ = true;
  last_ = nullptr;
  partitionCache_.clear();
  // From here the run store is this thread's again.
  RETURN_IF_ERROR(drainFlushes());
  const std::vector<partitionKey> keys = sortedKeys();

  // A partition that spilled is emitted only through its runs: its resident
  // rest becomes one more run.
  for (const partitionKey& key : keys) {
    RETURN_IF_ERROR(ctx.Err());
    if (!runs_.contains(key)) continue;
    residentPartition* p = partitions_.at(key).get();
    RETURN_IF_ERROR(flush(ctx, p));
    releasePartition(p);
  }
  pool_->close();

  // The partitions that never spilled are sorted ahead, on helper threads,
  // while the merges and emissions go on here in key order.
  std::vector<residentPartition*> resident;
  for (const partitionKey& key : keys) {
    if (!runs_.contains(key)) resident.push_back(partitions_.at(key).get());
  }
  const auto threads = static_cast<size_t>(std::max<int64_t>(0, options_.SortThreads));
  // Work for helper threads, within memory the build's budget has left:
  // the emission order of partitions held in many chunks (merged there
  // rather than here), and the merges of spilled partitions ahead. Released
  // once the helpers are joined.
  struct reservation {
    resourceHandle* handle;
    int64_t* bytes;
    ~reservation() {
      if (*bytes > 0) handle->removeBuffered(*bytes);
      *bytes = 0;
    }
  } helperReservation{&handle_, &helperReserve_};
  auto reserveForHelpers = [&](int64_t bytes) {
    const int64_t free = budget_ - mergeReserve_ - pool_->peakHeldBytes() - charged_ - helperReserve_;
    if (bytes <= 0 || bytes > free || handle_.addBuffered(bytes)) return false;
    helperReserve_ += bytes;
    return true;
  };
  std::vector<bool> ordered;
  bool byTermRank = false;
  if (threads > 0) {
    int64_t orderBytes = 0;
    int64_t rankScratch = 0;
    for (const residentPartition* p : resident) {
      orderBytes += p->emissionOrderBytes();
      rankScratch = std::max(rankScratch, p->termRankScratchBytes());
    }
    if (reserveForHelpers(orderBytes)) {
      for (const residentPartition* p : resident) ordered.push_back(p->emissionOrderBytes() > 0);
      // Each helper and the calling thread may order one partition at once.
      byTermRank = rankScratch > 0 && reserveForHelpers(static_cast<int64_t>(threads + 1) * rankScratch);
    }
  }
  partitionSorter sorter(ctx, resident, threads, std::move(ordered), byTermRank);
  size_t nextResident = 0;

  // The spilled partitions are merged ahead on helper threads too, within
  // what memory is left once the calling thread keeps enough to merge the
  // partition of the most runs in one pass itself (nothing where every
  // partition fits the rest: the helpers then merge them all).
  std::vector<const std::vector<runFile>*> spilledRuns;
  size_t mostRuns = 0;
  for (const partitionKey& key : keys) {
    if (auto it = runs_.find(key); it != runs_.end()) {
      spilledRuns.push_back(&it->second.runs);
      mostRuns = std::max(mostRuns, it->second.runs.size());
    }
  }
  std::unique_ptr<runMergeAhead> ahead;
  if (threads > 0 && !spilledRuns.empty()) {
    const int64_t r = mergeReaderBytes(options_.PageBytes);
    const int64_t free = budget_ - mergeReserve_ - pool_->peakHeldBytes() - charged_ - helperReserve_;
    int64_t mostNeed = 0;
    for (const std::vector<runFile>* runs : spilledRuns) mostNeed = std::max(mostNeed, runMergeAhead::need(*runs, r));
    // Where every partition fits what is left, the helpers merge them all
    // and the calling thread keeps nothing for merging.
    const int64_t own = mostNeed <= free ? 0
                                         : std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(mostRuns),
                                                                                  kMaxMergeFanIn) -
                                                                    options_.MergeFanIn) *
                                               r;
    const int64_t bytes = free - own;
    if (bytes >= r && reserveForHelpers(bytes)) {
      ahead = std::make_unique<runMergeAhead>(ctx, store_.get(), spilledRuns, bytes, r, threads);
    }
  }
  size_t nextSpilled = 0;

  for (const partitionKey& key : keys) {
    RETURN_IF_ERROR(ctx.Err());
    auto spilled = runs_.find(key);
    if (spilled != runs_.end()) {
      const size_t i = nextSpilled++;
      mergeStats ms;
      base::Error err;
      int64_t extra = 0;
      if (ahead && !ahead->takeOver(i)) {
        err = ahead->emit(i, emit, &ms);
      } else {
        int64_t fanIn = 0;
        std::tie(fanIn, extra) = expandMergeFanIn(spilled->second.runs.size());
        err = mergePartition(ctx, store_.get(), spilled->second.runs, fanIn, emit, &ms);
      }
      if (extra > 0) handle_.removeBuffered(extra);
      stats_.CompactionRuns += static_cast<uint64_t>(ms.CompactionRuns);
      stats_.CompactionReadBytes += ms.CompactionReadBytes;
      stats_.CompactionWriteBytes += ms.CompactionWriteBytes;
      stats_.MaxMergeFanIn = std::max(stats_.MaxMergeFanIn, ms.LargestFanIn);
      RETURN_IF_ERROR(err);
      // Its runs stay borrowed by the helpers until they are joined.
      spilled->second.runs.clear();
      continue;
    }
    residentPartition* p = partitions_.at(key).get();
    base::Error err = sorter.sorted(nextResident++);
    if (!err) err = p->emit(emit);
    releasePartition(p);
    RETURN_IF_ERROR(err);
  }

  ahead.reset();
  runs_.clear();
  releaseMergeReserve();
  const bufferPoolStats ps = pool_->stats();
  stats_.PoolHits = ps.hits;
  stats_.PoolMisses = ps.misses;
  stats_.PoolDrops = ps.drops;
  return store_->verifyInventory();
}

base::Error adaptiveBuilder::abort() {
  (void)drainFlushes();  // the builder fails anyway; the store is ours again
  for (auto& [key, p] : partitions_) releasePartition(p.get());
  partitions_.clear();
  partitionList_.clear();
  partitionCache_.clear();
  runs_.clear();
  last_ = nullptr;
  done_ = true;
  pool_->drain();
  releaseMergeReserve();
  return store_->abort();
}

}  // namespace quorvantis::segment
