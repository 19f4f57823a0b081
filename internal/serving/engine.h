// The catalog engine: queries over the active segments of one pinned
// catalog generation, each segment run in the storage mode the request asks
// for or the engine's default: hydrated through the disk cache, read block
// by block from the object store, or chosen per query by the cost model.
//
// Everything but the four moving averages and the kept readers is fixed at
// construction; the averages are lock-free and the cache manager synchronises
// itself. Each segment's readers are opened on first use (the remote ones,
// with OpenRemoteAtStart, when the engine is made) and kept across queries
// (reader_slot.h) until they fail or the engine closes; a hydrated
// reader also goes, with its full-tier pin, when the full tier needs its
// room for another segment (least recently used first). The only locks are
// the slots' short leaf locks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "internal/execution/executor.h"
#include "internal/segment/identity.h"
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
  const metrics::Registry* Metrics = nullptr;           // optional; outlives the engine
  std::string Scratch;                                  // parent of the "remote-" directories
  // When the default mode reads remotely (REMOTE_BLOCKS or AUTO), open and
  // keep each active segment's remote reader before the engine is returned,
  // so that the first query reads only the blocks it needs instead of
  // paying for the open (the checkpoint's metadata, each table's footer and
  // index). A segment whose open fails is left to its first query, which
  // opens it again and answers with what that open gives.
  bool OpenRemoteAtStart = false;
  base::Writer* Log = nullptr;  // such failures, one line each; null: nowhere
};

struct ActiveSegment {
  std::string CatalogID;
  const v1::SegmentCommit* Commit = nullptr;
  std::shared_ptr<execution::Executor> Executor;
};

class CatalogEngine : public execution::Executor, public std::enable_shared_from_this<CatalogEngine> {
 public:
  // The one way into the engine: after checking that the request names no
  // other generation than the pinned one, runs it on every active segment
  // in segment order and merges their lists.
  base::Result<execution::Execution> Execute(const base::Context& ctx, const v1::SearchRequest& request,
                                             int64_t limit) const override = 0;
  // Whether a query in mode (unspecified: the engine's default) runs on
  // kept hydrated readers only: local reads.
  bool AnswersLocally(v1::StorageMode mode) const override = 0;

  // One executor per active segment, in segment order; each keeps the
  // engine alive.
  virtual std::vector<ActiveSegment> ActiveSegments() const = 0;
  virtual const std::string& Generation() const = 0;
  virtual storagepolicy::Snapshot PolicySnapshot() const = 0;
  // Releases the kept readers (pins dropped, "remote-" directories removed
  // once no query uses them); later queries open readers of their own, as
  // if nothing were kept. Returns no error.
  virtual base::Error Close() = 0;
};

base::Result<std::shared_ptr<CatalogEngine>> NewCatalogEngine(EngineConfig config);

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
