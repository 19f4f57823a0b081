// The merge service: Merge of MergeService, the merger role of a node.
//
// A coordinator, or another merger, sends one MergeRequest carrying the
// work units of one query (one complete WorkRequest per segment) and gets
// one ranked run back as WorkFrame messages, under the same frame contract
// as a worker's Execute. The service checks the request and every unit (the
// unit's plan digest against its own derivation), arranges the units into a
// tree of the request's fan-in, sends the leaves of its own level to
// workers and each larger subtree as a smaller MergeRequest to a peer
// merger (asking for all of them at once), merges the returned runs with one
// operator and streams the result upward in frames of at most the units'
// page size, each stamped with a bound on the scores still to come.
//
// A Service is immutable and serves concurrent calls; each call runs on its
// handler's thread with its own operator, cursors and packer, and every
// stream it opens ends before the call does. Includes gRPC (the endpoint
// clients): for node assembly and tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/merge/errors.h"
#include "internal/merge/observer.h"
#include "internal/merge/remote.h"
#include "internal/rpc/internal_services.h"
#include "internal/wire/frames.h"
#include "internal/wire/failure_log.h"

namespace quorvantis::metrics {
struct Registry;
}  // namespace quorvantis::metrics

namespace quorvantis::merge {

// The summary of one merge run.
struct Receipt {
  std::string QueryID;
  std::vector<int64_t> Attempts;  // per direct child, in child order
  int64_t Retries = 0;            // attempts beyond the first, summed
  int64_t ChildrenCompleted = 0;
  int64_t MaxBufferedFrames = 0;
};

inline constexpr int64_t kMaxMergeResultLimit = 2147483647;

// A contiguous range [low, high) of unit indexes; a leaf (no children)
// covers exactly one unit.
struct unitSpan {
  int64_t low = 0;
  int64_t high = 0;
  std::vector<unitSpan> children;
  bool leaf() const { return children.empty(); }
};

// n units grouped level by level into spans of at most fanIn children.
unitSpan groupUnits(int64_t n, int64_t fanIn);

// The request after its checks.
struct mergePlan {
  std::string QueryID;
  std::string Generation;
  std::string PlanDigest;
  v1::QueryLane Lane{};
  int64_t ResultLimit = 0;
  int64_t FanIn = 0;
  int64_t PageSize = 0;
  const v1::MergeRequest* Request = nullptr;  // the units
  unitSpan Root;
};

class Service final : public rpc::UnimplementedMergeServiceServer {
 public:
  base::Error Merge(const v1::MergeRequest& req, rpc::ServerWriter<v1::WorkFrame>& stream) override;
  // For an interactive merge, whose answer is a page or so: a merge waits
  // only for its runs (OpenExecute, OpenMerge, which take the queue's loop
  // of the thread that opens them) and its stream. A streaming merge, which
  // may merge and send for long, keeps a handler thread of its own.
  bool MergesOnLoop(const v1::MergeRequest& req) const override { return req.lane() == v1::INTERACTIVE; }

  // How units' plan digests are derived: wire::UnitPlanDigest. A derivation
  // waits for nothing (a merge calls it on its server's queue thread).
  using Digester = base::Result<std::string> (*)(std::string_view generation, const v1::SearchRequest* search);
  // Tests only, before the service serves: derive with digest instead.
  void DigestPlansWithForTesting(Digester digest) { digest_ = digest; }
  // Reports each failed merge with its cause, which its answer hides.
  void LogFailures(std::shared_ptr<wire::FailureLog> log) { failures_ = std::move(log); }

 private:
  friend base::Result<std::shared_ptr<Service>> NewService(std::string, std::vector<Worker>, std::vector<Peer>, int64_t,
                                                           std::function<void(const Receipt&)>,
                                                           const metrics::Registry*);
  struct mergeRun;
  Service() = default;
  // The request's checks, in order: refusals come before anything is
  // dialled.
  base::Result<mergePlan> plan(const v1::MergeRequest& req) const;
  // *derived holds the encoding of a search already derived to the merge's
  // digest; a unit carrying the same bytes is not derived again (units of
  // one query carry one search).
  base::Error verifyUnit(const v1::MergeRequest& req, int i, std::optional<std::string>* derived) const;
  base::Result<std::unique_ptr<mergeRun>> assemble(const mergePlan& plan) const;

  std::string nodeID_;
  Digester digest_ = wire::UnitPlanDigest;
  std::vector<Worker> workers_;
  std::vector<Peer> peers_;
  int64_t retries_ = 0;
  std::function<void(const Receipt&)> onReceipt_;
  const metrics::Registry* metrics_ = nullptr;
  std::shared_ptr<const Observer> observer_;
  std::shared_ptr<wire::FailureLog> failures_;  // null: failures are not reported
};

// Checks in order: a node identity, at least one worker, an ID and a
// client for every worker and peer, a budget not below 0 (0 means 2).
// Failures wrap ErrIncompatibleConfiguration. onReceipt and registry are
// optional; the registry must outlive the service. Units' plan digests are
// derived with wire::UnitPlanDigest, as the planner derives them.
base::Result<std::shared_ptr<Service>> NewService(std::string nodeID, std::vector<Worker> workers,
                                                  std::vector<Peer> peers,
                                                  int64_t retries, std::function<void(const Receipt&)> onReceipt,
                                                  const metrics::Registry* registry);

// The status of any error of the handler: a carried status other than
// UNKNOWN passes unchanged; then cancellation, deadline and the merge's
// classes (which keep the error itself as the cause); anything else is
// INTERNAL "internal merge error".
base::Error rpcError(const base::Error& err);

}  // namespace quorvantis::merge
