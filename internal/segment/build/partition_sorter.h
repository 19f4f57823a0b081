// Sorts the resident partitions of a finishing adaptive builder on helper
// threads, ahead of the emission that needs them one at a time in key order.
// Each partition is sorted by exactly one thread; the caller waits for the
// one it emits next, and sorts it itself when no helper has taken it yet.
// Helpers touch only the partitions they sort (and a scratch of their own);
// they are joined by the destructor on every exit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/segment/build/resident_partition.h"

namespace quorvantis::segment {

class partitionSorter {
 public:
  // parts in emission order; threads helpers (0: the caller sorts alone).
  // The partitions whose ordered flag is set also get their emission order
  // (residentPartition::orderEmission) once sorted; ordered may be empty.
  // byTermRank: those are sorted and ordered by residentPartition::
  // sortByTermRank where it holds (the memory it works in is reserved).
  partitionSorter(const base::Context& ctx, std::vector<residentPartition*> parts, size_t threads,
                  std::vector<bool> ordered = {}, bool byTermRank = false);
  ~partitionSorter();
  partitionSorter(const partitionSorter&) = delete;
  partitionSorter& operator=(const partitionSorter&) = delete;

  // Returns once parts[i] is sorted, with its sort's error. The caller asks
  // for each partition once, in order, and leaves it alone until then.
  base::Error sorted(size_t i);

 private:
  void loop();
  base::Error sortOne(size_t j, std::vector<refSortEntry>* scratch);

  const base::Context& ctx_;
  std::vector<residentPartition*> parts_;
  std::vector<bool> ordered_;
  bool byTermRank_;
  std::vector<refSortEntry> scratch_;  // the caller's
  std::mutex mu_;
  std::condition_variable ready_;
  // Guarded by mu_.
  size_t next_ = 0;  // the next partition to take
  std::vector<bool> done_;
  std::vector<base::Error> errs_;
  bool waiting_ = false;  // the caller waits on ready_
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last: started after the state above
};

}  // namespace quorvantis::segment
