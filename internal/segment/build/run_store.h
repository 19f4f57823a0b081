// The run store: one directory of run files for one segment build.
//
// Each run is written under a partial name and renamed into place under a
// name derived from its partition and sequence. The store keeps the inventory
// of published runs, opens them as validated decoders, deletes runs a merge
// consumed, proves the directory matches the inventory, and on abort removes
// everything it made. Every file it creates, renames, resizes or deletes is
// reported to the build's ledger. Safe to share between threads: runs are
// written one at a time, and runs of different partitions may be opened,
// read and removed at once (the builder's merges ahead, run_merge_ahead.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/segment/build/posting_aggregate.h"
#include "internal/segment/build/resource_ledger.h"
#include "internal/segment/build/run_decoder.h"
#include "internal/segment/build/run_encoder.h"
#include "internal/segment/build/run_filesystem.h"

namespace quorvantis::segment {

struct runStoreOptions {
  std::string Root;
  resourceLedger* Ledger = nullptr;
  bool RetainOnError = false;
  int64_t PageBytes = 0;
  int64_t MaxTermBytes = 0;
  int64_t MaxPooledPages = 0;
  runFilesystem* Filesystem = nullptr;  // null: the operating system's
  bool Durable = false;
};

// One published run.
struct runFile {
  std::string Path;
  runSummary Summary;
  bool Compacted = false;
};

// Fills a run: calls emit with each aggregate in run order.
using runProducer = std::function<base::Error(const aggregateSink& emit)>;

// "p-%08x-%d-%02x%02x-s-%016x.run" of field, prefix length, prefix bytes and sequence.
std::string runFileName(uint64_t sequence, const partitionKey& key);
// Exactly ".run-" + 16 lower-case hex digits + ".partial".
bool isRecognizedPartial(std::string_view name);

class runStore {
 public:
  static base::Result<std::unique_ptr<runStore>> newRunStore(runStoreOptions options);
  ~runStore();
  runStore(const runStore&) = delete;
  runStore& operator=(const runStore&) = delete;

  // Writes one run of kind mini-run or compaction.
  base::Result<runFile> write(const base::Context& ctx, uint64_t sequence, resourceKind kind,
                              const runProducer& producer, const partitionKey& key);
  // A validated decoder over a published run; only its path is used. The
  // decoder must be closed before the store is destroyed.
  base::Result<std::unique_ptr<runDecoder>> open(const runFile& run);
  // Deletes a published run; only its path is used.
  base::Error remove(const runFile& run);
  // Proves the directory holds exactly the published runs and the partial
  // files of writes in progress.
  base::Error verifyInventory() const;
  // Removes (unless retaining) and unregisters everything the store made.
  base::Error abort();

  std::string takePage();
  void returnPage(std::string&& page);

  const std::string& root() const { return root_; }
  resourceLedger* ledger() const { return ledger_; }
  size_t publishedRuns() const {
    std::lock_guard<std::mutex> l(mu_);
    return runs_.size();
  }
  size_t pooledPages() const {
    std::lock_guard<std::mutex> l(mu_);
    return pages_.size();
  }

 private:
  class bufferedWriter;

  explicit runStore(const runStoreOptions& o);
  base::Result<std::string> owned(std::string_view path) const;
  void discard(const std::string& path, bool retain);
  template <typename F>
  void withState(F&& f) {
    std::lock_guard<std::mutex> l(mu_);
    f();
  }
  base::Result<runFile> writeTo(const base::Context& ctx, runFileHandle* handle, uint64_t sequence,
                                const runProducer& producer, const partitionKey& key, bool* closed);

  std::string root_;
  resourceLedger* ledger_;
  bool retainOnError_;
  int64_t pageBytes_;
  int64_t maxTermBytes_;
  runFilesystem* fs_;
  bool durable_;
  mutable std::mutex mu_;  // guards runs_, pending_ and pages_
  std::map<std::string, runFile> runs_;
  std::set<std::string> pending_;
  std::vector<std::string> pages_;
  std::mutex writeMu_;  // held by a write: guards writer_ and scratch_
  std::unique_ptr<bufferedWriter> writer_;
  runScratch scratch_;
  int64_t maxPages_;
};

}  // namespace quorvantis::segment
