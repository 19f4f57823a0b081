// The run merge: one partition's sorted runs become one sorted stream of
// posting aggregates. At most fan-in runs are read at once: a partition with
// more runs is first compacted, level by level, into longer runs through the
// run store. Every run consumed is removed as soon as its contents are safely
// in a longer run or have been emitted.
#pragma once

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/segment/build/posting_aggregate.h"
#include "internal/segment/build/run_store.h"

namespace quorvantis::segment {

struct mergeStats {
  int64_t InputRuns = 0;
  int64_t CompactionRuns = 0;
  int64_t CompactionReadBytes = 0;   // file bytes of the runs compacted
  int64_t CompactionWriteBytes = 0;  // file bytes of the compaction runs written
  int64_t LargestFanIn = 0;          // most runs read at once
};

// Merges runs (all of one partition) into emit with the given fan-in. stats
// holds what was done, also on failure. After a failure the remaining runs
// stay in the store.
base::Error mergePartition(const base::Context& ctx, runStore* store, const std::vector<runFile>& runs, int64_t fanIn,
                           const aggregateSink& emit, mergeStats* stats);

// Writes one compaction run of the group with the given sequence and removes
// the group's runs.
base::Result<runFile> compactGroup(const base::Context& ctx, runStore* store, uint64_t sequence,
                                   const std::vector<runFile>& group, mergeStats* stats, const partitionKey& key);

// K-way merge of runs into emit. Equal aggregates are all passed on, the one
// of the lower sequence first; nothing is combined.
base::Error mergeRuns(const base::Context& ctx, runStore* store, const std::vector<runFile>& runs,
                      const aggregateSink& emit);

}  // namespace quorvantis::segment
