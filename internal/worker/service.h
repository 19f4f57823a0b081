// The worker service: QueryWorkerService of one worker node.
//
// A coordinator or a merger sends one work unit per Execute call: one
// segment of the pinned catalog generation, the client's SearchRequest, the
// unit plan digest and limits. The worker checks that the unit was planned
// for exactly what it serves, takes a slot of the unit's lane, runs the
// segment's search on its execution::Executor, checks the run against the run
// contract and streams it back as WorkFrame messages: packed results with
// their exact scores, a bound on the highest score still unseen (each frame
// the score of the next unsent candidate), progress counters on the first
// frame and complete on the last.
//
// The worker knows its catalog, segments and cache only through the
// interfaces below, which node assembly implements. A Service is immutable
// and shared by all handler threads.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/execution/executor.h"
#include "internal/merge/operator.h"
#include "internal/query/candidate.h"
#include "internal/rpc/internal_services.h"
#include "internal/wire/failure_log.h"
#include "internal/worker/admission.h"
#include "internal/worker/metrics.h"

namespace quorvantis::v1 {
class SearchRequest;
class StorageDecision;
}  // namespace quorvantis::v1
namespace quorvantis::metrics {
struct Registry;
}  // namespace quorvantis::metrics

namespace quorvantis::worker {

// What a worker serves for one segment ID.
struct Segment {
  uint32_t FormatVersion = 0;
  std::string ScorerVersion;
  std::string BoundVersion;
  std::shared_ptr<const execution::Executor> Executor;
};

class Catalog {
 public:
  virtual ~Catalog();
  // The one generation this worker serves; never empty.
  virtual std::string Generation() const = 0;
  // The served segment, or an error wrapping ErrUnknownSegment.
  virtual base::Result<worker::Segment> Segment(std::string_view segmentID) const = 0;
};

struct CacheState {
  bool Hydrated = false;
  uint64_t ResidentBytes = 0;
};

class CacheView {
 public:
  virtual ~CacheView();
  virtual worker::CacheState SegmentCacheState(std::string_view segmentID) const = 0;
};

class Service final : public rpc::UnimplementedQueryWorkerServiceServer {
 public:
  base::Error Execute(const v1::WorkRequest& req, rpc::ServerWriter<v1::WorkFrame>& stream) override;
  base::Result<v1::CacheStateResponse> CacheState(const base::Context& ctx, const v1::CacheStateRequest& req) override;
  // True for a unit of a served segment whose executor answers locally in
  // the unit's storage mode and whose whole result fits one frame of its
  // page size: it runs on the transport thread that received it.
  bool AnswersInline(const v1::WorkRequest& req) const override;
  // For the advertiser.
  worker::Admission* Admission() const { return admission_.get(); }
  // Reports each failed unit with its cause, which its answer hides.
  void LogFailures(std::shared_ptr<wire::FailureLog> log) { failures_ = std::move(log); }

 private:
  friend base::Result<std::shared_ptr<Service>> NewService(std::string, std::shared_ptr<const Catalog>,
                                                           std::shared_ptr<const CacheView>, int, int,
                                                           std::vector<uint32_t>, const metrics::Registry*);
  Service() = default;
  base::Error execute(const v1::WorkRequest& req, rpc::ServerWriter<v1::WorkFrame>& stream);

  std::string nodeID_;
  std::shared_ptr<const Catalog> catalog_;
  std::shared_ptr<const CacheView> cache_;
  std::unique_ptr<worker::Admission> admission_;
  std::set<uint32_t> formats_;
  std::unique_ptr<observer> observer_;  // null without metrics
  std::shared_ptr<wire::FailureLog> failures_;  // null: failures are not reported
};

base::Result<std::shared_ptr<Service>> NewService(std::string nodeID, std::shared_ptr<const Catalog> catalog,
                                                  std::shared_ptr<const CacheView> cache, int interactiveSlots,
                                                  int streamingSlots, std::vector<uint32_t> formatVersions,
                                                  const metrics::Registry* registry);

// The status of err: a carried status other than UNKNOWN passes unchanged;
// then cancellation, deadline and the classes of the worker and of search.
base::Error rpcError(const base::Error& err);

// The checked unit.
struct unitPlan {
  std::string SegmentID;
  v1::QueryLane Lane{};
  int64_t ResultLimit = 0;
  int64_t PageBytes = 0;
  struct threshold {
    double Score = 0;
    bool Given = false;
  } Threshold;
  const v1::SearchRequest* Search = nullptr;  // the unit's
  std::shared_ptr<const execution::Executor> Executor;
};

// page_size 0: 1 MiB on STREAMING, 256 KiB on any other lane; 64 KiB to
// 1 MiB unchanged; anything else -1.
int64_t resolvePageBytes(uint32_t pageSize, v1::QueryLane lane);
base::Error verifyRun(const execution::Execution& run, int64_t limit);
// The number of candidates kept under the threshold, and whether the run
// was cut.
std::pair<size_t, bool> applyThreshold(const unitPlan::threshold& t, const std::vector<query::Candidate>& c);
merge::Bound finalBound(const execution::Execution& run, size_t kept, bool cut);

}  // namespace quorvantis::worker
