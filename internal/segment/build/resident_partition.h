// A resident partition of the adaptive builder: the aggregates of one
// partition key held in memory, terms in one arena and references in
// chunks, both taken from the build's buffer pool and charged to its ledger.
//
// A term is stored in the arena once: from kTermIndexFrom references on, an
// open-addressing index of the arena's distinct terms lets every further
// aggregate of a held term point at the bytes already there. Text repeats
// its terms, so the arena stays a small fraction of the references, and the
// budget holds more aggregates before a partition has to spill. The index is
// charged with the partition.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/segment/build/buffer_pool.h"
#include "internal/segment/build/partition_key.h"
#include "internal/segment/build/posting_aggregate.h"
#include "internal/segment/build/resource_ledger.h"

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
// References a partition holds before it indexes its terms: smaller
// partitions store every term, as an index would cost more than it saves.
inline constexpr int64_t kTermIndexFrom = 32;

// One distinct term of an arena: its offset, and its length in the low 24
// bits under 8 bits of its hash (0 marks a free slot; terms are never empty).
struct termSlot {
  uint32_t offset;
  uint32_t tagLength;
};
inline constexpr int64_t kTermSlotBytes = sizeof(termSlot);

// The hash the term index keys on.
uint64_t termHash(std::string_view term);

// __builtin_prefetch as a side effect the compiler keeps: GCC 12 at -O2
// finds a function that does nothing but prefetch free of side effects and
// drops the calls to it, which left the commit's look-ahead compiled to
// nothing. The empty volatile statement naming the address stays.
inline void prefetchForRead(const void* p) {
  __builtin_prefetch(p, 0);
  asm volatile("" : : "r"(p));
}
inline void prefetchForWrite(const void* p) {
  __builtin_prefetch(p, 1);
  asm volatile("" : : "r"(p));
}
// Every cache line of [from, end), for reading.
inline void prefetchLinesForRead(const void* from, const void* end) {
  const auto last = reinterpret_cast<uintptr_t>(end);
  for (auto line = reinterpret_cast<uintptr_t>(from) & ~uintptr_t{63}; line < last; line += 64) {
    prefetchForRead(reinterpret_cast<const void*>(line));
  }
}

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
  // partition's key; hash is termHash(term) and held what find returned.
  base::Error addChecked(std::string_view term, uint64_t hash, int64_t held, uint32_t ordinal,
                         uint32_t fieldLength, uint32_t frequency);
  // The arena offset of term when the partition holds it already, else -1.
  int64_t find(std::string_view term, uint64_t hash) const;
  // Cache hints ahead of an add, each read what the one before brought in,
  // and none changes anything: the partition's own fields the add reads;
  // then, for a term with that hash, its index slot and the place of the
  // last reference chunk; then the end of that chunk and the bytes of the
  // term of that length the slot names.
  void prefetchBookkeeping() const {
    prefetchLinesForRead(&arena_, &distinct_ + 1);
  }
  void prefetchIndex(uint64_t hash) const {
    if (index_.capacity() != 0) prefetchForRead(index_.data() + (hash & (index_.capacity() - 1)));
    if (!refChunks_.empty()) prefetchForRead(&refChunks_.back());
  }
  void prefetchTerm(size_t termLength, uint64_t hash) const {
    if (!refChunks_.empty()) {
      const refArray& tail = refChunks_.back();
      if (!tail.full()) prefetchForWrite(tail.data() + tail.size());
    }
    if (index_.capacity() == 0) return;
    const termSlot& slot = index_[hash & (index_.capacity() - 1)];
    if (slot.tagLength == (static_cast<uint32_t>(hash >> 56) << 24 | static_cast<uint32_t>(termLength))) {
      prefetchForRead(arena_.data() + slot.offset);
    }
  }
  // The charge the partition would have after adding a term of that length,
  // stored anew unless held.
  int64_t projectedBytes(size_t termLength, bool held = false) const;
  // Sorts each chunk on its own, or, when the partition holds no more
  // references than one full chunk, all of them as one across the chunks.
  // scratch (may be null) is reused across calls; it holds at most one full
  // chunk's references at a time.
  base::Error sort(const base::Context& ctx, std::vector<refSortEntry>* scratch = nullptr);
  // Emits every aggregate in order, merging the sorted chunks (walking them
  // when sorted as one, or in the order orderEmission found). Only after sort.
  base::Error emit(const aggregateSink& sink) const;
  // After sort, for a partition whose chunks emit merges: merges them now,
  // noting for every aggregate in order the chunk it comes from, so that
  // emit only walks. Lets a helper thread do the merge ahead of the
  // emission; costs emissionOrderBytes() until the partition is released.
  void orderEmission();
  // What orderEmission will hold: 2 bytes an aggregate when emit would
  // merge chunks (at most 65,536 of them), else 0.
  int64_t emissionOrderBytes() const;
  // sort and orderEmission in one, in time linear in the aggregates: each
  // distinct term gets its rank in byte order, every chunk is sorted on
  // (rank, place in the chunk), and the emission order is counted out by
  // rank. It holds only where, for every term, the order the aggregates came
  // in is already their order (ordinal, field length, frequency), as it is
  // for documents added in ordinal order; false, with nothing changed, where
  // not, or where emissionOrderBytes() is 0: sort and orderEmission then do
  // it. The merge of chunks (thousands of them in a partition of millions)
  // otherwise compares term bytes a dozen times an aggregate.
  base::Result<bool> sortByTermRank(const base::Context& ctx, std::vector<refSortEntry>* scratch = nullptr);
  // The working memory sortByTermRank holds while it runs (4 bytes an arena
  // byte, 16 a distinct term and its entry while the terms are sorted),
  // beside emissionOrderBytes() and the scratch; 0 when that is 0.
  int64_t termRankScratchBytes() const;
  // After a flush: empty, with floors so that refilling starts near the old size.
  void reset();
  // A flush handed to another thread: a new partition of this key takes the
  // aggregates, the buffers and the charge but the bookkeeping's (which stay
  // in the ledger until it is released), and this one is left as reset
  // leaves it. The new one is only sorted, emitted and released.
  std::unique_ptr<residentPartition> detach();
  // Gives up buffers, floors and charge.
  void release();
  // Brings the ledger reservation to 20 × reference capacity + arena
  // capacity + term index bytes + 128.
  base::Error charge();

  const partitionKey& key() const { return key_; }
  int64_t charged() const { return charged_; }
  int64_t refCount() const { return refCount_; }
  bool empty() const { return refCount_ == 0; }

 private:
  pageArena* arena() const { return pool_ != nullptr ? pool_->arena() : nullptr; }
  bool less(const aggregateRef& a, const aggregateRef& b) const;
  // For sort, a partition of no more references than one full chunk, with
  // its terms indexed: the distinct terms are sorted and the references
  // counted out by term rank in the order they came in, in place of a
  // comparison sort of every reference. Sorts the chunks as one and true
  // where that order is the sorted one (each term's references came in
  // their order); false, with the chunks unchanged, where not.
  bool sortAsOneByTermRank(std::vector<refSortEntry>* entries);
  // For both term-rank sorts: the distinct indexed terms sorted into byte
  // order (in terms), the rank of each at the arena offset its references
  // name (rankAt, no rank elsewhere) and where each rank's references start
  // (start, one more than the ranks). False where that order would not be
  // the sorted one: a term indexed twice, a reference naming no indexed
  // term's bytes, or a term whose references did not come in their order.
  // ctx, where given, is checked before each chunk.
  base::Result<bool> rankTerms(const base::Context* ctx, std::vector<refSortEntry>* terms,
                               std::vector<uint32_t>* rankAt, std::vector<uint32_t>* start) const;
  // What rankTerms holds beside the terms.
  int64_t rankWorkingBytes() const;
  // Merges the sorted chunks, calling take(chunk, reference) in order.
  template <typename F>
  base::Error mergeChunks(F&& take) const;
  // less as -1, 0 or 1, deciding on the order keys first.
  int keyedCompare(uint64_t keyA, const aggregateRef& a, uint64_t keyB, const aggregateRef& b) const;
  uint64_t keyOf(const aggregateRef& r) const { return termOrderKey(arena_.data() + r.termOffset, r.termLength); }
  int64_t grownArenaCapacity(size_t need) const;
  int64_t nextChunkCapacity() const;
  base::Error appendTerm(std::string_view term);
  void appendRef(const aggregateRef& r);
  // The index capacity after one more reference (of a new term unless held).
  int64_t indexCapacityAfterAdd(bool held) const;
  // Creates or grows the index to capacity slots, holding every distinct
  // term of the arena so far.
  void growIndex(int64_t capacity);
  void indexTerm(uint32_t offset, uint32_t length, uint64_t hash);

  // The floors a refill starts from, from the buffers held now.
  void setFloors();
  // The buffers of an emptied partition, on their way to the pool.
  struct heldBuffers {
    byteBuffer arena;
    std::vector<refArray> chunks;
  };
  // Empties the partition (floors and charge aside) and hands over its
  // buffers.
  heldBuffers takeBuffers();
  // Gives the buffers to the pool, when there is one.
  void giveToPool(heldBuffers held);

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
  fixedBuffer<termSlot> index_;  // a power of two of slots, or none
  int64_t distinct_ = 0;         // terms in index_, at most half its slots
  bool inOrder_ = false;         // sorted, and the chunks in order end to end
  std::vector<uint16_t> order_;  // orderEmission's: the chunk of each aggregate in order
};

}  // namespace quorvantis::segment
