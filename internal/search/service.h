// The search service: the server of Search of SearchService.
//
// It checks a request against its fixed configuration, resolves the result
// cap and the frame size, builds the effective request, runs its Executor,
// derives the query ID and the plan digest, and streams one header, any
// number of result frames and one trailer. Every error that leaves Search
// passes through rpcError (errors.h), so clients see only fixed statuses.
//
// One Service is shared by all concurrent calls and never changes after
// construction. No generated message header is included here.
#pragma once

#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "internal/wire/failure_log.h"
#include "internal/rpc/search_service.h"
#include "internal/execution/executor.h"

namespace quorvantis::metrics {
struct Registry;
}  // namespace quorvantis::metrics

namespace quorvantis::search {

// The executor layer the service runs.
using execution::Execution;
using execution::Executor;

inline constexpr int64_t kDefaultMaxGRPCMessageBytes = 4194304;
inline constexpr std::string_view kDefaultScorerVersion = "bm25f-v1";
inline constexpr std::string_view kDefaultBoundVersion = "tf-field-length-v1";

// Zero fields take their defaults per request, never at construction.
struct LimitConfig {
  uint64_t MaxResults = 0;           // 0 or above 100,000: 100,000
  uint32_t DefaultFrameBytes = 0;    // 0: 262,144
  int64_t MaxGRPCMessageBytes = 0;   // 0 or below: 4,194,304
};

struct ServiceConfig {
  std::string Index;       // the one index served, matched byte for byte
  std::string Generation;  // the pinned generation (one segment: its metadata digest in hex)
  v1::StorageMode StorageMode{};  // HYDRATE_FULL, REMOTE_BLOCKS or AUTO
  std::string ScorerVersion;      // default "bm25f-v1"
  std::string BoundVersion;       // default "tf-field-length-v1"
  std::string AnalyzerVersion;    // may stay empty
  uint64_t SegmentsTotal = 0;     // default 1
  LimitConfig Limits;
  std::shared_ptr<execution::Executor> Executor;  // required
  const metrics::Registry* Metrics = nullptr;  // optional; outlives the service
};

// The series of one call's metrics, bound at their first use.
struct callSeries;

// Reports failed searches to an operator, one line each:
//   search failed: query_id=<ID or -> status=<CODE> cause=<causes>
using FailureLog = wire::FailureLog;

class Service final : public rpc::UnimplementedSearchServiceServer {
 public:
  explicit Service(ServiceConfig config);
  ~Service() override;
  base::Error Search(const v1::SearchRequest& request, rpc::ServerWriter<v1::SearchResponse>& stream) override;
  // Search without a copy: request becomes the effective request.
  base::Error SearchOwned(v1::SearchRequest& request, rpc::ServerWriter<v1::SearchResponse>& stream) override;
  // True when the answer is at most one result frame (header, frame and
  // trailer fit the stream's send queue) and the executor answers from
  // local storage in the configured mode; also for a request refused at
  // once for its limits.
  bool AnswersInline(const v1::SearchRequest& request) const override;
  // The same bound on the answer, for an executor that waits only on the
  // queue's loop (execution::Executor::WaitsOnlyOnLoop).
  bool AnswersOnLoop(const v1::SearchRequest& request) const override;
  // INVALID_ARGUMENT "invalid or unsupported search request", as for any
  // other invalid request.
  base::Error Unparsable(const base::Error& why) override;
  // Reports every failed search to log from now on (nothing without). Set
  // before the service answers its first call.
  void LogFailures(std::shared_ptr<FailureLog> log) { failures_ = std::move(log); }
  const ServiceConfig& config() const { return config_; }

 private:
  ServiceConfig config_;
  // Whether the configured texts that the effective request takes are
  // valid UTF-8, checked once here.
  bool configTextsValid_ = false;
  std::unique_ptr<callSeries> series_;  // null without metrics
  std::shared_ptr<FailureLog> failures_;  // null: failures are not reported
};

base::Result<std::shared_ptr<Service>> NewService(ServiceConfig config);

// A service over one open segment, which must stay open while the service
// runs. The generation is the hex of the segment's metadata digest.
base::Result<std::shared_ptr<Service>> NewSingleSegmentService(std::string index, const segment::Reader* reader,
                                                               std::shared_ptr<const analysis::Analyzer> analyzer,
                                                               LimitConfig limits, const metrics::Registry* registry);

// A service over one executor per segment of a pinned generation, merged in
// process; SegmentsTotal is the number of executors.
base::Result<std::shared_ptr<Service>> NewMultiSegmentService(std::string index, std::string generation,
                                                              v1::StorageMode mode, std::string scorerVersion,
                                                              std::string boundVersion, std::string analyzerVersion,
                                                              LimitConfig limits, const metrics::Registry* registry,
                                                              std::vector<std::shared_ptr<Executor>> executors);

struct ResolvedLimits {
  uint64_t ResultCap = 0;
  uint32_t FrameBytes = 0;
};

// The result cap and the frame size of request; failures wrap
// ErrInvalidLimits.
base::Result<ResolvedLimits> ResolveLimits(const v1::SearchRequest* request, const LimitConfig& limits);

}  // namespace quorvantis::search
