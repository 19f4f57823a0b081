// Compaction: picking, the merge, install, FIFO eviction, the background
// workers, manual and range compaction, and blob garbage collection.
//
// A levelled family keeps level 0 (overlapping tables, newest first) and
// deeper levels of key-disjoint tables ordered by smallest key. A compaction
// step picks input tables (too many level-0 tables, a level over its byte
// target, a table dense with tombstones), merges them in key order dropping
// versions no reader can see any more, cuts the result into output tables
// (only between user keys, so that a key's versions stay in one table of a
// level) and installs the outputs in place of the inputs through the family's
// one table-set door (levelset.h), which persists the manifest or rolls back.
//
// Concurrency: one compaction per family at a time (the family's compacting
// slot, an atomic flag). A compaction holds the range lock over its inputs'
// span, never the family lock while it merges: its inputs stay readable and
// pinned by its own references until the install. Lock order: the compacting
// slot, the range lock, then the family's mu_ (db_engine.h).
//
// The methods live on the engines (columnfamily_engine.h, db_engine.h), in
// four files: picking (compaction_pick.cc); the merge, the install and the
// background passes (compaction.cc); manual and range compaction
// (compaction_manual.cc); FIFO eviction and blob garbage collection
// (compaction_reclaim.cc). This header holds the compaction filter types,
// the merge heap, the compacting slot and the pure helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "orbelkv/columnfamily.h"
#include "orbelkv/internal/manifest/manifest.h"
#include "orbelkv/internal/sst/blob.h"
#include "orbelkv/internal/sst/format.h"
#include "orbelkv/internal/sst/iterator.h"
#include "orbelkv/internal/rangelock.h"
#include "orbelkv/internal/tablecache.h"

namespace orbelkv {

// Output tables whose size reached this many bytes are cut at the next user
// key; blob files of compaction outputs roll at kCompactBlobFileSize.
inline constexpr int64_t kCompactBlobFileSize = int64_t{128} << 20;
// The cancel flag is polled once per this many merged entries.
inline constexpr uint64_t kCompactCancelPoll = 1024;
// Blob files smaller than this are not worth collecting.
inline constexpr int64_t kBlobGCMinFileSize = int64_t{8} << 20;

// A pass that finds the family's compacting slot (or the range it needs)
// taken tries again after this pause.
inline constexpr std::chrono::milliseconds kCompactRetryPause{1};

// Takes the family's compacting slot without waiting.
inline bool tryTakeSlot(std::atomic<bool>& slot) {
  bool expected = false;
  return slot.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

// Gives the slot back on every exit.
struct slotRelease {
  std::atomic<bool>& slot;
  ~slotRelease() { slot.store(false, std::memory_order_release); }
};

// An array-based min-heap of table iterators: smallest user key first, the
// newer version (higher sequence) first among equal keys.
class compactHeap {
 public:
  // Keeps the valid iterators (in order) and heapifies; an iterator that
  // stopped with an error fails the whole heap with that error.
  static base::Result<compactHeap> New(std::vector<sst::Iterator*> iters, sst::Comparator cmp);

  // The iterator holding the smallest entry, or null when exhausted.
  sst::Iterator* top() const { return iters_.empty() ? nullptr : iters_[0]; }
  // Moves the top iterator on; an iterator error is returned (final).
  base::Error advance();

 private:
  compactHeap(std::vector<sst::Iterator*> iters, sst::Comparator cmp)
      : iters_(std::move(iters)), cmp_(std::move(cmp)) {}
  bool less(size_t i, size_t j) const;
  void siftDown(size_t i);

  std::vector<sst::Iterator*> iters_;
  sst::Comparator cmp_;
};

// One finished output of a merge: its record and the blob files it made.
struct compactOutput {
  manifest::SSTMeta meta;
  std::vector<sst::BlobFileMeta> blobs;
  uint64_t minSeq = 0;  // the lowest sequence written
};

// The (inclusive) key span [start, end] of a compaction or a table.
struct keySpan {
  std::string start;
  std::string end;
};

// The blob file to collect: among files of at least kBlobGCMinFileSize with
// live bytes, the one with the smallest live / size ratio below staleness.
std::optional<uint64_t> pickBlobVictim(const std::unordered_map<uint64_t, int64_t>& sizes,
                                       const std::unordered_map<uint64_t, uint64_t>& live, double staleness);

// keyToFraction and overlapFraction of RangeCost: keys projected on a line
// by their first 8 bytes (big-endian, zero-padded).
double keyToFraction(std::string_view lo, std::string_view hi, std::string_view k);
double overlapFraction(std::string_view min, std::string_view max, keyBound lower, keyBound upper);

}  // namespace orbelkv
