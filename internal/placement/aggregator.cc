#include "internal/placement/aggregator.h"

#include <algorithm>

#include "base/cpus.h"
#include "base/sched.h"
#include "base/status.h"
#include "internal/placement/errors.h"

namespace quorvantis::placement {

namespace {

const base::StatusTable& statuses() {
  using base::StatusCode;
  static const base::StatusTable table{
      .Carried = base::CarriedStatus::kPassed,
      .Canceled = "placement canceled",
      .Deadline = "placement deadline exceeded",
      .Rules =
          {
              {{},
               {&ErrInvalidWorkerAdvertisement, &ErrInvalidCacheMembership, &ErrInvalidPlacementRequest},
               StatusCode::kInvalidArgument,
               nullptr},
              {{}, {&ErrIncompatibleConfiguration}, StatusCode::kFailedPrecondition, nullptr},
              {{}, {&ErrUnimplementedPlacementForm}, StatusCode::kUnimplemented, nullptr},
          },
      .Internal = "internal placement error",
  };
  return table;
}

}  // namespace

base::Error rpcError(const base::Error& err) { return base::StatusOf(err, statuses()); }

base::Result<std::shared_ptr<Aggregator>> New(std::string nodeID, const base::Clock* clock,
                                              base::Duration advertisementExpiry, base::Duration cacheSummaryExpiry,
                                              base::Duration maximumExpiry, int candidateBound,
                                              const metrics::Registry* registry, ViewBounds bounds) {
  if (nodeID.empty()) return base::Err(base::Errorf("%w: a node identity is required", ErrIncompatibleConfiguration));
  ASSIGN_OR_RETURN(std::shared_ptr<placement::View> view,
                   NewView(clock, advertisementExpiry, cacheSummaryExpiry, maximumExpiry, candidateBound, registry,
                           bounds));
  return std::shared_ptr<Aggregator>(new Aggregator(std::move(nodeID), std::move(view)));
}

base::Error Aggregator::Advertise(rpc::ServerStream<v1::WorkerAdvertisement, v1::PlacementDirective>& stream) {
  for (;;) {
    if (base::Error err = stream.Context().Err()) return rpcError(err);
    auto adv = stream.Recv();
    if (!adv) {
      if (base::Is(adv.error(), base::ErrEOF)) return {};
      return rpcError(adv.error());
    }
    if (base::Error err = Advertised(*adv)) return err;
  }
}

base::Error Aggregator::Advertised(const v1::WorkerAdvertisement& adv) { return rpcError(view_->Register(adv)); }

int LargeLookupTurns() { return std::max(1, base::UsableCores() / 2); }

bool Aggregator::LookupAnswersInline(const v1::PlacementLookupRequest& req) const {
  const int n = req.segment_ids_size();
  return n <= kInlineLookupIDs && int64_t{n} * view_->Tracked() <= kInlineLookupProbes;
}

base::Result<v1::PlacementSnapshot> Aggregator::Lookup(const base::Context& ctx,
                                                       const v1::PlacementLookupRequest& req) {
  if (base::Error err = ctx.Err()) return base::Err(rpcError(err));
  // Never on the queue's thread: those lookups are kInlineLookupIDs at most.
  const bool large = req.segment_ids_size() > kInlineLookupIDs;
  if (large) {
    std::unique_lock lock(turnsMu_);
    turnFreed_.wait(lock, ctx.Done().token(), [&] { return largeTurns_ > 0; });
    if (base::Error err = ctx.Err()) {
      // A turn this waiter was woken for goes to the next one.
      if (largeTurns_ > 0) turnFreed_.notify_one();
      return base::Err(rpcError(err));
    }
    largeTurns_--;
  }
  // A large lookup keeps its CPU for tens of milliseconds and waits for
  // nothing: with a long slice, every thread woken meanwhile on its CPU (a
  // queue's thread with a small lookup, a caller) takes the CPU at once
  // rather than after a slice of the lookup's. Its share of the CPU stays.
  const bool sliced = large && base::SetThreadSlice(kLargeLookupSlice);
  auto snap = view_->Lookup(req);
  if (sliced) (void)base::SetThreadSlice(base::Duration::zero());
  if (large) {
    {
      std::lock_guard lock(turnsMu_);
      largeTurns_++;
    }
    turnFreed_.notify_one();
  }
  if (!snap) return base::Err(rpcError(snap.error()));
  return snap;
}

base::Error Aggregator::Exchange(rpc::ServerStream<v1::SoftStateEnvelope, v1::SoftStateEnvelope>& /*stream*/) {
  return rpcError(base::Errorf("%w: cross-aggregator soft-state exchange is out of scope in this milestone",
                               ErrUnimplementedPlacementForm));
}

}  // namespace quorvantis::placement
