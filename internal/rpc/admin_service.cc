#include "internal/rpc/admin_service.h"

#include "internal/rpc/bridge.h"
#include "quorvantis/v1/admin.grpc.pb.h"

namespace quorvantis::rpc {
namespace {

class adminServiceBinding final : public v1::AdminService::CallbackService {
 public:
  adminServiceBinding(internal::Frame* frame, std::shared_ptr<AdminServiceServer> impl)
      : frame_(frame), impl_(std::move(impl)) {}

  grpc::ServerWriteReactor<v1::NodeStatsFrame>* StreamNodeStats(grpc::CallbackServerContext* c,
                                             const v1::NodeStatsRequest* req) override {
    return internal::writeCall<v1::NodeStatsFrame>::start(
        frame_, c, "/quorvantis.v1.AdminService/StreamNodeStats", [impl = impl_, req](ServerWriter<v1::NodeStatsFrame>& s) { return impl->StreamNodeStats(*req, s); });
  }

  grpc::ServerWriteReactor<v1::FleetStatsFrame>* StreamFleetStats(grpc::CallbackServerContext* c,
                                             const v1::FleetStatsRequest* req) override {
    return internal::writeCall<v1::FleetStatsFrame>::start(
        frame_, c, "/quorvantis.v1.AdminService/StreamFleetStats", [impl = impl_, req](ServerWriter<v1::FleetStatsFrame>& s) { return impl->StreamFleetStats(*req, s); });
  }

  grpc::ServerUnaryReactor* GetIndexDetail(grpc::CallbackServerContext* c, const v1::GetIndexDetailRequest* req,
                                v1::IndexDetail* resp) override {
    return internal::unaryCall<v1::IndexDetail>::start(
        frame_, c, "/quorvantis.v1.AdminService/GetIndexDetail", resp, [impl = impl_, req](const base::Context& ctx) { return impl->GetIndexDetail(ctx, *req); });
  }

  grpc::ServerUnaryReactor* ListSegments(grpc::CallbackServerContext* c, const v1::ListSegmentsRequest* req,
                                v1::ListSegmentsResponse* resp) override {
    return internal::unaryCall<v1::ListSegmentsResponse>::start(
        frame_, c, "/quorvantis.v1.AdminService/ListSegments", resp, [impl = impl_, req](const base::Context& ctx) { return impl->ListSegments(ctx, *req); });
  }

  grpc::ServerUnaryReactor* GetCatalogLineage(grpc::CallbackServerContext* c, const v1::GetCatalogLineageRequest* req,
                                v1::CatalogLineage* resp) override {
    return internal::unaryCall<v1::CatalogLineage>::start(
        frame_, c, "/quorvantis.v1.AdminService/GetCatalogLineage", resp, [impl = impl_, req](const base::Context& ctx) { return impl->GetCatalogLineage(ctx, *req); });
  }

  grpc::ServerUnaryReactor* GetEffectiveConfig(grpc::CallbackServerContext* c, const v1::GetEffectiveConfigRequest* req,
                                v1::EffectiveConfig* resp) override {
    return internal::unaryCall<v1::EffectiveConfig>::start(
        frame_, c, "/quorvantis.v1.AdminService/GetEffectiveConfig", resp, [impl = impl_, req](const base::Context& ctx) { return impl->GetEffectiveConfig(ctx, *req); });
  }

 private:
  internal::Frame* frame_;
  std::shared_ptr<AdminServiceServer> impl_;
};

}  // namespace

base::Error UnimplementedAdminServiceServer::StreamNodeStats(const v1::NodeStatsRequest&, ServerWriter<v1::NodeStatsFrame>&) {
  return internal::unimplemented("StreamNodeStats");
}

base::Error UnimplementedAdminServiceServer::StreamFleetStats(const v1::FleetStatsRequest&, ServerWriter<v1::FleetStatsFrame>&) {
  return internal::unimplemented("StreamFleetStats");
}

base::Result<v1::IndexDetail> UnimplementedAdminServiceServer::GetIndexDetail(const base::Context&, const v1::GetIndexDetailRequest&) {
  return base::Err(internal::unimplemented("GetIndexDetail"));
}

base::Result<v1::ListSegmentsResponse> UnimplementedAdminServiceServer::ListSegments(const base::Context&, const v1::ListSegmentsRequest&) {
  return base::Err(internal::unimplemented("ListSegments"));
}

base::Result<v1::CatalogLineage> UnimplementedAdminServiceServer::GetCatalogLineage(const base::Context&, const v1::GetCatalogLineageRequest&) {
  return base::Err(internal::unimplemented("GetCatalogLineage"));
}

base::Result<v1::EffectiveConfig> UnimplementedAdminServiceServer::GetEffectiveConfig(const base::Context&, const v1::GetEffectiveConfigRequest&) {
  return base::Err(internal::unimplemented("GetEffectiveConfig"));
}

void RegisterAdminServiceServer(ServiceRegistrar& registrar, std::shared_ptr<AdminServiceServer> impl) {
  if (!impl) base::Panic("rpc: RegisterAdminServiceServer without an implementation");
  impl->mustEmbedUnimplementedAdminServiceServer();
  registrar.add(std::make_unique<adminServiceBinding>(registrar.frame(), std::move(impl)));
}

}  // namespace quorvantis::rpc
