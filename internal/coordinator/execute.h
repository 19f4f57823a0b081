// The coordinator's executor: the search executor behind the search service
// on a coordinator node.
//
// For each query it takes a Plan (plan.h) and turns the plan's merge tree
// into ranked-run cursors: every unit is streamed from a worker's Execute,
// every inner node under the root is either sent whole to a merger's Merge
// (when mergers are configured) or merged in process. The root is drained
// with the one merge operator on the calling thread, after every run of the
// tree has been asked for at once (each cursor's first opening is made
// before the first pull, not at it). A unit or a routed subtree is opened
// again on the next worker or merger only while nothing of it has been
// emitted by the operator it feeds. Workers come from the placement
// selector when there is one, else in rotation. Without a selector, the
// units of the plan against the generation the last query resolved go out
// while this query's generation is resolved, and are used only when that
// resolution gives the very same generation (dropped, their streams
// cancelled, otherwise). The aggregators are asked
// for the segments of the last placement while the query is planned (a
// pinned generation resolves to the same segments query after query), and
// their answer is used only when the plan names exactly those segments;
// otherwise it is abandoned and the plan's own are asked for.
//
// An Executor keeps no per-query state (across queries only the segments
// last placed and the generation last planned against) and serves
// concurrent queries.
// Includes gRPC (the endpoint clients): for node assembly and tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "internal/coordinator/errors.h"
#include "internal/coordinator/plan.h"
#include "internal/execution/executor.h"
#include "internal/merge/observer.h"
#include "internal/merge/remote.h"
#include "internal/placement/selector.h"

namespace quorvantis::metrics {
struct Registry;
}  // namespace quorvantis::metrics

namespace quorvantis::coordinator {

using Worker = merge::Worker;  // a QueryWorkerService endpoint
using Merger = merge::Peer;    // a MergeService endpoint

// The summary of one execution.
struct Receipt {
  std::string QueryID;
  std::vector<int64_t> Attempts;  // per plan unit; a routed unit has its subtree's
  int64_t Retries = 0;            // openings beyond the first, per cursor, summed
  int64_t SegmentsCompleted = 0;
  int64_t MaxBufferedFrames = 0;
};

class Executor final : public execution::Executor {
 public:
  // The merged candidates of request at limit with the summed work
  // counters. Planning errors come back as they were; a unit lost after
  // emission or out of retries fails with an UNAVAILABLE status wrapping
  // ErrWorkUnitLost or ErrWorkUnitRetriesExhausted. The receipt (if a
  // function was given) is delivered on this thread before the return,
  // also when the merge failed.
  base::Result<execution::Execution> Execute(const base::Context& ctx, const v1::SearchRequest& request,
                                             int64_t limit) const override;
  // With a planner that reads local storage only, and no selector or one
  // whose lookups wait on a lent loop (placement::Selector::WaitsOnlyOnLoop):
  // every wait is then for a lookup or a worker's or merger's stream, made
  // on the loop of the queue that runs the search when it has one
  // (merge::OpenExecute, merge::OpenMerge).
  bool WaitsOnlyOnLoop() const override {
    return (selector_ == nullptr || selector_->WaitsOnlyOnLoop()) && planner_->PlansLocally();
  }

 private:
  friend base::Result<std::shared_ptr<Executor>> NewExecutor(std::shared_ptr<const Planner>, std::vector<Worker>,
                                                             std::shared_ptr<placement::Selector>, std::vector<Merger>, int64_t,
                                                             std::function<void(const Receipt&)>,
                                                             const metrics::Registry*);
  friend class stateBuilder;
  Executor() = default;
  void observePhase(std::string_view phase, base::Duration d, std::string_view outcome) const;
  // The segments the last placement was asked for; noted by each placement.
  std::vector<std::string> placedSegments() const;
  void notePlaced(const std::vector<std::string>& segments) const;
  // The generation the last query was planned against; noted by each plan.
  std::shared_ptr<const v1::CatalogGeneration> lastGeneration() const;
  void noteGeneration(std::shared_ptr<const v1::CatalogGeneration> generation) const;

  std::shared_ptr<const Planner> planner_;
  std::vector<Worker> workers_;
  std::unordered_map<std::string, const Worker*> workerFor_;  // into workers_; a repeated ID: the later one
  std::vector<Merger> mergers_;
  std::shared_ptr<placement::Selector> selector_;  // may be null
  int64_t retries_ = merge::kDefaultRetryBudget;
  std::function<void(const Receipt&)> onReceipt_;
  const metrics::Registry* metrics_ = nullptr;
  std::shared_ptr<const merge::Observer> observer_;
  mutable std::mutex placedMu_;
  mutable std::vector<std::string> placed_;  // guarded by placedMu_
  mutable std::mutex lastMu_;
  mutable std::shared_ptr<const v1::CatalogGeneration> last_;  // guarded by lastMu_
};

// Checks, in order (each failure wraps ErrIncompatibleConfiguration): a
// planner; at least one worker; an ID and a client for every worker; every
// worker the selector names among them; an ID and a client for every
// merger; a retry budget not below 0 (0 means 2). The selector, the receipt
// function and the registry are optional; the registry must outlive the
// executor.
base::Result<std::shared_ptr<Executor>> NewExecutor(std::shared_ptr<const Planner> planner, std::vector<Worker> workers,
                                                    std::shared_ptr<placement::Selector> selector, std::vector<Merger> mergers,
                                                    int64_t retries, std::function<void(const Receipt&)> onReceipt,
                                                    const metrics::Registry* registry);

}  // namespace quorvantis::coordinator
