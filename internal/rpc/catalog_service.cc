#include "internal/rpc/catalog_service.h"

#include "internal/rpc/bridge.h"
#include "quorvantis/v1/catalog.grpc.pb.h"

namespace quorvantis::rpc {
namespace {

class catalogServiceBinding final : public v1::CatalogService::CallbackService {
 public:
  catalogServiceBinding(internal::Frame* frame, std::shared_ptr<CatalogServiceServer> impl)
      : frame_(frame), impl_(std::move(impl)) {}

  grpc::ServerUnaryReactor* Resolve(grpc::CallbackServerContext* c, const v1::ResolveCatalogRequest* req,
                                v1::CatalogGeneration* resp) override {
    return internal::unaryCall<v1::CatalogGeneration>::start(
        frame_, c, "/quorvantis.v1.CatalogService/Resolve", resp, [impl = impl_, req](const base::Context& ctx) { return impl->Resolve(ctx, *req); });
  }

  grpc::ServerUnaryReactor* AnnounceSegment(grpc::CallbackServerContext* c, const v1::AnnounceSegmentRequest* req,
                                v1::AnnounceSegmentResponse* resp) override {
    return internal::unaryCall<v1::AnnounceSegmentResponse>::start(
        frame_, c, "/quorvantis.v1.CatalogService/AnnounceSegment", resp, [impl = impl_, req](const base::Context& ctx) { return impl->AnnounceSegment(ctx, *req); });
  }

 private:
  internal::Frame* frame_;
  std::shared_ptr<CatalogServiceServer> impl_;
};

}  // namespace

base::Result<v1::CatalogGeneration> UnimplementedCatalogServiceServer::Resolve(const base::Context&, const v1::ResolveCatalogRequest&) {
  return base::Err(internal::unimplemented("Resolve"));
}

base::Result<v1::AnnounceSegmentResponse> UnimplementedCatalogServiceServer::AnnounceSegment(const base::Context&, const v1::AnnounceSegmentRequest&) {
  return base::Err(internal::unimplemented("AnnounceSegment"));
}

void RegisterCatalogServiceServer(ServiceRegistrar& registrar, std::shared_ptr<CatalogServiceServer> impl) {
  if (!impl) base::Panic("rpc: RegisterCatalogServiceServer without an implementation");
  impl->mustEmbedUnimplementedCatalogServiceServer();
  registrar.add(std::make_unique<catalogServiceBinding>(registrar.frame(), std::move(impl)));
}

}  // namespace quorvantis::rpc
