// The catalog engine: queries over the active segments of one pinned
// catalog generation, each segment run in the storage mode the request asks
// for or the engine's default: hydrated through the disk cache, read block
// by block from the object store, or chosen per query by the cost model.
//
// Everything but the four moving averages and the kept readers is fixed at
// construction; the averages are lock-free and the cache manager synchronises
// itself. Each segment's readers are opened on first use and kept across
// queries (reader_slot.h) until they fail or the engine closes; a hydrated
// reader also goes, with its full-tier pin, when the full tier needs its
// room for another segment (least recently used first). The only locks are
// the slots' short leaf locks.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/hash.h"
#include "base/result.h"
#include "internal/execution/executor.h"
#include "internal/search/service.h"
#include "internal/segment/identity.h"
#include "internal/serving/reader_slot.h"
#include "internal/storagepolicy/policy.h"
#include "quorvantis/v1/catalog.pb.h"
#include "quorvantis/v1/search.pb.h"
#include "quorvantis/v1/segment.pb.h"

namespace orbelkv {
class ObjectStore;
}
namespace quorvantis::analysis {
class Analyzer;
}
namespace quorvantis::cache {
class Manager;
}
namespace quorvantis::metrics {
struct Registry;
}
namespace quorvantis::storage {
class CountedObjectStore;
}

namespace quorvantis::serving {

struct EngineConfig {
  std::string Index;                                    // required
  const v1::CatalogGeneration* Generation = nullptr;    // the pinned generation
  const v1::CatalogLatest* Latest = nullptr;            // carried, not used
  std::string LatestVersion;                            // carried, not used
  std::shared_ptr<orbelkv::ObjectStore> Store;          // required
  std::shared_ptr<cache::Manager> Cache;                // required
  v1::StorageMode DefaultMode{};                        // HYDRATE_FULL, REMOTE_BLOCKS or AUTO
  storagepolicy::Config Policy;
  std::shared_ptr<const analysis::Analyzer> Analyzer;   // required
  search::LimitConfig Limits;                           // NewCatalogService only
  const metrics::Registry* Metrics = nullptr;           // optional; outlives the engine
  std::string Scratch;                                  // parent of the "remote-" directories
};

struct engineSegment {
  std::string catalogID;
  v1::SegmentCommit commit;
  segment::AuthoritativeSegmentIdentity identity;
  std::string prefix;
  uint64_t size = 0;
  std::string blockNamespace;
  // The readers kept for this segment: hydrated (with its full-tier pin)
  // and remote (with its temporary directory under the scratch directory).
  std::shared_ptr<readerSlot> hydrated = std::make_shared<readerSlot>();
  std::shared_ptr<readerSlot> remote = std::make_shared<readerSlot>();
};

class CatalogEngine;

struct ActiveSegment {
  std::string CatalogID;
  const v1::SegmentCommit* Commit = nullptr;
  std::shared_ptr<execution::Executor> Executor;
};

class CatalogEngine : public std::enable_shared_from_this<CatalogEngine> {
 public:
  std::vector<ActiveSegment> ActiveSegments() const;
  const std::string& Generation() const { return generation_; }
  storagepolicy::Snapshot PolicySnapshot() const;
  // Releases the kept readers (pins dropped, "remote-" directories removed
  // once no query uses them); later queries open readers of their own, as
  // if nothing were kept. Returns no error.
  base::Error Close();
  ~CatalogEngine();

  // The multi-segment executor over every segment, after checking that the
  // request names no other generation than the pinned one.
  base::Result<execution::Execution> Execute(const base::Context& ctx, const v1::SearchRequest& request,
                                          int64_t limit) const;

  // Whether a query on seg in mode (unspecified: the engine's default) runs
  // on a kept hydrated reader: local reads only.
  bool answersLocally(const engineSegment& seg, v1::StorageMode mode) const;

  // One query on one segment.
  base::Result<execution::Execution> executeSegment(const base::Context& ctx, const engineSegment& seg,
                                                 const v1::SearchRequest& request, int64_t limit) const;

  const std::vector<engineSegment>& segments() const { return segments_; }

 private:
  friend base::Result<std::shared_ptr<CatalogEngine>> NewCatalogEngine(EngineConfig config);
  CatalogEngine() = default;

  using Decision = std::shared_ptr<v1::StorageDecision>;

  base::Result<execution::Execution> executeHydrated(const base::Context& ctx, const engineSegment& seg,
                                                  const v1::SearchRequest& request, int64_t limit,
                                                  Decision decision) const;
  base::Result<std::shared_ptr<keptReader>> openRemote(const base::Context& ctx, const engineSegment& seg) const;
  base::Result<execution::Execution> executeRemote(const base::Context& ctx, const engineSegment& seg,
                                                const v1::SearchRequest& request, int64_t limit,
                                                Decision decision) const;
  base::Result<execution::Execution> executeAuto(const base::Context& ctx, const engineSegment& seg,
                                              const v1::SearchRequest& request, int64_t limit) const;
  // Runs the query on a kept remote reader and lets the reader go; one in
  // doubt is dropped, and a failure that hydration can answer is retried
  // hydrated under the fallback decision.
  base::Result<execution::Execution> runRemote(const base::Context& ctx, const engineSegment& seg,
                                            std::shared_ptr<keptReader> remote, const v1::SearchRequest& request,
                                            int64_t limit, Decision decision) const;
  // openDuration: the time this query spent acquiring a hydrated copy;
  // none when it acquired none (it ran on a kept reader, or remotely).
  base::Result<execution::Execution> run(const base::Context& ctx, const engineSegment& seg,
                                      const segment::Reader* reader, const v1::SearchRequest& request, int64_t limit,
                                      Decision decision, std::optional<std::chrono::nanoseconds> openDuration) const;
  void observe(const engineSegment& seg, v1::StorageMode effective, std::chrono::nanoseconds elapsed,
               std::optional<std::chrono::nanoseconds> openDuration, uint64_t requests) const;
  // Lets the least recently used kept hydrated reader of a segment other
  // than seg go, and its pin once no query uses it; false when none is kept.
  bool releaseLeastRecentHydrated(const engineSegment& seg) const;
  // The full-tier digests of the hydrated readers kept for other segments
  // than seg: pins the engine would give up to hydrate seg.
  std::vector<base::Sha256Sum> releasableHydrated(const engineSegment& seg) const;
  void observeDecision(const v1::StorageDecision& decision) const;

  std::string index_;
  std::string generation_;
  std::vector<engineSegment> segments_;
  std::shared_ptr<execution::Executor> executor_;
  std::shared_ptr<storage::CountedObjectStore> store_;
  std::shared_ptr<cache::Manager> cache_;
  v1::StorageMode defaultMode_{};
  storagepolicy::Config policy_;
  std::shared_ptr<const analysis::Analyzer> analyzer_;
  const metrics::Registry* metrics_ = nullptr;
  std::string scratch_;
  std::unique_ptr<storagepolicy::EWMA> remoteLatency_, remoteThroughput_, hydrateThroughput_, hydrateOpen_;
  mutable std::atomic<uint64_t> useClock_{0};  // orders the uses of kept hydrated readers
};

base::Result<std::shared_ptr<CatalogEngine>> NewCatalogEngine(EngineConfig config);

// One executor per segment, in the engine's segment order. keepAlive, when
// given, is held by each executor (the engine's own executors hold none).
std::vector<std::shared_ptr<execution::Executor>> segmentExecutors(const CatalogEngine* engine,
                                                                std::shared_ptr<const CatalogEngine> keepAlive);

// Whether a failed remote open or run may be answered hydrated instead.
bool retryableAsHydration(const base::Error& err);

// The error a failed segment query returns, classed for the caller: a full
// cache disk or a full-tier refusal as an exhausted resource, and a
// hydration's digest or validation failure as corrupt data (as the same
// damage read remotely is); anything else unchanged. Every cause stays
// identifiable.
base::Error classifiedError(const base::Error& err);

// Whether a query that failed with err leaves its reader in doubt, so that
// the kept reader is dropped: anything but the request's own faults
// (cancellation, deadline, an invalid or unsupported request, a resource
// limit).
bool readerInDoubt(const base::Error& err);

// Labels of the policy decision counters.
std::string_view metricMode(v1::StorageMode mode);
std::string_view metricReason(v1::StorageDecisionReason reason);

}  // namespace quorvantis::serving
