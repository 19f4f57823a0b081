// A resident partition of the adaptive builder: the aggregates of one
// partition key held in memory, terms in one arena and references in
// chunks, both taken from the build's buffer pool and charged to its ledger.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/segment/buffer_pool.h"
#include "internal/segment/partition_key.h"
#include "internal/segment/posting_aggregate.h"
#include "internal/segment/resource_ledger.h"

namespace quorvantis::segment {

// The term's place in an arena as 32-bit offset and length, or an error when
// it does not fit.
base::Result<std::pair<uint32_t, uint32_t>> checkedArenaOffset(int64_t offset, int64_t length);

// A reference with its term's order key, as sorted by residentPartition::sort.
struct refSortEntry {
  uint64_t key;
  aggregateRef ref;
};

// The bookkeeping charged per partition beyond its buffers.
inline constexpr int64_t kPartitionOverhead = 128;

class residentPartition {
 public:
  // pool may be null: buffers are then allocated directly.
  residentPartition(const partitionKey& key, resourceHandle* handle, bufferPool* pool, int64_t refsPerChunk);
  ~residentPartition();
  residentPartition(const residentPartition&) = delete;
  residentPartition& operator=(const residentPartition&) = delete;

  // Places one aggregate; on failure nothing of it is held.
  base::Error add(uint32_t fieldID, std::string_view term, uint32_t ordinal, uint32_t fieldLength,
                  uint32_t frequency);
  // add for an aggregate already validated and known to have this
  // partition's key.
  base::Error addChecked(std::string_view term, uint32_t ordinal, uint32_t fieldLength, uint32_t frequency);
  // The charge the partition would have after adding a term of that length.
  int64_t projectedBytes(size_t termLength) const;
  // Sorts each chunk on its own. scratch (may be null) is reused across
  // calls; it holds at most one chunk's references at a time.
  base::Error sort(const base::Context& ctx, std::vector<refSortEntry>* scratch = nullptr);
  // Emits every aggregate in order, merging the sorted chunks.
  base::Error emit(const aggregateSink& sink) const;
  // After a flush: empty, with floors so that refilling starts near the old size.
  void reset();
  // Gives up buffers, floors and charge.
  void release();
  // Brings the ledger reservation to 20 × reference capacity + arena capacity + 128.
  base::Error charge();

  const partitionKey& key() const { return key_; }
  int64_t charged() const { return charged_; }
  int64_t refCount() const { return refCount_; }
  bool empty() const { return refCount_ == 0; }

 private:
  bool less(const aggregateRef& a, const aggregateRef& b) const;
  // less as -1, 0 or 1, deciding on the order keys first.
  int keyedCompare(uint64_t keyA, const aggregateRef& a, uint64_t keyB, const aggregateRef& b) const;
  uint64_t keyOf(const aggregateRef& r) const { return termOrderKey(arena_.data() + r.termOffset, r.termLength); }
  int64_t grownArenaCapacity(size_t need) const;
  int64_t nextChunkCapacity() const;
  base::Error appendTerm(std::string_view term);
  void appendRef(const aggregateRef& r);

  partitionKey key_;
  resourceHandle* handle_;
  bufferPool* pool_;
  int64_t refsPerChunk_;
  byteBuffer arena_;
  std::vector<refArray> refChunks_;
  int64_t refCount_ = 0;
  int64_t refCapacity_ = 0;
  int64_t charged_ = 0;
  int64_t arenaFloor_ = 0;
  int64_t chunkFloor_ = 0;
};

}  // namespace quorvantis::segment
