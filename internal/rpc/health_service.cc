/*
 * Answers the gRPC health protocol's Check and Watch from a shared HealthServer, through
 * completion queues. The binding's constructor fills one descriptor per method with its path, how
 * to ask gRPC for a call and how to answer it. Registration gives the registrar the binding and a
 * callback that requests both methods on a queue.
 */
#include "internal/rpc/health_service.h"

#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/rpc/queued_calls.h"
#include "internal/rpc/registrar.h"

namespace quorvantis::rpc {
namespace {

namespace hv1 = ::grpc::health::v1;

class healthBinding final : public hv1::Health::AsyncService {
 public:
  healthBinding(internal::Frame* frame, std::shared_ptr<HealthServer> health)
      : frame_(frame), health_(std::move(health)) {
    check_.name = "/grpc.health.v1.Health/Check";
    // The queue is passed twice: gRPC announces the new call on it and delivers the call's later
    // events there too.
    check_.request = [this](grpc::ServerContext* c, hv1::HealthCheckRequest* req,
                            grpc::ServerAsyncResponseWriter<hv1::HealthCheckResponse>* w,
                            grpc::ServerCompletionQueue* cq, void* tag) { RequestCheck(c, req, w, cq, cq, tag); };
    // Copies health_, not the constructor's parameter, which is already moved from and null here.
    check_.handle = [h = health_](const base::Context& ctx,
                                 const hv1::HealthCheckRequest& req) -> base::Result<hv1::HealthCheckResponse> {
      ASSIGN_OR_RETURN(ServingStatus s, h->Check(ctx, req.service()));
      hv1::HealthCheckResponse out;
      // The cast relies on ServingStatus keeping the protocol's numbers: kNotServing (2) goes out
      // as NOT_SERVING (2).
      out.set_status(static_cast<hv1::HealthCheckResponse::ServingStatus>(s));
      return out;
    };
    check_.runInline = [](const hv1::HealthCheckRequest&) { return true; };  // a look-up under a lock
    watch_.name = "/grpc.health.v1.Health/Watch";
    watch_.request = [this](grpc::ServerContext* c, hv1::HealthCheckRequest* req,
                            grpc::ServerAsyncWriter<hv1::HealthCheckResponse>* w, grpc::ServerCompletionQueue* cq,
                            void* tag) { RequestWatch(c, req, w, cq, cq, tag); };
    watch_.apart = true;  // waits for status changes as long as the client watches
    watch_.handle = [h = health_](const hv1::HealthCheckRequest& req,
                                  ServerWriter<hv1::HealthCheckResponse>& stream) {
      // The callback can borrow stream because Watch calls it only before returning; an error from
      // Send comes back as Watch's result.
      return h->Watch(stream.Context(), req.service(), [&](ServingStatus s) {
        hv1::HealthCheckResponse out;
        out.set_status(static_cast<hv1::HealthCheckResponse::ServingStatus>(s));
        return stream.Send(std::move(out));
      });
    };
  }

  void requestOn(grpc::ServerCompletionQueue* cq) {
    // The descriptors go by address, so the binding must outlive the calls requested with them.
    internal::queuedUnaryCall<hv1::HealthCheckRequest, hv1::HealthCheckResponse>::request(frame_, &check_, cq);
    internal::queuedWriteCall<hv1::HealthCheckRequest, hv1::HealthCheckResponse>::request(frame_, &watch_, cq);
  }

 private:
  internal::Frame* frame_;
  std::shared_ptr<HealthServer> health_;
  internal::queuedUnaryMethod<hv1::HealthCheckRequest, hv1::HealthCheckResponse> check_;
  internal::queuedMethod<hv1::HealthCheckRequest, hv1::HealthCheckResponse> watch_;
};

}  // namespace

void registerHealthServer(ServiceRegistrar& registrar, std::shared_ptr<HealthServer> health) {
  auto binding = std::make_unique<healthBinding>(registrar.frame(), std::move(health));
  // Taken before the move empties binding; the heap object keeps its address, so b holds while the
  // binding lives.
  auto* b = binding.get();
  registrar.add(std::move(binding), [b](grpc::ServerCompletionQueue* cq) { b->requestOn(cq); });
}

}  // namespace quorvantis::rpc
