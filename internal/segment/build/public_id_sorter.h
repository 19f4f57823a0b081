// The public-ID sorter: proves, within a memory budget and for any number of
// documents, that no two documents of a build share a public ID. IDs are
// collected in memory, radix-sorted and spilled as sorted runs when the
// budget is full; the runs are merged in groups of the fan-in, and the last
// merge walks the sorted sequence looking for the first repeated ID.
//
// Run file "ids-%08d.bin": "QVID" | block*, a block being
//   count u32 (1 … 512) | count × (high u64 | low u64) | CRC-32C of the records u32
// big-endian; records ascend through the whole file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/segment/build/resource_ledger.h"

namespace quorvantis::segment {

extern const base::Error ErrDuplicateDocumentID;  // "segment: duplicate document id"
extern const base::Error ErrSorterFinished;       // "segment: external sorter is finished"

inline constexpr int64_t kPublicIDMaxBlock = 512;

struct publicIDMergeShape {
  int64_t fanIn = 0;
  int64_t block = 0;
};
// fanIn = budget/128 within 2 … 32; block = budget/(fanIn × 32) within 1 … 512.
publicIDMergeShape publicIDMergeShapeFor(int64_t budget);

struct publicIDRun {
  std::string path;
  int64_t size = 0;
  uint64_t records = 0;
};

class publicIDSorter {
 public:
  // ledger null: the sorter makes its own. storageKind other than a storage
  // kind becomes public-id.
  static base::Result<std::unique_ptr<publicIDSorter>> newPublicIDSorter(const std::string& spillDirectory,
                                                                         int64_t budget, bool retain,
                                                                         resourceLedger* ledger,
                                                                         resourceKind storageKind);
  ~publicIDSorter();
  publicIDSorter(const publicIDSorter&) = delete;
  publicIDSorter& operator=(const publicIDSorter&) = delete;

  base::Error add(const base::Context& ctx, uint64_t high, uint64_t low);
  // The verdict: no error when every ID is unique; the ledger's figures at
  // the exit beside it.
  std::pair<ResourceStats, base::Error> finish(const base::Context& ctx);
  // Releases the memory and, unless retain, removes the directory.
  void cleanup();
  // For a build that fails before finish: no further add or finish.
  void markFinished() { finished_ = true; }

  bool finished() const { return finished_; }
  const std::string& workDir() const { return workDir_; }
  const std::vector<publicIDRun>& runs() const { return runs_; }
  int64_t fanIn() const { return fanIn_; }
  int64_t block() const { return block_; }

 private:
  using idBytes = std::array<uint8_t, 16>;
  class blockWriter;
  class runReader;

  publicIDSorter() = default;

  base::Error grow();
  void release();
  void sortIDs();
  base::Error flushRun(const base::Context& ctx);
  base::Error checkSorted(const base::Context& ctx);
  base::Result<publicIDRun> mergeGroupToRun(const base::Context& ctx, const std::vector<publicIDRun>& group);
  base::Error mergeRuns(const base::Context& ctx, const std::vector<publicIDRun>& runs,
                        const std::function<base::Error(const idBytes&)>& emit);
  base::Error removeRuns(const std::vector<publicIDRun>& runs);
  base::Error finishRuns(const base::Context& ctx);
  std::string nextRunPath();
  base::Error registerRun(const publicIDRun& run);

  std::unique_ptr<resourceLedger> ownLedger_;
  resourceHandle handle_;
  std::string workDir_;
  int64_t budget_ = 0;
  bool retain_ = false;
  std::vector<idBytes> ids_;
  // ids_ as added rise strictly: they are sorted and unique already, and
  // need no sort. Documents numbered in input order keep it true to the end.
  bool ascending_ = true;
  std::vector<idBytes> scratch_;
  int64_t fanIn_ = 0;
  int64_t block_ = 0;
  std::vector<publicIDRun> runs_;
  uint64_t nextRun_ = 0;
  int64_t charged_ = 0;
  bool finished_ = false;
  bool cleaned_ = false;
};

}  // namespace quorvantis::segment
