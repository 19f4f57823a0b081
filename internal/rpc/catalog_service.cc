/*
 * Serves the catalog service's two unary methods from completion queues. Registration builds a
 * binding that pairs each method's request function with a handler calling the implementation,
 * then gives the registrar that binding and a callback that requests both methods on a queue.
 * Results and errors return through base::Result, and the unimplemented base answers with an error
 * alone.
 */
#include "internal/rpc/catalog_service.h"

#include "internal/rpc/queued_calls.h"
#include "internal/rpc/registrar.h"
#include "quorvantis/v1/catalog.grpc.pb.h"

namespace quorvantis::rpc {
namespace {

class catalogServiceBinding final : public v1::CatalogService::AsyncService {
 public:
  // Both method records are filled in here, before requestOn passes their addresses on. The
  // request lambdas capture this, so the binding must stay at one address for as long as requests
  // can be made.
  catalogServiceBinding(internal::Frame* frame, std::shared_ptr<CatalogServiceServer> impl)
      : frame_(frame), impl_(std::move(impl)) {
    resolve_.name = "/quorvantis.v1.CatalogService/Resolve";
    // cq is passed twice: the call's own operations and the notice of its arrival complete on the
    // same queue.
    resolve_.request = [this](grpc::ServerContext* c, v1::ResolveCatalogRequest* req,
                              grpc::ServerAsyncResponseWriter<v1::CatalogGeneration>* w,
                              grpc::ServerCompletionQueue* cq, void* tag) { RequestResolve(c, req, w, cq, cq, tag); };
    // Holds its own reference to the implementation, so the handler doesn't reach through the
    // binding for it.
    resolve_.handle = [impl = impl_](const base::Context& ctx, const v1::ResolveCatalogRequest& req) {
      return impl->Resolve(ctx, req);
    };
    announce_.name = "/quorvantis.v1.CatalogService/AnnounceSegment";
    announce_.request = [this](grpc::ServerContext* c, v1::AnnounceSegmentRequest* req,
                               grpc::ServerAsyncResponseWriter<v1::AnnounceSegmentResponse>* w,
                               grpc::ServerCompletionQueue* cq,
                               void* tag) { RequestAnnounceSegment(c, req, w, cq, cq, tag); };
    announce_.handle = [impl = impl_](const base::Context& ctx, const v1::AnnounceSegmentRequest& req) {
      return impl->AnnounceSegment(ctx, req);
    };
  }

  void requestOn(grpc::ServerCompletionQueue* cq) {
    internal::queuedUnaryCall<v1::ResolveCatalogRequest, v1::CatalogGeneration>::request(frame_, &resolve_, cq);
    internal::queuedUnaryCall<v1::AnnounceSegmentRequest, v1::AnnounceSegmentResponse>::request(frame_, &announce_,
                                                                                               cq);
  }

 private:
  internal::Frame* frame_;
  std::shared_ptr<CatalogServiceServer> impl_;
  internal::queuedUnaryMethod<v1::ResolveCatalogRequest, v1::CatalogGeneration> resolve_;
  internal::queuedUnaryMethod<v1::AnnounceSegmentRequest, v1::AnnounceSegmentResponse> announce_;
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
  auto binding = std::make_unique<catalogServiceBinding>(registrar.frame(), std::move(impl));
  // Taken before the move below empties binding; the callback may use b only while the registered
  // binding lives.
  auto* b = binding.get();
  registrar.add(std::move(binding), [b](grpc::ServerCompletionQueue* cq) { b->requestOn(cq); });
}

}  // namespace quorvantis::rpc
