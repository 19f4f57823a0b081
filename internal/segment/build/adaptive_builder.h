// The adaptive builder: the external sorter of a segment build.
//
// It receives posting aggregates in document order, keeps them in resident
// partitions (by field and first term bytes) while the partition budget
// allows, flushes the largest partition to a sorted mini-run when memory runs
// short, and at the end hands every aggregate exactly once, in ascending
// (field, term, ordinal, field length, frequency) order, to the emit callback:
// never-spilled partitions from memory, spilled ones through the run merge.
// All its memory is reserved in the build's ledger through one handle, the
// memory its helper threads use included.
// Not locked: used from the build's calling thread. Its helpers (the flush
// queue while adding, the sorters and merges ahead in finish) touch only
// what they are handed, and the run store, which is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/segment/build/buffer_pool.h"
#include "internal/segment/build/page_arena.h"
#include "internal/segment/build/partition_key.h"
#include "internal/segment/build/posting_aggregate.h"
#include "internal/segment/build/resident_partition.h"
#include "internal/segment/build/resource_ledger.h"
#include "internal/segment/build/run_flush_queue.h"
#include "internal/segment/build/run_store.h"

namespace quorvantis::segment {

struct adaptiveOptions {
  std::string Root;  // the build workspace; runs go to its "runs" directory
  int64_t MemoryBytes = 0;  // the partition budget
  int64_t MaxDocumentWorkingBytes = 0;
  int64_t PageBytes = 0;
  int64_t MergeFanIn = 0;
  int64_t MaxTermBytes = 0;
  bool RetainOnError = false;
  bool Durable = false;
  resourceLedger* Ledger = nullptr;
  runFilesystem* Filesystem = nullptr;  // null: the operating system's
  // Helper threads that sort resident partitions at finish ahead of their
  // emission; 0: the calling thread sorts them.
  int64_t SortThreads = 0;
  // Mini-runs are sorted and written by a helper thread (run_flush_queue.h)
  // while adding goes on; off: by the calling thread, within the add that
  // needed the memory.
  bool BackgroundFlush = false;
};

struct adaptiveStats {
  uint64_t Aggregates = 0;
  uint64_t Partitions = 0;
  uint64_t FirstGenerationRuns = 0;
  uint64_t CompactionRuns = 0;
  int64_t FirstGenerationRunBytes = 0;
  int64_t CompactionReadBytes = 0;
  int64_t CompactionWriteBytes = 0;
  int64_t MaxMergeFanIn = 0;
  int64_t PeakPartitionBytes = 0;
  int64_t PoolHits = 0;
  int64_t PoolMisses = 0;
  int64_t PoolDrops = 0;
};

// Bytes reserved per run read at once: two pages and 512 bytes.
int64_t mergeReaderBytes(int64_t pageBytes);
// The largest power of two not above steadyAdmission / 1280, within 16 … 4,096.
int64_t partitionRefsPerChunk(int64_t steadyAdmission);
// How the partitions' memory is mapped (page_arena.h): in huge pages for a
// partition budget below 128 MiB, where they pay for themselves as soon as
// a large input refills the budget a few times (the default's case), and
// from 128 MiB on in huge pages only while they come fast: a larger budget
// is given to hold much of the data, filled about once, and where fresh
// huge pages map slowly that costs more than they save.
pageSize arenaPageSize(int64_t memoryBytes);

class adaptiveBuilder {
 public:
  static base::Result<std::unique_ptr<adaptiveBuilder>> newAdaptiveBuilder(const adaptiveOptions& options);
  // Releases whatever memory is still held; files are the run store's.
  ~adaptiveBuilder();
  adaptiveBuilder(const adaptiveBuilder&) = delete;
  adaptiveBuilder& operator=(const adaptiveBuilder&) = delete;

  // Takes one aggregate; the term bytes are copied. On failure the aggregate
  // is either fully placed or not at all.
  base::Error add(const base::Context& ctx, uint32_t fieldID, std::string_view term, uint32_t ordinal,
                  uint32_t fieldLength, uint32_t frequency);
  // add for a term whose termHash the caller computed already (a build's
  // analysis workers do, off the calling thread).
  base::Error addHashed(const base::Context& ctx, uint32_t fieldID, std::string_view term, uint64_t hash,
                        uint32_t ordinal, uint32_t fieldLength, uint32_t frequency);
  // Looking ahead of add: each brings into cache what adding that aggregate
  // will read, and changes nothing; called in this order, some adds apart,
  // each reads what the one before brought in. prefetchSlot fetches the
  // partition cache's slot of its key; prefetchPartition, the partition's
  // bookkeeping the add reads; prefetchIndex, its term-index slot and the
  // end of its reference chunk; prefetchTerm, the term bytes that slot
  // names. An add otherwise waits on four cache misses in a row, and a
  // build adds millions of aggregates spread over a thousand partitions.
  void prefetchSlot(uint32_t fieldID, std::string_view term) const;
  void prefetchPartition(uint32_t fieldID, std::string_view term) const;
  void prefetchIndex(uint32_t fieldID, std::string_view term, uint64_t hash) const;
  void prefetchTerm(uint32_t fieldID, std::string_view term, uint64_t hash) const;
  // Emits every aggregate in order; the builder is done afterwards, whatever
  // the result. stats() holds the figures as they stand, also on failure.
  base::Error finish(const base::Context& ctx, const aggregateSink& emit);
  // Releases everything and lets the run store remove (or retain) its files.
  base::Error abort();

  const adaptiveStats& stats() const { return stats_; }
  int64_t steadyAdmission() const { return steadyAdmission_; }
  int64_t mergeReserve() const { return mergeReserve_; }
  int64_t poolLimit() const { return pool_->limit(); }
  int64_t refsPerChunk() const { return refsPerChunk_; }
  const pageArena& arena() const { return *arena_; }
  int64_t chargedBytes() const { return charged_; }
  const resourceHandle& handle() const { return handle_; }
  runStore* store() const { return store_.get(); }

 private:
  struct keyRuns {
    std::vector<runFile> runs;
    uint64_t nextSequence = 0;
  };

  explicit adaptiveBuilder(const adaptiveOptions& options) : options_(options) {}

  residentPartition* partition(const partitionKey& key);
  // The partition of a packed key when the previous add or the cache knows
  // it; null otherwise. Changes nothing.
  const residentPartition* peek(uint32_t fieldID, std::string_view term) const;
  int64_t admissionBudget() const;
  base::Error admit(const base::Context& ctx, residentPartition* p, std::string_view term, uint64_t hash,
                    uint32_t ordinal, uint32_t fieldLength, uint32_t frequency);
  base::Result<bool> relieve(const base::Context& ctx);
  // The non-empty partition holding the most (ties: the first in key
  // order), or null.
  residentPartition* largest() const;
  base::Error flush(const base::Context& ctx, residentPartition* p);
  // With the flush queue, once memory runs near the budget: collects the
  // written flushes and hands over the largest partition while the queue
  // has room. Whether anything changed.
  base::Result<bool> flushAhead(const base::Context& ctx);
  // The oldest handed-over flush, waiting for it: its run is recorded and
  // its memory released.
  base::Error collectFlush();
  // Collects every handed-over flush; the first error.
  base::Error drainFlushes();
  void releasePartition(residentPartition* p);
  std::pair<int64_t, int64_t> expandMergeFanIn(size_t runs);
  void releaseMergeReserve();
  std::vector<partitionKey> sortedKeys() const;

  adaptiveOptions options_;
  std::unique_ptr<runStore> store_;
  // After the store, which only it writes through while flushes are pending. Its
  // partitions are collected before the pool and the handle go.
  std::unique_ptr<runFlushQueue> flushQueue_;
  // Below the admission budget by this much, the queue gets work ahead. The
  // queue starts when admission first reaches the budget (spilled_).
  int64_t flushHeadroom_ = 0;
  bool spilled_ = false;
  resourceHandle handle_;
  bool retainOnError_ = false;
  int64_t steadyAdmission_ = 0;
  int64_t mergeReserve_ = 0;
  // Reserved at finish for the work of helper threads (emission orders,
  // merges ahead).
  int64_t helperReserve_ = 0;
  int64_t budget_ = 0;
  // Where every partition buffer comes from: before the pool and the
  // partitions, which return their buffers to it.
  std::unique_ptr<pageArena> arena_;
  std::unique_ptr<bufferPool> pool_;  // after handle_: its buffers are charged through it
  int64_t refsPerChunk_ = 0;
  std::unordered_map<partitionKey, std::unique_ptr<residentPartition>, partitionKeyHash> partitions_;
  // partitions_' partitions in a row: the search for the largest, made
  // before most flushes, walks this rather than the map's nodes.
  std::vector<residentPartition*> partitionList_;
  std::unordered_map<partitionKey, keyRuns, partitionKeyHash> runs_;
  // The partition of the previous add: consecutive aggregates of a document
  // mostly go to few partitions.
  residentPartition* last_ = nullptr;
  uint64_t lastKey_ = 0;  // last_'s key as packed for the cache below
  // A direct-mapped cache in front of partitions_ (whose entries live until
  // finish or abort): most adds find their partition without hashing into
  // the map.
  struct cachedPartition {
    uint64_t key = ~uint64_t{0};  // packedKey; never that of a real key
    residentPartition* partition = nullptr;
  };
  static constexpr size_t kPartitionCacheSlots = 4096;
  std::vector<cachedPartition> partitionCache_;
  int64_t charged_ = 0;
  // Reused by every partition sort: one chunk's references with their keys
  // (a chunk holds at most 4,096).
  std::vector<refSortEntry> sortScratch_;
  adaptiveStats stats_;
  bool done_ = false;
};

}  // namespace quorvantis::segment
