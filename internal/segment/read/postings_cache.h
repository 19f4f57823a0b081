// Decoded posting lists of one open segment, shared by all its cursors. A
// segment never changes once opened, so a term's blocks decoded once stand
// for every later snapshot: a cursor over a cached term walks the blocks in
// memory, with the same moves, block extrema and decoded-block counts as a
// walk through the store, and skips the store's seeks, the checksums and
// the varint decoding. A list is admitted whole by a cursor that walked the
// term from its first block to its end, while the lists fit the cache's
// budget; nothing is evicted, so a list found here stays valid for the
// reader's life.
//
// Thread-safe: lookups share a lock, admissions take it alone.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "internal/codec/postings.h"
#include "internal/segment/read/sharded_map.h"

namespace quorvantis::segment {

// One term's blocks, their entries laid end to end.
struct cachedPostings {
  struct block {
    uint32_t FirstOrdinal = 0;
    uint32_t LastOrdinal = 0;
    uint32_t MaxTF = 0;
    uint32_t MinFieldLength = 0;
    uint32_t Begin = 0;  // entries [Begin, End) of Ordinals and Frequencies
    uint32_t End = 0;
  };
  std::vector<block> Blocks;
  std::vector<uint32_t> Ordinals;
  std::vector<uint32_t> Frequencies;

  // Appends a decoded block.
  void append(const codec::SegmentPostingsBlock& b);
  // Block i as the codec's view.
  codec::SegmentPostingsBlock view(size_t i) const;
  int64_t bytes() const;
};

class postingsCache {
 public:
  static constexpr int64_t kDefaultBudgetBytes = 64 << 20;

  explicit postingsCache(int64_t budgetBytes) : budget_(budgetBytes) {}

  // The largest list worth collecting: a quarter of the budget. A common
  // word's list (a few MiB in a segment of a million documents) is entered
  // block by block by most queries that name it: left out, each of them
  // would read and decode those blocks from the store again.
  int64_t listLimitBytes() const { return budget_ / 4; }
  // The term's cached list, or null.
  const cachedPostings* find(uint64_t termID) const;
  // Keeps list as the term's unless it is there already or does not fit.
  void admit(uint64_t termID, std::unique_ptr<const cachedPostings> list);

 private:
  mutable std::shared_mutex mu_;
  shardedMap<uint64_t, std::unique_ptr<const cachedPostings>> lists_;
  const int64_t budget_;
  int64_t used_ = 0;
};

}  // namespace quorvantis::segment
