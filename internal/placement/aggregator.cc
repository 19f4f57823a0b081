#include "internal/placement/aggregator.h"

#include "base/status.h"
#include "internal/placement/errors.h"

namespace quorvantis::placement {

namespace {

// An error that carries its own status: the reason's text, the status
// (found by base::As<base::StatusError>) and the reason as causes, so that
// the placement sentinels stay testable through it.
class statusError final : public base::ErrorNode {
 public:
  statusError(base::StatusCode code, base::Error reason)
      : text_(reason.Message()), causes_{base::StatusErr(code, text_), std::move(reason)} {}
  std::string Message() const override { return text_; }
  std::span<const base::Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<base::Error> causes_;
};

base::Error withStatus(base::StatusCode code, const base::Error& reason) {
  return base::Error(std::make_shared<statusError>(code, reason));
}

}  // namespace

base::Error rpcError(const base::Error& err) {
  using base::StatusCode;
  if (!err) return {};
  if (const auto* st = base::As<base::StatusError>(err); st != nullptr && st->code() != StatusCode::kUnknown) {
    return err;
  }
  if (base::Is(err, base::ErrCanceled)) return base::StatusErr(StatusCode::kCanceled, "placement canceled");
  if (base::Is(err, base::ErrDeadlineExceeded)) {
    return base::StatusErr(StatusCode::kDeadlineExceeded, "placement deadline exceeded");
  }
  if (base::Is(err, ErrInvalidWorkerAdvertisement) || base::Is(err, ErrInvalidCacheMembership) ||
      base::Is(err, ErrInvalidPlacementRequest)) {
    return withStatus(StatusCode::kInvalidArgument, err);
  }
  if (base::Is(err, ErrIncompatibleConfiguration)) return withStatus(StatusCode::kFailedPrecondition, err);
  if (base::Is(err, ErrUnimplementedPlacementForm)) return withStatus(StatusCode::kUnimplemented, err);
  return base::StatusErr(StatusCode::kInternal, "internal placement error");
}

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

base::Result<v1::PlacementSnapshot> Aggregator::Lookup(const base::Context& ctx,
                                                       const v1::PlacementLookupRequest& req) {
  if (base::Error err = ctx.Err()) return base::Err(rpcError(err));
  auto snap = view_->Lookup(req);
  if (!snap) return base::Err(rpcError(snap.error()));
  return snap;
}

base::Error Aggregator::Exchange(rpc::ServerStream<v1::SoftStateEnvelope, v1::SoftStateEnvelope>& /*stream*/) {
  return rpcError(base::Errorf("%w: cross-aggregator soft-state exchange is out of scope in this milestone",
                               ErrUnimplementedPlacementForm));
}

}  // namespace quorvantis::placement
