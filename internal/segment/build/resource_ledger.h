// The resource ledger: the one accounting authority of a segment build.
//
// Every byte of sort memory a consumer holds is reserved here against one
// limit, and every temporary file a consumer creates under the build's owned
// roots is registered here with its size. The ledger allocates nothing and
// touches no file (apart from the inventory sample, which only reads
// directory listings); consumers report what they did. A refused operation
// leaves the ledger unchanged. Releasing more memory than is held is a broken
// invariant and stops the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quorvantis::segment {

// Memory beyond the build's limit.
extern const base::Error ErrResourceBudget;  // "segment: builder resource budget exhausted"
// An inconsistency: unregistered path, wrong kind, negative size, double registration.
extern const base::Error ErrResourceAccounting;  // "segment: builder resource accounting fault"

// What a reservation or a file is for. Codes 0 and 1 are memory kinds, 2 to 5
// storage kinds; any other code is neither.
enum class resourceKind : uint8_t {
  kAnalysis = 0,
  kPartitions = 1,
  kMiniRun = 2,
  kCompaction = 3,
  kPublicID = 4,
  kDocValue = 5,
};

// "analysis", "partitions", "mini-run", "compaction", "public-id",
// "doc-value", or "unknown".
std::string_view String(resourceKind k);
bool isMemoryKind(resourceKind k);
bool isStorageKind(resourceKind k);

// a + b, refused with ErrResourceBudget when b > 0 and the sum overflows.
base::Result<int64_t> checkedAdd(int64_t a, int64_t b);

// The ledger's numbers at one moment.
struct ResourceStats {
  int64_t BufferedBytes = 0;
  int64_t PeakBufferedBytes = 0;
  int64_t TemporaryBytes = 0;
  int64_t PeakTemporaryBytes = 0;
  int64_t FirstGenerationRunBytes = 0;
  int64_t CompactionReadBytes = 0;
  int64_t CompactionWriteBytes = 0;
  int64_t PublicIDTemporaryBytes = 0;
  int64_t DocValueTemporaryBytes = 0;
  int64_t CumulativeBuilderWriteBytes = 0;
  int64_t SpillBytes = 0;
  uint64_t RunCount = 0;
  uint64_t CompactionRunCount = 0;
  uint64_t Records = 0;
};

class resourceHandle;

// Safe to share between threads: the memory reservations are atomic, and
// every other operation holds the one mutex for the whole of its work.
class resourceLedger {
 public:
  // memoryLimit > 0, documentLimit >= 0, and their sum must fit in 63 bits.
  static base::Result<std::unique_ptr<resourceLedger>> newResourceLedger(int64_t memoryLimit,
                                                                         int64_t documentLimit);

  resourceLedger(const resourceLedger&) = delete;
  resourceLedger& operator=(const resourceLedger&) = delete;

  // Replaces the owned roots by the given ones, made absolute and cleaned.
  base::Error ownRoots(const std::vector<std::string>& roots);

  // Reserves bytes of a memory kind. A one-document reservation may use the
  // per-document allowance on top of the limit.
  base::Error reserveMemory(resourceKind kind, int64_t bytes, bool oneDocument);
  // Releases bytes; misuse stops the process.
  void releaseMemory(resourceKind kind, int64_t bytes);

  base::Error createdTemporary(std::string_view path, resourceKind kind, int64_t bytes);
  base::Error resizedTemporary(std::string_view path, int64_t bytes);
  base::Error renamedTemporary(std::string_view from, std::string_view to);
  base::Error removedTemporary(std::string_view path);
  // Held across a change of a temporary on disk and its record here (a
  // rename, a removal), which helper threads make while the build samples
  // its inventory: the sample holds it while it walks, so it never sees the
  // disk and the record disagree in between.
  [[nodiscard]] std::unique_lock<std::mutex> holdInventory() const { return std::unique_lock(inventoryMu_); }

  base::Error addWritten(resourceKind kind, int64_t bytes);
  base::Error addRead(resourceKind kind, int64_t bytes);
  base::Error addRun(resourceKind kind);
  void addRecords(uint64_t count);

  // Measures the regular files under the roots, proves every registered file
  // beneath them exists, and replaces the temporary total by the measurement.
  base::Error sampleTemporaryInventory(const std::vector<std::string>& roots);

  ResourceStats snapshot() const;

  resourceHandle handle(resourceKind memoryKind, resourceKind storageKind);

  int64_t memoryLimit() const { return memoryLimit_; }
  int64_t documentLimit() const { return documentLimit_; }

 private:
  struct temporaryFile {
    resourceKind kind;
    int64_t bytes;
  };

  resourceLedger(int64_t memoryLimit, int64_t documentLimit)
      : memoryLimit_(memoryLimit), documentLimit_(documentLimit) {}

  // The cleaned absolute form of path when it lies at or beneath a root.
  base::Result<std::string> ownedLocked(std::string_view path) const;
  int64_t cumulativeWrittenLocked() const;
  void setTemporaryLocked(int64_t total);
  base::Error walkLocked(const std::string& root, int64_t* total, std::vector<std::string>* seen) const;

  mutable std::mutex inventoryMu_;  // before mu_
  mutable std::mutex mu_;
  const int64_t memoryLimit_;
  const int64_t documentLimit_;
  // Reserved memory, apart from mu_: each change checks and moves it at once.
  std::atomic<int64_t> buffered_{0};
  std::atomic<int64_t> peakBuffered_{0};
  // Everything below is guarded by mu_.
  std::vector<std::string> roots_;
  int64_t temporary_ = 0;
  int64_t peakTemporary_ = 0;
  std::map<std::string, temporaryFile> files_;
  int64_t written_[6] = {};
  int64_t read_[6] = {};
  uint64_t runs_ = 0;
  uint64_t compactionRuns_ = 0;
  uint64_t records_ = 0;
};

// One consumer's view of the ledger: tags every reservation with its memory
// kind and every file, byte count and run with its storage kind, and
// remembers what it holds. Not locked; owned by one consumer.
class resourceHandle {
 public:
  resourceHandle() = default;

  base::Error addBuffered(int64_t bytes);
  // Stops the process when the handle holds fewer bytes.
  void removeBuffered(int64_t bytes);
  int64_t bufferedBytes() const { return buffered_; }

  base::Error createdTemporary(std::string_view path, int64_t bytes);
  base::Error resizedTemporary(std::string_view path, int64_t bytes);
  base::Error removedTemporary(std::string_view path);
  // Drops the first remembered path that denotes the same file.
  void forget(std::string_view path);
  // Deregisters every remembered path (it deletes nothing) and returns the
  // first error; the list is empty afterwards whatever happened.
  base::Error releaseTemporaries();
  const std::vector<std::string>& paths() const { return paths_; }

  base::Error addWritten(int64_t bytes);
  base::Error addRead(int64_t bytes);
  base::Error addRun();
  void addRecord();
  uint64_t recordCount() const { return records_; }

  ResourceStats snapshot() const;
  resourceLedger* ledger() const { return ledger_; }
  resourceKind memoryKind() const { return memoryKind_; }
  resourceKind storageKind() const { return storageKind_; }

 private:
  friend class resourceLedger;
  resourceHandle(resourceLedger* ledger, resourceKind memoryKind, resourceKind storageKind)
      : ledger_(ledger), memoryKind_(memoryKind), storageKind_(storageKind) {}

  resourceLedger* ledger_ = nullptr;
  resourceKind memoryKind_ = resourceKind::kPartitions;
  resourceKind storageKind_ = resourceKind::kMiniRun;
  int64_t buffered_ = 0;
  uint64_t records_ = 0;
  std::vector<std::string> paths_;
};

// path made absolute against the working directory and cleaned lexically.
base::Result<std::string> absoluteCleanPath(std::string_view path);

}  // namespace quorvantis::segment
