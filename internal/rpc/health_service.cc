#include "internal/rpc/health_service.h"

#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/rpc/bridge.h"

namespace quorvantis::rpc {
namespace {

namespace hv1 = ::grpc::health::v1;

class healthBinding final : public hv1::Health::CallbackService {
 public:
  healthBinding(internal::Frame* frame, std::shared_ptr<HealthServer> health)
      : frame_(frame), health_(std::move(health)) {}

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* c, const hv1::HealthCheckRequest* req,
                                  hv1::HealthCheckResponse* resp) override {
    return internal::unaryCall<hv1::HealthCheckResponse>::start(
        frame_, c, "/grpc.health.v1.Health/Check", resp,
        [h = health_, req](const base::Context& ctx) -> base::Result<hv1::HealthCheckResponse> {
          ASSIGN_OR_RETURN(ServingStatus s, h->Check(ctx, req->service()));
          hv1::HealthCheckResponse out;
          out.set_status(static_cast<hv1::HealthCheckResponse::ServingStatus>(s));
          return out;
        });
  }

  grpc::ServerWriteReactor<hv1::HealthCheckResponse>* Watch(grpc::CallbackServerContext* c,
                                                            const hv1::HealthCheckRequest* req) override {
    return internal::writeCall<hv1::HealthCheckResponse>::start(
        frame_, c, "/grpc.health.v1.Health/Watch",
        [h = health_, req](ServerWriter<hv1::HealthCheckResponse>& stream) {
          return h->Watch(stream.Context(), req->service(), [&](ServingStatus s) {
            hv1::HealthCheckResponse out;
            out.set_status(static_cast<hv1::HealthCheckResponse::ServingStatus>(s));
            return stream.Send(out);
          });
        });
  }

 private:
  internal::Frame* frame_;
  std::shared_ptr<HealthServer> health_;
};

}  // namespace

void registerHealthServer(ServiceRegistrar& registrar, std::shared_ptr<HealthServer> health) {
  registrar.add(std::make_unique<healthBinding>(registrar.frame(), std::move(health)));
}

}  // namespace quorvantis::rpc
