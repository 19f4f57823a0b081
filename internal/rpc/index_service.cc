/*
 * Connects an IndexServiceServer to gRPC's callback API. Each override of the binding starts a
 * unaryCall with the method's path, the response to fill and a lambda that calls the
 * implementation. Registration checks the implementation and hands the registrar a binding that
 * shares ownership of it; the unimplemented base supplies the answers for methods not overridden.
 */
#include "internal/rpc/index_service.h"

#include "internal/rpc/callback_calls.h"
#include "internal/rpc/registrar.h"
#include "quorvantis/v1/index.grpc.pb.h"

namespace quorvantis::rpc {
namespace {

class indexServiceBinding final : public v1::IndexService::CallbackService {
 public:
  indexServiceBinding(internal::Frame* frame, std::shared_ptr<IndexServiceServer> impl)
      : frame_(frame), impl_(std::move(impl)) {}

  grpc::ServerUnaryReactor* GetIndex(grpc::CallbackServerContext* c, const v1::GetIndexRequest* req,
                                v1::Index* resp) override {
    // The lambda holds its own reference to the implementation but only borrows req, which gRPC
    // keeps alive until the call finishes.
    return internal::unaryCall<v1::Index>::start(
        frame_, c, "/quorvantis.v1.IndexService/GetIndex", resp, [impl = impl_, req](const base::Context& ctx) { return impl->GetIndex(ctx, *req); });
  }

  grpc::ServerUnaryReactor* ValidateQuery(grpc::CallbackServerContext* c, const v1::ValidateQueryRequest* req,
                                v1::QueryPlanSummary* resp) override {
    return internal::unaryCall<v1::QueryPlanSummary>::start(
        frame_, c, "/quorvantis.v1.IndexService/ValidateQuery", resp, [impl = impl_, req](const base::Context& ctx) { return impl->ValidateQuery(ctx, *req); });
  }

 private:
  internal::Frame* frame_;
  std::shared_ptr<IndexServiceServer> impl_;
};

}  // namespace

base::Result<v1::Index> UnimplementedIndexServiceServer::GetIndex(const base::Context&, const v1::GetIndexRequest&) {
  // Err wraps the status error because the method returns a Result, not a bare Error.
  return base::Err(internal::unimplemented("GetIndex"));
}

base::Result<v1::QueryPlanSummary> UnimplementedIndexServiceServer::ValidateQuery(const base::Context&, const v1::ValidateQueryRequest&) {
  return base::Err(internal::unimplemented("ValidateQuery"));
}

void RegisterIndexServiceServer(ServiceRegistrar& registrar, std::shared_ptr<IndexServiceServer> impl) {
  if (!impl) base::Panic("rpc: RegisterIndexServiceServer without an implementation");
  // Has an empty body in the unimplemented base, so it changes nothing; it dereferences impl, so
  // the null check must come first.
  impl->mustEmbedUnimplementedIndexServiceServer();
  // No queue callback is passed: with the callback API gRPC itself invokes the overrides when
  // calls arrive.
  registrar.add(std::make_unique<indexServiceBinding>(registrar.frame(), std::move(impl)));
}

}  // namespace quorvantis::rpc
