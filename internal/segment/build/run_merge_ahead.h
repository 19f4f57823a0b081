// Merges spilled partitions of a finishing adaptive builder on helper
// threads, ahead of the emission that needs them one at a time in key order.
//
// A helper takes the next partition in order whose merge fits the memory
// given (one reader per run, all runs at once, so nothing is compacted, and
// a bound on the merged records held until emitted), merges it into a
// buffer, and the caller emits the buffer when it reaches that partition.
// Once merged, a partition holds only the pages its records fill: its
// readers are closed and the rest of its bound goes back to the helpers.
// A partition that never fits, the caller merges itself (takeOver); one
// that fits it waits for. Helpers touch only the runs of the partitions they took
// (through the run store, which is locked) and their own buffers; they are
// joined by the destructor on every exit.
//
// A small budget spills nearly every partition, and merging them was most
// of the calling thread's work after analysis.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/segment/build/posting_aggregate.h"
#include "internal/segment/build/run_merge.h"
#include "internal/segment/build/run_store.h"

namespace quorvantis::segment {

// The merged records of one partition, in pages mapped for them alone: a
// helper fills them and the calling thread frees them, and memory that one
// thread's allocator took from the system another's would not reuse (eight
// helpers left the resident set a third above the budget's share).
struct mappedRecords {
  mappedRecords() = default;
  ~mappedRecords();
  mappedRecords(mappedRecords&& o) noexcept { *this = std::move(o); }
  mappedRecords& operator=(mappedRecords&& o) noexcept {
    std::swap(data, o.data);
    std::swap(capacity, o.capacity);
    std::swap(size, o.size);
    return *this;
  }
  // Maps bytes (> 0) of fresh pages; only once.
  base::Error map(size_t bytes);
  // Unmaps the whole pages past size: the bound mapped is many times what
  // merged records take. The bytes still mapped.
  size_t trim();

  char* data = nullptr;
  size_t capacity = 0;
  size_t size = 0;
};

class runMergeAhead {
 public:
  // parts: each spilled partition's runs, in emission order (borrowed until
  // the destructor). memory: bytes the helpers may hold at once, reserved by
  // the caller; readerBytes: the reservation of one run being read.
  runMergeAhead(const base::Context& ctx, runStore* store, std::vector<const std::vector<runFile>*> parts,
                int64_t memory, int64_t readerBytes, size_t threads);
  ~runMergeAhead();
  runMergeAhead(const runMergeAhead&) = delete;
  runMergeAhead& operator=(const runMergeAhead&) = delete;

  // The memory a helper holds while it merges parts[i]: its readers and the
  // bound of its merged records.
  static int64_t need(const std::vector<runFile>& runs, int64_t readerBytes);
  // The most bytes a run's records take merged: its pages' payloads where
  // the summary knows them, else its logical bytes and 13 a record.
  static int64_t encodedBound(const runFile& run);

  // For each partition once, in order: whether the caller merges parts[i]
  // itself, because it never fits the helpers' memory or there are no
  // helpers (and now none will take it).
  bool takeOver(size_t i);
  // Otherwise: waits for the helper's merge of parts[i] and emits its
  // records in order; the merge's statistics in stats, its error or emit's
  // returned.
  base::Error emit(size_t i, const aggregateSink& emit, mergeStats* stats);

 private:
  enum class state { kWaiting, kMerging, kMerged, kCaller };
  struct part {
    state st = state::kWaiting;
    int64_t need = 0;
    mappedRecords records;  // the merged records, encoded
    mergeStats stats;
    base::Error err;
  };

  void loop();
  base::Error mergeInto(size_t i, mappedRecords* out, mergeStats* stats);

  const base::Context& ctx_;
  runStore* store_;
  std::vector<const std::vector<runFile>*> runs_;
  const int64_t memory_;
  std::mutex mu_;
  std::condition_variable changed_;  // a merge ended, memory came back, or the caller moved on
  // Guarded by mu_.
  std::vector<part> parts_;
  size_t next_ = 0;  // the next partition a helper looks at
  int64_t held_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last: started after the state above
};

}  // namespace quorvantis::segment
